# Puts the command table (FRAGMENT, from command-doc) in place of the
# ".\" @COMMAND_TABLE@" line of the manual page IN, giving OUT.
# cmake -DIN=page -DFRAGMENT=table.roff -DOUT=page -P fill_command_table.cmake
file(READ ${IN} page)
file(READ ${FRAGMENT} table)
string(FIND "${page}" ".\\\" @COMMAND_TABLE@\n" at)
if(at EQUAL -1)
  message(FATAL_ERROR "${IN}: no @COMMAND_TABLE@ line")
endif()
string(REPLACE ".\\\" @COMMAND_TABLE@\n" "${table}" page "${page}")
file(WRITE ${OUT} "${page}")
