#!/usr/bin/env bash
# The main job: builds the system, boots the simulated machine from its folder (set up on its first boot
# with the engine and the disk bus stand-in as its drivers) and has a user's program make a RAM disk on it
# with the drive letter R, check it and remove it; the letter's link, unique id and MountedDevices value
# are printed on the way.
#   tools/run-machine.sh [--size BYTES[K|M|G]] [--fs fat|fat32|exfat|ntfs] [--label TEXT] [--folder DIR | DIR]
# MEMHOST_BUILD names the build folder (default build/main); MEMHOST_FOLDER the machine's folder.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
build="${MEMHOST_BUILD:-$top/build/main}"
"$top/tools/deps.sh"
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
ninja -C "$build" ramdisk-check memhost memve bus_double
exec "$build/tools/ramdisk-check/ramdisk-check" "$@"
