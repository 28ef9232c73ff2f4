#!/bin/bash
# Dialog benchmarks. Build the targets dialog_log_flood_bench,
# dialog_startup_probe, dialog_bare_probe and orvane-accelerator first, then
# run   bench/dialog/run.sh BUILD_DIR
#
# Prints:
#   log flood: lines per second and the worst interface-thread stall while a
#              job logs 100,000 lines, beside a plain QPlainTextEdit baseline
#              (goal: worst stall under 100 ms, every line in order);
#   first paint: median time from launch until the dialog of the shipped
#              layout is first painted / the same for a bare QDialog (goal
#              <= 1.15), the share of it that is library loading alone (the
#              bare dialog linked to the program's libraries / the bare
#              dialog), and when the agent's module has loaded after it.
#              Under X11 the program does not load Qt's GL stack, which a
#              bare QDialog does; it is also compared with a bare QDialog
#              started without it (QT_XCB_GL_INTEGRATION=none), like for like.
# Runs under Xvfb when it is installed (a real X server), otherwise offscreen.
set -euo pipefail

BUILD=${1:?usage: run.sh BUILD_DIR}
BIN=$BUILD/bench/dialog
APP=$BUILD/app
RUNS=${RUNS:-15}
[ "$RUNS" -ge 7 ] || { echo "RUNS must be at least 7" >&2; exit 2; }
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
ln -s "$(cd "$APP" && pwd)/jobs" "$WORK/app/jobs"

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

probe() {  # prints the probe's microseconds from launch to its first paint
  local out
  out=$(ORVANE_BENCH_T0_NS=$(date +%s%N) XDG_CONFIG_HOME="$WORK/config" XDG_STATE_HOME="$WORK/state" "$@" 2>/dev/null)
  echo "$out" | awk '$1 == "first-paint" {print $2}'
  echo "$out" | awk '$1 == "job-loaded" {print $2}' >>"$WORK/loaded"
}
median() { sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }
ms() { awk "BEGIN{printf \"%.1f\", $1/1000}"; }

# Warm up all, then alternate so drift hits them alike.
probe "$WORK/app/dialog_startup_probe" >/dev/null
probe "$WORK/app/dialog_bare_probe" >/dev/null
probe "$WORK/app/dialog_bare_linked_probe" >/dev/null
: >"$WORK/ours"; : >"$WORK/bare"; : >"$WORK/linked"; : >"$WORK/loaded"; : >"$WORK/bare_nogl"
for _ in $(seq "$RUNS"); do
  probe "$WORK/app/dialog_startup_probe" >>"$WORK/ours"
  probe "$WORK/app/dialog_bare_probe" >>"$WORK/bare"
  probe "$WORK/app/dialog_bare_linked_probe" >>"$WORK/linked"
  if [ "$PLATFORM" != offscreen ]; then
    (export QT_XCB_GL_INTEGRATION=none; probe "$WORK/app/dialog_bare_probe" >>"$WORK/bare_nogl")
  fi
done
OURS=$(median <"$WORK/ours")
BARE=$(median <"$WORK/bare")
LINKED=$(median <"$WORK/linked")
LOADED=$(median <"$WORK/loaded")
echo "first paint ($PLATFORM, from launch, median of $RUNS runs each):"
echo "  shipped layout: $(ms "$OURS") ms, bare QDialog: $(ms "$BARE") ms"
echo "  runs, shipped: $(sort -n "$WORK/ours" | awk '{printf "%.1f ", $1/1000}')"
echo "  runs, bare:    $(sort -n "$WORK/bare" | awk '{printf "%.1f ", $1/1000}')"
echo "  ratio shipped/bare: $(awk "BEGIN{printf \"%.2f\", $OURS/$BARE}") (goal <= 1.15)"
if [ -s "$WORK/bare_nogl" ]; then
  BARE_NOGL=$(median <"$WORK/bare_nogl")
  echo "  like for like, a bare QDialog without the GL stack: $(ms "$BARE_NOGL") ms;" \
       "shipped/it: $(awk "BEGIN{printf \"%.2f\", $OURS/$BARE_NOGL}")"
fi
echo "  of which library loading, bare linked to the program's libraries/bare: $(awk "BEGIN{printf \"%.2f\", $LINKED/$BARE}")"
echo "  the agent's module loaded (Start enabled) after launch: $(ms "$LOADED") ms, $(awk "BEGIN{printf \"%.1f\", ($LOADED-$OURS)/1000}") ms after the first paint"
