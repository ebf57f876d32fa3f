#!/usr/bin/env bash
# Full disks under load: the hostile-client suite's FullDiskTest cases, with
# the spool folder and the access log each on a small ext4 image of its own
# on a loop device, so that each fills up for real. The spool's image holds
# 32 MiB, the log's 8 MiB; the tests fill them and give the space back.
#
# Needs root and loop devices. Cleans up every mount, loop device and file
# it made, also on failure.
set -euo pipefail
cd "$(dirname "$0")/.."

bin=build/bin

fail() {
  echo "full-disk: FAIL: $*" >&2
  exit 1
}

[ "$(id -u)" -eq 0 ] || fail "needs root (loop devices and mount)"
scripts/install-packages.sh e2fsprogs util-linux mount
[ -x "$bin/vok-httpd" ] && [ -x "$bin/hostile_tests" ] || fail "build first (make build)"

# The images live in memory where there is room, as the power-cut test's do,
# so that what the tests see is the file system filling up, not this
# machine's disk.
base=$(scripts/image-folder.sh $((4 * 40 * 1024)))
work=$(mktemp -d "$base/vok-full-disk.XXXXXX")
devices=()
mounts=()

cleanup() {
  for m in "${mounts[@]}"; do
    umount "$m" 2>/dev/null || umount -l "$m" || true
  done
  for d in "${devices[@]}"; do losetup -d "$d" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

# Makes an ext4 image of $2 MiB, with no blocks kept for root, and mounts it at $work/$1.
mount_image() {
  local name=$1 size_mb=$2 dev
  truncate -s "${size_mb}M" "$work/$name.img"
  mkfs.ext4 -q -F -m 0 "$work/$name.img"
  dev=$(losetup -f --show "$work/$name.img" 2>/dev/null) || fail "no loop device available on this machine (losetup -f failed)"
  devices+=("$dev")
  mkdir -p "$work/$name"
  mount "$dev" "$work/$name"
  mounts+=("$work/$name")
}

mount_image spool 32
mount_image log 8

status=0
VOK_BUILD_DIR=$PWD/build VOK_FULL_DISK_SPOOL=$work/spool VOK_FULL_DISK_LOG=$work/log \
  timeout 300 "$bin/hostile_tests" --gtest_filter='FullDiskTest.*' >"$work/output" 2>&1 || status=$?
grep -v '^vok-httpd: \(serving\|stopping\)' "$work/output" || true
[ "$status" -eq 0 ] || fail "FullDiskTest failed (status $status)"
grep -q '^\[  SKIPPED \]' "$work/output" && fail "a FullDiskTest case was skipped"
grep -q '^\[  PASSED  \] 2 tests' "$work/output" || fail "FullDiskTest did not run both cases"
echo "full-disk: OK"
