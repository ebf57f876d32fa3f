#!/usr/bin/env bash
# nginx in front of vok-httpd with the configuration of docs/deploy.md, TLS
# at nginx: a device's upload (a large one, with 100-continue) and its
# confirmation pass through it, and vok-httpd's access log shows the client
# address from X-Forwarded-For only when nginx is a trusted proxy.
# Usage: nginx_front_test.sh BUILD_DIR
set -euo pipefail
build=$1
source_dir="$(cd "$(dirname "$0")/../.." && pwd)"
# Installed here when missing, without letting its package start the system's
# nginx (a policy-rc.d that forbids service starts, for the install only).
if ! dpkg-query -W -f='${Status}' nginx-light 2>/dev/null | grep -q 'install ok installed' &&
   [[ $(id -u) -eq 0 && ! -e /usr/sbin/policy-rc.d ]]; then
  printf '#!/bin/sh\nexit 101\n' >/usr/sbin/policy-rc.d
  chmod 755 /usr/sbin/policy-rc.d
  trap 'rm -f /usr/sbin/policy-rc.d' EXIT
  "$source_dir/scripts/install-packages.sh" nginx-light
  rm -f /usr/sbin/policy-rc.d
  trap - EXIT
fi
"$source_dir/scripts/install-packages.sh" nginx-light openssl curl

fail() { echo "nginx front test: $*" >&2; exit 1; }
work=$(mktemp -d)
pids=()
stop_all() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  pids=()
}
trap 'stop_all; rm -rf "$work"' EXIT
chmod 755 "$work"

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=localhost \
  -addext subjectAltName=IP:127.0.0.1 -keyout "$work/key.pem" -out "$work/cert.pem" >/dev/null 2>&1
root=$work/root
mkdir -p "$root/c/VOK/VOK.Net/Config" "$root/d"
printf '[VOK.Mobile.VELDOR]\r\nPathXML=D:\\Pedidos\r\n' >"$root/c/VOK/VOK.Net/Config/VOK.Config"

# The documented configuration, pointed at this test's ports and files.
sed -n '/^```nginx$/,/^```$/p' "$source_dir/docs/deploy.md" | sed '1d;$d' >"$work/documented.conf"
grep -q 'proxy_pass http://vok_httpd;' "$work/documented.conf" || fail "no nginx configuration in docs/deploy.md"

