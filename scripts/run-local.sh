#!/usr/bin/env bash
# `make run`: lays out the local default under ROOT (default var), makes the
# demo support database and login on a Firebird server (starting one when
# none listens on 127.0.0.1:3050), then serves ROOT in the foreground on
# LISTEN (default 127.0.0.1:8080), the admin listener on ADMIN (default
# 127.0.0.1:8081).
# When vok-httpd ends (^C, SIGTERM) the Firebird server this started is
# stopped, and no other.
#
#   run-local.sh [ROOT [LISTEN [ADMIN]]]
#
# VOK_BUILD_DIR: the build folder whose vok-httpd serves (default build).
set -euo pipefail
cd "$(dirname "$0")/.."
root=${1:-var}
listen=${2:-127.0.0.1:8080}
admin=${3:-127.0.0.1:8081}

scripts/local-default.sh "$root"
trap 'scripts/firebird-test.sh stop "$root"' EXIT
# A ^C reaches vok-httpd too; the shell exits once vok-httpd has finished.
trap 'exit 130' INT TERM
scripts/firebird-test.sh demo "$root"
"${VOK_BUILD_DIR:-build}/bin/vok-httpd" --listen "$listen" --admin-listen "$admin" --drive-root "$root" --settings "$root/c/VOK/VOK.Net/Config/VOK.Config" \
  --access-log -
