#!/bin/bash
# Dialog benchmarks. Build the targets dialog_log_flood_bench,
# dialog_startup_probe, dialog_bare_probe and orvane-accelerator first, then
# run   bench/dialog/run.sh BUILD_DIR
#
# Prints:
#   log flood: lines per second and the worst interface-thread stall while a
#              job logs 100,000 lines, beside a plain QPlainTextEdit baseline
#              (goal: worst stall under 100 ms, every line in order);
#   start-up:  median time until the dialog of the shipped layout is first
#              painted / the same for a bare Qt dialog (goal <= 1.3), and the
#              share of it that is library loading alone (the bare dialog
#              linked to the program's libraries / the bare dialog).
# Runs under Xvfb when it is installed (a real X server), otherwise offscreen.
set -euo pipefail

BUILD=${1:?usage: run.sh BUILD_DIR}
BIN=$BUILD/bench/dialog
APP=$BUILD/app
RUNS=${RUNS:-15}
for tool in "$BIN/dialog_log_flood_bench" "$BIN/dialog_startup_probe" "$BIN/dialog_bare_probe" \
            "$BIN/dialog_bare_linked_probe"; do
  [ -x "$tool" ] || { echo "missing $tool: build it first" >&2; exit 2; }
done
[ -f "$APP/ui-layout.yaml" ] || { echo "missing $APP/ui-layout.yaml: build orvane-accelerator first" >&2; exit 2; }

WORK=$(mktemp -d /tmp/dialog-bench-XXXXXX)
XVFB_PID=""
cleanup() {
  if [ -n "$XVFB_PID" ]; then kill "$XVFB_PID" 2>/dev/null || true; wait "$XVFB_PID" 2>/dev/null || true; fi
  rm -rf "$WORK"
}
trap cleanup EXIT

"$BIN/dialog_log_flood_bench"

# The probe finds its layout beside itself, as the program does.
mkdir -p "$WORK/app"
cp "$BIN/dialog_startup_probe" "$BIN/dialog_bare_probe" "$BIN/dialog_bare_linked_probe" "$WORK/app/"
cp -r "$APP/ui-layout.yaml" "$APP/img" "$WORK/app/"

if command -v Xvfb >/dev/null; then
  for n in $(seq 90 120); do
    [ -e "/tmp/.X11-unix/X$n" ] || { DISPLAY_NUM=$n; break; }
  done
  Xvfb ":$DISPLAY_NUM" -screen 0 1280x1024x24 >/dev/null 2>&1 &
  XVFB_PID=$!
  export DISPLAY=":$DISPLAY_NUM"
  for _ in $(seq 50); do [ -e "/tmp/.X11-unix/X$DISPLAY_NUM" ] && break; sleep 0.1; done
  PLATFORM="xcb (Xvfb)"
else
  export QT_QPA_PLATFORM=offscreen
  PLATFORM=offscreen
fi

now() { date +%s%N; }
run_once() {  # prints the wall time of one run in microseconds
  local start end
  start=$(now)
  "$@" >/dev/null 2>&1
  end=$(now)
  echo $(( (end - start) / 1000 ))
}
median() { sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }

# Warm up both, then alternate so drift hits both alike.
run_once "$WORK/app/dialog_startup_probe" >/dev/null
run_once "$WORK/app/dialog_bare_probe" >/dev/null
run_once "$WORK/app/dialog_bare_linked_probe" >/dev/null
: >"$WORK/ours"; : >"$WORK/bare"; : >"$WORK/linked"
for _ in $(seq "$RUNS"); do
  run_once "$WORK/app/dialog_startup_probe" >>"$WORK/ours"
  run_once "$WORK/app/dialog_bare_probe" >>"$WORK/bare"
  run_once "$WORK/app/dialog_bare_linked_probe" >>"$WORK/linked"
done
OURS=$(median <"$WORK/ours")
BARE=$(median <"$WORK/bare")
LINKED=$(median <"$WORK/linked")
echo "start-up ($PLATFORM, median of $RUNS runs each):"
echo "  shipped layout: $(awk "BEGIN{printf \"%.1f\", $OURS/1000}") ms, bare dialog: $(awk "BEGIN{printf \"%.1f\", $BARE/1000}") ms"
echo "  ratio shipped/bare: $(awk "BEGIN{printf \"%.2f\", $OURS/$BARE}") (goal <= 1.3)"
echo "  of which library loading, bare linked/bare: $(awk "BEGIN{printf \"%.2f\", $LINKED/$BARE}")"
