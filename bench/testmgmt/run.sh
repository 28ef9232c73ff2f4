#!/bin/bash
# Run upload benchmark. Builds nothing: build the targets pt_upload_bench and
# pt_sink first, then run   bench/testmgmt/run.sh BUILD_DIR
#
# Prints two ratios for a ~200 MB results folder (3 large files, 2000 small):
#   memory:     peak memory growth of the upload / size of the encoded body
#               (goal <= 1.2), beside the same figure for a baseline that builds
#               the body as a JSON document and then serialises it;
#   throughput: curl --data-binary @body.json time / upload time, both posting
#               the same body to the same local sink (goal >= 0.8);
#   outbox:     the same run written to an outbox and streamed from its file
#               by the run sender: peak memory growth over writing and sending
#               / body (goal <= 0.05), and curl's time / the send's time
#               (goal >= 1.0). The sink is pt_sink, a C++ loop reading 1 MiB
#               at a time, far faster than either client;
#   base64:     our encoder's rate / OpenSSL's EVP_EncodeBlock on the same
#               16 MB (ours is kept only while this stays above 1).
set -euo pipefail

BUILD=${1:?usage: run.sh BUILD_DIR}
BIN=$BUILD/bench/testmgmt
ROUNDS=${ROUNDS:-3}
for tool in "$BIN/pt_upload_bench" "$BIN/pt_sink"; do
  [ -x "$tool" ] || { echo "missing $tool: build it first" >&2; exit 2; }
done

WORK=$(mktemp -d /tmp/pt-bench-XXXXXX)
SINK_PID=""
cleanup() {
  if [ -n "$SINK_PID" ]; then kill "$SINK_PID" 2>/dev/null || true; wait "$SINK_PID" 2>/dev/null || true; fi
  rm -rf "$WORK"
}
trap cleanup EXIT

"$BIN/pt_upload_bench" make "$WORK/results"

"$BIN/pt_sink" >"$WORK/sink.out" &
SINK_PID=$!
for _ in $(seq 100); do
  grep -q '^READY ' "$WORK/sink.out" 2>/dev/null && break
  sleep 0.1
done
PORT=$(sed -n 's/^READY //p' "$WORK/sink.out")
[ -n "$PORT" ] || { echo "sink did not start" >&2; exit 1; }
URL="http://127.0.0.1:$PORT"

field() { sed -n "s/.*$1=\([0-9.]*\).*/\1/p" <<<"$2"; }
now() { date +%s.%N; }

base_line=$("$BIN/pt_upload_bench" baseline "$WORK/results" "$WORK/body.json")
BODY=$(field body_bytes "$base_line")
BASE_PEAK=$(field peak_bytes "$base_line")

best_upload=""; up_peak=""
best_curl=""
best_send=""; best_write=""; box_peak=""
for _ in $(seq "$ROUNDS"); do
  line=$("$BIN/pt_upload_bench" upload "$URL" "$WORK/results" 2>/dev/null)
  secs=$(field seconds "$line")
  peak=$(field peak_bytes "$line")
  if [ -z "$best_upload" ] || awk "BEGIN{exit !($secs < $best_upload)}"; then best_upload=$secs; fi
  if [ -z "$up_peak" ] || [ "$peak" -gt "$up_peak" ]; then up_peak=$peak; fi

  rm -rf "$WORK/state"
  line=$("$BIN/pt_upload_bench" outbox "$URL" "$WORK/results" "$WORK/state/outbox" 2>/dev/null)
  secs=$(field send_seconds "$line")
  wsecs=$(field write_seconds "$line")
  peak=$(field peak_bytes "$line")
  if [ -z "$best_send" ] || awk "BEGIN{exit !($secs < $best_send)}"; then best_send=$secs; fi
  if [ -z "$best_write" ] || awk "BEGIN{exit !($wsecs < $best_write)}"; then best_write=$wsecs; fi
  if [ -z "$box_peak" ] || [ "$peak" -gt "$box_peak" ]; then box_peak=$peak; fi

  t0=$(now)
  curl -sS -o /dev/null -u bench@example.org:bench-token -H 'Content-type: application/json' \
    -H 'Expect:' --data-binary @"$WORK/body.json" "$URL/projects/1/runs.json"
  t1=$(now)
  secs=$(awk "BEGIN{print $t1 - $t0}")
  if [ -z "$best_curl" ] || awk "BEGIN{exit !($secs < $best_curl)}"; then best_curl=$secs; fi
done

# Both clients must have sent the same number of bytes.
sizes=$(sed -n 's/^BODY //p' "$WORK/sink.out" | sort -u)
if [ "$sizes" != "$BODY" ]; then
  echo "body sizes differ: baseline $BODY, sink saw: $sizes" >&2
  exit 1
fi

awk -v body="$BODY" -v up="$up_peak" -v base="$BASE_PEAK" -v tu="$best_upload" -v tc="$best_curl" \
    -v box="$box_peak" -v ts="$best_send" -v tw="$best_write" 'BEGIN {
  printf "encoded body: %.1f MB\n", body / 1e6
  printf "memory ratio (upload peak / body): %.3f   (goal <= 1.2; baseline document+dump: %.3f)\n", up / body, base / body
  printf "throughput ratio (upload / curl --data-binary): %.3f   (goal >= 0.8; upload %.3f s, curl %.3f s, best of runs)\n", tc / tu, tu, tc
  printf "outbox memory ratio (peak growth writing and streaming / body): %.4f   (goal <= 0.05; %.1f MB)\n", box / body, box / 1e6
  printf "outbox throughput ratio (streamed send / curl --data-binary): %.3f   (goal >= 1.0; send %.3f s, curl %.3f s, best of runs)\n", tc / ts, ts, tc
  printf "outbox write: %.3f s for the durable entry (%.0f MB/s, fsync included)\n", tw, body / 1e6 / tw
}'

b64_line=$("$BIN/pt_upload_bench" b64 16)
awk -v ours="$(field ours_mb_s "$b64_line")" -v ssl="$(field openssl_mb_s "$b64_line")" 'BEGIN {
  printf "base64 ratio (ours / EVP_EncodeBlock): %.2f   (ours %.0f MB/s, OpenSSL %.0f MB/s, best of 20)\n", ours / ssl, ours, ssl
}'
