#!/usr/bin/env bash
# The main job: builds the system and runs the simulated machine with a RAM disk on it.
#   tools/run-machine.sh [--size BYTES[K|M|G]] [--fs fat|fat32|exfat|ntfs] [--label TEXT] [--folder DIR | DIR]
# MEMHOST_BUILD names the build folder (default build/main); MEMHOST_FOLDER the machine's folder.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
build="${MEMHOST_BUILD:-$top/build/main}"
"$top/tools/deps.sh"
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
ninja -C "$build" memhost memve bus_double
exec "$build/platform/machine/memhost" "$@"
