#!/usr/bin/env bash
# The service's files as shipped: the systemd unit passes systemd-analyze
# verify without a word (with ExecStart pointed at the built program), and the
# configuration file is read by the built program without complaint.
# Usage: service_files_test.sh BUILD_DIR
set -euo pipefail
build=$1
source_dir="$(cd "$(dirname "$0")/../.." && pwd)"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

sed "s|^ExecStart=/usr/sbin/vok-httpd|ExecStart=$build/bin/vok-httpd|" \
  "$source_dir/packaging/vok-httpd.service" >"$work/vok-httpd.service"
if ! out=$(systemd-analyze verify "$work/vok-httpd.service" 2>&1) || [[ -n $out ]]; then
  echo "systemd-analyze verify: ${out:-failed}" >&2
  exit 1
fi

# --help stops after the flags are read, so only the file's lines are checked.
if ! out=$("$build/bin/vok-httpd" --config "$source_dir/packaging/vok-httpd.conf" --help 2>&1 >/dev/null); then
  echo "packaging/vok-httpd.conf: $out" >&2
  exit 1
fi
echo "unit and configuration file pass"
