# Several vok-httpd hosts on one shared GlusterFS volume, for the cluster test
# and the benchmarks. Sourced by bash scripts that run as root; every function
# records what it starts, and cluster_stop stops and removes all of it by PID
# and umount (call it from an EXIT trap).
#
#   cluster_start WORK       glusterd with its own working directory under
#                            WORK on 127.0.0.2, a replica 3 arbiter 1 volume
#                            over three brick folders and two FUSE mounts,
#                            WORK/host1 and WORK/host2, with the consistent
#                            settings; fails with one line when glusterd's
#                            port is taken
#   cluster_host_start N [PORT] [FLAGS...]
#                            vok-httpd on mount N, drive root the mount (so the
#                            settings file is the one on the volume); sets
#                            host_url[N], host_port[N] and host_pid[N]
#   cluster_host_kill N      SIGKILL to host N, reaped
#   cluster_host_stop N      SIGTERM to host N, reaped
#   cluster_haproxy_start N...  HAProxy round-robin with health checks over
#                            the hosts named; sets haproxy_url
#   cluster_stop             stops and removes everything above
#
# Needs: glusterfs-server, glusterfs-client, haproxy (cluster_packages lists
# them), /dev/fuse, and CLUSTER_BIN (the folder holding vok-httpd).

readonly cluster_packages=(glusterfs-server glusterfs-client haproxy curl)
readonly cluster_address=127.0.0.2   # the gluster command line refuses 127.0.0.1
readonly cluster_glusterd_port=24007
readonly cluster_volume=vokvol
readonly cluster_start_timeout_s=30
# glusterd's folders outside its working directory; what a run adds there is
# removed again.
readonly cluster_system_dirs=(/var/lib/glusterd /var/run/gluster /var/log/glusterfs)
# The translators whose caches let one mount see a rename of the other late.
readonly cluster_translators_off=(stat-prefetch quick-read io-cache read-ahead open-behind
                                  readdir-ahead nl-cache write-behind)
readonly cluster_mount_options=(--entry-timeout=0 --attribute-timeout=0 --negative-timeout=0)

cluster_work=""
cluster_mounts=()
cluster_sockets=()
cluster_gluster_pids=()
declare -gA host_url host_port host_pid
haproxy_pid=""
haproxy_url=""

cluster_log() { echo "cluster: $*" >&2; }
cluster_die() { cluster_log "$*"; exit 1; }

cluster_gluster() {
  gluster --mode=script --glusterd-sock="$cluster_work/run/glusterd.socket" \
    --log-file="$cluster_work/log/cli.log" "$@"
}

# True while process $1 exists and is no zombie.
cluster_running() {
  local state
  state=$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null) || return 1
  [[ -n $state && $state != Z ]]
}

# Waits up to $2 tenths of a second for process $1 to end.
cluster_wait_gone() {
  local i
  for ((i = 0; i < $2; i++)); do
    cluster_running "$1" || return 0
    sleep 0.1
  done
  return 1
}

# A free TCP port on 127.0.0.1 (for HAProxy, which reports no port it picks).
cluster_free_port() {
  local port
  while :; do
    port=$((20000 + RANDOM % 30000))
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null || { echo "$port"; return; }
  done
}

