# The Debian package, built by CPack from the install rules (see
# scripts/package.sh): zm4comm_<version>_<arch>.deb, installed under /usr,
# its Depends worked out by dpkg-shlibdeps from the programs' libraries.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zm4comm)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "zm4comm developers")
set(CPACK_PACKAGE_CONTACT "zm4comm developers <zm4comm@users.noreply.github.com>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "desktop tool for ZM4 serial displacement sensors")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://github.com/zm4comm/zm4comm")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Loaded as plugins, so dpkg-shlibdeps cannot see them: the SVG icon engine
# draws the window's icon from the theme. CPack adds the libraries' Depends.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libqt6svg6")
# The summary above is the package's first line; this is the rest.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "zm4comm talks to displacement sensors of the ZM4 family over a serial port.
In one window you open a port at a line rate, ask the sensor for its type,
take a reading, start and stop its continuous output, change its line rate,
find the rate it talks at, and receive the continuous output while the
program hunts for the rate, with the latest reading in millimetres and the
totals and rates per second.
.
The package also carries zm4ctl, the same operations on the command line,
with a systemd service that publishes a sensor's readings to an MQTT broker,
and zm4sim, a simulated sensor on a pseudo-terminal for trying the tools
without hardware.")

# The service's settings are the administrator's: an upgrade keeps them.
file(WRITE ${CMAKE_BINARY_DIR}/generated/debian/conffiles "/etc/default/zm4ctl-publish-ttyUSB0\n")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_BINARY_DIR}/generated/debian/conffiles)

include(CPack)
