# Cross-configures, builds and installs the Windows tree for the Wine tests:
# cmake -DSOURCE_DIR= -DBUILD_DIR= -DINSTALL_DIR= -DGENERATOR= -DBUILD_NUMBER= -P cross_build.cmake
foreach(var SOURCE_DIR BUILD_DIR INSTALL_DIR GENERATOR BUILD_NUMBER)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "cross_build.cmake: ${var} not given")
  endif()
endforeach()

function(run_step)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "failed (${result}): ${ARGN}")
  endif()
endfunction()

# Warnings are errors here as in CI; Release as a user would build it.
run_step(${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${BUILD_DIR} -G ${GENERATOR}
         -DCMAKE_TOOLCHAIN_FILE=${SOURCE_DIR}/cmake/mingw-w64-x86_64.cmake
         -DCMAKE_BUILD_TYPE=Release -DQRB_WERROR=ON -DQRB_BUILD_NUMBER=${BUILD_NUMBER})
run_step(${CMAKE_COMMAND} --build ${BUILD_DIR})
file(REMOVE_RECURSE ${INSTALL_DIR})
run_step(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${INSTALL_DIR})
# The zip a till unpacks, made from this build (packages/ in BUILD_DIR).
run_step(${CMAKE_COMMAND} -E chdir ${BUILD_DIR} ${CMAKE_CPACK_COMMAND} -G ZIP)
