#!/usr/bin/env bash
# The main job: builds the system and runs the simulated machine with it.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
"$top/tools/deps.sh"
cmake -S "$top" -B "$top/build/main" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
ninja -C "$top/build/main" memhost echo_driver
exec "$top/build/main/platform/machine/memhost" "$@"
