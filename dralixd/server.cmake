# The dralixd program: the request server as a library (so that tests can
# drive a worker without the supervisor), the supervisor's main, and its
# systemd unit.
add_library(dralixd_server STATIC server.cpp)
target_link_libraries(dralixd_server PUBLIC dralixd_modules)

add_executable(dralixd server_main.cpp)
target_link_libraries(dralixd PRIVATE dralixd_server)
install(TARGETS dralixd RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# Where the unit and the system user's declaration go, relative to the
# install prefix (systemd looks in lib/, never in a multiarch libdir).
set(DRALIXD_SYSTEMD_UNIT_DIR "lib/systemd/system" CACHE STRING "Install folder of dralixd.service")
set(DRALIXD_SYSUSERS_DIR "lib/sysusers.d" CACHE STRING "Install folder of the dralixd system user declaration")
# The unit's working directory: the folder that holds arq_conf.dat.
set(DRALIXD_CONF_DIR "/etc/dralixd" CACHE PATH "Folder of arq_conf.dat for the systemd unit")

# The unit names the installed program, so it is written at install time,
# when the prefix (also one given with --prefix) is known.
install(CODE "
  file(READ \"${CMAKE_CURRENT_SOURCE_DIR}/systemd/dralixd.service.in\" unit)
  string(REPLACE \"@DRALIXD_BIN@\" \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/dralixd\" unit \"\${unit}\")
  string(REPLACE \"@DRALIXD_CONF_DIR@\" \"${DRALIXD_CONF_DIR}\" unit \"\${unit}\")
  set(unit_dir \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${DRALIXD_SYSTEMD_UNIT_DIR}\")
  message(STATUS \"Installing: \${unit_dir}/dralixd.service\")
  file(MAKE_DIRECTORY \"\${unit_dir}\")
  file(WRITE \"\${unit_dir}/dralixd.service\" \"\${unit}\")
")
install(FILES systemd/dralixd.sysusers DESTINATION ${DRALIXD_SYSUSERS_DIR} RENAME dralixd.conf)
