#!/usr/bin/env bash
# Checks the style, then builds and runs every test: a plain build, then AddressSanitizer with UndefinedBehaviorSanitizer, then
# the concurrency tests under ThreadSanitizer, then an ARM64 build of the same source whose chosen tests run under
# qemu-aarch64 (ARM64_TESTS=none skips it; ARM64_TIMEOUT sets each test's limit). Installs what it needs first.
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

# ARM64: cross-built with the same warnings, only the chosen test programs and what they load and run, without
# debug information to keep the links short. The programs run under qemu-aarch64, the checkers they start natively.
# Left out for time: the handler and core tests of the engine, the Win32 layer's, the control library's, the
# managers' and the tools' (README, "ARM64").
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
  dir="$top/build/ci-arm64"
  echo "=== arm64 build"
  cmake -S "$top" -B "$dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$top/cmake/aarch64-linux-gnu.cmake" \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -DNDEBUG" \
        -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -DNDEBUG" -DSANITIZE= "-DTEST_PROGRAMS=$(IFS=';'; echo "${arm64_tests[*]}")" \
        > "$dir.cmake.log" 2>&1 || { cat "$dir.cmake.log"; exit 1; }
  ninja -C "$dir" -j "$jobs" "${arm64_tests[@]}" "${arm64_others[@]}"
  echo "=== arm64 tests"
  MEMV_HOST_SPACE_GIB=4 MEMV_HOST_MEMORY_MIB=1024 \
    ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout "${ARM64_TIMEOUT:-600}"
fi
