#!/usr/bin/env bash
# The request path's cost of counting: figure 7's request (xmlverify of a
# missing batch, answer "Erro") against two vok-httpd programs side by side,
# runs interleaved, and the ratio of their medians.
#
#   bench/counting_cost.sh BEFORE_BIN AFTER_BIN
#
# BEFORE_BIN: a vok-httpd built before the change (e.g. from `git archive REV`
# with the release preset); AFTER_BIN: this tree's build-release/bin/vok-httpd.
# The second runs with its admin listener on a free port. Environment:
# BENCH_DURATION (4s), BENCH_RUNS (5), BENCH_THREADS (8), BENCH_CONNECTIONS (32).
set -euo pipefail
cd "$(dirname "$0")/.."
before=$1 after=$2
duration=${BENCH_DURATION:-4s} runs=${BENCH_RUNS:-5}
threads=${BENCH_THREADS:-8} connections=${BENCH_CONNECTIONS:-32}
work=$(mktemp -d)
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$work"' EXIT

mkdir -p "$work/c/VOK/VOK.Net/Config" "$work/d/Pedidos"
printf '[VOK.Mobile.DISK]\r\nPathXML=D:\\Pedidos\r\n' >"$work/c/VOK/VOK.Net/Config/VOK.Config"
start() {  # start NAME BIN FLAGS...: sets url_NAME
  local name=$1 bin=$2
  shift 2
  "$bin" --listen 127.0.0.1:0 --drive-root "$work" --no-fsync "$@" >"$work/$name.out" 2>"$work/$name.err" &
  pids+=($!)
  for _ in $(seq 100); do grep -q '^listening on ' "$work/$name.out" 2>/dev/null && break; sleep 0.05; done
  printf -v "url_$name" 'http://%s' "$(sed -n 's/^listening on //p' "$work/$name.out")"
}
start before "$before"
start after "$after" --admin-listen 127.0.0.1:0

body='loja=DISK&tag=TM0001&representante=1234&coddh=99999999999999999&totallote=00012345'
declare -a rates_before rates_after
for i in $(seq "$runs"); do
  for name in before after; do
    url_var=url_$name
    line=$(wrk -t "$threads" -c "$connections" -d "$duration" --timeout 10s -s bench/fixed.lua "${!url_var}" -- \
             /xmlverify "$body" Erro 2>&1 | grep '^RESULT ' || echo "RESULT requests_per_s=0 errors=n/a")
    rate=$(sed 's/.*requests_per_s=\([0-9.]*\).*/\1/' <<<"$line")
    echo "run $i $name: $line"
    if [[ $name == before ]]; then rates_before+=("$rate"); else rates_after+=("$rate"); fi
  done
done
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }
mb=$(median "${rates_before[@]}") ma=$(median "${rates_after[@]}")
awk -v b="$mb" -v a="$ma" 'BEGIN { printf "median req/s: before %.0f, after %.0f, ratio after/before %.3f\n", b, a, (b > 0 ? a / b : 0) }'
