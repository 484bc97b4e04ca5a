# bash completion for vorbyupdate, vorbyupdate-cli, vorbyupdate-station and
# vorby-devsim: their options, serial ports where a port is asked for,
# patterns of the folders stable port names live in after --watch, and
# firmware files (*.vyf) for the positional argument. Installed once for
# each program's name, as bash-completion looks a program's completion up
# by its name.

# The serial ports there are now: USB adapters, built-in UARTs, the stable
# names udev gives adapters (by serial number, by the USB socket for
# adapters without one) and the names a station's own udev rules give
# (/dev/vorby/).
_vorbyupdate_ports()
{
    local port
    for port in /dev/ttyUSB* /dev/ttyACM* /dev/ttyS* /dev/serial/by-id/* /dev/serial/by-path/* \
        /dev/vorby/*; do
        [[ -e $port ]] && printf '%s\n' "$port"
    done
}

# What the word after option asks for: ports, a pattern, a file, or
# nothing to complete (a number, a hash, an address). Returns 1 when option
# takes no value.
_vorbyupdate_value()
{
    local option=$1 cur=$2
    case $option in
    -p | --port)
        COMPREPLY=($(compgen -W "$(_vorbyupdate_ports)" -- "$cur"))
        ;;
    -w | --watch)
        COMPREPLY=($(compgen -W $'/dev/serial/by-id/\n/dev/serial/by-path/\n/dev/vorby/\n/dev/ttyUSB*\n/dev/ttyACM*' -- "$cur"))
        compopt -o nospace 2>/dev/null
        ;;
    --log | --trusted-key | --signature | --out | --links)
        COMPREPLY=($(compgen -f -- "$cur"))
        compopt -o filenames 2>/dev/null
        ;;
    --find-timeout | --settle | --expect-sha256 | --http | --http-host | --name | --device-version | \
        --devices | --cycle | --seed | --fail-one-in | --drop | --loss-pause | --corrupt | \
        --noise | --noise-bytes | --stray-flag | --split | --split-pieces | --split-gap | \
        --delay | --delay-ms | --silence-after | --cancel-at | --jump | --jump-span | \
        --jump-limit | --deaf-probes | --hang-up-after-end | --adapter-latency) ;;
    *)
        return 1
        ;;
    esac
    return 0
}

_vorbyupdate_complete()
{
    local cur=${COMP_WORDS[COMP_CWORD]}
    local prev=
    ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
    local IFS=$'\n'
    COMPREPLY=()
    local program=${1##*/} options positional=firmware
    case $program in
    vorbyupdate)
        options=$'--help\n--version\n-h\n-v'
        positional=port
        ;;
    vorbyupdate-cli)
        options=$'--port\n--watch\n--list-ports\n--find-timeout\n--settle\n--json\n--quiet\n--log\n--expect-sha256\n--trusted-key\n--signature\n--http\n--http-host\n--name\n--help\n--help-all\n--version\n-p\n-w\n-l\n-q\n-h\n-v'
        ;;
    vorbyupdate-station)
        options=$'--watch\n--port\n--find-timeout\n--expect-sha256\n--trusted-key\n--signature\n--log\n--start\n--http\n--http-host\n--name\n--help\n--version\n-w\n-p\n-h\n-v'
        ;;
    vorby-devsim)
        options=$'--port\n--device-version\n--out\n--devices\n--links\n--cycle\n--seed\n--fail-one-in\n--drop\n--loss-pause\n--corrupt\n--noise\n--noise-bytes\n--stray-flag\n--split\n--split-pieces\n--split-gap\n--delay\n--delay-ms\n--silence-after\n--cancel-at\n--jump\n--jump-span\n--jump-limit\n--deaf-probes\n--hang-up-after-end\n--adapter-latency\n--pace\n--find-after-end\n--quiet\n--help\n--help-all\n--version\n-h\n-v'
        positional=
        ;;
    esac

    # The dialog's options are its own; the others' values are completed
    # by what they ask for.
    if [[ $program != vorbyupdate ]] && _vorbyupdate_value "$prev" "$cur"; then
        return
    fi
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$options" -- "$cur"))
        return
    fi
    case $positional in
    firmware)
        # The firmware image: *.vyf files, and folders to look into.
        COMPREPLY=($(compgen -d -- "$cur") $(compgen -f -X '!*.vyf' -- "$cur"))
        compopt -o filenames 2>/dev/null
        ;;
    port)
        COMPREPLY=($(compgen -W "$(_vorbyupdate_ports)" -- "$cur"))
        ;;
    esac
}

complete -F _vorbyupdate_complete vorbyupdate vorbyupdate-cli vorbyupdate-station vorby-devsim
