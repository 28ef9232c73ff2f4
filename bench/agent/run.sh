#!/bin/sh
# Runs the agent benchmark from a build directory and prints its ratios.
# Usage: bench/agent/run.sh <build dir> [notifications] [dropped notifications]
set -eu
build=${1:?usage: run.sh <build dir> [notifications] [drops]}
exec "$build/bench/agent/agent_bench" "${2:-1000}" "${3:-100000}"
