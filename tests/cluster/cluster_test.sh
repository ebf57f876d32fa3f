#!/usr/bin/env bash
# Two vok-httpd hosts on one shared GlusterFS volume, HAProxy in front
# (make test-cluster). Checks, in order:
#   race   200 batches each confirmed through both hosts at the same instant:
#          exactly one "Total do Lote" and one "Erro" each, the content exact
#   kill   batches through HAProxy while host 1 is killed (SIGKILL) and
#          restarted: every batch whose confirmation answer came back is on
#          disk once with its content, none confirmed twice, no .dwl beside
#          its .xml, and no hidden temporary once the restarted host swept
#   share  lerxml of a large file on host 1 while host 2 marks it imported:
#          the mark fails with the sharing answer
# Everything started is stopped and removed at the end, also on failure.
#
#   tests/cluster/cluster_test.sh [BUILD_DIR]     default: build
#
# Environment: CLUSTER_RACE_BATCHES (200), CLUSTER_LOAD_BATCHES (400),
# CLUSTER_LOAD_THREADS (8), CLUSTER_KILLS (4), CLUSTER_SWEEP_WAIT_S (20),
# CLUSTER_KEEP_LOGS=1 (copy the logs to build/cluster-logs first).
set -euo pipefail
cd "$(dirname "$0")/../.."
build=$(realpath "${1:-build}")
export CLUSTER_BIN=$build/bin
client=$CLUSTER_BIN/cluster_client
race_batches=${CLUSTER_RACE_BATCHES:-200}
load_batches=${CLUSTER_LOAD_BATCHES:-400}
load_threads=${CLUSTER_LOAD_THREADS:-8}
kills=${CLUSTER_KILLS:-4}
sweep_wait_s=${CLUSTER_SWEEP_WAIT_S:-20}
share_bytes=$((48 * 1024 * 1024))

# shellcheck source=scripts/cluster.sh
. scripts/cluster.sh
[[ $(id -u) -eq 0 ]] || cluster_die "needs root (glusterd, FUSE mounts)"
[[ -x $client && -x $CLUSTER_BIN/vok-httpd ]] || cluster_die "build first: no $client"
scripts/install-packages.sh "${cluster_packages[@]}"

work=$(mktemp -d /var/tmp/vok-cluster.XXXXXX)
finish() {
  local status=$?
  if [[ ${CLUSTER_KEEP_LOGS:-0} == 1 && -d $work/log ]]; then
    rm -rf "$build/cluster-logs" && cp -r "$work/log" "$build/cluster-logs"
  fi
  [[ -z ${load_pid:-} ]] || kill -TERM "$load_pid" 2>/dev/null || true
  cluster_stop
  rm -rf "$work"
  [[ $status == 0 ]] && echo "cluster: all checks passed" || echo "cluster: FAILED" >&2
  exit "$status"
}
trap finish EXIT
trap 'exit 130' INT TERM

started=$SECONDS
cluster_start "$work"
cluster_log "volume and mounts up in $((SECONDS - started)) s"

# One settings file for both hosts, on the volume at the fixed path.
config=$work/host1/c/VOK/VOK.Net/Config
mkdir -p "$config" "$work/host1/d/Pedidos/CLUSTER" "$work/host1/d/Pedidos/LEITURA"
printf '[VOK.Mobile.CLUSTER]\r\nPathXML=D:\\Pedidos\r\n[VOK.Mobile.LEITURA]\r\nPathXML=D:\\Pedidos\r\n' \
  >"$config/VOK.Config"
store=$work/host1/d/Pedidos/CLUSTER
cluster_host_start 1
cluster_host_start 2
cluster_haproxy_start 1 2
cluster_log "hosts on ${host_url[1]} and ${host_url[2]}, haproxy on $haproxy_url"

failed=0
check() { "$@" || failed=1; }

# race
check "$client" race --a "${host_url[1]}" --b "${host_url[2]}" --dir "$store" --batches "$race_batches"
find "$store" -mindepth 1 -delete

# kill: the load runs while host 1 dies and comes back on its port.
"$client" load --url "$haproxy_url" --batches "$load_batches" --threads "$load_threads" \
  --log "$work/load.log" &
load_pid=$!
for ((k = 0; k < kills; k++)); do
  sleep 1
  cluster_running "$load_pid" || break
  cluster_host_kill 1
  sleep 0.5
  cluster_host_start 1 "${host_port[1]}"
done
load_status=0
wait "$load_pid" || load_status=$?
[[ $load_status == 0 ]] || failed=1
cluster_log "kill: host 1 killed $k times during the load"
[[ $k -gt 0 ]] || { cluster_log "FAIL kill: the load ended before host 1 was killed"; failed=1; }

# A fresh start of host 1 sweeps what its killed processes left. Both hosts
# then take a batch, as in service: a sweep may wait for a host's next write
# into the folder, or come later still, so it gets time.
cluster_host_stop 1
cluster_host_start 1 "${host_port[1]}"
for n in 1 2; do
  check "$client" load --url "${host_url[$n]}" --batches 1 --threads 1 --log "$work/after-$n.log"
  cat "$work/after-$n.log" >>"$work/load.log"
  sleep 1  # the next batch gets a prefix of its own
done
for ((i = 0; i < sweep_wait_s; i++)); do
  [[ -z $(find "$store" -maxdepth 1 -name '.*' -print -quit) ]] && break
  sleep 1
done
check "$client" check --dir "$store" --log "$work/load.log"

# share: a file of 48 MiB takes long enough to read for the mark to meet it;
# its lines end in CR LF, so the read answers it byte for byte.
line='<linha>lerxml enquanto importarxml no outro servidor 0123456789</linha>'
shared=$work/host1/d/Pedidos/LEITURA/TM0001leitura.xml
(yes "$line"$'\r' || true) | head -n $((share_bytes / (${#line} + 2))) >"$shared"
size=$(stat -c %s "$shared")
check "$client" share --read "${host_url[1]}" --import "${host_url[2]}" \
  --arq 'D:\Pedidos\LEITURA\TM0001leitura.xml' --size "$size" --seconds 60

cluster_log "checks done in $((SECONDS - started)) s"
exit "$failed"
