#!/usr/bin/env bash
# `make run`'s script (scripts/run-local.sh) on a new local default: the
# README's walk-through answers as written for all eight actions, with the
# demo support login, and a ^C stops it. Run under scripts/run-tests.sh,
# whose Firebird server the script then uses; skipped (77) without one.
#
#   run_local_test.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
[ -n "${VOK_TEST_FB_DATABASE:-}" ] || { echo "no Firebird server of the tests: skipped"; exit 77; }

# shellcheck source=../support/host_process.sh
. "$here/../support/host_process.sh"
root=$scratch/var
# A demo login of this run's own: the server may be the one `make run`
# uses, and vok_demo's password is make run's.
export VOK_DEMO_USER=vok_run_test_$$_$RANDOM
runner=
cleanup() {
  [ -n "$runner" ] && kill -INT -- "-$runner" 2>/dev/null && wait "$runner" 2>/dev/null
  "$repo/scripts/firebird-test.sh" drop-demo-user 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT

# Its own process group, as a terminal would give it, so that the ^C below
# reaches the script and vok-httpd alike.
VOK_BUILD_DIR=$build setsid "$repo/scripts/run-local.sh" "$root" 127.0.0.1:0 127.0.0.1:0 >"$scratch/out" 2>"$scratch/err" &
runner=$!
read_addresses "$scratch/out" "$scratch/err"
grep -q "^demo support login: user $VOK_DEMO_USER, password in $root/suporte-password;" "$scratch/out"
[ "$(stat -c %a "$root/suporte-password")" = 600 ]

failed=0
check() {  # what, answer (ended by post's "."), wanted
  if [ "${2%.}" != "$3" ]; then
    printf 'FAIL %s: got %q, want %q\n' "$1" "${2%.}" "$3" >&2
    failed=1
  fi
}
# The answer, then a "." that keeps its last line ends from $( ).
post() { curl -sS --max-time 20 "$@" && printf .; }
batch='loja=VELDOR&tag=TM0001&representante=1234&coddh=20261222000153001&totallote=00012345'
name='D:\Pedidos\VELDOR\TM0001123420261222000153001000123452.xml'
password=$(cat "$root/suporte-password")
crlf=$'\r\n'

check uploadxml "$(post -d "$batch&xmldata=%3Cpedido%3E1%3C%2Fpedido%3E" "http://$listen/uploadxml")" ''
check xmlverify "$(post -d "$batch" "http://$listen/xmlverify")" 'Total do Lote: 123,45'
check listaarquivos "$(post -d 'loja=VELDOR&filtro=*.xml' "http://$listen/listaarquivos")" "$name$crlf"
check lerxml "$(post --data-urlencode "arq=$name" "http://$listen/lerxml")" "<pedido>1</pedido>$crlf"
check importarxml "$(post --data-urlencode "arquivoxml=$name" "http://$listen/importarxml" | iconv -f WINDOWS-1252 -t UTF-8)" \
  "Concluído: ${name/TM0001/TF0001}"
check listamanuais "$(post --data-urlencode u="$VOK_DEMO_USER" --data-urlencode "p=$password" "http://$listen/listamanuais")" \
  "D:\\Suporte\\Manuais\\LEIAME.txt$crlf"
check lermanuais "$(post --data-urlencode u="$VOK_DEMO_USER" --data-urlencode "p=$password" \
  --data-urlencode 'arq=D:\Suporte\Manuais\LEIAME.txt' "http://$listen/lermanuais")" "$(<"$root/d/Suporte/Manuais/LEIAME.txt")"$'\n'
check 'listamanuais with a wrong password' \
  "$(post --data-urlencode u="$VOK_DEMO_USER" --data-urlencode "p=x$password" "http://$listen/listamanuais")" ''
check imagens "$(post -d 'data=01/01/2020' "http://$listen/imagens")" "D:\\Produtos\\Imagens\\produto-0001.png$crlf"
check 'status page' "$(curl -sS -o /dev/null -w '%{http_code}.' "http://$admin/")" 200

# ^C: vok-httpd stops and so does the script.
kill -INT -- "-$runner"
for _ in $(seq 100); do
  kill -0 "$runner" 2>/dev/null || break
  sleep 0.1
done
if kill -0 "$runner" 2>/dev/null; then
  echo "FAIL run-local.sh still runs 10 s after ^C" >&2
  failed=1
else
  runner=
fi
grep -q 'stopping on SIGINT' "$scratch/err" || { echo "FAIL vok-httpd did not stop on SIGINT" >&2; failed=1; }
if grep -q 'Sanitizer' "$scratch/err"; then
  echo "FAIL a sanitizer reported:" >&2
  cat "$scratch/err" >&2
  failed=1
fi
[ "$failed" -eq 0 ]
echo "make run: all eight actions answered as the README shows"
