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
function(kernel_test name label)
  cmake_parse_arguments(KT "" "" "LIBS;SOURCES" ${ARGN})
  add_executable(${name} ${KT_SOURCES})
  target_link_libraries(${name} PRIVATE ${KT_LIBS} ntos_sim ntos_testing test_support GTest::gtest GTest::gmock)
  gtest_discover_tests(${name} PROPERTIES LABELS ${label} DISCOVERY_TIMEOUT 60)
  if(label STREQUAL "concurrency")
    set_property(GLOBAL APPEND PROPERTY CONCURRENCY_TEST_PROGRAMS ${name})
  endif()
endfunction()
