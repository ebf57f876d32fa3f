#!/usr/bin/env bash
# The alert rules and the dashboard of docs/monitoring/: the rules pass
# `promtool check rules` and their unit tests (alerts_test.yml); the
# dashboard is JSON; and every metric the rules and the dashboard name is one
# that a running vok-httpd serves on /metrics.
#
#   monitoring_test.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
docs=$(cd "$here/../../docs/monitoring" && pwd)

promtool check rules "$docs/alerts.yml"
(cd "$here" && promtool test rules alerts_test.yml)
node -e 'const d = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8"));
         if (!d.panels.length || d.panels.some(p => !p.targets.length)) throw new Error("a panel without query");' \
  "$docs/vok-httpd-dashboard.json"

# shellcheck source=../support/host_process.sh
. "$here/../support/host_process.sh"
start_host "$build" "$scratch"
# One answered request, so that the request counters have samples.
curl -sS --max-time 10 -o /dev/null "http://$listen/uploadxml"
curl -sS --max-time 10 "http://$admin/metrics" >"$scratch/metrics"
promtool check metrics <"$scratch/metrics"

missing=0
for name in $(grep -oh 'vok_[a-z_]*' "$docs/alerts.yml" "$docs/vok-httpd-dashboard.json" | sort -u); do
  if ! grep -q "^$name[{ ]" "$scratch/metrics"; then
    echo "not served on /metrics: $name" >&2
    missing=1
  fi
done
[ "$missing" -eq 0 ]
echo "monitoring: rules, their tests and the dashboard's metrics all pass"
