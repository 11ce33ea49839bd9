# Checks the Windows zip a till unpacks: one folder holding exactly the
# program, its driver library, the sample configuration, the two texts and
# the licence; the texts, the licence and the configuration Windows-1252
# with CR LF line ends.
# cmake -DZIP=Quorbit-VERSION-win64.zip -P check_zip.cmake
if(NOT DEFINED ZIP)
  message(FATAL_ERROR "check_zip.cmake: ZIP not given")
endif()
get_filename_component(top ${ZIP} NAME_WE)
string(REGEX REPLACE "\\.zip$" "" top "${ZIP}")
get_filename_component(top ${top} NAME)
set(dir ${ZIP}.check)
file(REMOVE_RECURSE ${dir})
file(ARCHIVE_EXTRACT INPUT ${ZIP} DESTINATION ${dir})

file(GLOB_RECURSE found RELATIVE ${dir} LIST_DIRECTORIES false ${dir}/*)
list(SORT found)
set(expected LEIAME.txt LICENSE.txt Quorbit.QRB Quorbit.exe README.txt dralixser.dll)
list(TRANSFORM expected PREPEND "${top}/")
if(NOT found STREQUAL expected)
  message(FATAL_ERROR "the zip holds\n  ${found}\nexpected\n  ${expected}")
endif()

foreach(text LEIAME.txt README.txt Quorbit.QRB LICENSE.txt)
  file(READ ${dir}/${top}/${text} bytes HEX)
  # Every line ends in CR LF: no LF without a CR before it.
  string(REGEX MATCHALL "..0a" line_ends "${bytes}")
  foreach(end IN LISTS line_ends)
    if(NOT end STREQUAL "0d0a")
      message(FATAL_ERROR "${text}: a line ends without CR LF")
    endif()
  endforeach()
  if(NOT line_ends)
    message(FATAL_ERROR "${text}: no line ends")
  endif()
  # Windows-1252, never UTF-8: no byte C2 or C3 starts a two-byte letter.
  if(bytes MATCHES "^(..)*c[23][89ab].")
    message(FATAL_ERROR "${text}: UTF-8 text, expected Windows-1252")
  endif()
endforeach()
# "Instalação" in Windows-1252: e7 e3 for the two accented letters.
file(READ ${dir}/${top}/LEIAME.txt leiame HEX)
if(NOT leiame MATCHES "^(..)*496e7374616c61e7e36f")
  message(FATAL_ERROR "LEIAME.txt: \"Instalação\" not found as Windows-1252 bytes")
endif()
file(REMOVE_RECURSE ${dir})
message(STATUS "${ZIP}: ${found}")
