# bash completion for vorbyupdate-cli: its options, serial ports after
# --port, and firmware files (*.vyf) for the positional argument.

_vorbyupdate_cli_ports()
{
    local port
    for port in /dev/ttyUSB* /dev/ttyACM* /dev/serial/by-id/*; do
        [[ -e $port ]] && printf '%s\n' "$port"
    done
}

_vorbyupdate_cli()
{
    local cur=${COMP_WORDS[COMP_CWORD]}
    local prev=
    ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
    local IFS=$'\n'
    COMPREPLY=()

    case $prev in
    -p | --port)
        COMPREPLY=($(compgen -W "$(_vorbyupdate_cli_ports)" -- "$cur"))
        return
        ;;
    -w | --watch)
        # A glob pattern: offer the folders stable port names live in.
        COMPREPLY=($(compgen -W $'/dev/serial/by-id/\n/dev/ttyUSB*\n/dev/ttyACM*' -- "$cur"))
        compopt -o nospace 2>/dev/null
        return
        ;;
    --find-timeout | --settle | --expect-sha256 | --http | --name)
        return
        ;;
    --log | --trusted-key | --signature)
        COMPREPLY=($(compgen -f -- "$cur"))
        return
        ;;
    esac

    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W $'--port\n--watch\n--list-ports\n--find-timeout\n--settle\n--json\n--quiet\n--log\n--expect-sha256\n--trusted-key\n--signature\n--http\n--name\n--help\n--help-all\n--version\n-p\n-w\n-l\n-q\n-h\n-v' -- "$cur"))
        return
    fi

    # The firmware image: *.vyf files, and folders to look into.
    COMPREPLY=($(compgen -d -- "$cur") $(compgen -f -X '!*.vyf' -- "$cur"))
    compopt -o filenames 2>/dev/null
}

complete -F _vorbyupdate_cli vorbyupdate-cli
