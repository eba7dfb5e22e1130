#!/usr/bin/env bash
# Checks the style, then builds and runs every test: under AddressSanitizer with UndefinedBehaviorSanitizer, then
# the concurrency tests under ThreadSanitizer, the timing tests in the plain optimised build, then an ARM64 build
# of the same source whose chosen tests run under qemu-aarch64 (ARM64_TESTS=none skips it; ARM64_TIMEOUT sets
# each test's limit). Installs what it needs first,
# and prints each stage's time and the total at its end, also when a stage fails.
#
# The test builds keep line tables only (-g1: the sanitizers' reports still name file and line) and compile the
# test programs' own sources at -O0; the code under test keeps -O2 (-O1 under the emulator). The plain optimised
# build of the main job and the benchmarks is tools/run-machine.sh's (build/main); built the same way here
# (build/ci-plain: -O2 with line tables only, the tests at -O2 too, no sanitizer), the tests labelled timing
# run there after the sanitizers' (PLAIN_TESTS): a faster build outruns a test that waits for time or for
# the wrong event. Every target compiles its sources in unity batches (UNITY_BUILD).
# Compiles go through ccache when it is there, with its cache outside the clone (CCACHE_DIR, default
# ~/.cache/memv-ccache), so later runs on the same machine rebuild only what changed.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
case "${1:-}" in
  "") ;;
  -h | --help)
    cat << EOF
usage: tools/run-tests.sh

Checks the style, then builds and runs every test, stage by stage, and prints each stage's time and the total
at its end, also when a stage fails: the packages (tools/deps.sh), the style (tools/check-style.sh), the
AddressSanitizer build (build/ci-asan) and all its tests, the ThreadSanitizer build (build/ci-tsan) and the
concurrency tests, the plain optimised build (build/ci-plain) and its tests, then the ARM64 build
(build/ci-arm64) and its chosen tests under qemu-aarch64. It takes no options; these variables steer it:

  PLAIN_TESTS=LABEL     the plain build's tests: a CTest label (default timing), all, or none to skip it
  ARM64_TESTS=none      skip the ARM64 stages
  ARM64_TIMEOUT=S       each ARM64 test's limit in seconds (default 600)
  CCACHE_DIR=DIR        the compiler cache (default ~/.cache/memv-ccache); CCACHE_MAXSIZE its size (10G)

  -h, --help            print this text and exit
EOF
    exit 0
    ;;
  *)
    echo "usage: tools/run-tests.sh (no options; tools/run-tests.sh --help says what it does)" >&2
    exit 2
    ;;
esac
jobs="$(nproc)"
# The tests of the plain build: a CTest label whose programs alone are built (timing, the default: the GUI's
# and the machine process's, whose waits meet other threads, processes and the X server), "all" or "none".
plain_tests="${PLAIN_TESTS:-timing}"

stage_lines=()
stage_failed=""
clock() { printf '%d:%02d' $(($1 / 60)) $(($1 % 60)); }
report() {
  local status=$?
  echo "=== stage times"
  local line
  for line in "${stage_lines[@]}"; do echo "$line"; done
  [ -n "$stage_failed" ] && printf '  %-14s failed after %s\n' "$stage_failed" "$(clock $((SECONDS - stage_start)))"
  printf '  %-14s %s\n' total "$(clock "$SECONDS")"
  return $status
}
trap report EXIT
stage() { # name command...: runs the command as one timed stage
  local name="$1"
  shift
  echo "=== $name"
  stage_failed="$name" stage_start=$SECONDS
  "$@"
  stage_failed=""
  stage_lines+=("$(printf '  %-14s %s' "$name" "$(clock $((SECONDS - stage_start)))")")
}

stage deps "$top/tools/deps.sh"
stage style "$top/tools/check-style.sh"

launcher=()
if command -v ccache > /dev/null; then
  export CCACHE_DIR="${CCACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/memv-ccache}"
  # Paths relative to the clone, so that another clone of the tree hits the same entries; the precompiled
  # headers are hashed by their content, not their times.
  export CCACHE_BASEDIR="$top" CCACHE_NOHASHDIR=true CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-10G}"
  export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi

