# The version lives in project() only. Every program reads it from a
# generated header through the zm4version target:
#   #include "zm4_version.h"   ->   ZM4_VERSION "0.4.0"
# The release date goes with it into the AppStream data.
set(ZM4_RELEASE_DATE 2026-12-15)

configure_file(${CMAKE_CURRENT_LIST_DIR}/zm4_version.h.in ${CMAKE_BINARY_DIR}/generated/zm4_version.h @ONLY)
add_library(zm4version INTERFACE)
target_include_directories(zm4version INTERFACE ${CMAKE_BINARY_DIR}/generated)

# The programs that this tree builds; zm4ctl comes with cli/. Called once the
# top CMakeLists.txt has been read, so every program's target exists by then,
# wherever its add_subdirectory() stands.
function(zm4_programs out)
  set(found)
  foreach(program zm4comm zm4sim zm4ctl)
    if(TARGET ${program})
      list(APPEND found ${program})
    endif()
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

function(zm4_link_version)
  zm4_programs(programs)
  foreach(program IN LISTS programs)
    target_link_libraries(${program} PRIVATE zm4version)
  endforeach()
endfunction()
cmake_language(DEFER CALL zm4_link_version)
