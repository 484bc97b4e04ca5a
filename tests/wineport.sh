#!/usr/bin/env bash
# tests/wineport.sh DEVSIM COUNT PROGRAM [ARGS]...: runs a program of the
# Windows build under scripts/wine with COUNT simulated devices of DEVSIM
# (vorby-devsim of this machine's Linux build), each on a pseudo-terminal
# mapped to a COM port of its own; the program finds their names, in order,
# in VORBY_COM_PORTS, space-separated (tst_comport). A device ends when the
# program closes its port, and all of them with this script.
set -euo pipefail
devsim=$1 count=$2
shift 2
coproc devices { exec "$devsim" --quiet --devices "$count"; }
devsim_pid=$devices_PID
trap 'kill "$devsim_pid" 2>/dev/null || true' EXIT
names=() coms=()
for ((i = 0; i < count; ++i)); do
    read -r -t 60 pty <&"${devices[0]}"
    # A name from the pseudo-terminal's number, above the four serial ports
    # Wine maps by itself.
    names+=("COM$((${pty##*/} + 10))")
    coms+=(--com "${names[i]}=$pty")
done
VORBY_COM_PORTS=${names[*]} "$(dirname "$0")/../scripts/wine" "${coms[@]}" "$@"
