#!/usr/bin/env bash
# Lays out the local default under DIR (default ./var), each part when absent:
# DIR is the drive root, with the settings file at the mapped fixed path, the
# batch, manuals and images folders on drive d, a demo manual and a demo
# image. The support database named is the demo one that
# `scripts/firebird-test.sh demo DIR` creates.
set -euo pipefail
root=${1:-var}
settings="$root/c/VOK/VOK.Net/Config/VOK.Config"
database='127.0.0.1:/var/lib/firebird/3.0/data/vok_suporte_demo.fdb'
manual="$root/d/Suporte/Manuais/LEIAME.txt"
image="$root/d/Produtos/Imagens/produto-0001.png"

if [ ! -f "$settings" ]; then
  mkdir -p "$(dirname "$settings")" "$root/d/Pedidos/VELDOR"
  printf '%s\r\n' \
    '[VOK.Mobile.VELDOR]' \
    'PathXML=D:\Pedidos' \
    '[VOK.FrameWork]' \
    'PathManuais=D:\Suporte\Manuais' \
    'PathImagens=D:\Produtos\Imagens' \
    "DBSuporte=$database" > "$settings"
  echo "local default laid out under $root"
elif grep -q '^DBSuporte=127.0.0.1:/var/lib/firebird/3.0/data/suporte.fdb' "$settings"; then
  # An earlier local default named a database that no server here holds.
  sed -i "s|^DBSuporte=127.0.0.1:/var/lib/firebird/3.0/data/suporte.fdb|DBSuporte=$database|" "$settings"
  echo "local default: DBSuporte now names the demo support database"
fi
if [ ! -e "$manual" ]; then
  mkdir -p "$(dirname "$manual")"
  printf '%s\r\n' 'Manual de demonstracao do VOK Mobile.' \
    'Os manuais ficam na pasta PathManuais da secao [VOK.FrameWork].' > "$manual"
fi
if [ ! -e "$image" ]; then
  mkdir -p "$(dirname "$image")"
  # A PNG of one pixel.
  echo 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==' |
    base64 -d > "$image"
fi
