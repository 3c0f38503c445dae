# Installation layout and the Debian package: the executable, the systemd unit
# and an example configuration.
#
#   cmake --build build && (cd build && cpack -G DEB)

# Packaging follows a full build (scripts/test); it does not rebuild first.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY TRUE)

install(TARGETS drovane RUNTIME DESTINATION bin)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/drovane.service DESTINATION lib/systemd/system)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/config.yaml DESTINATION /etc/drovane
        PERMISSIONS OWNER_READ OWNER_WRITE)
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION share/doc/drovane)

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
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "admin")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    "${CMAKE_SOURCE_DIR}/packaging/conffiles;${CMAKE_SOURCE_DIR}/packaging/postinst;${CMAKE_SOURCE_DIR}/packaging/prerm;${CMAKE_SOURCE_DIR}/packaging/postrm")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
