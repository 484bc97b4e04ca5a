# Sourced by scripts/windows, after its cache is locked: the Wine the Windows
# build's tests run under. Debian's Wine 8.0 writes to a serial port that is
# mapped to a pseudo-terminal but never reads from it
# (scripts/wine-patches/ntdll-serial-pty.patch says why). Only ntdll.so holds
# that code: it is rebuilt from Debian's wine source, of the version this
# machine's Wine is, with the patches of scripts/wine-patches/, and put in a
# tree of links to Debian's own Wine, so the system's Wine is never changed.
#
# The tree is $cache/wine-<key>, the key a hash of the source version, the
# patches and the recipe below; like the Qt entry it is built under another
# name and renamed when whole. Its bin/wine is the loader, a copy of
# Debian's: Wine finds its libraries from where the loader is, and the
# loader's ntdll.so beside them is the patched one.

wine_patches=("$repo"/scripts/wine-patches/*.patch)
# The least that builds dlls/ntdll/ntdll.so, with Debian's own folders, so
# that the tree's loader finds its libraries and data as Debian's does. No
# optional library: ntdll.so links none of them, and without libunwind it
# unwinds through its own DWARF reader.
wine_flags=(--enable-win64 --disable-tests --without-x --without-freetype --without-mingw
            --without-unwind --without-alsa --without-capi --without-cups --without-dbus
            --without-fontconfig --without-gettext --without-gphoto --without-gnutls
            --without-gssapi --without-gstreamer --without-inotify --without-krb5
            --without-netapi --without-opencl --without-opengl --without-osmesa --without-oss
            --without-pcap --without-pulse --without-sane --without-sdl --without-udev
            --without-usb --without-v4l2 --without-vulkan
            --bindir=/usr/lib/wine --libdir=/usr/lib/x86_64-linux-gnu/wine
            --datarootdir=/usr/share/wine --includedir=/usr/include/wine CFLAGS=-O2)
# Debian's Wine, which the tree links to: the loader's folder, the
# libraries' and the data's.
wine_bin=/usr/lib/wine
wine_lib=/usr/lib/x86_64-linux-gnu/wine
wine_data=/usr/share/wine

# Builds the patched ntdll.so and the tree around it into the folder $1.
build_wine() {
    local stage=$1 work log
    work=$(mktemp -d "$cache/.wine-$wine_key.work.XXXXXX")
    leftovers+=("$work")
    log=$work/wine.log
    # fetch_sources takes the packages from sources: here wine's alone.
    local sources=("$(source_version wine)")
    fetch_sources "$work"
    (cd "$work/wine" && prepare_wine && nice -n 10 ./configure "${wine_flags[@]}" &&
        make_ntdll) >"$log" 2>&1 || fail_log "$log"
    link_wine "$stage" "$work/wine/dlls/ntdll/ntdll.so"
}

# In the unpacked source: the patches, and the generated files Debian's
# build makes first (debian/rules): the server protocol, the configure
# script, the icons' links. What else Debian generates (Unicode tables,
# OpenGL and Vulkan headers and thunks, the NLS files) is left out of its
# source tarball (debian/copyright, Files-Excluded) and nothing in ntdll.so
# uses it: an empty file stands for each, so that the Makefile can be made.
prepare_wine() {
    local p f
    for p in "${wine_patches[@]}"; do
        patch -p1 <"$p"
    done
    ./debian/scripts/generate server/trace.generated make_requests
    ./debian/scripts/generate server/request.generated make_requests
    ./tools/make_requests
    autoreconf -fi
    grep -E '^\s+ln -sf .*\.svg ' debian/rules | sh
    for f in $(awk '/^Files-Excluded:/ { on = 1; next } on && /^ / { print $1; next } on { exit }' \
                   debian/copyright | grep -v '\*') include/wine/{vulkan,vulkan_driver,wgl,wgl_driver}.h \
             $(grep -o '[a-z0-9_]*\.nls' nls/Makefile.in | sed 's|^|nls/|'); do
        [[ -e $f ]] || touch "$f"
    done
}

# ntdll.so and what it needs built (the IDL compiler for its headers). Each
# of widl's parsers is made alone first: bison writes a parser's two files
# from two rules, which a parallel make runs at once.
make_ntdll() {
    make tools/widl/parser.tab.c tools/widl/ppy.tab.c
    nice -n 10 make -j"$(nproc)" dlls/ntdll/ntdll.so
}

# The tree in $1: Debian's Wine by links, but for the loader (a copy: Wine
# takes its folder from the loader's real path) and the patched ntdll.so.
link_wine() {
    local stage=$1 ntdll=$2 unix=lib/x86_64-linux-gnu/wine/x86_64-unix so
    mkdir -p "$stage/bin" "$stage/lib/wine" "$stage/$unix" "$stage/share"
    cp "$wine_bin/wine64" "$stage/lib/wine/"
    ln -s "$wine_bin/wineserver" "$stage/lib/wine/"
    # A program Wine starts runs under the loader's folder and the name it
    # was started by: wine, there too.
    ln -s wine64 "$stage/lib/wine/wine"
    ln -s ../lib/wine/wine64 "$stage/bin/wine"
    ln -s "$wine_lib/i386-windows" "$wine_lib/x86_64-windows" "$stage/lib/x86_64-linux-gnu/wine/"
    for so in "$wine_lib"/x86_64-unix/*; do
        [[ ${so##*/} == ntdll.so ]] || ln -s "$so" "$stage/$unix/"
    done
    cp "$ntdll" "$stage/$unix/ntdll.so"
    ln -s "$wine_data" "$stage/share/wine"
}

wine_key=$( {
    source_version wine
    cat "${wine_patches[@]}"
    printf '%s\n' "${wine_flags[@]}" "$wine_bin" "$wine_lib" "$wine_data"
    declare -f build_wine prepare_wine make_ntdll link_wine fetch_sources private_sources
} | sha256sum | cut -c1-16)
wine_tree=$cache/wine-$wine_key

# Builds the tree unless the cache has it.
cached_wine() {
    if [[ -d $wine_tree ]]; then
        echo "The tests' Wine: $wine_tree (cached)"
        return
    fi
    echo "The tests' Wine (Debian's, ntdll.so patched) is built once into $wine_tree"
    rm -rf "$cache/.wine-$wine_key".*
    local stage start=$SECONDS
    stage=$(mktemp -d "$cache/.wine-$wine_key.XXXXXX")
    leftovers+=("$stage")
    build_wine "$stage"
    mv -T "$stage" "$wine_tree"
    echo "   built in $((SECONDS - start)) s"
}
