# What only the Windows build has, included from the top CMakeLists.txt when
# WIN32: the libraries and programs are declared there and in each folder's
# CMakeLists.txt, with the Windows backend chosen in serial/. The tests that
# need no Qt, built for Windows and run under Wine (scripts/test-windows.sh).
if(ZM4_BUILD_TESTS)
  enable_testing()
  add_subdirectory(tests/windows)
endif()
