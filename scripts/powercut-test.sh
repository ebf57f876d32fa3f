#!/usr/bin/env bash
# Power-cut rounds: vok-httpd serves a drive root on a fresh ext4 image on a
# loop device while parallel clients upload and confirm distinct batches,
# each client into a new store folder every few batches up to the cut; at a
# random moment the file system is shut down without flushing its journal
# (what a power cut leaves), the server is killed, and the image is mounted
# again. Every batch whose total reached a client must then be there with its
# exact content, every batch whose upload was answered at least pending, and
# no file with a batch name may be short. One round forces
# the fallback paths. The control rounds run with --no-fsync and must lose
# batches, or the machine cannot show anything and the test fails.
#
# Needs root and loop devices. Cleans up every mount, loop device and process
# it made, also on failure.
#
#   POWERCUT_ROUNDS          synced rounds (default 5; the last forces the fallbacks)
#   POWERCUT_CONTROL_ROUNDS  --no-fsync rounds at most, until one loses (default 3)
#   POWERCUT_THREADS         parallel clients (default 16)
#   POWERCUT_MIN_CONFIRMED   confirmed batches a synced round needs (default 100)
set -euo pipefail
cd "$(dirname "$0")/.."

rounds=${POWERCUT_ROUNDS:-5}
control_rounds=${POWERCUT_CONTROL_ROUNDS:-3}
threads=${POWERCUT_THREADS:-16}
min_confirmed=${POWERCUT_MIN_CONFIRMED:-100}
image_mb=512
bin=build/bin

fail() {
  echo "powercut: FAIL: $*" >&2
  exit 1
}

[ "$(id -u)" -eq 0 ] || fail "needs root (loop devices, mount and the shutdown ioctl)"
scripts/install-packages.sh e2fsprogs util-linux mount
[ -x "$bin/vok-httpd" ] && [ -x "$bin/powercut_client" ] || fail "build first (make build)"

# The image lives in memory where there is room, so that the rounds do not
# wait on this machine's disk; the cut is the file system's, not the disk's.
base=$(scripts/image-folder.sh $((3 * image_mb * 1024)))
work=$(mktemp -d "$base/vok-powercut.XXXXXX")
mnt=$work/mnt
dev=""
server=""

cleanup() {
  if [ -n "$server" ]; then
    kill -9 "$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
  fi
  if mountpoint -q "$mnt" 2>/dev/null; then
    umount "$mnt" 2>/dev/null || umount -l "$mnt" || true
  fi
  if [ -n "$dev" ]; then losetup -d "$dev" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

"$bin/powercut_client" settings "$threads" "$work/VOK.Config" || fail "cannot write the settings file"
mkdir -p "$mnt"

# One round. Arguments: its label, "sync" or "no-fsync", "fast" or "fallback".
# Prints the checker's summary; sets round_rc (checker's exit code) and
# round_confirmed.
run_round() {
  local label=$1 sync=$2 paths=$3
  truncate -s 0 "$work/image"
  truncate -s "${image_mb}M" "$work/image"
  mkfs.ext4 -q -F "$work/image"
  dev=$(losetup -f --show "$work/image" 2>/dev/null) || { dev=""; fail "no loop device available on this machine (losetup -f failed)"; }
  mount "$dev" "$mnt"
  mkdir -p "$mnt/d"
  sync -f "$mnt"

  local flags=(--listen 127.0.0.1:0 --admin-listen none --drive-root "$mnt" --settings "$work/VOK.Config")
  [ "$sync" = no-fsync ] && flags+=(--no-fsync)
  local forced=0
  [ "$paths" = fallback ] && forced=1
  VOK_FORCE_FALLBACKS=$forced "$bin/vok-httpd" "${flags[@]}" > "$work/server.out" 2>&1 &
  server=$!
  local port=""
  for _ in $(seq 200); do
    port=$(sed -n 's/^listening on .*:\([0-9][0-9]*\)$/\1/p' "$work/server.out")
    [ -n "$port" ] && break
    kill -0 "$server" 2>/dev/null || break
    sleep 0.05
  done
  [ -n "$port" ] || fail "vok-httpd did not start: $(head -c 300 "$work/server.out")"

  local cut_ms=$((800 + RANDOM % 1200))
  round_confirmed=$("$bin/powercut_client" load "$port" "$mnt" "$threads" "$cut_ms" "$work/confirmed" "$work/uploaded") ||
    fail "$label: the load failed"
  kill -9 "$server" 2>/dev/null || true
  wait "$server" 2>/dev/null || true
  server=""

  # What survives the cut: the image as its journal left it.
  umount "$mnt"
  mount "$dev" "$mnt"
  local summary
  round_rc=0
  summary=$("$bin/powercut_client" check "$mnt/d/Lojas" "$work/confirmed" "$work/uploaded" 2>&1) || round_rc=$?
  umount "$mnt"
  losetup -d "$dev"
  dev=""
  [ "$round_rc" -le 1 ] || fail "$label: the check could not run: $summary"
  echo "powercut $label ($sync, $paths paths): cut at $cut_ms ms: $(tail -n 1 <<<"$summary")"
  if [ "$round_rc" -ne 0 ] && [ "$sync" = sync ]; then
    head -n 20 <<<"$summary" | grep -v ' confirmed, ' | sed 's/^/  /' || true
  fi
}

start=$SECONDS
for r in $(seq "$rounds"); do
  paths=fast
  [ "$r" -eq "$rounds" ] && paths=fallback
  run_round "round $r/$rounds" sync "$paths"
  [ "$round_rc" -eq 0 ] || fail "round $r/$rounds lost or damaged batches that were confirmed to a client"
  [ "$round_confirmed" -ge "$min_confirmed" ] ||
    fail "round $r/$rounds: only $round_confirmed batches confirmed before the cut, too few to tell anything"
done

control_lost=no
for r in $(seq "$control_rounds"); do
  run_round "control $r/$control_rounds" no-fsync fast
  if [ "$round_rc" -ne 0 ]; then
    control_lost=yes
    break
  fi
done
[ "$control_lost" = yes ] ||
  fail "cannot prove anything on this machine: with --no-fsync no round lost a batch"

echo "powercut: ok: $rounds synced rounds kept every confirmed batch, the --no-fsync control lost some ($((SECONDS - start)) s)"
