# Driver code: no exceptions, no RTTI, only the driver's entry point visible.
set(KERNEL_COMPILE_OPTIONS -fno-exceptions -fno-rtti -fvisibility=hidden -fvisibility-inlines-hidden)

# kernel_library(name sources...): a static library of driver code. Driver code sees the kernel's headers
# (ntos) and never the simulation's controls (ntos_sim), which only tests and host programs link.
function(kernel_library name)
  add_library(${name} STATIC ${ARGN})
  target_compile_options(${name} PRIVATE ${KERNEL_COMPILE_OPTIONS})
  target_link_libraries(${name} PUBLIC ntos)
endfunction()

# kernel_driver(name libs...): a loadable driver (shared object exporting DriverEntry).
function(kernel_driver name)
  add_library(${name} MODULE ${KERNEL_DRIVER_SOURCES})
  set_target_properties(${name} PROPERTIES PREFIX "" SUFFIX ".sys")
  target_compile_options(${name} PRIVATE ${KERNEL_COMPILE_OPTIONS})
  target_link_libraries(${name} PRIVATE ${ARGN} ntos)
  target_link_options(${name} PRIVATE -Wl,--no-undefined -Wl,--exclude-libs,ALL)
endfunction()

# kernel_test(name label SOURCES ... LIBS ...): a GoogleTest program run by CTest under one label
# (concurrency tests use the label "concurrency" and also run under ThreadSanitizer).
# TEST_PROGRAMS: when set (a list of program names), only those test programs are built by default and have their
# tests registered (the ARM64 build runs a chosen set under its emulator).
set(TEST_PROGRAMS "" CACHE STRING "Test programs to build and register (all when empty)")
# Under an emulator the tests' machines reserve less: qemu keeps a record of every page of a mapping, and the
# default reservations (tens of GiB of address space, half the host's memory) would cost it gigabytes a program.
if(CMAKE_CROSSCOMPILING_EMULATOR)
  set(KERNEL_TEST_ENVIRONMENT MEMV_HOST_SPACE_GIB=4 MEMV_HOST_MEMORY_MIB=1024)
endif()
function(kernel_test name label)
  cmake_parse_arguments(KT "" "" "LIBS;SOURCES" ${ARGN})
  add_executable(${name} ${KT_SOURCES})
  target_link_libraries(${name} PRIVATE ${KT_LIBS} ntos_sim ntos_testing test_support GTest::gtest GTest::gmock)
  test_compile_settings(${name})
  if(TEST_PROGRAMS AND NOT name IN_LIST TEST_PROGRAMS)
    set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL ON)
    return()
  endif()
  gtest_discover_tests(${name} PROPERTIES LABELS ${label} DISCOVERY_TIMEOUT 60)
  if(label STREQUAL "concurrency")
    set_property(GLOBAL APPEND PROPERTY CONCURRENCY_TEST_PROGRAMS ${name})
  endif()
  if(KERNEL_TEST_ENVIRONMENT)
    # Set by a file CTest reads after the discovered tests: a list cannot pass through gtest_discover_tests.
    set(environment ${CMAKE_CURRENT_BINARY_DIR}/${name}_environment.cmake)
    file(WRITE ${environment} "if(${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES ENVIRONMENT "
                              "\"${KERNEL_TEST_ENVIRONMENT}\")\nendif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${environment})
  endif()
endfunction()

# test_labels(program labels...): every discovered test of the program carries these labels (a list does not pass
# through gtest_discover_tests: a file CTest reads after the discovered tests sets them). The label "timing" marks
# the tests whose waits meet other threads, processes or the X server, the ones a faster build can outrun: the
# plain optimised build runs them, and the target timing_tests builds their programs.
function(test_labels name)
  if(NOT TARGET ${name} OR (TEST_PROGRAMS AND NOT name IN_LIST TEST_PROGRAMS))
    return()
  endif()
  set(labels ${ARGN})
  set(file ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
  file(WRITE ${file} "if(${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${labels}\")\n"
                     "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${file})
  if("timing" IN_LIST labels)
    set_property(GLOBAL APPEND PROPERTY TIMING_TEST_PROGRAMS ${name})
  endif()
endfunction()
