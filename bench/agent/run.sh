#!/bin/sh
# Runs the agent benchmarks from a build directory and prints their ratios.
# Usage: bench/agent/run.sh <build dir> [notifications] [dropped notifications]
set -eu
build=${1:?usage: run.sh <build dir> [notifications] [drops]}
"$build/bench/agent/agent_bench" "${2:-1000}" "${3:-100000}"
exec "$build/bench/agent/agent_dialog_bench" "${3:-100000}"
