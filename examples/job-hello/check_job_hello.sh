#!/bin/sh
# Runs the example's layout with the headless runner: the module loads from
# the app folder's jobs/ and greets twice.
# Usage: check_job_hello.sh ORVANE_AGENT LAYOUT
set -eu
out=$("$1" --layout "$2" --set name=Ada --set times=2)
echo "$out"
echo "$out" | grep -q ' | INFO    | Hello, Ada! (1 of 2)$'
echo "$out" | grep -q ' | INFO    | Hello, Ada! (2 of 2)$'
