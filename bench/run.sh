#!/usr/bin/env bash
# Benchmarks vok-httpd side by side with nginx and with the file system's own
# limit, on 127.0.0.1 only. See bench/README.md for what each figure measures.
#
#   bench/run.sh [FIGURE...]      figures 1 to 20; no argument runs them all
#
# Environment: BENCH_DURATION (wrk run length, default 10s), BENCH_RUNS (runs
# per value, default 3, the median is reported), BENCH_THREADS (8),
# BENCH_CONNECTIONS (32), BENCH_LIMIT_THREADS (threads of the limit program,
# default BENCH_THREADS), BENCH_BUILD (build folder, default build-release,
# built with the release preset), BENCH_NO_BUILD=1 (use the build as it is),
# BENCH_RESULTS (file that receives the summary table too), BENCH_KEEP=1
# (leave the temporary folders, wrk outputs and server logs behind),
# BENCH_MIXED_DURATION (length of figure 18's mixed load, default 300s).
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
# The shared volume of figure 12.
# shellcheck source=scripts/cluster.sh
. scripts/cluster.sh

duration=${BENCH_DURATION:-10s}
runs=${BENCH_RUNS:-3}
threads=${BENCH_THREADS:-8}
connections=${BENCH_CONNECTIONS:-32}
limit_threads=${BENCH_LIMIT_THREADS:-$threads}
build=${BENCH_BUILD:-$repo/build-release}
cores=$(nproc)
seconds=${duration%s}
[[ $runs -ge 1 ]] || { echo "BENCH_RUNS must be at least 1" >&2; exit 2; }

