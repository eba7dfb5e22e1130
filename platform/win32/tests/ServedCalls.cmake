# A system-call library a program of the machine may run the Win32 layer over defines every system call
# the layer uses.
cmake_minimum_required(VERSION 3.25)
execute_process(COMMAND nm -D --defined-only ${LIBRARY} OUTPUT_VARIABLE defined RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()
foreach(symbol ${EXPECTED})
  if(NOT defined MATCHES "[ \t]T ${symbol}\n")
    message(FATAL_ERROR "${LIBRARY} does not serve ${symbol}, which the Win32 layer calls")
  endif()
endforeach()
