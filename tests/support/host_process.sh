# Sourced by the shell tests that run the real vok-httpd: a scratch folder
# and the server, both gone when the test's shell exits. A server that ends
# with another status than 0 at SIGTERM (a sanitizer's report, for one) fails
# the test, its standard error shown.
#
#   scratch              a new empty folder
#   start_host BUILD_DIR DRIVE_ROOT [FLAG...]
#                        starts vok-httpd with the real extension on free
#                        ports of 127.0.0.1 (TZ=UTC) and sets `listen` and
#                        `admin` to its addresses (read_addresses)
#   read_addresses OUT ERR
#                        waits up to 30 s for a vok-httpd's first lines in
#                        the file OUT and sets `listen` and `admin`; fails
#                        without them, showing OUT and ERR
scratch=$(mktemp -d)
server=
stop_host() {
  local status=$? code=0
  if [ -n "$server" ] && kill "$server" 2>/dev/null; then
    wait "$server" || code=$?
    if [ "$code" -ne 0 ]; then
      echo "vok-httpd ended with status $code:" >&2
      cat "$scratch/host.err" >&2
      status=1
    fi
  fi
  rm -rf "$scratch"
  exit "$status"
}
trap stop_host EXIT

# The database client library is not built with the sanitizers: the same
# suppressions as tests/support/sanitizer_suppressions.h gives the programs,
# for every server these tests start.
printf 'deadlock:libfbclient.so\nrace:libfbclient.so\nthread:libfbclient.so\n' >"$scratch/tsan.supp"
printf 'leak:libfbclient.so\nleak:libtommath.so\n' >"$scratch/lsan.supp"
export TSAN_OPTIONS="suppressions=$scratch/tsan.supp ${TSAN_OPTIONS:-}"
export LSAN_OPTIONS="suppressions=$scratch/lsan.supp ${LSAN_OPTIONS:-}"

start_host() {
  local build=$1 root=$2
  shift 2
  TZ=UTC "$build/bin/vok-httpd" --listen 127.0.0.1:0 --admin-listen 127.0.0.1:0 --drive-root "$root" \
    --extension "$build/lib/vokmobile.so" "$@" >"$scratch/host.out" 2>"$scratch/host.err" &
  server=$!
  read_addresses "$scratch/host.out" "$scratch/host.err"
}

read_addresses() {
  for _ in $(seq 300); do
    grep -q '^admin on ' "$1" && break
    sleep 0.1
  done
  listen=$(sed -n 's/^listening on //p' "$1")
  admin=$(sed -n 's/^admin on //p' "$1")
  [ -n "$admin" ] || { cat "$1" "$2" >&2; echo "vok-httpd did not start" >&2; return 1; }
}
