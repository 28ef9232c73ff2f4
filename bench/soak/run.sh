#!/bin/sh
# Soak bench: the headless runner against the sandbox for N notifications
# (default 2000, about seven minutes; --quick: 200) with faults injected: feed
# drops, API outages, 5xx answers and stalls, and SIGKILLs of the runner with a
# restart 2 s later. Prints the notifications that ended as runs, the runs lost
# and duplicated (against the at-least-once window), and the runner's memory,
# open files and threads after a warm-up and at the end. Exits 1 when the goal
# is missed. Usage: bench/soak/run.sh [--quick] [build dir] [N]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
quick=
if [ "${1:-}" = --quick ]; then
    quick=--quick
    shift
fi
if [ -n "${2:-}" ]; then
    exec /usr/bin/python3 "$here/soak.py" $quick "${1:-$here/../../build}" "$2"
fi
exec /usr/bin/python3 "$here/soak.py" $quick "${1:-$here/../../build}"