cluster_start() {
  [[ -c /dev/fuse ]] || cluster_die "no /dev/fuse: the FUSE mounts need it"
  if (exec 3<>"/dev/tcp/$cluster_address/$cluster_glusterd_port") 2>/dev/null; then
    cluster_die "$cluster_address:$cluster_glusterd_port is taken (another glusterd?); stop it first"
  fi
  cluster_work=$1
  local d=$cluster_work dir
  mkdir -p "$d/wd" "$d/run" "$d/log" "$d/brick1" "$d/brick2" "$d/brick3" "$d/host1" "$d/host2"
  for dir in "${cluster_system_dirs[@]}"; do
    find "$dir" 2>/dev/null || true
  done | sort >"$d/system-before"
  cat >"$d/glusterd.vol" <<EOF
volume management
    type mgmt/glusterd
    option working-directory $d/wd
    option run-directory $d/run
    option logging-directory $d/log
    option glusterd-sockfile $d/run/glusterd.socket
    option transport-type socket
    option transport.socket.bind-address $cluster_address
    option transport.socket.listen-port $cluster_glusterd_port
    option ping-timeout 0
    option event-threads 1
end-volume
EOF
  cluster_log "starting glusterd on $cluster_address:$cluster_glusterd_port (working directory $d/wd)"
  (cd "$d" && exec glusterd -N -f "$d/glusterd.vol" -l "$d/log/glusterd.log") \
    </dev/null >"$d/log/glusterd.out" 2>&1 &
  cluster_gluster_pids+=("$!")
  local i
  for ((i = 0; i < cluster_start_timeout_s * 10; i++)); do
    [[ -S $d/run/glusterd.socket ]] && cluster_gluster volume list >/dev/null 2>&1 && break
    cluster_running "${cluster_gluster_pids[0]}" ||
      cluster_die "glusterd ended at start: $(tail -n 1 "$d/log/glusterd.log" 2>/dev/null)"
    sleep 0.1
  done
  cluster_gluster volume create "$cluster_volume" replica 3 arbiter 1 \
    "$cluster_address:$d/brick1" "$cluster_address:$d/brick2" "$cluster_address:$d/brick3" \
    force >/dev/null || cluster_die "volume create failed (see $d/log/cli.log)"
  local translator
  for translator in "${cluster_translators_off[@]}"; do
    cluster_gluster volume set "$cluster_volume" "performance.$translator" off >/dev/null ||
      cluster_die "volume set performance.$translator off failed"
  done
  cluster_gluster volume start "$cluster_volume" force >/dev/null ||
    cluster_die "volume start failed (see $d/log/cli.log)"
  cluster_record_gluster_processes
  local n
  for n in 1 2; do
    glusterfs --volfile-server="$cluster_address" --volfile-id="$cluster_volume" \
      "${cluster_mount_options[@]}" -l "$d/log/host$n-mount.log" -p "$d/run/host$n-mount.pid" \
      "$d/host$n" || cluster_die "mount $n failed (see $d/log/host$n-mount.log)"
    cluster_mounts+=("$d/host$n")
    for ((i = 0; i < 100; i++)); do
      mountpoint -q "$d/host$n" && [[ -s $d/run/host$n-mount.pid ]] && break
      sleep 0.1
    done
    mountpoint -q "$d/host$n" || cluster_die "mount $n did not appear"
  done
  cluster_record_gluster_processes
}

# Records the PIDs of the bricks, the self-heal daemon and the mount clients
# from their PID files, and the control sockets they were given outside the
# working directory.
cluster_record_gluster_processes() {
  local file pid socket
  while IFS= read -r file; do
    pid=$(cat "$file" 2>/dev/null) || continue
    [[ $pid =~ ^[0-9]+$ ]] || continue
    [[ " ${cluster_gluster_pids[*]} " == *" $pid "* ]] && continue
    cluster_gluster_pids+=("$pid")
    socket=$(tr '\0' '\n' <"/proc/$pid/cmdline" 2>/dev/null | sed -n '/^-S$/{n;p}')
    [[ -z $socket ]] || cluster_sockets+=("$socket")
  done < <(find "$cluster_work/run" -name '*.pid')
}

