# What `cmake --install` puts where, as for any desktop tool on Linux:
#   bin/                                           zm4comm, zm4sim, zm4ctl
#   share/applications/zm4comm.desktop             the menu entry
#   share/icons/hicolor/scalable/apps/zm4comm.svg  its icon
#   share/metainfo/<id>.metainfo.xml               AppStream data for software centres
#   share/man/man1/<program>.1.gz                  a man page per program, compressed
#   share/doc/zm4comm/copyright                    the licences, machine-readable
#   share/doc/zm4comm/changelog.gz                 the changes of each version, Debian's format
# Needs cmake/version.cmake.
include(GNUInstallDirs)

set(ZM4_APP_ID io.github.zm4comm.zm4comm)
set(ZM4_DATA ${PROJECT_SOURCE_DIR}/data)

install(FILES ${ZM4_DATA}/zm4comm.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${ZM4_DATA}/zm4comm.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
configure_file(${ZM4_DATA}/${ZM4_APP_ID}.metainfo.xml.in ${CMAKE_BINARY_DIR}/generated/${ZM4_APP_ID}.metainfo.xml
               @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/generated/${ZM4_APP_ID}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(FILES ${ZM4_DATA}/copyright DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/zm4comm)
# The changelog of a native package, compressed alike (-n: the same bytes
# every time). Its first entry names the version (tests/package checks).
set(ZM4_CHANGELOG ${CMAKE_BINARY_DIR}/generated/changelog.gz)
add_custom_command(OUTPUT ${ZM4_CHANGELOG} COMMAND gzip -9nc ${ZM4_DATA}/changelog > ${ZM4_CHANGELOG}
                   DEPENDS ${ZM4_DATA}/changelog VERBATIM)
add_custom_target(zm4_changelog ALL DEPENDS ${ZM4_CHANGELOG})
install(FILES ${ZM4_CHANGELOG} DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/zm4comm)

# Each program with its man page, once all targets exist.
function(zm4_install_programs)
  zm4_programs(programs)
  foreach(program IN LISTS programs)
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    # The pages carry the version and date of cmake/version.cmake.
    set(page ${CMAKE_BINARY_DIR}/generated/man/${program}.1)
    configure_file(${PROJECT_SOURCE_DIR}/docs/man/${program}.1 ${page} @ONLY)
    # Compressed as Debian's policy asks; -n keeps the name and time out, so
    # the same page gives the same bytes.
    add_custom_command(OUTPUT ${page}.gz COMMAND gzip -9nc ${page} > ${page}.gz DEPENDS ${page} VERBATIM)
    add_custom_target(zm4_man_${program} ALL DEPENDS ${page}.gz)
    install(FILES ${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  endforeach()
endfunction()
cmake_language(DEFER CALL zm4_install_programs)

# zm4ctl publish as a service (Linux): a systemd template unit for one port,
# and the settings of the instance for /dev/ttyUSB0 in /etc/default (where
# the unit looks; a package installs it there, a private prefix under its
# own etc/).
if(NOT WIN32)
  install(FILES "${ZM4_DATA}/zm4ctl-publish@.service" DESTINATION lib/systemd/system)
  install(CODE "
    if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
      set(zm4_default /etc/default)
    else()
      set(zm4_default \"\${CMAKE_INSTALL_PREFIX}/etc/default\")
    endif()
    file(INSTALL \"${ZM4_DATA}/zm4ctl-publish.default\" DESTINATION \"\${zm4_default}\"
         RENAME zm4ctl-publish-ttyUSB0)
  ")
endif()
