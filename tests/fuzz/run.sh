#!/usr/bin/env bash
# Runs each named fuzz target of BUILD_DIR for SECONDS, one after the other,
# starting from its committed seeds. New inputs go to BUILD_DIR/corpus/<target>
# (copy the interesting ones into tests/fuzz/corpus/ by hand); a finding stops
# the run with its input saved as BUILD_DIR/findings/<target>-crash-*.
#
#   tests/fuzz/run.sh BUILD_DIR SECONDS TARGET...
set -euo pipefail
build=$1 seconds=$2
shift 2
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$build/findings"
for target in "$@"; do
  mkdir -p "$build/corpus/$target"
  echo "== $target: ${seconds}s"
  "$build/bin/$target" -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix="$build/findings/$target-" \
    "$build/corpus/$target" "$here/corpus/$target"
done
