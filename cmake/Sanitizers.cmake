# QRB_SANITIZE builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer; CI runs the whole test suite in such a build.
option(QRB_SANITIZE "Build with address and undefined-behaviour sanitizers" OFF)

if(QRB_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=address,undefined)
  # GCC's flow analysis gives false "maybe uninitialized" warnings in the
  # standard library (std::regex, std::function) once the sanitizers'
  # instrumentation is in; the normal build keeps the warning.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(-Wno-maybe-uninitialized)
  endif()
endif()
