# Checks the tables of corvane.dll, 32-bit or 64-bit:
#   cmake -DOBJDUMP=... -DDLL=.../corvane.dll -DFORMAT=pei-i386|pei-x86-64 -P check_dll.cmake
# - the file is a DLL of the expected machine (FORMAT);
# - exports: exactly five entries, the five functions by their plain names
#   (no leading underscore, no stdcall @N suffix) at ordinals 1 to 5;
# - imports: only the system's own DLLs (no C++ runtime, thread library or
#   zlib DLL that a Windows machine would lack).
cmake_minimum_required(VERSION 3.25)
execute_process(COMMAND ${OBJDUMP} -p ${DLL} OUTPUT_VARIABLE dump RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} -p ${DLL} failed")
endif()
string(REPLACE "\n" ";" lines "${dump}")

set(failures "")
set(format "")
set(base "")
set(address_count "")
set(name_count "")
set(section "")
set(addresses "")
set(exports "")
set(imports "")
foreach(line IN LISTS lines)
  if(line MATCHES "file format ([a-z0-9-]+)")
    set(format ${CMAKE_MATCH_1})
  elseif(line MATCHES "^Ordinal Base[ \t]+([0-9]+)")
    set(base ${CMAKE_MATCH_1})
  elseif(line MATCHES "^[ \t]+Export Address Table[ \t]+([0-9a-fA-F]+)$" AND address_count STREQUAL "")
    # "Number in:" gives the table sizes in hexadecimal.
    math(EXPR address_count "0x${CMAKE_MATCH_1}")
  elseif(line MATCHES "^[ \t]+\\[Name Pointer/Ordinal\\] Table[ \t]+([0-9a-fA-F]+)$")
    math(EXPR name_count "0x${CMAKE_MATCH_1}")
  elseif(line MATCHES "^Export Address Table -- Ordinal Base")
    set(section addresses)
  elseif(line MATCHES "^\\[Ordinal/Name Pointer\\] Table")
    set(section names)
  elseif(section STREQUAL "addresses" AND line MATCHES "^[ \t]*\\[ *[0-9]+\\] \\+base\\[ *([0-9]+)\\]")
    list(APPEND addresses ${CMAKE_MATCH_1})
  elseif(section STREQUAL "names" AND line MATCHES "^[ \t]*\\[ *([0-9]+)\\] (.+)$")
    # objdump lists the index from the ordinal base.
    math(EXPR ordinal "${base} + ${CMAKE_MATCH_1}")
    list(APPEND exports "${CMAKE_MATCH_2}=${ordinal}")
  elseif(NOT section STREQUAL "" AND line MATCHES "^[ \t]*$")
    set(section "")
  elseif(line MATCHES "DLL Name: (.+)$")
    list(APPEND imports "${CMAKE_MATCH_1}")
  endif()
endforeach()

if(DEFINED FORMAT AND NOT format STREQUAL FORMAT)
  string(APPEND failures "file format is '${format}', expected '${FORMAT}'\n")
endif()
if(NOT address_count EQUAL 5 OR NOT name_count EQUAL 5)
  string(APPEND failures
         "export table holds ${address_count} addresses and ${name_count} names, expected 5 and 5\n")
endif()
if(NOT addresses STREQUAL "1;2;3;4;5")
  string(APPEND failures "exported ordinals are '${addresses}', expected '1;2;3;4;5'\n")
endif()
list(SORT exports)
set(expected
  Generate_Settlement_BCA=2 Generate_Settlement_BNI=5 Generate_Settlement_BRI=3
  Generate_Settlement_MANDIRI=4 Generate_Settlement_Single=1)
if(NOT exports STREQUAL expected)
  string(APPEND failures "exports (name=ordinal) are '${exports}', expected '${expected}'\n")
endif()

if(NOT imports)
  string(APPEND failures "no import table found\n")
endif()
foreach(dll IN LISTS imports)
  string(TOLOWER "${dll}" lower)
  if(NOT lower MATCHES "^(kernel32|msvcrt|ucrtbase|api-ms-win-[a-z0-9-]+)\\.dll$")
    string(APPEND failures "imports ${dll}, which is not a system DLL\n")
  endif()
endforeach()

if(failures)
  message(FATAL_ERROR "${DLL}:\n${failures}")
endif()
message(STATUS "${DLL} (${format}): exports ${exports}; imports ${imports}")
