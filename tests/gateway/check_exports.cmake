# Fails unless the module's dynamic symbol table defines exactly the two
# ISAPI entry points, TerminateExtension and Larkpost's policy loader and
# queue commands and spool status.
#   cmake -DNM=<nm> -DMODULE=<larkpost.so> -P check_exports.cmake
execute_process(COMMAND ${NM} -D --defined-only ${MODULE}
                OUTPUT_VARIABLE listing RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "nm failed on ${MODULE}")
endif()
string(REGEX MATCHALL "[^\n]+" lines "${listing}")
set(names "")
foreach(line IN LISTS lines)
  string(REGEX REPLACE ".* " "" name "${line}")
  list(APPEND names ${name})
endforeach()
list(SORT names)
if(NOT names STREQUAL "GetExtensionVersion;HttpExtensionProc;LarkpostLoadPolicy;LarkpostQueue;LarkpostSpoolStatus;TerminateExtension")
  message(FATAL_ERROR "the module defines other symbols than its six exports: ${names}")
endif()
message(STATUS "exports: ${names}")