cluster_host_start() {
  local n=$1 port=${2:-0}
  shift $(($# >= 2 ? 2 : 1))
  local out=$cluster_work/log/vok-httpd-$n.out
  "$CLUSTER_BIN/vok-httpd" --listen "127.0.0.1:$port" --admin-listen none \
    --drive-root "$cluster_work/host$n" "$@" \
    >"$out" 2>>"$cluster_work/log/vok-httpd-$n.err" </dev/null &
  host_pid[$n]=$!
  local line="" i
  for ((i = 0; i < 100; i++)); do
    line=$(head -n 1 "$out" 2>/dev/null || true)
    [[ $line == "listening on "* ]] && break
    cluster_running "${host_pid[$n]}" || break
    sleep 0.1
  done
  [[ $line == "listening on "* ]] ||
    cluster_die "vok-httpd $n did not start: $(tail -n 1 "$cluster_work/log/vok-httpd-$n.err")"
  host_url[$n]=${line#listening on }
  host_port[$n]=${host_url[$n]##*:}
}

cluster_host_kill() {
  kill -KILL "${host_pid[$1]}" 2>/dev/null || true
  wait "${host_pid[$1]}" 2>/dev/null || true
}

cluster_host_stop() {
  kill -TERM "${host_pid[$1]}" 2>/dev/null || true
  wait "${host_pid[$1]}" 2>/dev/null || true
}

# The HAProxy front; a port taken between the probe and the bind is tried
# again with another.
cluster_haproxy_start() {
  local attempt
  for ((attempt = 0; attempt < 5; attempt++)); do
    cluster_haproxy_try "$@" && return 0
    grep -q 'Address already in use' "$cluster_work/log/haproxy.out" || break
  done
  cluster_die "haproxy did not start: $(tail -n 2 "$cluster_work/log/haproxy.out")"
}

cluster_haproxy_try() {
  local port n i conf=$cluster_work/haproxy.cfg
  port=$(cluster_free_port)
  {
    cat <<EOF
global
    maxconn 4096
defaults
    mode http
    timeout connect 2s
    timeout client 60s
    timeout server 60s
    retries 3
    option redispatch
frontend vok
    bind 127.0.0.1:$port
    default_backend hosts
backend hosts
    balance roundrobin
    option httpchk
    http-check send meth POST uri /xmlverify
    http-check expect string Erro
EOF
    for n in "$@"; do
      echo "    server host$n ${host_url[$n]} check inter 200ms fall 1 rise 2"
    done
  } >"$conf"
  haproxy -db -f "$conf" </dev/null >"$cluster_work/log/haproxy.out" 2>&1 &
  haproxy_pid=$!
  for ((i = 0; i < 100; i++)); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && { haproxy_url=127.0.0.1:$port; return 0; }
    cluster_running "$haproxy_pid" || break
    sleep 0.1
  done
  kill -KILL "$haproxy_pid" 2>/dev/null
  wait "$haproxy_pid" 2>/dev/null
  haproxy_pid=""
  return 1
}

# Stops everything started above, also after a failed step; never fails.
cluster_stop() {
  [[ -n $cluster_work ]] || return 0
  # A process already gone is no reason to leave the rest behind; the
  # caller's errexit comes back at the end.
  local errexit=0
  [[ $- == *e* ]] && errexit=1
  set +e
  local pid n mount dir entry
  [[ -z $haproxy_pid ]] || { kill -TERM "$haproxy_pid" 2>/dev/null; wait "$haproxy_pid" 2>/dev/null; }
  for n in "${!host_pid[@]}"; do cluster_host_stop "$n"; done
  for mount in "${cluster_mounts[@]}"; do
    umount "$mount" 2>/dev/null || umount -l "$mount" 2>/dev/null || true
  done
  # The mount clients end with their umount; the bricks, the self-heal daemon
  # and glusterd are stopped by PID, glusterd first so that it restarts none.
  for pid in "${cluster_gluster_pids[@]}"; do
    kill -TERM "$pid" 2>/dev/null || true
  done
  for pid in "${cluster_gluster_pids[@]}"; do
    cluster_wait_gone "$pid" 50 || kill -KILL "$pid" 2>/dev/null || true
  done
  # Only glusterd is a child; the caller may have children of its own.
  for pid in "${cluster_gluster_pids[@]}"; do wait "$pid" 2>/dev/null; done
  for mount in "${cluster_mounts[@]}"; do
    mountpoint -q "$mount" && cluster_log "still mounted: $mount"
  done
  rm -f "${cluster_sockets[@]}"
  for dir in "${cluster_system_dirs[@]}"; do
    find "$dir" 2>/dev/null || true
  done | sort | comm -13 "$cluster_work/system-before" - | sort -r | while IFS= read -r entry; do
    rm -rf "$entry"
  done
  rm -rf "$cluster_work"
  cluster_work=""
  cluster_mounts=() cluster_sockets=() cluster_gluster_pids=() haproxy_pid=""
  host_url=() host_port=() host_pid=()
  [[ $errexit == 0 ]] || set -e
}
