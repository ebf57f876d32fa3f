#!/usr/bin/env bash
# The service's files as shipped: the systemd units (the service and its two
# sockets) pass systemd-analyze verify without a word (with ExecStart pointed
# at the built program), the built program serves on the sockets the units
# hand over under the names they give them, and the configuration file is
# read by the built program without complaint.
# Usage: service_files_test.sh BUILD_DIR
set -euo pipefail
build=$1
source_dir="$(cd "$(dirname "$0")/../.." && pwd)"
work=$(mktemp -d)
pid=""
cleanup() {
  if [[ -n $pid ]] && kill -0 "$pid" 2>/dev/null; then kill "$pid"; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "service files: $*" >&2; exit 1; }

units=(vok-httpd.service vok-httpd.socket vok-httpd-admin.socket)
sed "s|^ExecStart=/usr/sbin/vok-httpd|ExecStart=$build/bin/vok-httpd|" \
  "$source_dir/packaging/vok-httpd.service" >"$work/vok-httpd.service"
cp "$source_dir/packaging/vok-httpd.socket" "$source_dir/packaging/vok-httpd-admin.socket" "$work/"
if ! out=$(cd "$work" && systemd-analyze verify "${units[@]}" 2>&1) || [[ -n $out ]]; then
  fail "systemd-analyze verify: ${out:-failed}"
fi
for socket in vok-httpd.socket vok-httpd-admin.socket; do
  grep -qx "Service=vok-httpd.service" "$work/$socket" || fail "$socket does not name vok-httpd.service"
  grep -q "^Sockets=.*\b$socket\b" "$work/vok-httpd.service" || fail "the service does not take $socket"
done

# The sockets as the units name them, on two free ports, handed to the built
# program the way systemd hands them over.
name() { sed -n 's/^FileDescriptorName=//p' "$work/$1"; }
# A port below the kernel's range of ephemeral ports, which the connections
# of other tests take without listening, that nothing answers on.
free_port() {
  local port low
  read -r low _ </proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || low=32768
  for _ in $(seq 50); do
    port=$((10000 + RANDOM % (low - 10000)))
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null || { echo "$port"; return; }
  done
  fail "no free port"
}
public=127.0.0.1:$(free_port)
admin=127.0.0.1:$(free_port)
[[ $public != "$admin" ]] || fail "the same port twice"
systemd-socket-activate -l "$public" -l "$admin" --fdname="$(name vok-httpd.socket):$(name vok-httpd-admin.socket)" \
  "$build/bin/vok-httpd" --extension "$build/lib/wire_echo_extension.so" --drive-root "$work" \
  --listen 127.0.0.1:0 --admin-listen 127.0.0.1:0 >"$work/stdout" 2>"$work/stderr" &
pid=$!
for _ in $(seq 100); do
  [[ $(grep -c '^Listening on ' "$work/stderr" 2>/dev/null) -eq 2 ]] && break
  kill -0 "$pid" 2>/dev/null || fail "systemd-socket-activate: $(cat "$work/stderr")"
  sleep 0.1
done
# The first connection starts the program, as a socket unit starts its service.
answer=$(curl -s --max-time 10 "http://$public/echo") || fail "no answer on $public: $(cat "$work/stderr")"
[[ $answer == *"path=/echo"* ]] || fail "the public socket answered: $answer"
[[ $(curl -s --max-time 10 "http://$admin/healthz") == ok ]] || fail "the admin socket did not answer ok"
[[ $(cat "$work/stdout") == "listening on $public"$'\n'"admin on $admin" ]] ||
  fail "announced: $(cat "$work/stdout" "$work/stderr")"
kill -TERM "$pid"
wait "$pid" || fail "exit status $? at SIGTERM: $(cat "$work/stderr")"
pid=""

# --help stops after the flags are read, so only the file's lines are checked.
if ! out=$("$build/bin/vok-httpd" --config "$source_dir/packaging/vok-httpd.conf" --help 2>&1 >/dev/null); then
  fail "packaging/vok-httpd.conf: $out"
fi
echo "units, their sockets and the configuration file pass"
