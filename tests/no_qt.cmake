# cmake -DPROGRAMS="a;b" -P no_qt.cmake: fails when a program loads a Qt
# library (ldd lists what the loader would bring in).
foreach(program IN LISTS PROGRAMS)
  execute_process(COMMAND ldd ${program} OUTPUT_VARIABLE libs RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "ldd ${program} failed")
  endif()
  if(libs MATCHES "libQt")
    string(REGEX MATCHALL "libQt[^ \n]*" qt "${libs}")
    message(FATAL_ERROR "${program} loads Qt: ${qt}")
  endif()
  message(STATUS "${program}: no Qt")
endforeach()
