# The Windows build, included from the top CMakeLists.txt when WIN32: the core
# (serial/ with the Windows backend, protocol/), zm4ctl when it is there, and
# the tests that need no Qt; the window only where a Qt 6 for Windows is found.

add_library(zm4serial STATIC
  serial/line_status.cpp
  serial/log.cpp
  serial/port_names.cpp
  serial/port_windows.cpp
)
target_include_directories(zm4serial PUBLIC ${PROJECT_SOURCE_DIR})

# Every file of protocol/ belongs to the library on every platform.
file(GLOB ZM4_PROTOCOL_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/protocol/*.cpp)
add_library(zm4protocol STATIC ${ZM4_PROTOCOL_SOURCES})
target_link_libraries(zm4protocol PUBLIC zm4serial)

add_library(zm4core INTERFACE)
target_link_libraries(zm4core INTERFACE zm4protocol zm4serial)

if(EXISTS ${PROJECT_SOURCE_DIR}/cli/CMakeLists.txt)
  add_subdirectory(cli)
endif()

# The window: only with a Qt 6 built for Windows (CMAKE_PREFIX_PATH).
find_package(Qt6 6.4 QUIET COMPONENTS Core Gui Widgets)
if(Qt6_FOUND)
  set(CMAKE_AUTOMOC ON)
  file(GLOB ZM4_TOOLKIT_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/toolkit/*.cpp)
  add_library(zm4toolkit STATIC ${ZM4_TOOLKIT_SOURCES})
  target_include_directories(zm4toolkit PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(zm4toolkit PUBLIC Qt6::Widgets)
  file(GLOB ZM4_APP_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/app/*.cpp ${PROJECT_SOURCE_DIR}/operations/*.cpp)
  list(REMOVE_ITEM ZM4_APP_SOURCES ${PROJECT_SOURCE_DIR}/app/main.cpp)
  add_library(zm4app STATIC ${ZM4_APP_SOURCES})
  target_link_libraries(zm4app PUBLIC zm4core zm4toolkit)
  add_executable(zm4comm WIN32 app/main.cpp)
  target_link_libraries(zm4comm PRIVATE zm4app)
else()
  message(STATUS "No Qt 6 for Windows found: building the core, zm4ctl and the tests without the window")
endif()

if(ZM4_BUILD_TESTS)
  enable_testing()
  add_subdirectory(tests/windows)
endif()