# run_case TRUSTED(yes|no) EXPECTED_CLIENT: one vok-httpd and one nginx in front.
run_case() {
  local trusted=$1 expected=$2 case_dir=$work/$1
  mkdir -p "$case_dir/nginx/logs"
  local flags=(--admin-listen none --listen 127.0.0.1:0 --extension "$build/lib/vokmobile.so"
               --drive-root "$root" --access-log "$case_dir/access.log" --no-fsync)
  [[ $trusted == yes ]] && flags+=(--trusted-proxy 127.0.0.1)
  "$build/bin/vok-httpd" "${flags[@]}" >"$case_dir/stdout" 2>"$case_dir/stderr" &
  pids+=($!)
  for _ in $(seq 100); do grep -q '^listening on ' "$case_dir/stdout" && break; sleep 0.05; done
  local upstream
  upstream=$(sed -n 's/^listening on //p' "$case_dir/stdout")
  [[ -n $upstream ]] || fail "vok-httpd did not start: $(cat "$case_dir/stderr")"

  # nginx binds no port 0: try free-looking ports until one binds.
  local port="" try
  for try in $(seq 20); do
    try=$((20000 + RANDOM % 40000))
    (exec 3<>"/dev/tcp/127.0.0.1/$try") 2>/dev/null && continue
    sed -e "s|server 127.0.0.1:8080;|server $upstream;|" -e "s|listen 443 ssl;|listen 127.0.0.1:$try ssl;|" \
        -e "s|/etc/nginx/tls/fullchain.pem|$work/cert.pem|" -e "s|/etc/nginx/tls/privkey.pem|$work/key.pem|" \
        "$work/documented.conf" >"$case_dir/nginx/vok-httpd.conf"
    cat >"$case_dir/nginx/nginx.conf" <<CONF
$([[ $(id -u) -eq 0 ]] && echo 'user root;')
worker_processes 1;
pid $case_dir/nginx/nginx.pid;
error_log $case_dir/nginx/logs/error.log;
events { worker_connections 64; }
http {
    access_log $case_dir/nginx/logs/access.log;
    client_body_temp_path $case_dir/nginx/body;
    proxy_temp_path $case_dir/nginx/proxy;
    fastcgi_temp_path $case_dir/nginx/fastcgi;
    uwsgi_temp_path $case_dir/nginx/uwsgi;
    scgi_temp_path $case_dir/nginx/scgi;
    include $case_dir/nginx/vok-httpd.conf;
}
CONF
    nginx -p "$case_dir/nginx" -e "$case_dir/nginx/logs/error.log" -c "$case_dir/nginx/nginx.conf" \
      -g 'daemon off;' 2>>"$case_dir/nginx/start.log" &
    local nginx_pid=$!
    for _ in $(seq 100); do
      (exec 3<>"/dev/tcp/127.0.0.1/$try") 2>/dev/null && { port=$try; break; }
      kill -0 "$nginx_pid" 2>/dev/null || break
      sleep 0.05
    done
    if [[ -n $port ]]; then pids+=("$nginx_pid"); break; fi
    kill "$nginx_pid" 2>/dev/null || true
    wait "$nginx_pid" 2>/dev/null || true
  done
  [[ -n $port ]] || fail "nginx did not start: $(cat "$case_dir/nginx/start.log" "$case_dir/nginx/logs/error.log" 2>/dev/null)"

  # The device connects from 127.0.0.2 and names a made-up address of its own.
  local front=(curl -sS --cacert "$work/cert.pem" --interface 127.0.0.2 -H 'X-Forwarded-For: 203.0.113.9')
  local batch="loja=VELDOR&tag=TM0001&representante=1234&coddh=20261222000153001&totallote=00012345"
  # A 2 MiB batch: curl asks for 100-continue before it sends the body.
  head -c $((2 << 20)) /dev/zero | tr '\0' 'x' | sed 's/^/<pedido>/; s/$/<\/pedido>/' >"$case_dir/xmldata"
  "${front[@]}" -H 'Expect: 100-continue' -v --data "$batch" --data-urlencode "xmldata@$case_dir/xmldata" \
    "https://127.0.0.1:$port/uploadxml" >"$case_dir/upload" 2>"$case_dir/upload.err" ||
    fail "upload through nginx: $(cat "$case_dir/upload.err")"
  grep -q '^< HTTP/1.1 100 Continue' "$case_dir/upload.err" || fail "no 100 Continue through nginx"
  grep -q '^< HTTP/1.1 200 OK' "$case_dir/upload.err" || fail "upload not answered 200: $(cat "$case_dir/upload")"
  local answer
  answer=$("${front[@]}" --data "$batch" "https://127.0.0.1:$port/xmlverify")
  [[ $answer == "Total do Lote: 123,45"* ]] || fail "confirmation through nginx answered: $answer"
  local stored=$root/d/Pedidos/VELDOR/TM0001123420261222000153001000123452.xml
  [[ $(stat -c %s "$stored") -gt $((2 << 20)) ]] || fail "the batch is not stored whole"
  rm -f "$stored"

  stop_all
  local lines
  lines=$(grep -c '"POST /\(uploadxml\|xmlverify\) HTTP/1.1" 200 ' "$case_dir/access.log" || true)
  [[ $lines -eq 2 ]] || fail "access log ($trusted): $(cat "$case_dir/access.log")"
  if grep -v "^$expected - - \[" "$case_dir/access.log" | grep -q .; then
    fail "access log ($trusted) does not name $expected: $(cat "$case_dir/access.log")"
  fi
  echo "trusted=$trusted: upload and confirmation through nginx, client $expected in the access log"
}

run_case yes 127.0.0.2
run_case no 127.0.0.1
