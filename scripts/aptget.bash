# Sourced by the scripts that install packages: apt-get that waits for the
# locks other package managers hold, instead of failing on them.

# How long to wait for another apt-get or dpkg (an unattended upgrade, another
# build's set-up) to let go of its lock, in seconds.
lock_wait=${VORBY_APT_LOCK_WAIT:-600}

# apt-get, waiting for the locks other package managers hold. DPkg::Lock::Timeout
# makes apt-get wait for the dpkg lock (install); apt-get update's own lock,
# /var/lib/apt/lists/lock, it does not wait for, so that wait is done here.
apt_get() {
    local waited=0 err
    while :; do
        if err=$(apt-get -o DPkg::Lock::Timeout="$lock_wait" "$@" 2>&1 >/dev/null); then
            return 0
        fi
        if [[ $err != *"Could not get lock"* ]] || ((waited >= lock_wait)); then
            printf '%s\n' "$err" >&2
            return 1
        fi
        if ((waited == 0)); then
            echo "Another apt-get or dpkg holds its lock; waiting up to $lock_wait s..." >&2
        fi
        sleep 5
        waited=$((waited + 5))
    done
}

# The packages of "$@" that are not installed, one a line.
missing_packages() {
    local p
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || echo "$p"
    done
}
