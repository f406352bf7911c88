#!/usr/bin/env bash
# Downloading a large payload: `vesk control download` beside curl fetching the
# same object from the same server, in the same run. Prints the wall time and
# the peak resident memory of each (from /usr/bin/time -v) and their ratios.
# Goals: vesk within 1.3x curl's time, peak memory at most 1.2x the payload
# plus 20 MB.
#
# Usage: bench/client_download.sh [build-dir]. MB (default 200) sets the
# payload's size, ROUNDS (default 4) the runs of each, in alternating order, the
# fastest counting.
set -euo pipefail
export LC_ALL=C  # EPOCHREALTIME and awk agree on the decimal point
build=${1:-build}
. "$(dirname "$0")/lib.sh"
vesk=$(realpath "$build/vesk")
mb=${MB:-200}
rounds=${ROUNDS:-4}

for tool in curl python3 /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "client_download: $tool is missing; skipped"; exit 0; }
done
[ -x "$vesk" ] || { echo "client_download: $vesk not built; skipped"; exit 0; }

scratch_dir work /tmp/vesk-download-bench.XXXXXX
start_vesk "$work" /dev/null "$work/server.err" ||
  { echo "client_download: the server did not answer" >&2; exit 1; }
addr=127.0.0.1:$server_port

# The payload is uploaded once, and a post carries its locator.
head -c "$((mb * 1000 * 1000))" /dev/urandom >"$work/payload"
bytes=$(stat -c %s "$work/payload")
oid=$(curl -sf -H Content-Type:application/octet-stream --data-binary @"$work/payload" "http://$addr/obj")
locator=$(printf 'http://%s/obj/%s' "$addr" "$oid" | base64 -w0)
post="{\"index\":0,\"source\":\"bench\",\"timestamp\":0,\"replying_to\":null,\"metadata\":null,\"data\":\"$locator\",\"tags\":[],\"encryption\":\"aes-gcm\"}"
curl -sf -o /dev/null -H Content-Type:application/json --data-binary "$post" "http://$addr/write"
idx=$(($(curl -sf "http://$addr/len") - 1))

# Runs the command under /usr/bin/time; prints "<seconds> <peak KiB>". The
# time is taken here to the microsecond (time's own has centiseconds only).
measure() {
  local start=$EPOCHREALTIME
  /usr/bin/time -v -o "$work/time.out" "$@" >/dev/null 2>"$work/cmd.err" ||
    { echo "client_download: failed: $*" >&2; cat "$work/cmd.err" >&2; exit 1; }
  local end=$EPOCHREALTIME
  awk -v start="$start" -v end="$end" '/Maximum resident set size/ { kb = $NF }
       END { printf "%.3f %d\n", end - start, kb }' "$work/time.out"
}

cd "$work"
best_v="" best_c=""
run_vesk() {
  rm -f out.vesk
  v=$(measure "$vesk" control download "$idx" --out out.vesk --addr "$addr")
  cmp -s out.vesk payload || { echo "client_download: vesk wrote other bytes" >&2; exit 1; }
}
run_curl() {
  rm -f out.curl
  c=$(measure curl -sf -o out.curl "http://$addr/obj/$oid")
  cmp -s out.curl payload || { echo "client_download: curl wrote other bytes" >&2; exit 1; }
}
# The order alternates: memory that one process has just given back is
# cheaper for the next one to take (on virtual machines above all).
for round in $(seq "$rounds"); do
  if [ $((round % 2)) = 1 ]; then run_vesk; run_curl; else run_curl; run_vesk; fi
  if [ -z "$best_v" ] || awk -v a="${v% *}" -v b="${best_v% *}" 'BEGIN { exit !(a < b) }'; then best_v=$v; fi
  if [ -z "$best_c" ] || awk -v a="${c% *}" -v b="${best_c% *}" 'BEGIN { exit !(a < b) }'; then best_c=$c; fi
done

read -r vt vkb <<<"$best_v"
read -r ct ckb <<<"$best_c"
awk -v vt="$vt" -v vkb="$vkb" -v ct="$ct" -v ckb="$ckb" -v bytes="$bytes" -v rounds="$rounds" 'BEGIN {
  mb = bytes / 1e6
  limit = 1.2 * mb + 20
  printf "download of a %.0f MB payload, fastest of %d runs each:\n", mb, rounds
  printf "  vesk control download  %6.3f s  peak %7.1f MB\n", vt, vkb * 1024 / 1e6
  printf "  curl                   %6.3f s  peak %7.1f MB\n", ct, ckb * 1024 / 1e6
  printf "  time ratio vesk/curl %.2fx (goal <= 1.30x); vesk peak %.1f MB, goal <= %.1f MB (1.2x payload + 20 MB)\n",
    (ct > 0 ? vt / ct : 0), vkb * 1024 / 1e6, limit
}'
