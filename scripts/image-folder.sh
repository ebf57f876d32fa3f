#!/usr/bin/env bash
# Prints the folder for a test's file-system images of NEED_KIB KiB in all:
# /dev/shm when it has that room, so that a test sees its file system and
# not this machine's disk, otherwise /tmp.
#
#   image-folder.sh NEED_KIB
set -euo pipefail
need_kib=$1
if [ -d /dev/shm ] && [ "$(df -Pk /dev/shm | awk 'NR == 2 { print $4 }')" -gt "$need_kib" ]; then
  echo /dev/shm
else
  echo /tmp
fi
