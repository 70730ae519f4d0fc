# Debian packages of the installation, one per component (cpack -G DEB, or scripts/package.sh).
# Everything lives under /opt/dnc as the servers and units expect; the units go where systemd
# finds them. The maintainer scripts in packaging/deb/ create the group and user dnc, the settings
# store /var/lib/dnc-server and the runtime directory /run/dnc-server.

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME dnc)
set(CPACK_PACKAGE_VENDOR "DNC server project")
set(DNC_PACKAGE_CONTACT "DNC server maintainers <dnc-servers@example.org>" CACHE STRING
    "Maintainer of the Debian packages: name <address>")
set(CPACK_PACKAGE_CONTACT "${DNC_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# Whatever prefix a build tree was configured with: the units and scripts expect /opt/dnc.
set(CPACK_PACKAGING_INSTALL_PREFIX /opt/dnc)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
# dncctl and dncload link the client library of these packages, not one of the system's.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR}/client)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
# The units: absolute, so that systemd finds them.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(DNC_PACKAGE_DIR ${PROJECT_SOURCE_DIR}/packaging/deb)
set(CPACK_COMPONENTS_ALL common tools client client_dev kd32 simulators
    dncudp dncvarnet kdmemdrv dncpbus2 dncpbus1 dncusb dnc485)

# name, summary, depends (other components), extra Debian depends
function(dnc_package component name summary)
  string(TOUPPER ${component} up)
  set(CPACK_DEBIAN_${up}_PACKAGE_NAME ${name} PARENT_SCOPE)
  set(CPACK_COMPONENT_${up}_DESCRIPTION "${summary}" PARENT_SCOPE)
  set(CPACK_DEBIAN_${up}_DESCRIPTION "${summary}" PARENT_SCOPE)
  set(CPACK_DEBIAN_${up}_FILE_NAME DEB-DEFAULT PARENT_SCOPE)
  set(extra "")
  foreach(script postinst prerm postrm)
    if(EXISTS ${DNC_PACKAGE_DIR}/${component}/${script})
      list(APPEND extra ${DNC_PACKAGE_DIR}/${component}/${script})
    endif()
  endforeach()
  set(CPACK_DEBIAN_${up}_PACKAGE_CONTROL_EXTRA "${extra}" PARENT_SCOPE)
endfunction()

dnc_package(common dnc-common
  "DNC servers: the dnc group, settings store, runtime directory and service units
 The system group and user dnc, the settings store /var/lib/dnc-server, the runtime directory
 /run/dnc-server and the systemd templates dnc-server@.service and dnc-driver@.service that
 every DNC server and driver package runs under.")
dnc_package(tools dnc-tools
  "DNC servers: dncctl and kdreg
 dncctl talks to a DNC server through the command channel and its control socket (status,
 statistics, metrics, traces); kdreg shows and edits the settings store.")
dnc_package(client libdncclient1
  "DNC servers: the client library
 The shared library through which client programs hand command records to a DNC server.")
dnc_package(client_dev libdncclient-dev
  "DNC servers: the client library's header and pkg-config file
 Header, link and pkg-config file (dncclient) for building client programs of the DNC servers.")
dnc_package(kd32 dnc-kd32
  "DNC servers: the helper library for client programs
 libkd32 with its header: files, settings, serial ports, events and the task monitor.")
dnc_package(simulators dnc-simulators
  "DNC servers: simulated peers for tests and commissioning
 dncnodesim (UDP module nodes), dncvarnetsim, dncpbussim, dnc485sim, dncsim and the checking
 client dncload.")
dnc_package(dncudp dncudp
  "DNC server for UDP links to servo-axis modules
 dncudp with its language texts and the sample module database.")
dnc_package(dncvarnet dncvarnet
  "DNC server for Varnet bus-master cards
 dncvarnet with its language texts and the PCI card's driver kdvarnpci.")
dnc_package(kdmemdrv dnc-kdmemdrv
  "DNC servers: the memory window driver
 kdmemdrv serves a card's DP-RAM window to dncvarnet, dncpbus2 and dncpbus1.")
dnc_package(dncpbus2 dncpbus2
  "DNC server for Profibus DP, class-2 master
 dncpbus2 with its language texts.")
dnc_package(dncpbus1 dncpbus1
  "DNC server for Profibus DP, class-1 services
 dncpbus1 with its language texts.")
dnc_package(dncusb dncusb
  "DNC server for the USB-to-serial converter
 dncusb with its language texts, the remote terminal dncterm, the converter's udev rules and
 the unit drop-in that gives the service its USB devices.")
dnc_package(dnc485 dnc485
  "DNC server for RS-485 lines
 dnc485 with its language texts and the RS-485 line driver kddnccom.")

set(CPACK_COMPONENT_TOOLS_DEPENDS client common)
set(CPACK_COMPONENT_CLIENT_DEV_DEPENDS client)
set(CPACK_COMPONENT_SIMULATORS_DEPENDS client common)
foreach(server dncudp dncvarnet dncpbus2 dncpbus1 dncusb dnc485)
  string(TOUPPER ${server} up)
  set(CPACK_COMPONENT_${up}_DEPENDS common)
  set(CPACK_DEBIAN_${up}_PACKAGE_RECOMMENDS dnc-tools)
  set(CPACK_DEBIAN_${up}_PACKAGE_CONTROL_EXTRA
      ${DNC_PACKAGE_DIR}/server/postinst ${DNC_PACKAGE_DIR}/server/prerm ${DNC_PACKAGE_DIR}/server/postrm)
endforeach()
set(CPACK_COMPONENT_KDMEMDRV_DEPENDS common)
set(CPACK_COMPONENT_DNCVARNET_DEPENDS common kdmemdrv)
set(CPACK_COMPONENT_DNCPBUS2_DEPENDS common kdmemdrv)
set(CPACK_COMPONENT_DNCPBUS1_DEPENDS common kdmemdrv)
set(CPACK_DEBIAN_COMMON_PACKAGE_DEPENDS "adduser, systemd")
set(CPACK_DEBIAN_COMMON_PACKAGE_ARCHITECTURE all)

install(FILES ${DNC_PACKAGE_DIR}/tmpfiles.conf DESTINATION /usr/lib/tmpfiles.d RENAME dnc-server.conf
        COMPONENT common)

# Each package carries its copyright file and changelog, as Debian wants of every package.
foreach(component ${CPACK_COMPONENTS_ALL})
  string(TOUPPER ${component} up)
  set(name ${CPACK_DEBIAN_${up}_PACKAGE_NAME})
  install(FILES ${DNC_PACKAGE_DIR}/copyright DESTINATION /usr/share/doc/${name} COMPONENT ${component})
  install(FILES ${CMAKE_BINARY_DIR}/packaging/changelog.gz DESTINATION /usr/share/doc/${name}
          COMPONENT ${component})
  install(FILES ${DNC_PACKAGE_DIR}/lintian-overrides DESTINATION /usr/share/lintian/overrides
          RENAME ${name} COMPONENT ${component})
endforeach()
# The changelog, compressed at its greatest level and without a time stamp, as Debian wants it.
string(TIMESTAMP DNC_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(${DNC_PACKAGE_DIR}/changelog.in ${CMAKE_BINARY_DIR}/packaging/changelog @ONLY)
execute_process(COMMAND gzip -9nf ${CMAKE_BINARY_DIR}/packaging/changelog)

include(CPack)
