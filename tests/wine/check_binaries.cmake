# Checks the installed Windows files: Quorbit.exe and dralixser.dll import
# nothing but Windows' own DLLs (and Quorbit.exe its driver library), so the
# two files run with nothing else beside them; dralixser.dll exports the four
# functions under their plain names.
# cmake -DOBJDUMP= -DBIN_DIR= -P check_binaries.cmake
cmake_policy(VERSION 3.25)
foreach(var OBJDUMP BIN_DIR)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "check_binaries.cmake: ${var} not given")
  endif()
endforeach()

function(dump file out)
  execute_process(COMMAND ${OBJDUMP} -p ${BIN_DIR}/${file}
                  OUTPUT_VARIABLE text RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "cannot read ${BIN_DIR}/${file}")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

function(check_imports file)
  dump(${file} text)
  string(REGEX MATCHALL "DLL Name: [^\n]+" names "${text}")
  foreach(entry IN LISTS names)
    string(REPLACE "DLL Name: " "" dll "${entry}")
    string(TOUPPER "${dll}" dll)
    set(allowed ${ARGN})
    if(NOT dll IN_LIST allowed)
      message(SEND_ERROR "${file} imports ${dll}, which a Windows machine does not have by itself")
    endif()
  endforeach()
  message(STATUS "${file}: ${names}")
endfunction()

# The system's own DLLs; the C runtime is msvcrt (or the UCRT's forwarders).
set(system KERNEL32.DLL VERSION.DLL MSVCRT.DLL UCRTBASE.DLL)
check_imports(Quorbit.exe ${system} DRALIXSER.DLL)
check_imports(dralixser.dll ${system})

dump(Quorbit.exe quorbit)
if(NOT quorbit MATCHES "DLL Name: dralixser.dll")
  message(SEND_ERROR "Quorbit.exe is not bound to dralixser.dll through its import table")
endif()

dump(dralixser.dll driver)
foreach(name IniComm IniComm2 EnvComm RecComm)
  if(NOT driver MATCHES "\\] ${name}\n")
    message(SEND_ERROR "dralixser.dll does not export ${name} under its plain name")
  endif()
endforeach()
