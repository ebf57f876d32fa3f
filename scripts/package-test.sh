#!/usr/bin/env bash
# The Debian package end to end: checks the built .deb (file list, lintian),
# installs it with apt-get, starts vok-httpd as its unit would (user vok, the
# installed program, extension and configuration; there is no systemd here),
# runs the README's service walk-through against it, then purges the package
# and removes what the test added, leaving the machine as it was. Needs root.
set -euo pipefail
cd "$(dirname "$0")/.."

fail() { echo "package test: $*" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || fail "needs root"
deb=$(ls build-package/vok-httpd_*_amd64.deb 2>/dev/null | head -n 1)
[ -n "$deb" ] || fail "no package in build-package/ (make package)"
if dpkg-query -W -f='${Status}' vok-httpd 2>/dev/null | grep -q ' installed'; then
  fail "vok-httpd is installed already; the test would replace it"
fi

# What the machine had before, so that cleanup removes only what the test added.
had_user=false; getent passwd vok >/dev/null && had_user=true
had_group=false; getent group vok >/dev/null && had_group=true
had_state=false; [ -e /var/lib/vok-httpd ] && had_state=true
had_logs=false; [ -e /var/log/vok-httpd ] && had_logs=true
work=$(mktemp -d)
pid=""
cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then kill "$pid"; wait "$pid" 2>/dev/null || true; fi
  DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq -o DPkg::Lock::Timeout=300 vok-httpd >/dev/null 2>&1 || true
  $had_user || userdel vok 2>/dev/null || true
  $had_group || groupdel vok 2>/dev/null || true
  $had_state || rm -rf /var/lib/vok-httpd
  $had_logs || rm -rf /var/log/vok-httpd
  rm -rf "$work"
}
trap cleanup EXIT

echo "== file list"
dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $NF}' | sort >"$work/files"
diff -u - "$work/files" <<'LIST' || fail "unexpected file list"
./etc/logrotate.d/vok-httpd
./etc/vok-httpd/vok-httpd.conf
./lib/systemd/system/vok-httpd-admin.socket
./lib/systemd/system/vok-httpd.service
./lib/systemd/system/vok-httpd.socket
./usr/lib/vok-httpd/vokmobile.so
./usr/sbin/vok-httpd
./usr/share/doc/vok-httpd/README.md
./usr/share/doc/vok-httpd/changelog.gz
./usr/share/doc/vok-httpd/copyright
./usr/share/man/man8/vok-httpd.8.gz
LIST
dpkg-deb -f "$deb" Depends | grep -q 'libfbclient2' || fail "Depends lacks the libraries it links"
dpkg-deb -f "$deb" Depends | grep -q 'libssl3' || fail "Depends lacks libssl3"
dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles | grep -qx /etc/vok-httpd/vok-httpd.conf ||
  fail "the configuration file is not a conffile"

echo "== lintian"
lintian --fail-on error "$deb" 2>&1 | grep -v 'root privileges' || true
lintian --fail-on error "$deb" >/dev/null 2>&1 || fail "lintian reports errors"

echo "== install"
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq -o DPkg::Lock::Timeout=300 "./$deb" >"$work/apt.log" 2>&1 ||
  { cat "$work/apt.log" >&2; fail "apt-get install failed"; }
getent passwd vok >/dev/null || fail "no user vok"
for dir in /var/lib/vok-httpd /var/log/vok-httpd; do
  [ "$(stat -c %U:%G "$dir")" = vok:vok ] || fail "$dir is not owned by vok"
done
unit=/lib/systemd/system/vok-httpd.service
out=$(systemd-analyze verify "$unit" /lib/systemd/system/vok-httpd.socket /lib/systemd/system/vok-httpd-admin.socket 2>&1) &&
  [ -z "$out" ] || fail "systemd-analyze verify: $out"
logrotate -d /etc/logrotate.d/vok-httpd >"$work/logrotate.log" 2>&1 ||
  { cat "$work/logrotate.log" >&2; fail "logrotate rejects its snippet"; }

# The README's section, from its heading to the next one.
sed -n '/^## Install as a service/,/^### /p' README.md >"$work/section"

echo "== settings file as the README writes it"
root=/var/lib/vok-httpd
settings=$root/c/VOK/VOK.Net/Config/VOK.Config
runuser -u vok -- mkdir -p "$(dirname "$settings")" "$root/d"
sed -n "/<<'EOF'/,/^    EOF/p" "$work/section" | sed '1d;$d;s/^    //' | runuser -u vok -- tee "$settings" >/dev/null
grep -q '^PathXML=D:\\Pedidos$' "$settings" || fail "no settings taken from the README"

# start_service [FLAG...]: vok-httpd as the unit would start it (as vok, the
# installed program, extension and configuration), with free ports in place
# of the configured ones and FLAGs added; sets pid, public and admin.
start_service() {
  : >"$work/stdout"
  (cd "$(sed -n 's/^WorkingDirectory=//p' "$unit")" && umask 0027 &&
    exec setpriv --reuid=vok --regid=vok --init-groups -- $exec_start --listen 127.0.0.1:0 --admin-listen 127.0.0.1:0 "$@") \
    >"$work/stdout" 2>"$work/stderr" &
  pid=$!
  for _ in $(seq 100); do
    grep -q '^admin on ' "$work/stdout" 2>/dev/null && break
    kill -0 "$pid" 2>/dev/null || { cat "$work/stderr" >&2; fail "vok-httpd did not start"; }
    sleep 0.1
  done
  public=$(sed -n 's/^listening on //p' "$work/stdout")
  admin=$(sed -n 's/^admin on //p' "$work/stdout")
  [ -n "$public" ] && [ -n "$admin" ] || fail "no addresses announced: $(cat "$work/stdout" "$work/stderr")"
  [ "$(ps -o user= -p "$pid")" = vok ] || fail "not running as vok"
  grep -q "configuration /etc/vok-httpd/vok-httpd.conf" "$work/stderr" || fail "start-up line: $(cat "$work/stderr")"
}

