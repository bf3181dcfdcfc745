# Installation rules and the Debian package of the service.
#
#   cmake --install <build>            binary, systemd unit, settings file
#   cpack --config <build>/CPackConfig.cmake -B <dir>
#                                      zelvo-tamsor_<version>_<arch>.deb (amd64, or arm64 when
#                                      cross-built with cmake/aarch64-linux-gnu.cmake)
#
# The paths (prefix, /etc, the unit folder) come from cmake/install_dirs.cmake.

set(_pkg_out ${CMAKE_BINARY_DIR}/packaging)
configure_file(${CMAKE_SOURCE_DIR}/packaging/zelvo-tamsor.service.in
  ${_pkg_out}/${TAMSOR_UNIT_NAME} @ONLY)
foreach(script IN ITEMS postinst prerm postrm)
  configure_file(${CMAKE_SOURCE_DIR}/packaging/debian/${script}.in ${_pkg_out}/debian/${script}
    @ONLY FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
    WORLD_READ WORLD_EXECUTE)
endforeach()
configure_file(${CMAKE_SOURCE_DIR}/packaging/debian/conffiles.in ${_pkg_out}/debian/conffiles
  @ONLY)

install(TARGETS zelvo-tamsor zelvo-tamsor-ctl RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${_pkg_out}/${TAMSOR_UNIT_NAME} DESTINATION ${TAMSOR_UNIT_DIR})
# Holds the CouchDB password: never world-readable. postinst gives it to the service's group.
install(FILES ${CMAKE_SOURCE_DIR}/packaging/zelvo-tamsor.env DESTINATION ${TAMSOR_CONFIG_DIR}
  PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ)

# Debian's architecture name of the target (dpkg --print-architecture would name the build
# machine's when cross building).
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  set(TAMSOR_DEB_ARCH arm64)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  set(TAMSOR_DEB_ARCH amd64)
else()
  set(TAMSOR_DEB_ARCH ${CMAKE_SYSTEM_PROCESSOR})
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zelvo-tamsor)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "zelvo-tamsor")
set(CPACK_PACKAGE_CONTACT "zelvo-tamsor maintainers <root@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "fingerprint module service for locker cabinets (serial module, CouchDB, MQTT)")
set(CPACK_PACKAGE_DESCRIPTION
  "Owns one serial fingerprint module, keeps slot owners and templates in CouchDB and serves the
cabinet's controller over MQTT. Runs as the systemd unit zelvo-tamsor.service with its settings in
${TAMSOR_ENV_FILE}.")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
# The settings file lives outside the prefix (/etc).
set(CPACK_SET_DESTDIR ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${TAMSOR_DEB_ARCH})
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${_pkg_out}/debian/postinst ${_pkg_out}/debian/prerm
  ${_pkg_out}/debian/postrm ${_pkg_out}/debian/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# postinst creates the user with adduser.
set(CPACK_DEBIAN_PACKAGE_DEPENDS adduser)

include(CPack)
