# What the install holds beyond the targets (sample configurations, the
# daemon's configuration file, each package's Debian documents) and how CPack
# packs it: Debian packages by component with `cpack -G DEB` in a Linux build
# configured with -DCMAKE_INSTALL_PREFIX=/usr, and the Windows zip with
# `cpack -G ZIP` in the Windows cross build.
set(QRB_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging)

set(CPACK_PACKAGE_NAME quorbit)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Quorbit and dralixd developers")
set(CPACK_PACKAGE_CONTACT "Quorbit and dralixd developers <dev@quorbit.invalid>")
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)

if(WIN32)
  # The zip a till unpacks: the program, its driver library, a sample
  # configuration beside them and the two texts, all in one folder. Its own
  # component, left out of a plain install (which keeps bin/ for the tests).
  install(TARGETS quorbit dralixser
    RUNTIME DESTINATION . COMPONENT windows-zip EXCLUDE_FROM_ALL
    LIBRARY DESTINATION . COMPONENT windows-zip EXCLUDE_FROM_ALL
    ARCHIVE DESTINATION lib COMPONENT dralixser-dev EXCLUDE_FROM_ALL)
  # The licence, with the CR LF line ends of the zip's other texts.
  file(READ ${PROJECT_SOURCE_DIR}/LICENSE licence_text)
  string(REPLACE "\n" "\r\n" licence_text "${licence_text}")
  file(WRITE ${CMAKE_BINARY_DIR}/LICENSE.txt "${licence_text}")
  install(FILES
      ${QRB_PACKAGING_DIR}/windows/Quorbit.QRB
      ${QRB_PACKAGING_DIR}/windows/LEIAME.txt
      ${QRB_PACKAGING_DIR}/windows/README.txt
      ${CMAKE_BINARY_DIR}/LICENSE.txt
    DESTINATION . COMPONENT windows-zip EXCLUDE_FROM_ALL)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_ALL windows-zip)
  set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
  set(CPACK_PACKAGE_FILE_NAME "Quorbit-${PROJECT_VERSION}-win64")
  set(CPACK_ARCHIVE_FILE_NAME "${CPACK_PACKAGE_FILE_NAME}")
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
  set(CPACK_COMPONENT_INCLUDE_TOPLEVEL_DIRECTORY ON)
  include(CPack)
  return()
endif()

# --- Files that are no target --------------------------------------------
# The daemon's configuration, comments only: no printer, so nothing takes a
# port until an operator adds one. In /etc for a /usr install, else beside
# the prefix like everything else.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(dralixd_conf_install_dir ${DRALIXD_CONF_DIR})
else()
  set(dralixd_conf_install_dir ${CMAKE_INSTALL_SYSCONFDIR}/dralixd)
endif()
install(FILES ${QRB_PACKAGING_DIR}/examples/arq_conf.dat
        DESTINATION ${dralixd_conf_install_dir} COMPONENT dralixd)
install(FILES ${QRB_PACKAGING_DIR}/examples/arq_conf.dat
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/dralixd/examples COMPONENT dralixd)
# The unit's drop-in for printers on serial device servers: an example to
# copy into /etc/systemd/system/dralixd.service.d, never in effect as shipped.
install(FILES ${PROJECT_SOURCE_DIR}/dralixd/systemd/device-servers.conf
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/dralixd/examples COMPONENT dralixd)
# The settings of dralixd-watch.service, to copy into /etc/default.
install(FILES ${PROJECT_SOURCE_DIR}/dralixd/systemd/dralixd-watch.default
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/dralixd/examples COMPONENT dralixd)
# Alerting rules for Prometheus on dralixctl's metrics, an example to copy.
install(FILES ${QRB_PACKAGING_DIR}/examples/dralixd-alerts.yml
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/dralixd/examples COMPONENT dralixd)
# The unit's drop-in that lets the packaged service serve simulated printers.
install(FILES ${PROJECT_SOURCE_DIR}/dralixd/systemd/printer-sim.conf
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/printer-sim/examples COMPONENT printer-sim)
install(FILES ${QRB_PACKAGING_DIR}/examples/quorbit.QRB
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/quorbit/examples COMPONENT quorbit)

# --- Debian packages ------------------------------------------------------
# One package per component; a component nothing installs into yet (the
# client library and the Python module before they exist) makes no package.
set(QRB_DEB_PACKAGES dralixd libdralix1 libdralix-dev python3-dralix quorbit printer-sim)
get_cmake_property(qrb_installed_components COMPONENTS)
set(CPACK_COMPONENTS_ALL)
foreach(package IN LISTS QRB_DEB_PACKAGES)
  if(package IN_LIST qrb_installed_components)
    list(APPEND CPACK_COMPONENTS_ALL ${package})
  endif()
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Our own libraries are found in the build while the packages that use them
# are made: Quorbit's driver library (same package, no dependency) and the
# client library, whose shlibs file beside it (dpkg-shlibdeps reads the
# DEBIAN folder above a library it finds) names the package libdralix1, so
# that the dralixd package depends on it.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR}/dralixser ${PROJECT_BINARY_DIR}/libdralix)
file(WRITE ${PROJECT_BINARY_DIR}/libdralix/DEBIAN/shlibs "libdralix 1 libdralix1 (>= ${PROJECT_VERSION})\n")
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)

