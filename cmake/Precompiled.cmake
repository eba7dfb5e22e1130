# Precompiled headers. The standard library's headers (C++20) and GoogleTest's cost several seconds a source to
# parse, most of a test source's compile time: they are parsed once per build instead of once per source.
# Driver code includes neither and is left alone. PRECOMPILED_HEADERS=OFF parses them in every source again.
option(PRECOMPILED_HEADERS "Precompile the standard library's and GoogleTest's headers" ON)
set(STD_PRECOMPILED_HEADERS <algorithm> <atomic> <chrono> <condition_variable> <cstdint> <cstring> <deque>
                            <functional> <map> <memory> <mutex> <set> <string> <thread> <unordered_map> <vector>)

# TEST_COMPILE_OPTIONS: options for the test programs' own sources only (the CI builds compile them at -O0:
# the code under test keeps the build's optimisation, and a test's own code is not where its time goes).
set(TEST_COMPILE_OPTIONS "" CACHE STRING "Compile options of the test programs' own sources")

# std_precompiled_headers(target): a user-mode target with many sources gets the standard headers precompiled.
function(std_precompiled_headers target)
  if(PRECOMPILED_HEADERS)
    target_precompile_headers(${target} PRIVATE ${STD_PRECOMPILED_HEADERS})
  endif()
endfunction()

# The test programs share one precompiled header, made by this small program with their options, so that
# each of them reuses it instead of making its own.
add_executable(test_precompiled EXCLUDE_FROM_ALL ${PROJECT_SOURCE_DIR}/testing/support/PrecompiledMain.cpp)
target_link_libraries(test_precompiled PRIVATE GTest::gtest)
target_compile_options(test_precompiled PRIVATE ${TEST_COMPILE_OPTIONS})
if(PRECOMPILED_HEADERS)
  target_precompile_headers(test_precompiled PRIVATE ${STD_PRECOMPILED_HEADERS} <gtest/gtest.h>)
endif()

# test_compile_settings(target): a test program's own sources get the test options and the shared header.
function(test_compile_settings target)
  target_compile_options(${target} PRIVATE ${TEST_COMPILE_OPTIONS})
  if(PRECOMPILED_HEADERS)
    target_precompile_headers(${target} REUSE_FROM test_precompiled)
  endif()
endfunction()
