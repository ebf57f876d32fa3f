#!/usr/bin/env bash
# The status page in a real browser: lays out a drive root with three stores
# and known batch files, starts vok-httpd with the real extension, sends known
# batches, then lets page_check.mjs read the page in Debian's chromium.
#
#   browser_test.sh BUILD_DIR
#
# Needs chromium on PATH (or CHROMIUM) and the repository's node packages
# (npm ci); leaves BUILD_DIR/status-page.png, the screenshot of the page.
set -euo pipefail
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)

chromium=${CHROMIUM:-$(command -v chromium || true)}
[ -x "$chromium" ] || { echo "chromium not found (apt-get install chromium, or set CHROMIUM)" >&2; exit 1; }
[ -d "$repo/node_modules/puppeteer-core" ] || { echo "puppeteer-core missing: run npm ci in $repo" >&2; exit 1; }

# shellcheck source=../support/host_process.sh
. "$here/../support/host_process.sh"

# The stores: VELDOR; SÃOJOSÉ, written in Windows-1252 in the settings and
# found on disk as "SãoJosé"; LOJA12, without a folder yet.
root=$scratch/root
mkdir -p "$root/c/VOK/VOK.Net/Config" "$root/d/Pedidos/VELDOR" "$root/d/Pedidos/SãoJosé"
printf '[VOK.Mobile.VELDOR]\r\nPathXML=D:\\Pedidos\r\n[VOK.Mobile.SÃOJOSÉ]\r\nPathXML=D:\\Pedidos\r\n[VOK.Mobile.LOJA12]\r\nPathXML=D:\\Pedidos\r\n' |
  iconv -f UTF-8 -t WINDOWS-1252 >"$root/c/VOK/VOK.Net/Config/VOK.Config"

# Batch files written some whole hours ago (a minute into their hour).
hour=$(( $(date +%s) / 3600 * 3600 ))
batch() {  # folder, name, hours ago
  printf '<pedido/>\r\n' >"$root/d/Pedidos/$1/$2"
  touch -d "@$(( hour - $3 * 3600 + 60 ))" "$root/d/Pedidos/$1/$2"
}
batch VELDOR TM0001123420261221080000001000100005.dwl 3
batch VELDOR TM0001123420261221080000002000100005.dwl 3
batch VELDOR TM0001123420261221060000001000200003.xml 5
batch VELDOR TM0001123420261221060000002000200003.xml 5
batch VELDOR TM0001123420261221100000001000300001.xml 0
batch VELDOR TF0001123420261220060000001000400001.xml 30
batch SãoJosé TM0002567820261221090000001000500004.xml 2
# The companion a copy from a Mac leaves: hidden, so never a batch.
batch VELDOR ._TM0001123420261221100000001000300001.xml 0

# Bodies past 2 KiB are spooled: the store code of a long upload is read
# back from the body's start.
start_host "$build" "$root" --buffer-body 2048

post() {  # path, form; prints the answer
  curl -sS --max-time 10 -d "$2" "http://$listen/$1"
}
fields() {  # store, coddh, total
  echo "loja=$1&tag=TM0001&representante=1234&coddh=$2&totallote=$3"
}
# VELDOR: two batches uploaded and confirmed, the second one of 6 KiB.
long=$(head -c 6144 /dev/zero | tr '\0' x)
for batch in "20261222000153001 1" "20261222000153002 $long"; do
  set -- $batch
  post uploadxml "$(fields VELDOR "$1" 00012345)&xmldata=%3Cpedido%3E$2%3C%2Fpedido%3E"
  [ "$(post xmlverify "$(fields VELDOR "$1" 00012345)")" = 'Total do Lote: 123,45' ]
done
# SÃOJOSÉ, sent in other letters: one batch uploaded, another never
# uploaded and so not confirmed.
post uploadxml "$(fields 's%E3ojos%E9' 20261222000153003 00000100)&xmldata=%3Cpedido%2F%3E"
[ "$(post xmlverify "$(fields 'S%C3OJOS%C9' 20261222000153004 00000100)")" = Erro ]
# A code no settings name, holding a control byte.
[ "$(post xmlverify "$(fields 'LOJA%01' 20261222000153005 00000100)")" = Erro ]
# A manual listing without a support database: a failed login check.
[ -z "$(post listamanuais 'u=suporte&p=errada')" ]
sent_at=$(( $(date +%s%3N) ))

mkdir -p "$scratch/profile"
CHROMIUM=$chromium CHROMIUM_PROFILE=$scratch/profile \
  node "$here/page_check.mjs" "http://$admin/" "$root" "$build/status-page.png" "$sent_at"