# Per package: section, description (synopsis, then the long text; CPack
# indents its lines).
set(deb_dralixd_section admin)
set(deb_dralixd_description "check-printer daemon over System V message queues
dralixd serves up to 60 Dralix check printers on serial lines to local
client programs, one worker process and one message queue per printer.
The package holds the daemon, the dralixctl status and configuration
check tool, the dralix-client tool, the systemd unit and the system user.
The service is not enabled on installation: add printers to
/etc/dralixd/arq_conf.dat, then enable and start it.")
set(deb_libdralix1_section libs)
set(deb_libdralix1_description "client library of the dralixd check-printer daemon
The shared library through which programs send requests to the printers
that dralixd serves.")
set(deb_libdralix-dev_section libdevel)
set(deb_libdralix-dev_description "development files of the dralixd client library
Headers, the pkg-config file and the manual page for writing programs that
send requests to the printers that dralixd serves.")
set(deb_python3-dralix_section python)
set(deb_python3-dralix_description "Python module of the dralixd client library
The dralix module sends requests to the printers that dralixd serves from
Python 3 programs.")
set(deb_quorbit_section misc)
set(deb_quorbit_description "command relay for fiscal and check printers
Quorbit sends one command from a command file to a fiscal printer on a
serial port, or to a check printer through its driver library
libdralixser, writes the reply into a reply file and logs every step.
A host application starts it once per command.")
set(deb_printer-sim_section devel)
set(deb_printer-sim_description "simulated fiscal and check printers on pseudo-terminals
printer-sim plays a fiscal printer (raw bytes) or a check printer (STX/ETX
frames) on a pty linked at a path of your choice, with faults to order.
The package also holds the modem-line shim, a preload library that gives
ptys the modem lines of a serial port. For test benches, not for tills.")

string(TIMESTAMP deb_changelog_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
find_program(QRB_GZIP gzip)
foreach(package IN LISTS CPACK_COMPONENTS_ALL)
  string(TOUPPER ${package} var)
  set(CPACK_DEBIAN_${var}_PACKAGE_NAME ${package})
  set(CPACK_DEBIAN_${var}_PACKAGE_SECTION ${deb_${package}_section})
  set(CPACK_DEBIAN_${var}_DESCRIPTION "${deb_${package}_description}")

  # The copyright, the changelog and the lintian overrides each package
  # carries; only in a package, never in a plain install.
  set(doc_dir ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package})
  install(FILES ${QRB_PACKAGING_DIR}/debian/copyright
          DESTINATION ${doc_dir} COMPONENT ${package} EXCLUDE_FROM_ALL)
  set(DEB_PACKAGE ${package})
  set(DEB_CHANGELOG_DATE ${deb_changelog_date})
  set(changelog ${CMAKE_BINARY_DIR}/packaging/${package}/changelog)
  configure_file(${QRB_PACKAGING_DIR}/debian/changelog.in ${changelog} @ONLY)
  if(QRB_GZIP)
    execute_process(COMMAND ${QRB_GZIP} -9n -c ${changelog}
                    OUTPUT_FILE ${changelog}.gz COMMAND_ERROR_IS_FATAL ANY)
    install(FILES ${changelog}.gz DESTINATION ${doc_dir} COMPONENT ${package} EXCLUDE_FROM_ALL)
  endif()
  set(overrides ${QRB_PACKAGING_DIR}/debian/${package}/lintian-overrides)
  if(EXISTS ${overrides})
    install(FILES ${overrides} DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
            RENAME ${package} COMPONENT ${package} EXCLUDE_FROM_ALL)
  endif()
endforeach()

# The daemon: systemd-sysusers creates its user; maintainer scripts in the
# manner of debhelper's (the unit is neither enabled nor started on install,
# an upgrade restarts it only if it was running); the configuration is a
# conffile.
set(CPACK_DEBIAN_DRALIXD_PACKAGE_DEPENDS "systemd")
set(dralixd_control ${CMAKE_BINARY_DIR}/packaging/dralixd/control)
foreach(script postinst prerm postrm)
  file(COPY ${QRB_PACKAGING_DIR}/debian/dralixd/${script} DESTINATION ${dralixd_control})
endforeach()
configure_file(${QRB_PACKAGING_DIR}/debian/dralixd/conffiles ${dralixd_control}/conffiles @ONLY)
set(CPACK_DEBIAN_DRALIXD_PACKAGE_CONTROL_EXTRA
  ${dralixd_control}/postinst ${dralixd_control}/prerm ${dralixd_control}/postrm
  ${dralixd_control}/conffiles)

# Packages with a shared library in the loader's folders run ldconfig
# through dpkg's trigger.
foreach(package quorbit libdralix1)
  string(TOUPPER ${package} var)
  set(CPACK_DEBIAN_${var}_PACKAGE_CONTROL_EXTRA ${QRB_PACKAGING_DIR}/debian/triggers)
endforeach()

set(exact_version "${PROJECT_VERSION}")
if("libdralix1" IN_LIST CPACK_COMPONENTS_ALL)
  set(CPACK_DEBIAN_LIBDRALIX-DEV_PACKAGE_DEPENDS "libdralix1 (= ${exact_version})")
  set(CPACK_DEBIAN_PYTHON3-DRALIX_PACKAGE_DEPENDS "python3, libdralix1 (= ${exact_version})")
else()
  set(CPACK_DEBIAN_PYTHON3-DRALIX_PACKAGE_DEPENDS "python3")
endif()
set(CPACK_DEBIAN_PYTHON3-DRALIX_PACKAGE_ARCHITECTURE all)
# Byte code written beside the module at run time goes before the module.
set(python_control ${CMAKE_BINARY_DIR}/packaging/python3-dralix/control)
file(COPY ${QRB_PACKAGING_DIR}/debian/python3-dralix/prerm DESTINATION ${python_control})
set(CPACK_DEBIAN_PYTHON3-DRALIX_PACKAGE_CONTROL_EXTRA ${python_control}/prerm)

include(CPack)
