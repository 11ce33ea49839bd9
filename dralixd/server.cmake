# The dralixd program: the request server as a library (so that tests can
# drive a worker without the supervisor), the supervisor's main, and its
# systemd unit.
add_library(dralixd_server STATIC server.cpp)
target_link_libraries(dralixd_server PUBLIC dralixd_modules)

add_executable(dralixd server_main.cpp)
target_link_libraries(dralixd PRIVATE dralixd_server)
install(TARGETS dralixd RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR} COMPONENT dralixd)

# Where the unit and the system user's declaration go: systemd's own folders
# for a /usr install (as its pkg-config file gives them), else folders
# relative to the install prefix.
set(dralixd_unit_dir "lib/systemd/system")
set(dralixd_sysusers_dir "lib/sysusers.d")
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  find_package(PkgConfig QUIET)
  if(PKG_CONFIG_FOUND)
    pkg_get_variable(systemd_unit_dir systemd systemdsystemunitdir)
    pkg_get_variable(systemd_sysusers_dir systemd sysusersdir)
    if(systemd_unit_dir)
      set(dralixd_unit_dir "${systemd_unit_dir}")
    endif()
    if(systemd_sysusers_dir)
      set(dralixd_sysusers_dir "${systemd_sysusers_dir}")
    endif()
  endif()
endif()
set(DRALIXD_SYSTEMD_UNIT_DIR "${dralixd_unit_dir}" CACHE STRING "Install folder of dralixd.service")
set(DRALIXD_SYSUSERS_DIR "${dralixd_sysusers_dir}" CACHE STRING "Install folder of the dralixd system user declaration")
# The unit's working directory: the folder that holds arq_conf.dat.
set(DRALIXD_CONF_DIR "${CMAKE_INSTALL_FULL_SYSCONFDIR}/dralixd" CACHE PATH "Folder of arq_conf.dat for the systemd unit")

# The unit names the program where the configured prefix puts it.
set(DRALIXD_BIN "${CMAKE_INSTALL_FULL_SBINDIR}/dralixd")
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/systemd/dralixd.service.in
               ${CMAKE_CURRENT_BINARY_DIR}/dralixd.service @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/dralixd.service
        DESTINATION ${DRALIXD_SYSTEMD_UNIT_DIR} COMPONENT dralixd)
install(FILES systemd/dralixd.sysusers DESTINATION ${DRALIXD_SYSUSERS_DIR}
        RENAME dralixd.conf COMPONENT dralixd)