configure_tree() { # dir cmake-arguments...
  local dir="$1"
  shift
  cmake -S "$top" -B "$dir" -G Ninja "${launcher[@]}" "$@" > "$dir.cmake.log" 2>&1 ||
    { cat "$dir.cmake.log"; return 1; }
}
# The test builds: the test programs' own sources at -O0.
configure() { configure_tree "$1" -DTEST_COMPILE_OPTIONS=-O0 "${@:2}"; }
sanitized() { # name sanitizer
  configure "$top/build/ci-$1" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
            -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DSANITIZE="$2"
}

mkdir -p "$top/build"
asan="$top/build/ci-asan" tsan="$top/build/ci-tsan"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
asan_build() { sanitized asan address && ninja -C "$asan" -j "$jobs" all; }
tsan_build() { sanitized tsan thread && ninja -C "$tsan" -j "$jobs" concurrency_tests; }
stage "asan build" asan_build
stage "asan tests" ctest --test-dir "$asan" -j "$jobs" --output-on-failure --timeout 600
stage "tsan build" tsan_build
stage "tsan tests" ctest --test-dir "$tsan" -j "$jobs" --output-on-failure --timeout 600 -L concurrency

# The plain optimised build: RelWithDebInfo's -O2 with line tables only (the code is the same as with full
# debug information), the tests' sources at -O2 like the code under test, no sanitizer; everything, or only
# the label's programs (the target <label>_tests) and its tests.
plain="$top/build/ci-plain"
plain_select=() plain_targets=(all)
if [ "$plain_tests" != all ]; then
  plain_select=(-L "^$plain_tests\$") plain_targets=("${plain_tests}_tests")
fi
plain_build() {
  configure_tree "$plain" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
                 -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" && ninja -C "$plain" -j "$jobs" "${plain_targets[@]}"
}
if [ "$plain_tests" != none ]; then
  stage "plain build" plain_build
  stage "plain tests" ctest --test-dir "$plain" -j "$jobs" --output-on-failure --timeout 600 "${plain_select[@]}"
fi

# ARM64: cross-built with the same warnings, only the chosen test programs and what they load and run, at -O1
# and without debug information to keep the compiles and links short. The programs run under qemu-aarch64, the
# checkers they start natively. Left out for time: the handler and core tests of the engine, the Win32 layer's,
# the control library's, the managers' and the tools' (docs/arm64.md).
arm64_tests=(platform_tests platform_concurrency_tests platform_security_tests platform_memory_tests platform_boot_tests
             platform_file_tests platform_apc_tests platform_pnp_tests platform_section_tests platform_volume_tests
             platform_volume_concurrency_tests platform_io_tests platform_folder_tests platform_mountmgr_tests
             platform_storage_tests
             support_tests support_concurrency_tests support_device_tests support_system_tests support_thread_tests
             support_volume_tests
             engine_format_tests engine_format_checker_tests engine_format_ntfs_tests engine_format_ntfs_checker_tests
             engine_store_tests engine_store_concurrency_tests engine_store_format_tests engine_store_image_tests
             engine_volume_tests engine_volume_concurrency_tests engine_letter_tests
             bus_tests bus_concurrency_tests)
# Built too, for the tests registered without a test program: the engine's fuzzer and the Win32 layer's system calls.
arm64_others=(memfuzz win32 nt_socket_client)
if [ "${ARM64_TESTS:-}" != none ]; then
  arm64="$top/build/ci-arm64"
  arm64_build() {
    configure "$arm64" -DCMAKE_TOOLCHAIN_FILE="$top/cmake/aarch64-linux-gnu.cmake" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
              -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -DNDEBUG" -DSANITIZE= \
              "-DTEST_PROGRAMS=$(IFS=';'; echo "${arm64_tests[*]}")" &&
      ninja -C "$arm64" -j "$jobs" "${arm64_tests[@]}" "${arm64_others[@]}"
  }
  stage "arm64 build" arm64_build
  stage "arm64 tests" env MEMV_HOST_SPACE_GIB=4 MEMV_HOST_MEMORY_MIB=1024 \
    ctest --test-dir "$arm64" -j "$jobs" --output-on-failure --timeout "${ARM64_TIMEOUT:-600}"
fi
