# The window's tests built for Windows and run under Wine on Qt's offscreen
# platform, included from the top CMakeLists.txt once the window is declared:
# the tests on the fake port, and the window against the simulator on a COM
# port (test_window_e2e.cpp). The fonts are wine's (Tahoma's metric twin, the
# design font). Wine does not pass QT_* variables on; WINEQT_*
# become QT_* inside, and WINEPATH finds the Qt DLLs.
# Qt's DLLs load the compiler's runtime DLLs, which the installer ships
# beside the programs; here they are copied beside the test programs.
foreach(dll libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${dll} OUTPUT_VARIABLE found
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  file(COPY ${found} DESTINATION ${CMAKE_BINARY_DIR})
endforeach()
string(REPLACE "/" "\\" ZM4_QT_BIN_WINDOWS "Z:${ZM4_QT_WINDOWS}/bin")
set(ZM4_WINDOW_TEST_ENV
    "WINEQT_QPA_PLATFORM=offscreen"
    "WINEQT_QPA_FONTDIR=Z:\\usr\\share\\wine\\fonts"
    "WINEPATH=${ZM4_QT_BIN_WINDOWS}"
    "LC_ALL=de_DE.UTF-8")

# One program per file, each one test: a start under Wine costs seconds.
function(zm4_windows_window_test name)
  add_executable(${name} ${ARGN} ${PROJECT_SOURCE_DIR}/tests/qt_main.cpp)
  target_link_libraries(${name} PRIVATE zm4app Qt6::Test gtest ws2_32)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES ENVIRONMENT "${ZM4_WINDOW_TEST_ENV}" TIMEOUT 300
                       SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
endfunction()

find_package(Qt6 REQUIRED COMPONENTS Test PATHS ${ZM4_QT_WINDOWS} NO_DEFAULT_PATH)
set(ZM4_TESTS ${PROJECT_SOURCE_DIR}/tests)
foreach(t test_window test_layout test_operations test_reception test_plot test_measure_window)
  zm4_windows_window_test(win_${t} ${ZM4_TESTS}/${t}.cpp)
endforeach()
zm4_windows_window_test(win_test_window_e2e ${ZM4_TESTS}/windows/test_window_e2e.cpp)
