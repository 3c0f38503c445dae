# Installation layout and the Debian package: the executable, the systemd unit
# and an example configuration.
#
#   cmake --build build && (cd build && cpack -G DEB)

# Packaging follows a full build (scripts/test); it does not rebuild first.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY TRUE)

install(TARGETS drovane RUNTIME DESTINATION bin)
# Everything lands under the prefix given at install time (cmake --install
# --prefix DIR, or CMAKE_INSTALL_PREFIX): the configuration in PREFIX/etc, or
# in /etc for the prefix /usr (the package's), and the unit's ExecStart names
# the installed executable and configuration.
install(CODE "set(DROVANE_PACKAGING_DIR \"${CMAKE_SOURCE_DIR}/packaging\")
set(DROVANE_UNIT_STAGING \"${CMAKE_BINARY_DIR}/install-staging\")")
install(CODE [[
  if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
    set(drovane_etc "/etc/drovane")
  else()
    set(drovane_etc "${CMAKE_INSTALL_PREFIX}/etc/drovane")
  endif()
  file(READ "${DROVANE_PACKAGING_DIR}/drovane.service" drovane_unit)
  string(REPLACE "/usr/bin/drovane" "${CMAKE_INSTALL_PREFIX}/bin/drovane" drovane_unit "${drovane_unit}")
  string(REPLACE "/etc/drovane/" "${drovane_etc}/" drovane_unit "${drovane_unit}")
  file(MAKE_DIRECTORY "${DROVANE_UNIT_STAGING}")
  file(WRITE "${DROVANE_UNIT_STAGING}/drovane.service" "${drovane_unit}")
  file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/system" TYPE FILE
       FILES "${DROVANE_UNIT_STAGING}/drovane.service")
  file(INSTALL DESTINATION "${drovane_etc}" TYPE FILE PERMISSIONS OWNER_READ OWNER_WRITE
       FILES "${DROVANE_PACKAGING_DIR}/config.yaml")
]])
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION share/doc/drovane)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/copyright DESTINATION share/doc/drovane)

set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "drovane")
if(PROJECT_VERSION)
  set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
else()
  set(CPACK_PACKAGE_VERSION "0.1.0")
endif()
set(CPACK_PACKAGE_CONTACT "Drovane maintainers <maintainers@drovane.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Worker service for task queues held in PostgreSQL")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
# Installed with DESTDIR, so that the install code sees the prefix /usr itself.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX "/usr")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "admin")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser, tzdata")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    "${CMAKE_SOURCE_DIR}/packaging/conffiles;${CMAKE_SOURCE_DIR}/packaging/postinst;${CMAKE_SOURCE_DIR}/packaging/prerm;${CMAKE_SOURCE_DIR}/packaging/postrm")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
