# Where the package puts the service, its command line, its unit and its settings. Included
# before the sources: zelvo-tamsor-ctl reads the settings file by default.
#
# The service belongs in the system's own places (/usr/bin, /etc, the systemd unit folder), so the
# prefix defaults to /usr; GNUInstallDirs then puts the settings under /etc.
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  set(CMAKE_INSTALL_PREFIX /usr CACHE PATH "Installation prefix" FORCE)
endif()
include(GNUInstallDirs)

set(TAMSOR_SERVICE_USER zelvo-tamsor)
set(TAMSOR_UNIT_NAME zelvo-tamsor.service)
set(TAMSOR_SERVICE_BIN ${CMAKE_INSTALL_FULL_BINDIR}/zelvo-tamsor)
set(TAMSOR_CONFIG_DIR ${CMAKE_INSTALL_FULL_SYSCONFDIR}/zelvo-tamsor)
set(TAMSOR_ENV_FILE ${TAMSOR_CONFIG_DIR}/zelvo-tamsor.env)
set(TAMSOR_UNIT_DIR ${CMAKE_INSTALL_PREFIX}/lib/systemd/system)