figures=("$@")
[[ ${#figures[@]} -gt 0 ]] || figures=(1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20)
for f in "${figures[@]}"; do
  [[ $f =~ ^([1-9]|1[0-9]|20)$ ]] || { echo "unknown figure '$f' (1 to 20)" >&2; exit 2; }
done
# Figure 11 confines the servers to cores 0 to N-1 and its load to the upper
# half of the machine's cores, with at most one wrk thread per core there.
load_first=$((cores / 2))
load_cpus=$load_first-$((cores - 1))
load_threads=$((cores - load_first < threads ? cores - load_first : threads))

# ---------------------------------------------------------------- set-up --

# What the benchmarks need beyond the build: nginx with its WebDAV module
# (Debian builds it into nginx-light), the load generator, curl and perf (the
# context switches of figure 7).
make --no-print-directory -s deps
scripts/install-packages.sh nginx-light wrk curl openssl linux-perf

if [[ ${BENCH_NO_BUILD:-0} != 1 ]]; then
  mkdir -p "$build"
  echo "building the release preset into $build (log: $build/bench-build.log)"
  if ! { cmake --preset release && cmake --build --preset release &&
         cmake --build --preset release --target fs_limit make_tree fb_attach_loop attack_load fixed_rate; } \
       >"$build/bench-build.log" 2>&1; then
    tail -n 40 "$build/bench-build.log" >&2
    exit 1
  fi
fi
bin=$build/bin
for program in fs_limit make_tree fb_attach_loop attack_load fixed_rate; do
  [[ -x $bin/$program ]] || { echo "missing $bin/$program" >&2; exit 1; }
done
[[ -x $bin/vok-httpd ]] || echo "missing $bin/vok-httpd: our figures will read n/a" >&2

# The disk folder and the tmpfs folder. The server's drive root lives on disk;
# drive T: is a link into tmpfs, so one server and one settings file serve both
# folder kinds (D:\... on disk, T:\... in memory).
work=$(mktemp -d /var/tmp/vok-bench.XXXXXX)
shm=$(mktemp -d /dev/shm/vok-bench.XXXXXX)
root=$work/root
mkdir -p "$root/c" "$root/d/Pedidos" "$root/d/Lojas" "$root/d/Suporte/Manuais" "$root/d/Casos" \
         "$root/d/Arvore" "$work/nginx/disk" "$work/nginx/body" \
         "$shm/t/Pedidos" "$shm/t/Lojas" "$shm/nginx/shm" "$shm/nginx/body"
ln -s "$shm/t" "$root/t"
settings=$root/c/VOK.Config
# The one certificate both servers present over TLS (figures 14 and 15).
tls_cert=$work/tls.crt tls_key=$work/tls.key
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=localhost \
  -addext subjectAltName=IP:127.0.0.1 -keyout "$tls_key" -out "$tls_cert" >/dev/null 2>&1

pids=()
firebird_started=0
cleanup() {
  local pid
  for pid in "${pids[@]}"; do
    kill -TERM "$pid" 2>/dev/null || true
  done
  for pid in "${pids[@]}"; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
  done
  if [[ $firebird_started == 1 ]]; then scripts/firebird-test.sh stop >/dev/null 2>&1 || true; fi
  cluster_stop
  if [[ ${BENCH_KEEP:-0} == 1 ]]; then echo "kept $work and $shm" >&2; else rm -rf "$work" "$shm"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# end_pids PID...: ends those processes of ours (TERM, then waits for them)
# and drops them from pids.
end_pids() {
  local pid keep=()
  for pid in "$@"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "$@"; do wait "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do [[ " $* " == *" $pid "* ]] || keep+=("$pid"); done
  pids=("${keep[@]}")
}

results=()   # summary lines, printed again at the end
# A figure measured while other processes took more than a core has its
# verdicts read NOISY: a loaded machine once moved nginx's figures by 2.4x.
figure_noisy=0 noisy_figures=0
summary() {
  local line=$1
  ((figure_noisy == 0)) || line=$(sed -E 's/\b(PASS|MISS)\b/NOISY/g' <<<"$line")
  results+=("$line")
}

# busy_jiffies: the machine's busy CPU time so far, in clock ticks.
busy_jiffies() { awk '$1 == "cpu" { print $2 + $3 + $4 + $7 + $8 + $9; exit }' /proc/stat; }
# noise_check FIGURE: measures for one second the CPU time the machine's
# other processes take (none of ours runs between figures) and sets
# figure_noisy when it exceeds one core.
noise_check() {
  local before after hz cores_busy
  hz=$(getconf CLK_TCK)
  before=$(busy_jiffies)
  sleep 1
  after=$(busy_jiffies)
  cores_busy=$(awk -v a="$after" -v b="$before" -v hz="$hz" 'BEGIN { printf "%.2f", (a - b) / hz }')
  if awk -v c="$cores_busy" 'BEGIN { exit !(c > 1) }'; then
    figure_noisy=1
    noisy_figures=$((noisy_figures + 1))
    printf '== figure %s: NOISY, other processes took %s cores in the second before it\n' "$1" "$cores_busy"
  else
    figure_noisy=0
    printf '== figure %s: other processes took %s cores in the second before it\n' "$1" "$cores_busy"
  fi
}

# ------------------------------------------------------------- arithmetic --

# median, min and max of the numbers given, or "n/a" when one is not a number.
stats() {
  local v
  for v in "$@"; do [[ $v =~ ^[0-9]+(\.[0-9]+)?$ ]] || { echo "n/a n/a n/a"; return; }; done
  [[ $# -gt 0 ]] || { echo "n/a n/a n/a"; return; }
  printf '%s\n' "$@" | sort -g | awk '
    { v[NR] = $1 }
    END { print f(v[int((NR + 1) / 2)]), f(v[1]), f(v[NR]) }
    function f(x) { return sprintf(x >= 100 ? "%.0f" : x >= 1 ? "%.2f" : "%.4f", x) }'
}
median() { local s; s=$(stats "$@"); echo "${s%% *}"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a !~ /^[0-9.]+$/ || b !~ /^[0-9.]+$/ || b == 0) print "n/a"; else printf "%.3f\n", a / b }'; }
# verdict RATIO ge|le|none GOAL
verdict() {
  [[ $2 != none ]] || { echo "-"; return; }
  ((figure_noisy == 0)) || { echo NOISY; return; }
  awk -v r="$1" -v op="$2" -v g="$3" 'BEGIN {
    if (r !~ /^[0-9.]+$/) { print "n/a"; exit }
    ok = (op == "ge") ? (r >= g) : (r <= g)
    print ok ? "PASS" : "MISS" }'
}
goal_text() {
  case $1 in ge) echo ">= $2" ;; le) echo "<= $2" ;; *) echo "none" ;; esac
}

# report NAME UNIT PEER_LABEL "PEER_VALUES" OURS_LABEL "OURS_VALUES" OP GOAL [NOTE [VERDICT]]
# prints one figure: median, min and max of each side, the ratio ours/peer of
# the medians and the goal with its verdict (VERDICT, when given, instead of
# the ratio's).
report() {
  local name=$1 unit=$2 peer_label=$3 peer_values=$4 ours_label=$5 ours_values=$6 op=$7 goal=$8 note=${9:-}
  local p o r v
  read -r -a p <<<"$(stats $peer_values)"
  read -r -a o <<<"$(stats $ours_values)"
  r=$(ratio "${o[0]}" "${p[0]}")
  v=${10:-$(verdict "$r" "$op" "$goal")}
  note=${note//$'\n'/ }
  [[ -z $note ]] || v="$v ($note)"
  printf '%s\n' "== $name"
  printf '   %-6s %-34s median %-12s min %-12s max %-12s %s\n' peer "$peer_label" "${p[0]}" "${p[1]}" "${p[2]}" "$unit"
  printf '   %-6s %-34s median %-12s min %-12s max %-12s %s\n' ours "$ours_label" "${o[0]}" "${o[1]}" "${o[2]}" "$unit"
  printf '   ratio ours/peer %s   goal %s   %s\n' "$r" "$(goal_text "$op" "$goal")" "$v"
  summary "$(printf '%-52s %12s %12s %8s %8s  %s' "$name" "${p[0]}" "${o[0]}" "$r" "$(goal_text "$op" "$goal")" "$v")"
}
skip() {
  printf '== %s\n   SKIP: %s\n' "$1" "$2"
  summary "$(printf '%-52s SKIP: %s' "$1" "$2")"
}

# -------------------------------------------------------------- servers --

# A port below the kernel's range of ephemeral ports, which the loads' own
# connections (and servers bound to port 0) take, that nothing answers on.
free_port() {
  local port low
  read -r low _ </proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || low=32768
  while :; do
    port=$((10000 + RANDOM % (low - 10000)))
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null || { echo "$port"; return; }
  done
}

write_settings() {
  local i
  {
    printf '[VOK.Mobile.DISK]\r\nPathXML=D:\\Pedidos\r\n'
    printf '[VOK.Mobile.SHM]\r\nPathXML=T:\\Pedidos\r\n'
    for i in $(seq "$threads"); do
      printf '[VOK.Mobile.D%d]\r\nPathXML=D:\\Lojas\r\n' "$i"
      printf '[VOK.Mobile.S%d]\r\nPathXML=T:\\Lojas\r\n' "$i"
    done
    printf '[VOK.Mobile.LISTA]\r\nPathXML=D:\\Arvore\r\n'
    printf '[VOK.Mobile.VELDOR]\r\nPathXML=D:\\Pedidos\r\n'
    printf '[VOK.Mobile.CASO]\r\nPathXML=D:\\Casos\r\n'
    printf '[VOK.Mobile.GRANDE]\r\nPathXML=D:\\Grande\r\n'
    printf '[VOK.Mobile.ANO]\r\nPathXML=D:\\Ano\r\n'
    printf '[VOK.FrameWork]\r\nPathManuais=D:\\Suporte\\Manuais\r\n'
    printf 'DBSuporte=%s\r\n' "${VOK_TEST_FB_DATABASE:-}"
  } >"$settings"
}
write_settings

# start_ours fast|durable|tls|cN|sectionsN: starts a vok-httpd (fast:
# --no-fsync; tls: the same over HTTPS; cN: the same as fast confined to cores
# 0 to N-1 with N I/O threads, since the host sizes them from the processor
# count, not from its affinity; sectionsN: the same as fast with the settings
# file $work/sections-N.config) unless it runs; sets ours_url_<mode> and
# ours_pid_<mode>, and records its idle memory.
start_ours() {
  local mode=$1 var_url=ours_url_$1 log=$work/vok-httpd-$1.out flags=() scheme=http confine=() config=$settings
  [[ -z ${!var_url:-} ]] || return 0
  [[ $mode == fast || $mode == again || $mode == mixed || $mode == listings ]] && flags=(--no-fsync)
  [[ $mode == again && -n ${BENCH_NAME_INDEX_BUDGET:-} ]] && flags+=(--name-index-budget "$BENCH_NAME_INDEX_BUDGET")
  [[ $mode == tls ]] && flags=(--no-fsync --tls-cert "$tls_cert" --tls-key "$tls_key") scheme=https
  if [[ $mode =~ ^c([0-9]+)$ ]]; then
    flags=(--no-fsync --io-threads "${BASH_REMATCH[1]}")
    confine=(taskset -c "0-$((BASH_REMATCH[1] - 1))")
  fi
  [[ $mode =~ ^sections([0-9]+)$ ]] && flags=(--no-fsync) config=$work/sections-${BASH_REMATCH[1]}.config
  [[ -x $bin/vok-httpd ]] || { printf -v "$var_url" '%s' none; return 1; }
  "${confine[@]}" "$bin/vok-httpd" --listen 127.0.0.1:0 --drive-root "$root" --settings "$config" \
    --admin-listen none "${flags[@]}" >"$log" 2>"$work/vok-httpd-$mode.err" &
  local pid=$!
  pids+=("$pid")
  local line=""
  for _ in $(seq 100); do
    line=$(head -n 1 "$log" 2>/dev/null || true)
    [[ $line == "listening on "* ]] && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if [[ $line != "listening on "* ]]; then
    echo "vok-httpd ($mode) did not start:" >&2
    head -n 5 "$work/vok-httpd-$mode.err" >&2 || true
    printf -v "$var_url" '%s' none
    return 1
  fi
  printf -v "$var_url" '%s://%s' "$scheme" "${line#listening on }"
  printf -v "ours_pid_$mode" '%s' "$pid"
  sleep 1
  printf -v "ours_idle_$mode" '%s' "$(rss_kib "$pid")"
}
# ours MODE: starts that server when needed; sets url to its address, or to
# empty text when it does not start.
ours() {
  start_ours "$1" || true
  local v=ours_url_$1
  url=${!v}
  [[ $url != none ]] || url=""
}

# Resident memory of a process in KiB (VmRSS, or VmHWM with a second argument).
rss_kib() { awk -v k="${2:-VmRSS}:" '$1 == k { print $2 }' "/proc/$1/status" 2>/dev/null || echo n/a; }
mib() { awk -v k="$1" 'BEGIN { if (k ~ /^[0-9]+$/) printf "%.1f\n", k / 1024; else print "n/a" }'; }

nginx_url="" nginx_tls_url="" nginx_pid=""
# nginx_head NAME [WORKERS]: the global part of an nginx configuration whose
# PID and error log are $work/NAME.pid and $work/NAME-error.log, with WORKERS
# worker processes (default one per core).
nginx_head() {
  local user=""
  [[ $(id -u) -ne 0 ]] || user="user root root;"
  cat <<EOF
daemon off;
$user
worker_processes ${2:-$cores};
pid $work/$1.pid;
error_log $work/$1-error.log warn;
events { worker_connections 4096; }
EOF
}

# nginx_server "PORT [ssl]": one server with the locations of the figures.
nginx_server() {
  cat <<EOF
  server {
    listen 127.0.0.1:$1;
    ssl_certificate $tls_cert;
    ssl_certificate_key $tls_key;
    ssl_protocols TLSv1.2 TLSv1.3;
    location /disk/ {
      root $work/nginx;
      client_body_temp_path $work/nginx/body;
      dav_methods PUT MOVE;
      create_full_put_path on;
    }
    location /shm/ {
      root $shm/nginx;
      client_body_temp_path $shm/nginx/body;
      dav_methods PUT MOVE;
      create_full_put_path on;
    }
    location /manuais/ { alias $root/d/Suporte/Manuais/; }
    location = /erro { return 200 "Erro"; }
  }
EOF
}

# nginx_http SERVERS_FILE: the http part, holding the servers of that file.
nginx_http() {
  cat <<EOF
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 100000000;
  keepalive_timeout 75s;
  client_body_buffer_size 64k;
  client_max_body_size 64m;
  default_type application/octet-stream;
  include $1;
}
EOF
}

# wait_ports PID PORT...: whether every port answers within 5 s while PID runs.
wait_ports() {
  local pid=$1 port up
  shift
  for _ in $(seq 50); do
    up=1
    for port in "$@"; do (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null || { up=0; break; }; done
    [[ $up == 0 ]] || return 0
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

# run_nginx NAME WORKERS PORTS [COMMAND...]: an nginx with WORKERS workers
# serving the figures' locations on PORTS free ports (1 or 2, the second over
# TLS), started through COMMAND (taskset, say) when given; its configuration
# is $work/NAME.conf. Sets nginx_started to its PID and nginx_ports once every
# port answers. A port taken between the probe and the bind is tried again
# with others; after five attempts the run ends.
run_nginx() {
  local name=$1 workers=$2 attempt port ports listen
  shift 2
  for attempt in 1 2 3 4 5; do
    ports=()
    for _ in $(seq "$1"); do ports+=("$(free_port)"); done
    listen=("${ports[0]}")
    [[ ${#ports[@]} -lt 2 ]] || listen+=("${ports[1]} ssl")
    for port in "${listen[@]}"; do nginx_server "$port"; done >"$work/$name-servers.conf"
    { nginx_head "$name" "$workers"; nginx_http "$work/$name-servers.conf"; } >"$work/$name.conf"
    "${@:2}" nginx -c "$work/$name.conf" -e "$work/$name-error.log" 2>/dev/null &
    nginx_started=$!
    pids+=("$nginx_started")
    if wait_ports "$nginx_started" "${ports[@]}"; then
      nginx_ports=("${ports[@]}")
      return 0
    fi
    end_pids "$nginx_started"
  done
  echo "nginx ($name) did not start:" >&2
  tail -n 3 "$work/$name-error.log" >&2 || true
  exit 1
}

# The same locations on a plain port and a TLS one with our certificate.
start_nginx() {
  [[ -z $nginx_url ]] || return 0
  run_nginx nginx "$cores" 2
  nginx_pid=$nginx_started
  nginx_url=http://127.0.0.1:${nginx_ports[0]} nginx_tls_url=https://127.0.0.1:${nginx_ports[1]}
}

# nginx_cores N: starts, unless it runs, an nginx confined to cores 0 to N-1
# with N workers, on a plain port; sets url to its address.
nginx_cores() {
  local n=$1 var=nginx_url_c$1
  if [[ -z ${!var:-} ]]; then
    run_nginx "nginx-c$n" "$n" 1 taskset -c "0-$((n - 1))"
    printf -v "$var" '%s' "http://127.0.0.1:${nginx_ports[0]}"
    printf -v "nginx_pid_c$n" '%s' "$nginx_started"
  fi
  url=${!var}
}

# ------------------------------------------------------------------ load --

# wrk_run OUT CONNECTIONS URL SCRIPT ARGS...: one wrk run; its output goes to
# OUT, its RESULT fields to the variables r_<field>. A caller may set
# wrk_threads (default BENCH_THREADS) and wrk_prefix, a command that runs wrk
# (taskset, perf stat), as locals of its own.
wrk_threads=$threads wrk_prefix=()
wrk_run() {
  local out=$1 conns=$2 url=$3 script=$4
  shift 4
  "${wrk_prefix[@]}" wrk -t "$wrk_threads" -c "$conns" -d "$duration" --timeout 10s -s "bench/$script" "$url" -- "$@" \
    >"$out" 2>&1 || true
  local line
  line=$(grep '^RESULT ' "$out" || true)
  r_batches_per_s=n/a r_requests_per_s=n/a r_p50_ms=n/a r_p99_ms=n/a r_max_ms=n/a r_errors=n/a
  [[ -n $line ]] || { echo "   wrk gave no result:" >&2; tail -n 5 "$out" >&2; return 0; }
  local field
  for field in ${line#RESULT }; do printf -v "r_${field%%=*}" '%s' "${field#*=}"; done
  if [[ $r_errors != 0 ]]; then
    echo "   $r_errors errors in $script $*; first answers:" >&2
    grep '^ANSWER ' "$out" | sed 's/^/     /' >&2 || true
  fi
}

# Empties the batch folders so every run starts from an empty store. A server
# may still finish the requests that were in flight when wrk stopped (a synced
# batch takes milliseconds), so the removal is retried while files appear.
clear_batches() {
  local try folders=("$root/d/Pedidos/"* "$root/d/Lojas/"* "$shm/t/Pedidos/"* "$shm/t/Lojas/"*
                     "$work/nginx/disk/"* "$shm/nginx/shm/"* "$work/limit" "$shm/limit")
  for try in $(seq 20); do
    rm -rf "${folders[@]}" 2>/dev/null && break
    sleep 0.5
  done
  rm -rf "${folders[@]}"
  sync
}

# batches PEER KIND LAYOUT [tls|cN]: runs the batch load BENCH_RUNS times
# (tls: over HTTPS; cN: both servers confined to cores 0 to N-1 and wrk to
# the upper half of the cores); sets b_values (batches/s), b_p99s (p99
# latency of each run), b_p50, b_p99 (median latency in ms) and b_errors.
declare -A cache_values cache_p50 cache_p99 cache_p99s cache_errors
batches() {
  local peer=$1 kind=$2 layout=$3 variant=${4:-} key="$1-$2-$3-${4:-}" url target i
  if [[ -n ${cache_values[$key]:-} ]]; then
    b_values=${cache_values[$key]} b_p50=${cache_p50[$key]} b_p99=${cache_p99[$key]}
    b_p99s=${cache_p99s[$key]} b_errors=${cache_errors[$key]}
    return
  fi
  local values=() p50=() p99=() errors=0 wrk_threads=$threads wrk_prefix=()
  [[ $variant != c* ]] || wrk_threads=$load_threads wrk_prefix=(taskset -c "$load_cpus")
  if [[ $peer == ours ]]; then
    ours "${variant:-fast}"
    target=$([[ $kind == disk ]] && echo D || echo S)
    [[ $layout == one ]] && target=$([[ $kind == disk ]] && echo DISK || echo SHM)
  else
    case $variant in
      tls) start_nginx; url=$nginx_tls_url ;;
      c*) nginx_cores "${variant#c}" ;;
      *) start_nginx; url=$nginx_url ;;
    esac
    target=/$kind/$layout
  fi
  for i in $(seq "$runs"); do
    [[ -n $url ]] || break
    clear_batches
    wrk_run "$work/wrk-$key-$i.out" "$connections" "$url" batch.lua \
      "$([[ $peer == ours ]] && echo ours || echo dav)" "$target" "$layout"
    values+=("$r_batches_per_s") p50+=("$r_p50_ms") p99+=("$r_p99_ms")
    [[ $r_errors == 0 ]] || errors=$((errors + ${r_errors/n\/a/1}))
  done
  [[ ${#values[@]} -gt 0 ]] || values=(n/a) p99=(n/a)
  b_values=${values[*]} b_p99s=${p99[*]} b_p50=$(median "${p50[@]:-n/a}") b_p99=$(median "${p99[@]}") b_errors=$errors
  cache_values[$key]=$b_values cache_p50[$key]=$b_p50 cache_p99[$key]=$b_p99 cache_p99s[$key]=$b_p99s
  cache_errors[$key]=$b_errors
}

# limit KIND LAYOUT [--sync]: the limit program BENCH_RUNS times; sets l_values.
limit() {
  local kind=$1 layout=$2 dir values=() i out flags=("${@:3}")
  dir=$([[ $kind == disk ]] && echo "$work/limit" || echo "$shm/limit")
  [[ $layout == one ]] || flags+=(--stores)
  for i in $(seq "$runs"); do
    clear_batches
    out=$("$bin/fs_limit" --dir "$dir" --threads "$limit_threads" --seconds "$seconds" "${flags[@]}")
    values+=("${out%% *}")
  done
  l_values=${values[*]}
}

errors_note() { [[ $1 == 0 ]] && echo "" || echo "$1 wrong answers"; }

# --------------------------------------------------------------- figures --

figure_batches() {   # 1 and 2
  local figure=$1 layout=$2 kind title
  title=$([[ $layout == one ]] && echo "one store" || echo "one store per thread")
  for kind in disk tmpfs; do
    local k=$([[ $kind == disk ]] && echo disk || echo shm)
    batches nginx "$k" "$layout"
    local peer=$b_values peer_p50=$b_p50 peer_p99=$b_p99 peer_p99s=$b_p99s peer_errors=$b_errors
    batches ours "$k" "$layout"
    local note
    note=$(errors_note $((peer_errors + b_errors)))
    report "$figure $kind: batches/s, $title" "batches/s" "nginx PUT + MOVE" "$peer" \
      "uploadxml + xmlverify" "$b_values" ge 1.2 "$note"
    printf '   latency per batch p50/p99 ms: nginx %s / %s, ours %s / %s\n' \
      "$peer_p50" "$peer_p99" "$b_p50" "$b_p99"
    report "$figure $kind: p99 per batch, ms" "ms" "nginx p99" "$peer_p99s" \
      "ours p99" "$b_p99s" le 1.0 "$note"
    fixed_rate_tail "$figure $kind" "$k" "$layout" "$(median $peer)"
  done
  if [[ $figure == 1 && -n ${ours_pid_fast:-} ]]; then
    rss_after_figure1=$(rss_kib "$ours_pid_fast")
  fi
}

# fixed_rate_tail NAME KIND LAYOUT PEER_MAXIMUM: the batch load of
# figures 1 and 2 offered at a fixed rate, 80 % of nginx's maximum measured
# just before, to nginx and to ours in turn (BENCH_RUNS times each, every run
# on empty folders); p99 per batch from the moment each batch was due.
fixed_rate_tail() {
  local name="$1: p99 per batch at a fixed rate, ms" kind=$2 layout=$3 rate i out peer=() ours=() errors=0
  rate=$(awk -v m="$4" 'BEGIN { if (m ~ /^[0-9.]+$/ && m > 0) printf "%.0f", m * 0.8 }')
  [[ -n $rate ]] || { skip "$name" "no maximum of nginx to take 80 % of"; return; }
  ours fast
  [[ -n $url ]] || { skip "$name" "vok-httpd did not start"; return; }
  local ours_port=${url##*:} ours_target
  ours_target=$([[ $kind == disk ]] && echo D || echo S)
  [[ $layout == one ]] && ours_target=$([[ $kind == disk ]] && echo DISK || echo SHM)
  start_nginx
  local tail_run=("$bin/fixed_rate" --rate "$rate" --layout "$layout" --threads "$threads"
                  --connections "$connections" --seconds "$seconds")
  for i in $(seq "$runs"); do
    clear_batches
    out=$("${tail_run[@]}" --port "${nginx_url##*:}" --peer dav --target "/$kind/$layout" | grep '^RESULT ') || out=""
    [[ $out == *" errors=0"* ]] || errors=$((errors + 1))
    peer+=("$(sed -n 's/.* p99_ms=\([0-9.]*\).*/\1/p' <<<"$out")")
    clear_batches
    out=$("${tail_run[@]}" --port "$ours_port" --peer ours --target "$ours_target" | grep '^RESULT ') || out=""
    [[ $out == *" errors=0"* ]] || errors=$((errors + 1))
    ours+=("$(sed -n 's/.* p99_ms=\([0-9.]*\).*/\1/p' <<<"$out")")
  done
  report "$name" "ms" "nginx at $rate batches/s" "${peer[*]}" "ours at $rate batches/s" "${ours[*]}" le 1.0 \
    "$([[ $errors == 0 ]] || echo "runs with wrong answers: $errors")"
}

figure_limit() {     # 3
  local kind layout
  for layout in one many; do
    for kind in disk tmpfs; do
      local k=$([[ $kind == disk ]] && echo disk || echo shm)
      limit "$k" "$layout"
      local lim=$l_values
      batches ours "$k" "$layout"
      report "3 $kind: batches/s vs limit, $layout store(s)" "batches/s" \
        "fs_limit, $limit_threads threads" "$lim" "uploadxml + xmlverify" "$b_values" ge 0.8 \
        "$(errors_note "$b_errors")"
    done
  done
}

figure_durable() {   # 4
  local url values=() i
  limit disk one --sync
  local lim=$l_values
  ours durable
  for i in $(seq "$runs"); do
    [[ -n $url ]] || break
    clear_batches
    wrk_run "$work/wrk-durable-$i.out" "$connections" "$url" batch.lua ours DISK one
    values+=("$r_batches_per_s")
  done
  report "4 disk: durable batches/s vs limit with syncs" "batches/s" \
    "fs_limit --sync, $limit_threads threads" "$lim" "uploadxml + xmlverify, syncs on" \
    "${values[*]:-n/a}" ge 0.8
}

figure_listing() {   # 5
  local tree=$root/d/Arvore/LISTA url made answer lines i t0 t1 ours=() peer=()
  [[ -d $tree ]] || made=$("$bin/make_tree" "$tree" --folders 1000 --files 100000)
  ours fast
  find "$tree" -name '*.xml' >/dev/null   # warm the cache
  for i in $(seq "$runs"); do
    t0=$(date +%s%N); find "$tree" -name '*.xml' >/dev/null; t1=$(date +%s%N)
    peer+=("$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.4f", (b - a) / 1e9 }')")
  done
  if [[ -n $url ]]; then
    curl -s -o "$work/listing.txt" -d 'loja=LISTA&filtro=%2A.xml' "$url/listaarquivos" || true
    lines=$(grep -c $'\r$' "$work/listing.txt" || true)
    for i in $(seq "$runs"); do
      ours+=("$(curl -s -o /dev/null -w '%{time_total}' -d 'loja=LISTA&filtro=%2A.xml' "$url/listaarquivos" || echo n/a)")
    done
  fi
  local note=""
  [[ -z $url || $lines == 50000 ]] || note="listing held $lines lines, not 50000"
  report "5 disk: listing 100,000 files, *.xml" "s" "find -name '*.xml'" "${peer[*]}" \
    "listaarquivos (curl, full answer)" "${ours[*]:-n/a}" le 1.2 "$note"
}

# Starts the test database server once; returns 1 when there is none.
firebird() {
  [[ -n ${VOK_TEST_FB_DATABASE:-} ]] && return 0
  [[ -x scripts/firebird-test.sh ]] || { fb_reason="scripts/firebird-test.sh is absent"; return 1; }
  local exports
  # Stop the server at the end only when this run started it: one already
  # listening belongs to someone else (a test run, say).
  (exec 3<>/dev/tcp/127.0.0.1/3050) 2>/dev/null || firebird_started=1
  if ! exports=$(scripts/firebird-test.sh start 2>"$work/firebird.err"); then
    fb_reason="no Firebird server could be started ($(head -n 1 "$work/firebird.err"))"
    return 1
  fi
  eval "$exports"
  [[ -n ${VOK_TEST_FB_DATABASE:-} ]] || { fb_reason="firebird-test.sh gave no database"; return 1; }
  write_settings
}

# form NAME=VALUE...: the pairs as one form-encoded body.
form() {
  local LC_ALL=C out="" pair value i c
  for pair in "$@"; do
    value=${pair#*=}
    out+="${out:+&}${pair%%=*}="
    for ((i = 0; i < ${#value}; i++)); do
      c=${value:i:1}
      case $c in
        [a-zA-Z0-9.*_-]) out+=$c ;;
        ' ') out+=+ ;;
        *) printf -v c '%%%02X' "'$c"; out+=$c ;;
      esac
    done
  done
  printf '%s' "$out"
}

# figure_download [tls]: figure 6, or over HTTPS figure 15.
figure_download() {  # 6 and 15
  local tls=${1:-} name="6 disk: download 1 GiB" url big=$root/d/Suporte/Manuais/big.bin i mode=fast
  local goal=1.0 peer_label="nginx static (sendfile)" curl_tls=()
  [[ -z $tls ]] || { name="15 disk: download 1 GiB over TLS" mode=tls goal=0.9 peer_label="nginx static over TLS"; }
  [[ -z $tls ]] || curl_tls=(--cacert "$tls_cert")
  firebird || { skip "$name" "$fb_reason"; return; }
  ours "$mode"
  [[ -f $big ]] || dd if=/dev/zero of="$big" bs=1M count=1024 status=none
  start_nginx
  local size=$((1024 * 1024 * 1024)) peer=() ours=() out body peer_url
  peer_url=$([[ -n $tls ]] && echo "$nginx_tls_url" || echo "$nginx_url")
  local pid_var=ours_pid_$mode
  local ours_pid=${!pid_var:-}
  cat "$big" >/dev/null   # warm the cache
  for i in $(seq "$runs"); do
    out=$(curl -s "${curl_tls[@]}" -o /dev/null -w '%{speed_download} %{size_download}' "$peer_url/manuais/big.bin")
    [[ ${out#* } == "$size" ]] || out="n/a"
    peer+=("$(awk -v s="${out%% *}" 'BEGIN { if (s ~ /^[0-9.]+$/) printf "%.1f", s / 1e6; else print "n/a" }')")
  done
  local before=n/a peak=0 note=""
  if [[ -n $url ]]; then
    body=$(form 'arq=D:\Suporte\Manuais\big.bin' "u=$VOK_TEST_FB_USER" "p=$VOK_TEST_FB_PASSWORD")
    before=$(rss_kib "$ours_pid")
    ( while kill -0 "$ours_pid" 2>/dev/null; do rss_kib "$ours_pid"; sleep 0.02; done ) >"$work/rss.txt" &
    local sampler=$!
    for i in $(seq "$runs"); do
      out=$(curl -s "${curl_tls[@]}" -o /dev/null -w '%{speed_download} %{size_download}' -d "$body" "$url/lermanuais")
      [[ ${out#* } == "$size" ]] || { note="ours sent ${out#* } bytes"; out="n/a"; }
      ours+=("$(awk -v s="${out%% *}" 'BEGIN { if (s ~ /^[0-9.]+$/) printf "%.1f", s / 1e6; else print "n/a" }')")
    done
    kill "$sampler" 2>/dev/null || true
    wait "$sampler" 2>/dev/null || true
    peak=$(sort -n "$work/rss.txt" | tail -n 1)
  fi
  report "$name" "MB/s" "$peer_label" "${peer[*]}" "lermanuais" "${ours[*]:-n/a}" ge "$goal" "$note"
  local growth=n/a
  [[ $before == n/a || -z $peak ]] || growth=$((peak - before))
  printf '   vok-httpd resident memory: before %s MiB, peak during %s MiB, growth %s MiB (goal < 16): %s\n' \
    "$(mib "$before")" "$(mib "$peak")" "$(mib "$growth")" \
    "$(awk -v g="$growth" 'BEGIN { if (g !~ /^[0-9-]+$/) print "n/a"; else print (g < 16384) ? "PASS" : "MISS" }')"
  summary "$(printf '%-52s %12s %12s %8s %8s  %s' "${name%% *} disk: memory growth during download, MiB" - "$(mib "$growth")" - "< 16" \
    "$(awk -v g="$growth" 'BEGIN { if (g !~ /^[0-9-]+$/) print "n/a"; else print (g < 16384) ? "PASS" : "MISS" }')")"
}

ceiling_body='loja=DISK&tag=TM0001&representante=1234&coddh=99999999999999999&totallote=00012345'
# cpu_ticks PID...: the user and system clock ticks those processes (every
# thread of each) have used so far.
cpu_ticks() {
  local pid total=0 t
  for pid in "$@"; do
    t=$(awk '{ print $14 + $15 }' "/proc/$pid/stat" 2>/dev/null) || t=0
    total=$((total + ${t:-0}))
  done
  echo "$total"
}
# cpu_us_per_request TICKS: those ticks in microseconds, divided by the
# requests of the last wrk run (its answers per second times its length).
cpu_us_per_request() {
  awk -v t="$1" -v hz="$(getconf CLK_TCK)" -v n="$r_requests_per_s" -v s="$seconds" '
    BEGIN { if (n !~ /^[0-9.]+$/ || n == 0) print "n/a"; else printf "%.2f\n", t / hz * 1e6 / (n * s) }'
}
# nginx_workers PID: the PIDs of that nginx's workers, comma-separated.
nginx_workers() { ps -o pid= --ppid "$1" | awk '{ print $1 }' | paste -s -d ,; }

# ceiling NGINX_URL OURS_URL TAG NGINX_PID OURS_PID: figure 7's load
# BENCH_RUNS times on each server, runs alternated; sets c_peer and c_ours
# (req/s of each run), c_peer_cpu and c_ours_cpu (CPU time per request of
# each run in µs: user + system of nginx's workers and of every vok-httpd
# thread from /proc, over the run) and c_note (runs with wrong answers).
ceiling() {
  local peer_url=$1 ours_url=$2 tag=$3 peer_pids ours_pid=${5:-} i errors=0 t0
  read -r -a peer_pids <<<"$(nginx_workers "$4" | tr , ' ')"
  c_peer="" c_ours="" c_peer_cpu="" c_ours_cpu=""
  for i in $(seq "$runs"); do
    t0=$(cpu_ticks "${peer_pids[@]}")
    wrk_run "$work/wrk-erro-nginx-$tag-$i.out" "$connections" "$peer_url" fixed.lua /erro "$ceiling_body" Erro
    c_peer+=" $r_requests_per_s"; [[ $r_errors == 0 ]] || errors=$((errors + 1))
    c_peer_cpu+=" $(cpu_us_per_request $(($(cpu_ticks "${peer_pids[@]}") - t0)))"
    if [[ -n $ours_url ]]; then
      t0=$(cpu_ticks "$ours_pid")
      wrk_run "$work/wrk-erro-ours-$tag-$i.out" "$connections" "$ours_url" fixed.lua /xmlverify "$ceiling_body" Erro
      c_ours+=" $r_requests_per_s"; [[ $r_errors == 0 ]] || errors=$((errors + 1))
      c_ours_cpu+=" $(cpu_us_per_request $(($(cpu_ticks "$ours_pid") - t0)))"
    fi
  done
  [[ -n $c_ours ]] || c_ours=n/a c_ours_cpu=n/a
  c_note=$([[ $errors == 0 ]] || echo "runs with wrong answers: $errors")
  c_peer_pids=$(nginx_workers "$4") c_ours_pid=$ours_pid c_peer_url=$peer_url c_ours_url=$ours_url
}

# syscalls_per_request NAME PIDS URL PATH: one more run of figure 7's load,
# as long as the others, while perf stat counts every system call of the
# processes PIDS (comma-separated, every thread of each) by its tracepoint;
# prints the calls per request in all, then the four commonest with theirs
# ("9.41 newfstatat 6.20 recvmsg 2.06 ..."), or n/a.
syscalls_per_request() {
  local name=$1 targets=$2 url=$3 path=$4 file=$work/syscalls-$1.txt outer=("${wrk_prefix[@]}")
  [[ -n $targets && -n $url ]] && command -v perf >/dev/null || { echo n/a; return; }
  : >"$file"
  local wrk_prefix=(perf stat -x ',' -o "$file" -e 'syscalls:sys_enter_*' -p "$targets" -- "${outer[@]}")
  wrk_run "$work/wrk-syscalls-$name.out" "$connections" "$url" fixed.lua "$path" "$ceiling_body" Erro >&2 2>/dev/null
  awk -F, -v n="$r_requests_per_s" -v s="$seconds" '
    $1 ~ /^[0-9]+$/ && $1 > 0 && $3 ~ /^syscalls:sys_enter_/ { c[substr($3, 20)] = $1; total += $1 }
    END {
      if (total == 0 || n !~ /^[0-9.]+$/ || n == 0) { print "n/a"; exit }
      line = sprintf("%.2f", total / (n * s))
      for (k = 0; k < 4; k++) {
        best = ""; for (name in c) if (best == "" || c[name] > c[best]) best = name
        if (best == "") break
        line = line sprintf(" %s %.2f", best, c[best] / (n * s)); delete c[best]
      }
      print line
    }' "$file"
}

# cost_per_request FIGURE PEER_LABEL OURS_LABEL: after ceiling, the CPU time
# per request of its runs and the system calls per request of one more run
# on each server; printed, no goal.
cost_per_request() {
  report "$1: CPU time per request, us" "us" "$2" "$c_peer_cpu" "$3" "$c_ours_cpu" le 1.5
  local peer ours v
  peer=$(syscalls_per_request "nginx-$1" "$c_peer_pids" "$c_peer_url" /erro)
  ours=$(syscalls_per_request "ours-$1" "$c_ours_pid" "$c_ours_url" /xmlverify)
  printf '   system calls per request (perf stat on the tracepoints, one more run): nginx %s; ours %s\n' "$peer" "$ours"
  # The goal is a difference: at most nginx's count plus 1.5.
  v=$(awk -v p="${peer%% *}" -v o="${ours%% *}" 'BEGIN {
    if (p !~ /^[0-9.]+$/ || o !~ /^[0-9.]+$/) print "n/a"; else print (o <= p + 1.5) ? "PASS" : "MISS" }')
  ((figure_noisy == 0)) || [[ $v == n/a ]] || v=NOISY
  printf '   system calls per request: goal ours <= nginx + 1.5   %s\n' "$v"
  summary "$(printf '%-52s %12s %12s %8s %8s  %s' "$1: system calls per request" "${peer%% *}" "${ours%% *}" \
    "$(ratio "${ours%% *}" "${peer%% *}")" "<= +1.5" "$v")"
}

# switches_per_request NAME PIDS URL PATH: one more run of figure 7's load on
# URL while perf stat counts the context switches of the processes PIDS
# (comma-separated, every thread of each) for as long as wrk runs; prints
# that count divided by the answers wrk counted, or n/a.
switches_per_request() {
  local name=$1 targets=$2 url=$3 path=$4 file=$work/perf-$1.txt outer=("${wrk_prefix[@]}")
  [[ -n $targets && -n $url ]] || { echo n/a; return; }
  : >"$file"
  local wrk_prefix=(perf stat -x ',' -o "$file" -e context-switches -p "$targets" -- "${outer[@]}")
  wrk_run "$work/wrk-switches-$name.out" "$connections" "$url" fixed.lua "$path" "$ceiling_body" Erro >&2
  awk -F, -v n="$r_requests_per_s" -v s="$seconds" '
    $3 == "context-switches" && $1 ~ /^[0-9]+$/ && n ~ /^[0-9.]+$/ && n > 0 { printf "%.2f\n", $1 / (n * s); found = 1 }
    END { if (!found) print "n/a" }' "$file"
}

figure_ceiling() {   # 7
  local url
  start_nginx
  ours fast
  ceiling "$nginx_url" "$url" all "$nginx_pid" "${ours_pid_fast:-}"
  report "7: request ceiling, answer \"Erro\"" "req/s" "nginx return 200 \"Erro\"" "$c_peer" \
    "xmlverify of a missing batch" "$c_ours" ge 0.8 "$c_note"
  cost_per_request 7 "nginx, $cores workers" "vok-httpd, $cores I/O threads"
  local workers note="" side
  local -A per_request=([nginx]=n/a [ours]=n/a)
  workers=$(ps -o pid= --ppid "$nginx_pid" | awk '{ print $1 }' | paste -s -d ,)
  if ! command -v perf >/dev/null; then
    note="perf not found"
  else
    per_request[nginx]=$(switches_per_request nginx "$workers" "$nginx_url" /erro)
    per_request[ours]=$(switches_per_request ours "${ours_pid_fast:-}" "$url" /xmlverify)
    for side in nginx ours; do
      [[ ${per_request[$side]} == n/a ]] || continue
      note+="${note:+; }no count for $side ($(cat "$work/perf-$side.txt" "$work/wrk-switches-$side.out" 2>/dev/null |
        grep -m 1 -v '^#\|^$' | cut -c 1-80))"
    done
  fi
  report "7: context switches per request" "switches" "nginx, $(awk -F, '{ print NF }' <<<"$workers") workers" \
    "${per_request[nginx]}" "vok-httpd, every thread" "${per_request[ours]}" le 1.0 "$note"
}

figure_small() {     # 11
  local n url peer peer_errors
  for n in 2 4; do
    local name="11 $n cores: request ceiling" name2="11 $n cores: batches/s, one store per thread, tmpfs"
    if ((n > load_first)); then
      skip "$name" "needs $((2 * n)) cores: the servers on cores 0-$((n - 1)), the load on the upper half"
      skip "$name2" "needs $((2 * n)) cores: the servers on cores 0-$((n - 1)), the load on the upper half"
      continue
    fi
    nginx_cores "$n"
    peer=$url
    ours "c$n"
    local wrk_threads=$load_threads wrk_prefix=(taskset -c "$load_cpus")
    local pid_var=ours_pid_c$n peer_pid_var=nginx_pid_c$n
    ceiling "$peer" "$url" "c$n" "${!peer_pid_var}" "${!pid_var:-}"
    report "$name" "req/s" "nginx return 200 \"Erro\", $n workers" "$c_peer" \
      "xmlverify of a missing batch" "$c_ours" ge 0.8 "$c_note"
    cost_per_request "11 $n cores" "nginx, $n workers" "vok-httpd, $n I/O threads"
    local workers
    workers=$(ps -o pid= --ppid "${!peer_pid_var}" | awk '{ print $1 }' | paste -s -d ,)
    report "11 $n cores: context switches per request" "switches" "nginx, $n workers" \
      "$(switches_per_request "nginx-c$n" "$workers" "$peer" /erro)" "vok-httpd, every thread" \
      "$(switches_per_request "ours-c$n" "${!pid_var:-}" "$url" /xmlverify)" le 1.0
    printf '   servers on cores 0-%d (vok-httpd --io-threads %d), wrk -t%d on cores %s\n' \
      $((n - 1)) "$n" "$load_threads" "$load_cpus"
    batches nginx shm many "c$n"
    peer=$b_values peer_errors=$b_errors
    batches ours shm many "c$n"
    report "$name2" "batches/s" "nginx PUT + MOVE, $n workers" "$peer" \
      "uploadxml + xmlverify" "$b_values" ge 1.2 "$(errors_note $((peer_errors + b_errors)))"
  done
}

# bg_loop LOG WANT CURL_ARGS...: one client that sends the same request again
# as soon as its answer ends, until a TERM ends it and the curl it runs. Each
# answer adds a line to LOG: "ok" when it held WANT bytes, else "short SIZE".
# Sets bg_pid.
bg_loop() {
  local log=$1 want=$2
  shift 2
  : >"$log"
  (
    c=""
    trap '[[ -z $c ]] || kill "$c" 2>/dev/null; exit 0' TERM
    while :; do
      curl -s -o /dev/null -w '%{size_download}' "$@" >"$log.size" 2>/dev/null &
      c=$!
      wait "$c" || true
      got=$(cat "$log.size")
      if [[ $got == "$want" ]]; then echo ok; else echo "short $got"; fi >>"$log"
    done
  ) &
  bg_pid=$!
  pids+=("$bg_pid")
}
# bg_counts: "DOWNLOADS LISTINGS SHORT", the answers figure 16's clients got so far.
bg_counts() {
  awk 'FILENAME ~ /download/ && /^ok/ { d++ } FILENAME ~ /listing/ && /^ok/ { l++ } /^short/ { s++ }
       END { print d + 0, l + 0, s + 0 }' "$work"/fair-*.log
}
# alive PID...: whether every one of them runs.
alive() {
  local pid
  for pid in "$@"; do kill -0 "$pid" 2>/dev/null || return 1; done
}

figure_fairness() {  # 16
  local name="16 tmpfs: p99 per batch under load, ms" name2="16 tmpfs: batches/s under load" url
  firebird || { skip "$name" "$fb_reason"; skip "$name2" "$fb_reason"; return; }
  ours fast
  [[ -n $url ]] || { skip "$name" "vok-httpd did not start"; skip "$name2" "vok-httpd did not start"; return; }
  # A download opens its file for itself alone (a second one of the same file
  # is refused while it runs), so each client has its own: big.bin of figure
  # 6, big2.bin, big3.bin and big4.bin.
  local tree=$root/d/Arvore/LISTA manuals=$root/d/Suporte/Manuais size=$((1 << 30)) big j
  local files=(big.bin big2.bin big3.bin big4.bin)
  [[ -d $tree ]] || "$bin/make_tree" "$tree" --folders 1000 --files 100000 >/dev/null
  for big in "${files[@]}"; do
    [[ -f $manuals/$big ]] || dd if=/dev/zero of="$manuals/$big" bs=1M count=1024 status=none
    cat "$manuals/$big" >/dev/null   # warm the cache
  done
  local list_body='loja=LISTA&filtro=%2A.xml' listing_size
  listing_size=$(curl -s -o /dev/null -w '%{size_download}' -d "$list_body" "$url/listaarquivos")
  local alone=() alone_p99=() loaded=() loaded_p99=() errors=0 i bg at_start at_end
  local downloads=0 listings=0 short=0 busy=yes
  for i in $(seq "$runs"); do
    clear_batches
    wrk_run "$work/wrk-fair-alone-$i.out" 24 "$url" batch.lua ours S many
    alone+=("$r_batches_per_s") alone_p99+=("$r_p99_ms")
    [[ $r_errors == 0 ]] || errors=$((errors + ${r_errors/n\/a/1}))
    clear_batches
    bg=()
    for j in 1 2 3 4; do
      bg_loop "$work/fair-download-$j.log" "$size" -d "$(form "arq=D:\\Suporte\\Manuais\\${files[j - 1]}" \
        "u=$VOK_TEST_FB_USER" "p=$VOK_TEST_FB_PASSWORD")" "$url/lermanuais"
      bg+=("$bg_pid")
      bg_loop "$work/fair-listing-$j.log" "$listing_size" -d "$list_body" "$url/listaarquivos"
      bg+=("$bg_pid")
    done
    sleep 1   # every client has its first request under way
    read -r -a at_start <<<"$(bg_counts)"
    alive "${bg[@]}" || busy=no
    wrk_run "$work/wrk-fair-loaded-$i.out" 24 "$url" batch.lua ours S many
    alive "${bg[@]}" || busy=no
    read -r -a at_end <<<"$(bg_counts)"
    end_pids "${bg[@]}"
    loaded+=("$r_batches_per_s") loaded_p99+=("$r_p99_ms")
    [[ $r_errors == 0 ]] || errors=$((errors + ${r_errors/n\/a/1}))
    downloads=$((downloads + at_end[0] - at_start[0])) listings=$((listings + at_end[1] - at_start[1]))
    short=$((short + at_end[2]))
  done
  local note force=""
  note=$(errors_note "$errors")
  [[ $errors == 0 ]] || force=MISS
  [[ $short == 0 ]] || note="${note:+$note; }$short short background answers"
  [[ $busy == yes ]] || { note="${note:+$note; }a background client stopped"; force=n/a; }
  report "$name" "ms" "alone, 24 connections" "${alone_p99[*]}" \
    "beside 4 downloads and 4 listings" "${loaded_p99[*]}" le 3.0 "$note" "$force"
  printf '   completed during the loaded runs: %d downloads of 1 GiB, %d listings of %s bytes; all 8 clients busy from before each run to its end: %s\n' \
    "$downloads" "$listings" "$listing_size" "$busy"
  report "$name2" "batches/s" "alone, 24 connections" "${alone[*]}" \
    "beside 4 downloads and 4 listings" "${loaded[*]}" none - "$note"
}

figure_login() {     # 8
  local name="8: login checks/s, 8 connections" url peer=() ours=() i out body note=""
  firebird || { skip "$name" "$fb_reason"; return; }
  ours fast
  mkdir -p "$root/d/Suporte/Manuais/Vazia" "$root/d/Suporte/Manuais/Um"
  : >"$root/d/Suporte/Manuais/Um/manual.pdf"
  for i in $(seq "$runs"); do
    out=$("$bin/fb_attach_loop" --database "$VOK_TEST_FB_DATABASE" --user "$VOK_TEST_FB_USER" \
          --password "$VOK_TEST_FB_PASSWORD" --threads 8 --seconds "$seconds" 2>"$work/attach.err") || out="n/a"
    [[ $out != n/a ]] || head -n 2 "$work/attach.err" >&2
    peer+=("${out%% *}")
  done
  if [[ -n $url ]]; then
    # The load's answers are empty whether the check passes or fails, so first
    # make sure that the right password lists a folder and a wrong one does not.
    local right wrong
    right=$(curl -s -d "$(form 'pasta=D:\Suporte\Manuais\Um' "u=$VOK_TEST_FB_USER" "p=$VOK_TEST_FB_PASSWORD")" "$url/listamanuais")
    wrong=$(curl -s -d "$(form 'pasta=D:\Suporte\Manuais\Um' "u=$VOK_TEST_FB_USER" "p=x$VOK_TEST_FB_PASSWORD")" "$url/listamanuais")
    [[ $right == *manual.pdf* && -z $wrong ]] || note="login check not working (right: '${right:0:60}', wrong: '${wrong:0:60}')"
    body=$(form 'pasta=D:\Suporte\Manuais\Vazia' "u=$VOK_TEST_FB_USER" "p=$VOK_TEST_FB_PASSWORD")
    for i in $(seq "$runs"); do
      wrk_run "$work/wrk-login-$i.out" 8 "$url" fixed.lua /listamanuais "$body" ""
      ours+=("$r_requests_per_s")
      [[ $r_errors == 0 ]] || note="${note:+$note; }wrong answers under load in run $i"
    done
  fi
  report "$name" "checks/s" "attach + detach loop, 8 threads" "${peer[*]}" \
    "listamanuais, empty folder" "${ours[*]:-n/a}" ge 0.9 "$note"
}

figure_memory() {    # 9
  local idle
  start_ours fast >/dev/null 2>&1 || true
  idle=${ours_idle_fast:-n/a}
  if [[ -z ${rss_after_figure1:-} ]]; then figure_batches 1 one >/dev/null; fi
  local after=${rss_after_figure1:-n/a}
  local vi va
  vi=$(awk -v k="$idle" 'BEGIN { if (k !~ /^[0-9]+$/) print "n/a"; else print (k < 32768) ? "PASS" : "MISS" }')
  va=$(awk -v k="$after" 'BEGIN { if (k !~ /^[0-9]+$/) print "n/a"; else print (k < 65536) ? "PASS" : "MISS" }')
  printf '== 9: vok-httpd resident memory\n'
  printf '   idle %s MiB (goal < 32): %s\n   after figure 1 %s MiB (goal < 64): %s\n' \
    "$(mib "$idle")" "$vi" "$(mib "$after")" "$va"
  summary "$(printf '%-52s %12s %12s %8s %8s  %s' "9: resident memory idle, MiB" - "$(mib "$idle")" - "< 32" "$vi")"
  summary "$(printf '%-52s %12s %12s %8s %8s  %s' "9: resident memory after figure 1, MiB" - "$(mib "$after")" - "< 64" "$va")"
}

figure_attacks() {   # 10
  local url attack line quiet attacked peak failures vp vm
  ours durable
  if [[ -z $url ]]; then skip "10: device p99 and memory under attack" "vok-httpd did not start"; return; fi
  mkdir -p "$root/d/Pedidos/VELDOR"
  head -c $((1 << 20)) /dev/zero | tr '\0' 'a' >"$root/d/Pedidos/VELDOR/grande.xml"
  for attack in chunk-extensions trailers part-sent-bodies trickling-bodies non-readers trickling-after-refusal; do
    line=$("$bin/attack_load" --port "${url##*:}" --pid "$ours_pid_durable" --attack "$attack" --seconds "$seconds" || echo "$attack n/a n/a n/a n/a")
    read -r _ quiet attacked peak failures <<<"$line"
    vp=$(awk -v p="$attacked" -v f="$failures" 'BEGIN { if (p !~ /^[0-9.]+$/) print "n/a"; else print (p < 2000 && f == 0) ? "PASS" : "MISS" }')
    vm=$(awk -v k="$peak" 'BEGIN { if (k !~ /^[0-9]+$/) print "n/a"; else print (k < 524288) ? "PASS" : "MISS" }')
    printf '== 10: %s\n   device p99 quiet %s ms, under attack %s ms (goal < 2000, no failed batch; %s failed): %s\n   resident peak %s MiB (goal < 512): %s\n' \
      "$attack" "$quiet" "$attacked" "$failures" "$vp" "$(mib "$peak")" "$vm"
    summary "$(printf '%-52s %12s %12s %8s %8s  %s' "10 $attack: device p99, ms" "$quiet" "$attacked" "$(ratio "$attacked" "$quiet")" "< 2000" "$vp")"
    summary "$(printf '%-52s %12s %12s %8s %8s  %s' "10 $attack: resident peak, MiB" - "$(mib "$peak")" - "< 512" "$vm")"
  done
}

# start_nginx_on DIR: a second nginx whose WebDAV folder DIR/gluster and
# body temporaries DIR/body are on the volume; sets dav_url. A port taken
# between the probe and the bind (the volume's clients hold many) is tried
# again with another.
start_nginx_on() {
  local dir=$1 port attempt i pid
  for attempt in 1 2 3 4 5; do
    port=$(free_port)
    nginx_head nginx-cluster >"$work/nginx-cluster.conf"
    cat >>"$work/nginx-cluster.conf" <<EOF
http {
  access_log off;
  keepalive_requests 100000000;
  client_body_buffer_size 64k;
  server {
    listen 127.0.0.1:$port;
    location /gluster/ {
      root $dir;
      client_body_temp_path $dir/body;
      dav_methods PUT MOVE;
      create_full_put_path on;
    }
  }
}
EOF
    nginx -c "$work/nginx-cluster.conf" -e "$work/nginx-cluster-error.log" 2>/dev/null &
    pid=$!
    pids+=("$pid")
    for i in $(seq 50); do
      (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && { dav_url=http://127.0.0.1:$port; return 0; }
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
  done
  tail -n 2 "$work/nginx-cluster-error.log" >&2
  return 1
}

figure_cluster() {   # 12
  local name="12 volume: batches/s, one host" name2="12 volume: batches/s, two hosts behind HAProxy"
  if [[ $(id -u) -ne 0 || ! -c /dev/fuse ]]; then
    skip "$name" "needs root and /dev/fuse for the GlusterFS volume"
    skip "$name2" "needs root and /dev/fuse for the GlusterFS volume"
    return
  fi
  if (exec 3<>"/dev/tcp/$cluster_address/$cluster_glusterd_port") 2>/dev/null; then
    skip "$name" "$cluster_address:$cluster_glusterd_port is taken (another glusterd?)"
    skip "$name2" "$cluster_address:$cluster_glusterd_port is taken (another glusterd?)"
    return
  fi
  scripts/install-packages.sh "${cluster_packages[@]}"
  CLUSTER_BIN=$bin
  local cw=$work/cluster
  cluster_start "$cw"
  # One settings file on the volume; the hosts serve mount 1 and mount 2,
  # nginx's WebDAV folder and its body temporaries are on mount 1.
  local mount=$cw/host1
  local store=$mount/d/Pedidos/GLUSTER dav=$mount/nginx
  mkdir -p "$mount/c/VOK/VOK.Net/Config" "$store" "$dav/gluster" "$dav/body"
  printf '[VOK.Mobile.GLUSTER]\r\nPathXML=D:\\Pedidos\r\n' >"$mount/c/VOK/VOK.Net/Config/VOK.Config"
  cluster_host_start 1 0 --no-fsync
  cluster_host_start 2 0 --no-fsync
  cluster_haproxy_start 1 2

  local i dav_url=""
  start_nginx_on "$dav" || echo "   nginx did not start on the volume: its figures read n/a" >&2

  local peer=() one=() two=() errors=0
  for i in $(seq "$runs"); do
    clear_volume "$store" "$dav/gluster"
    wrk_run "$work/wrk-cluster-dav-$i.out" "$connections" "$dav_url" batch.lua dav /gluster one
    peer+=("$r_batches_per_s")
    [[ $r_errors == 0 ]] || errors=$((errors + 1))
    clear_volume "$store" "$dav/gluster"
    wrk_run "$work/wrk-cluster-one-$i.out" "$connections" "http://${host_url[1]}" batch.lua ours GLUSTER one
    one+=("$r_batches_per_s")
    [[ $r_errors == 0 ]] || errors=$((errors + 1))
    clear_volume "$store" "$dav/gluster"
    wrk_run "$work/wrk-cluster-two-$i.out" "$connections" "http://$haproxy_url" batch.lua ours GLUSTER one
    two+=("$r_batches_per_s")
    [[ $r_errors == 0 ]] || errors=$((errors + 1))
  done
  report "$name" "batches/s" "nginx PUT + MOVE, same volume" "${peer[*]}" \
    "uploadxml + xmlverify, one host" "${one[*]}" ge 0.8 "$(errors_note "$errors")"
  report "$name2" "batches/s" "one host, direct" "${one[*]}" \
    "two hosts, HAProxy round-robin" "${two[*]}" none ""
  cluster_stop
}

figure_tls_batches() {   # 14
  batches nginx disk one tls
  local peer=$b_values peer_p50=$b_p50 peer_p99=$b_p99 peer_errors=$b_errors
  batches ours disk one tls
  report "14 disk: batches/s over TLS, one store" "batches/s" "nginx PUT + MOVE over TLS" "$peer" \
    "uploadxml + xmlverify over TLS" "$b_values" ge 1.0 "$(errors_note $((peer_errors + b_errors)))"
  printf '   latency per batch p50/p99 ms: nginx %s / %s, ours %s / %s\n' \
    "$peer_p50" "$peer_p99" "$b_p50" "$b_p99"
}

# Empties folders on the volume; a request still in flight may add a file.
clear_volume() {
  local folder
  for folder in "$@"; do
    find "$folder" -mindepth 1 -delete 2>/dev/null || { sleep 1; find "$folder" -mindepth 1 -delete; }
  done
}

# alternate_lerxml NAME_A URL_A BODY_A NAME_B URL_B BODY_B EXPECTED: BENCH_RUNS
# pairs of /lerxml runs, A then B, each answer checked against EXPECTED;
# sets alt_a and alt_b (req/s of each run) and alt_errors (runs with wrong
# answers).
alternate_lerxml() {
  local i
  alt_a=() alt_b=() alt_errors=0
  for i in $(seq "$runs"); do
    [[ -n $2 && -n $5 ]] || break
    wrk_run "$work/wrk-$1-$i.out" "$connections" "$2" fixed.lua /lerxml "$3" "$7"
    alt_a+=("$r_requests_per_s"); [[ $r_errors == 0 ]] || alt_errors=$((alt_errors + 1))
    wrk_run "$work/wrk-$4-$i.out" "$connections" "$5" fixed.lua /lerxml "$6" "$7"
    alt_b+=("$r_requests_per_s"); [[ $r_errors == 0 ]] || alt_errors=$((alt_errors + 1))
  done
}

figure_case() {      # 13
  local store=$root/d/Casos/CASO url
  local expected=$'<lote/>\r\n'
  if [[ ! -d $store ]]; then
    mkdir -p "$store"
    (cd "$store" && seq -f 'Lote%05g.xml' 10000 | xargs touch)
    printf '<lote/>\n' >"$store/Lote05000.xml"
  fi
  ours fast
  local exact_body variant_body
  exact_body=$(form 'arq=D:\Casos\CASO\Lote05000.xml')
  variant_body=$(form 'arq=d:\CASOS\caso\LOTE05000.XML')
  alternate_lerxml case-exact "$url" "$exact_body" case-variant "$url" "$variant_body" "$expected"
  report "13: lerxml, 10,000 entries, other case" "req/s" "every component exact" "${alt_a[*]:-n/a}" \
    "every component in another case" "${alt_b[*]:-n/a}" ge 0.5 \
    "$([[ $alt_errors == 0 ]] || echo "runs with wrong answers: $alt_errors")"
}

# sections_file N: the settings file of figure 19, N store sections with
# the store LOJA in the middle of them.
sections_file() {
  awk -v n="$1" 'BEGIN {
    for (i = 1; i < n; i++) {
      if (i == int(n / 2)) printf "[VOK.Mobile.LOJA]\r\nPathXML=D:\\Secoes\r\n"
      printf "[VOK.Mobile.S%05d]\r\nPathXML=D:\\Secoes\r\nDescricao=Loja %05d\r\n", i, i
    }
  }' >"$work/sections-$1.config"
}

figure_sections() {  # 19
  local n url_few url_many
  local expected=$'<lote/>\r\n' body
  mkdir -p "$root/d/Secoes/LOJA"
  printf '<lote/>\n' >"$root/d/Secoes/LOJA/TM1.xml"
  for n in 10 10000; do sections_file "$n"; done
  ours sections10; url_few=$url
  ours sections10000; url_many=$url
  # The settings text is kept only once it has not changed for a few seconds.
  sleep 4
  body=$(form 'arq=D:\Secoes\LOJA\TM1.xml')
  alternate_lerxml sections-10 "$url_few" "$body" sections-10000 "$url_many" "$body" "$expected"
  report "19: lerxml, 10,000 store sections" "req/s" "10 store sections" "${alt_a[*]:-n/a}" \
    "10,000 store sections" "${alt_b[*]:-n/a}" ge 0.5 \
    "$([[ $alt_errors == 0 ]] || echo "runs with wrong answers: $alt_errors")"
}

# again_round SIZE RUN: one run of figure 17 on a store folder of SIZE files
# made afresh and a server started for it; sets a_new, a_again, a_third
# (uploads/s), a_peak (resident peak, KiB) and a_errors.
again_round() {
  local size=$1 run=$2 store=$root/d/Grande/GRANDE url counts
  rm -rf "$store"; mkdir -p "$store"
  # Confirmed batches of earlier days, named as the server names them.
  (cd "$store" && awk -v n="$size" 'BEGIN { for (i = 1; i <= n; i++) printf "TM0001123499%015d000123450.xml\n", i }' |
     xargs touch)
  sync
  ours again
  a_new=n/a a_again=n/a a_third=n/a a_peak=n/a a_errors=0
  [[ -n $url ]] || return 0
  wrk_run "$work/wrk-again-$size-$run-new.out" 24 "$url" again.lua GRANDE new
  a_new=$r_batches_per_s; a_errors=$((a_errors + ${r_errors/n\/a/1}))
  counts=$(awk '$1 == "COUNTS" { print $2 }' "$work/wrk-again-$size-$run-new.out")
  wrk_run "$work/wrk-again-$size-$run-again.out" 24 "$url" again.lua GRANDE again "$counts"
  a_again=$r_batches_per_s; a_errors=$((a_errors + ${r_errors/n\/a/1}))
  wrk_run "$work/wrk-again-$size-$run-third.out" 24 "$url" again.lua GRANDE again "$counts"
  a_third=$r_batches_per_s; a_errors=$((a_errors + ${r_errors/n\/a/1}))
  a_peak=$(rss_kib "$ours_pid_again" VmHWM)
  printf '   %s files, run %s: %s files at the end\n' "$size" "$run" "$(find "$store" -maxdepth 1 -type f | wc -l)"
  end_pids "$ours_pid_again"
  ours_url_again="" ours_pid_again=""
}

# again_report SIZE_TEXT GOAL PEAK_MIB NEW AGAIN THIRD PEAKS ERRORS: the
# lines of figure 17 for one folder size: again and a third time against the
# new keys (each >= GOAL), and the resident peak (< PEAK_MIB).
again_report() {
  local size=$1 goal=$2 peak_goal=$3 new=$4 again=$5 third=$6 peaks=$7 errors=$8
  local name="17 disk: uploads/s, $size files" note peak vp
  note=$(errors_note "$errors")
  report "$name, same keys again" "uploads/s" "new keys" "$new" \
    "again, pending beside confirmed" "$again" ge "$goal" "$note"
  report "$name, a third time" "uploads/s" "new keys" "$new" \
    "again, pending replaced" "$third" ge "$goal" "$note"
  peak=$(printf '%s\n' $peaks | sort -g | tail -n 1)
  vp=$(awk -v k="$peak" -v g="$peak_goal" 'BEGIN { if (k !~ /^[0-9]+$/) print "n/a"; else print (k < g * 1024) ? "PASS" : "MISS" }')
  printf '   resident peak %s MiB (goal < %s): %s\n' "$(mib "$peak")" "$peak_goal" "$vp"
  summary "$(printf '%-52s %12s %12s %8s %8s  %s' "17: resident peak, $size files, MiB" - "$(mib "$peak")" - "< $peak_goal" "$vp")"
}

figure_again() {     # 17
  local new=() again=() third=() peaks=() errors=0 i
  for i in $(seq "$runs"); do
    again_round 200000 "$i"
    new+=("$a_new") again+=("$a_again") third+=("$a_third") peaks+=("$a_peak")
    errors=$((errors + a_errors))
  done
  again_report 200,000 0.7 128 "${new[*]}" "${again[*]}" "${third[*]}" "${peaks[*]}" "$errors"
  # Folders of a year of batches and more: one run each.
  again_round 1000000 1
  again_report 1,000,000 0.5 256 "$a_new" "$a_again" "$a_third" "$a_peak" "$a_errors"
  again_round 2000000 1
  again_report 2,000,000 0.5 256 "$a_new" "$a_again" "$a_third" "$a_peak" "$a_errors"
  rm -rf "$root/d/Grande/GRANDE"
}

figure_mixed() {      # 18
  local name="18: resident memory after the mixed load, MiB" name2="18: longest batch during the mixed load, ms"
  local mixed=${BENCH_MIXED_DURATION:-300s} url store=$root/d/Ano/ANO manuals=$root/d/Suporte/Manuais
  firebird || { skip "$name" "$fb_reason"; skip "$name2" "$fb_reason"; return; }
  # A store folder of 110,000 batches, one of them with content for the reads.
  if [[ ! -d $store ]]; then
    mkdir -p "$store"
    (cd "$store" && seq -f 'TM00011234202612220%08g000123452.xml' 110000 | xargs touch)
    printf '<lote/>\r\n' >"$store/TM0001123420261222000055555000123452.xml"
  fi
  [[ -f $manuals/m64.bin ]] || dd if=/dev/zero of="$manuals/m64.bin" bs=1M count=64 status=none
  [[ -f $manuals/m64b.bin ]] || cp "$manuals/m64.bin" "$manuals/m64b.bin"
  # A server of its own, so that what other figures left in it does not count.
  ours mixed
  [[ -n $url ]] || { skip "$name" "vok-httpd did not start"; skip "$name2" "vok-httpd did not start"; return; }
  local pid=$ours_pid_mixed list_body='loja=ANO&filtro=%2A.xml' listing_size start_rss j bg=()
  listing_size=$(curl -s -o /dev/null -w '%{size_download}' -d "$list_body" "$url/listaarquivos")
  start_rss=$(rss_kib "$pid")
  clear_batches
  # 4 listings, 4 reads in another letter case, 2 downloads of 64 MiB (a
  # file each) and 2 failed logins, each again as soon as its answer ends.
  for j in 1 2 3 4; do
    bg_loop "$work/mixed-listing-$j.log" "$listing_size" -d "$list_body" "$url/listaarquivos"
    bg+=("$bg_pid")
    bg_loop "$work/mixed-read-$j.log" 9 -d "$(form 'arq=d:\ANO\ano\tm0001123420261222000055555000123452.XML')" \
      "$url/lerxml"
    bg+=("$bg_pid")
  done
  for j in m64.bin m64b.bin; do
    bg_loop "$work/mixed-download-$j.log" $((64 << 20)) \
      -d "$(form "arq=D:\\Suporte\\Manuais\\$j" "u=$VOK_TEST_FB_USER" "p=$VOK_TEST_FB_PASSWORD")" "$url/lermanuais"
    bg+=("$bg_pid")
    bg_loop "$work/mixed-login-$j.log" 0 \
      -d "$(form 'pasta=D:\Suporte\Manuais' "u=$VOK_TEST_FB_USER" "p=x$VOK_TEST_FB_PASSWORD")" "$url/listamanuais"
    bg+=("$bg_pid")
  done
  ( while kill -0 "$pid" 2>/dev/null; do rss_kib "$pid"; sleep 0.5; done ) >"$work/mixed-rss.txt" &
  local sampler=$!
  pids+=("$sampler")
  # The batches, into a store of their own, for the whole load: 24
  # connections, each pausing 50 ms after each batch.
  local duration=$mixed wrk_threads=$threads
  wrk_run "$work/wrk-mixed.out" 24 "$url" paced_batch.lua ours DISK one 50
  local busy=yes
  alive "${bg[@]}" || busy=no
  end_pids "${bg[@]}"
  # Freed memory goes back within a second of the last large answer.
  sleep 3
  local end_rss peak lists reads downloads logins short
  end_rss=$(rss_kib "$pid")
  end_pids "$sampler"
  peak=$(sort -n "$work/mixed-rss.txt" | tail -n 1)
  read -r lists reads downloads logins short < <(awk '
    /^ok/ { if (FILENAME ~ /listing/) l++; else if (FILENAME ~ /read/) r++; else if (FILENAME ~ /download/) d++; else g++ }
    /^short/ { s++ }
    END { print l + 0, r + 0, d + 0, g + 0, s + 0 }' "$work"/mixed-*.log)
  local note force=""
  note=$(errors_note "$r_errors")
  [[ $short == 0 ]] || note="${note:+$note; }$short short background answers"
  [[ $busy == yes ]] || { note="${note:+$note; }a background client stopped"; force=n/a; }
  local vm vb
  vm=${force:-$(awk -v k="$end_rss" 'BEGIN { if (k !~ /^[0-9]+$/) print "n/a"; else print (k < 131072) ? "PASS" : "MISS" }')}
  vb=${force:-$(awk -v m="${r_max_ms:-n/a}" -v e="$r_errors" 'BEGIN { if (m !~ /^[0-9.]+$/) print "n/a"; else print (m < 2000 && e == 0) ? "PASS" : "MISS" }')}
  printf '== 18: mixed load for %s: batches (24 connections, a 50 ms pause after each), 4 listings of %s bytes, 4 reads in another case, 2 downloads of 64 MiB, 2 failed logins\n' \
    "$mixed" "$listing_size"
  printf '   completed: %s batches/s, %d listings, %d reads, %d downloads, %d failed logins; all clients busy to the end: %s%s\n' \
    "$r_batches_per_s" "$lists" "$reads" "$downloads" "$logins" "$busy" "${note:+; $note}"
  printf '   resident memory: at start %s MiB, peak %s MiB, at the end %s MiB (goal < 128): %s\n' \
    "$(mib "$start_rss")" "$(mib "$peak")" "$(mib "$end_rss")" "$vm"
  printf '   batch latency p50 %s ms, p99 %s ms, longest %s ms (goal < 2000, no wrong answer): %s\n' \
    "$r_p50_ms" "$r_p99_ms" "${r_max_ms:-n/a}" "$vb"
  summary "$(printf '%-52s %12s %12s %8s %8s  %s' "$name" "$(mib "$start_rss")" "$(mib "$end_rss")" - "< 128" "$vm")"
  summary "$(printf '%-52s %12s %12s %8s %8s  %s' "$name2" - "${r_max_ms:-n/a}" - "< 2000" "$vb")"
  end_pids "$pid"
  ours_url_mixed=""
}

# listing_client LOG BODY URL: asks for a listing again as soon as its answer
# ends, one line "STATUS BYTES" an answer in LOG, until it is ended.
listing_client() {
  local log=$1 body=$2 target=$3
  ( trap 'kill $c 2>/dev/null; exit 0' TERM
    while :; do
      curl -s -o /dev/null -w '%{http_code} %{size_download}\n' --max-time 60 -d "$body" "$target" >>"$log" &
      c=$!
      wait "$c" || true
    done ) &
  bg_pid=$!
  pids+=("$bg_pid")
}
# stalled_client PORT BODY SECONDS: sends one listing request and holds the
# connection for SECONDS without reading a byte of the answer.
stalled_client() {
  local port=$1 body=$2 secs=$3
  ( exec 3<>"/dev/tcp/127.0.0.1/$port" || exit 0
    printf 'POST /listaarquivos HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: %d\r\n\r\n%s' \
      "${#body}" "$body" >&3
    sleep "$secs" ) &
  bg_pid=$!
  pids+=("$bg_pid")
}

# peak_kib PID: the resident peak (VmHWM) since the last reset_peak.
reset_peak() { echo 5 >"/proc/$1/clear_refs" 2>/dev/null || true; }

# listings_phase PID LABEL KIND STORE MASK: 64 listing clients of STORE with
# MASK (KIND reading: each asks again as soon as its answer ends; stalled:
# each asks once and never reads) beside the paced batches for
# BENCH_DURATION. Sets l_peak (KiB), l_full, l_refused, l_other (reading
# clients' answers), l_p99, l_max and l_errors (the batches').
listings_phase() {
  local pid=$1 label=$2 kind=$3 store=$4 mask=$5 j bg=() body size code
  body="loja=$store&filtro=$mask"
  # The size of a whole answer, once the listings of the phase before have
  # ended and one is no longer refused.
  for _ in $(seq 50); do
    read -r code size < <(curl -s -o /dev/null -w '%{http_code} %{size_download}\n' -d "$body" "$url/listaarquivos")
    [[ $code != 200 ]] || break
    sleep 0.2
  done
  rm -f "$work"/listings-"$label"-*.log
  reset_peak "$pid"
  for j in $(seq 64); do
    if [[ $kind == reading ]]; then
      listing_client "$work/listings-$label-$j.log" "$body" "$url/listaarquivos"
    else
      stalled_client "${url##*:}" "$body" $((seconds + 5))
    fi
    bg+=("$bg_pid")
  done
  clear_batches
  local duration=$duration wrk_threads=$threads
  wrk_run "$work/wrk-listings-$label.out" 24 "$url" paced_batch.lua ours DISK one 50
  l_peak=$(rss_kib "$pid" VmHWM) l_p99=$r_p99_ms l_max=$r_max_ms l_errors=$r_errors
  end_pids "${bg[@]}"
  l_full=- l_refused=- l_other=-
  if [[ $kind == reading ]]; then
    read -r l_full l_refused l_other < <(cat "$work"/listings-"$label"-*.log | awk -v size="$size" '
      $1 == 200 && $2 == size { f++; next } $1 == 503 { r++; next } { o++ }
      END { print f + 0, r + 0, o + 0 }')
  fi
  printf '   %-34s %s bytes an answer: %s full, %s refused (503), %s other; resident peak %s MiB; batch p99 %s ms, longest %s ms%s\n' \
    "$label, $kind:" "$size" "$l_full" "$l_refused" "$l_other" "$(mib "$l_peak")" "$l_p99" "${l_max:-n/a}" \
    "$([[ $l_errors == 0 ]] || echo ", $l_errors wrong batches")"
}

figure_listings() {   # 20
  local name="20: resident peak beside 64 listing clients, MiB" name2="20: longest batch beside 64 listing clients, ms"
  local tree=$root/d/Arvore/LISTA year=$root/d/Ano/ANO url
  [[ -d $tree ]] || "$bin/make_tree" "$tree" --folders 1000 --files 100000 >/dev/null
  if [[ ! -d $year ]]; then
    mkdir -p "$year"
    (cd "$year" && seq -f 'TM00011234202612220%08g000123452.xml' 110000 | xargs touch)
  fi
  find "$tree" "$year" >/dev/null   # warm the cache
  # A server of its own with the default budgets, so that what other figures
  # left in it does not count.
  ours listings
  [[ -n $url ]] || { skip "$name" "vok-httpd did not start"; skip "$name2" "vok-httpd did not start"; return; }
  local pid=$ours_pid_listings start_rss peaks=() maxes=() errors=0 round label store mask kind
  start_rss=$(rss_kib "$pid")
  printf '== 20: 64 listing clients at once beside batches (24 connections, a 50 ms pause after each), %s each\n' "$duration"
  for round in "tree LISTA %2A.%2A" "year ANO %2A.xml"; do
    read -r label store mask <<<"$round"
    for kind in reading stalled; do
      listings_phase "$pid" "$label" "$kind" "$store" "$mask"
      peaks+=("$l_peak") maxes+=("${l_max:-n/a}")
      errors=$((errors + ${l_errors/n\/a/1}))
    done
  done
  # The goal: --memory-budget (256 MiB) and --listing-budget (128 MiB), both
  # at their defaults, and a fixed 64 MiB for the rest of the server.
  local goal_kib=$(((256 + 128 + 64) * 1024)) peak longest vm vb
  peak=$(printf '%s\n' "${peaks[@]}" | sort -g | tail -n 1)
  longest=$(printf '%s\n' "${maxes[@]}" | sort -g | tail -n 1)
  vm=$(awk -v k="$peak" -v g="$goal_kib" 'BEGIN { if (k !~ /^[0-9]+$/) print "n/a"; else print (k < g) ? "PASS" : "MISS" }')
  vb=$(awk -v m="$longest" -v e="$errors" 'BEGIN { if (m !~ /^[0-9.]+$/) print "n/a"; else print (m < 2000 && e == 0) ? "PASS" : "MISS" }')
  printf '   resident memory at start %s MiB, highest peak %s MiB (goal < 448: the two budgets and 64 MiB): %s\n' \
    "$(mib "$start_rss")" "$(mib "$peak")" "$vm"
  printf '   longest batch %s ms (goal < 2000 ms, no wrong answer): %s\n' "$longest" "$vb"
  summary "$(printf '%-52s %12s %12s %8s %8s  %s' "$name" "$(mib "$start_rss")" "$(mib "$peak")" - "< 448" "$vm")"
  summary "$(printf '%-52s %12s %12s %8s %8s  %s' "$name2" - "$longest" - "< 2000" "$vb")"
  end_pids "$pid"
  ours_url_listings=""
}

# ------------------------------------------------------------------ main --

echo "vok-httpd benchmarks: $(date -u '+%Y-%m-%d %H:%M UTC'), $cores cores, wrk -t$threads -c$connections -d$duration, $runs runs each"
for f in "${figures[@]}"; do
  noise_check "$f"
  case $f in
    1) figure_batches 1 one ;;
    2) figure_batches 2 many ;;
    3) figure_limit ;;
    4) figure_durable ;;
    5) figure_listing ;;
    6) figure_download ;;
    7) figure_ceiling ;;
    8) figure_login ;;
    9) figure_memory ;;
    10) figure_attacks ;;
    11) figure_small ;;
    12) figure_cluster ;;
    13) figure_case ;;
    14) figure_tls_batches ;;
    15) figure_download tls ;;
    16) figure_fairness ;;
    17) figure_again ;;
    18) figure_mixed ;;
    19) figure_sections ;;
    20) figure_listings ;;
  esac
done

{
  echo
  echo "summary ($(date -u '+%Y-%m-%d'), $cores cores; medians of $runs runs; $noisy_figures of ${#figures[@]} figures NOISY)"
  printf '%-52s %12s %12s %8s %8s  %s\n' figure peer ours ratio goal verdict
  printf '%s\n' "${results[@]}"
} | tee ${BENCH_RESULTS:+"$BENCH_RESULTS"}
