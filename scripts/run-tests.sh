#!/usr/bin/env bash
# Runs every test of one build preset (further arguments go to ctest, e.g.
# -R to pick tests). Starts what the tests need (a Firebird server for the
# login checks) and stops what it started, also on failure.
set -euo pipefail
preset=${1:-default}
cd "$(dirname "$0")/.."

cleanup() { scripts/firebird-test.sh stop || true; }
trap cleanup EXIT
# Exports VOK_TEST_FB_DATABASE and the two test users' VOK_TEST_FB_USER,
# VOK_TEST_FB_PASSWORD, VOK_TEST_FB_USER2 and VOK_TEST_FB_PASSWORD2.
eval "$(scripts/firebird-test.sh start)"
ctest --preset "$preset" "${@:2}"