# stop_service: SIGTERM, a clean exit and its shutdown line.
stop_service() {
  kill -TERM "$pid"
  status=0; wait "$pid" || status=$?
  pid=""
  [ "$status" -eq 0 ] || fail "exit status $status: $(cat "$work/stderr")"
  grep -q 'stopping on SIGTERM' "$work/stderr" || fail "no shutdown line"
  cat "$work/stderr"
}

# walk_through SCHEME [CURL_FLAG...]: the README's curl commands against the
# public address over SCHEME, and what their answers must show.
walk_through() {
  local scheme=$1 n=0 line command
  shift
  echo "== the README's walk-through on $scheme://$public (admin $admin)"
  while IFS= read -r line; do
    n=$((n + 1))
    command=${line#    }
    command=${command//http:\/\/127.0.0.1:8080/$scheme://$public}
    command=${command//127.0.0.1:8081/$admin}
    [ $# -eq 0 ] || command=${command/curl /curl $* }
    echo "\$ $command"
    bash -c "$command" >"$work/answer.$n" 2>"$work/curl.err" || fail "failed: $command: $(cat "$work/curl.err")"
    cat "$work/answer.$n"; echo
  done < <(grep '^    curl ' "$work/section")
  [ "$n" -ge 4 ] || fail "the README's walk-through has $n curl commands"
  [ "$(cat "$work/answer.1")" = ready ] || fail "/readyz did not answer ready"
  grep -qx 'Total do Lote: 123,45' "$work/answer.3" || fail "the confirmation did not answer its total"
  grep -q '^vok_http_requests_total{action="/uploadxml",status="200"} 1$' "$work/answer.4" || fail "no upload counted"
  [ "$(stat -c %U "$batch" 2>/dev/null)" = vok ] || fail "no batch file $batch owned by vok"
}

echo "== start as the unit would"
exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
batch=$root/d/Pedidos/VELDOR/TM0001123420261222000153001000123452.xml
start_service
walk_through http
curl -s "http://$admin/metrics" | promtool check metrics || fail "promtool rejects /metrics"

echo "== readiness follows the settings file"
chmod 000 "$settings"
code=$(curl -s -o "$work/readyz" -w '%{http_code}' "http://$admin/readyz")
[ "$code" = 503 ] && grep -q 'Permission denied' "$work/readyz" || fail "unreadable settings: $code $(cat "$work/readyz")"
chmod 640 "$settings"
[ "$(curl -s "http://$admin/readyz")" = ready ] || fail "not ready again"

echo "== log rotation"
log=/var/log/vok-httpd/access.log
grep -q '"POST /uploadxml HTTP/1.1" 200' "$log" || fail "upload not in $log"
mv "$log" "$log.1"
kill -HUP "$pid"
for _ in $(seq 50); do [ -e "$log" ] && break; sleep 0.1; done
curl -s "http://$public/xmlverify" -d 'loja=VELDOR' >/dev/null
grep -q '"POST /xmlverify HTTP/1.1"' "$log" || fail "log not reopened after SIGHUP"

echo "== stop"
stop_service

echo "== HTTPS with a certificate in the configuration"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=localhost \
  -addext subjectAltName=IP:127.0.0.1 -keyout "$work/tls.key" -out "$work/tls.crt" >/dev/null 2>&1 ||
  fail "openssl req failed"
chmod 755 "$work"
chgrp vok "$work/tls.key" && chmod 640 "$work/tls.key"
cp /etc/vok-httpd/vok-httpd.conf "$work/vok-httpd.conf.orig"
printf 'tls-cert = %s\ntls-key = %s\n' "$work/tls.crt" "$work/tls.key" >>/etc/vok-httpd/vok-httpd.conf
rm -f "$batch"
start_service
walk_through https --cacert "$work/tls.crt"
code=$(curl -s -o /dev/null -w '%{http_code}' "http://$public/xmlverify" -d 'loja=VELDOR' || true)
[ "$code" = 000 ] || fail "plain HTTP answered on the HTTPS address: $code"
stop_service
cp "$work/vok-httpd.conf.orig" /etc/vok-httpd/vok-httpd.conf

echo "== purge"
DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq -o DPkg::Lock::Timeout=300 vok-httpd >/dev/null
! dpkg-query -W -f='${Status}' vok-httpd 2>/dev/null | grep -q ' installed' || fail "still installed"
for path in /usr/sbin/vok-httpd /usr/lib/vok-httpd /etc/vok-httpd /etc/logrotate.d/vok-httpd "$unit" \
  /lib/systemd/system/vok-httpd.socket /lib/systemd/system/vok-httpd-admin.socket /var/log/vok-httpd; do
  [ ! -e "$path" ] || fail "$path is left after purge"
done
[ -e "$batch" ] || fail "purge removed the stores' batches"
echo "package test passed"
