#!/usr/bin/env bash
# Checks the style, then builds and runs every test: a plain build, then AddressSanitizer with UndefinedBehaviorSanitizer, then
# the concurrency tests under ThreadSanitizer. Installs what it needs first.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
"$top/tools/deps.sh"
jobs="$(nproc)"
"$top/tools/check-style.sh"

run() { # name sanitizer ninja-target ctest-arguments...
  local name="$1" sanitize="$2" target="$3"
  shift 3
  local dir="$top/build/ci-$name"
  echo "=== $name build"
  cmake -S "$top" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSANITIZE="$sanitize" > "$dir.cmake.log" 2>&1 ||
    { cat "$dir.cmake.log"; exit 1; }
  ninja -C "$dir" -j "$jobs" $target
  echo "=== $name tests"
  ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 600 "$@"
}

mkdir -p "$top/build"
run plain "" all
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 run asan address all
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 run tsan thread concurrency_tests -L concurrency
