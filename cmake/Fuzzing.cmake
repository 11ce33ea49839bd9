# QRB_FUZZ makes a fuzz build (clang only): every library and program in it
# is compiled with the fuzzer's coverage and the address and
# undefined-behaviour sanitizers, so that the libFuzzer targets of
# tests/fuzz link the project's libraries as they are and still see every
# branch of the code they drive. Keep it in a build folder of its own.
#
# QRB_NO_UNDEFINED is the link option by which a shared library proves it
# names nothing it does not link. A fuzz build leaves it out: clang links
# the sanitizers' runtime into programs only, so an instrumented shared
# library takes it from the program that loads it.
option(QRB_FUZZ "Build the libFuzzer targets (needs clang); instruments the whole build" OFF)

if(QRB_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang" OR NOT CMAKE_C_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "QRB_FUZZ needs clang (CC=clang CXX=clang++): libFuzzer is part of clang")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all
                      -fno-omit-frame-pointer)
  # A C program gets the C++ half of the runtime too: the shared libraries
  # it loads are C++.
  set(c_program "$<AND:$<LINK_LANGUAGE:C>,$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>>")
  add_link_options(-fsanitize=address,undefined
    "$<${c_program}:-fsanitize-link-c++-runtime>" "$<${c_program}:-lstdc++>")
  set(QRB_NO_UNDEFINED "")
else()
  set(QRB_NO_UNDEFINED "LINKER:--no-undefined")
endif()
