#!/usr/bin/env bash
# Lays out the local default under DIR (default ./var) when absent: DIR is the
# drive root, with the settings file at the mapped fixed path and the batch,
# manuals and images folders on drive d.
set -euo pipefail
root=${1:-var}
settings="$root/c/VOK/VOK.Net/Config/VOK.Config"
[ -f "$settings" ] && exit 0
mkdir -p "$(dirname "$settings")" "$root/d/Pedidos/VELDOR" "$root/d/Suporte/Manuais" "$root/d/Produtos/Imagens"
printf '%s\r\n' \
  '[VOK.Mobile.VELDOR]' \
  'PathXML=D:\Pedidos' \
  '[VOK.FrameWork]' \
  'PathManuais=D:\Suporte\Manuais' \
  'PathImagens=D:\Produtos\Imagens' \
  'DBSuporte=127.0.0.1:/var/lib/firebird/3.0/data/suporte.fdb' > "$settings"
echo "local default laid out under $root"
