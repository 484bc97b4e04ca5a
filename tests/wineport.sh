#!/usr/bin/env bash
# tests/wineport.sh DEVSIM PROGRAM [ARGS]...: runs a program of the Windows
# build under scripts/wine with the simulated device DEVSIM (vorby-devsim of
# this machine's Linux build) on a pseudo-terminal mapped to a COM port,
# whose name it gets in VORBY_COM_PORT (tst_comport). The device ends when
# the program closes the port, or with this script.
set -euo pipefail
devsim=$1
shift
coproc device { exec "$devsim" --quiet; }
devsim_pid=$device_PID
trap 'kill "$devsim_pid" 2>/dev/null || true' EXIT
read -r -t 60 pty <&"${device[0]}"
# A name of its own for each pseudo-terminal, above the four serial ports
# Wine maps by itself.
port=COM$((${pty##*/} + 10))
VORBY_COM_PORT=$port "$(dirname "$0")/../scripts/wine" --com "$port=$pty" "$@"
