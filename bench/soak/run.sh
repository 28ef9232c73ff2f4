#!/bin/sh
# Soak bench: the headless runner against the sandbox for N notifications
# (default 2000) with faults injected; prints lost and duplicated runs and the
# runner's memory, open files and threads after a warm-up and at the end.
# Exits 1 when the goal is missed. Usage: bench/soak/run.sh [build dir] [N]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
exec /usr/bin/python3 "$here/soak.py" "${1:-$here/../../build}" "${2:-2000}"
