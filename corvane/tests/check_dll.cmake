# Checks the tables of corvane.dll:
#   cmake -DOBJDUMP=... -DDLL=.../corvane.dll -P check_dll.cmake
# - exports: exactly the five functions, by name, at ordinals 1 to 5;
# - imports: only the system's own DLLs (no C++ runtime, thread library or
#   zlib DLL that a Windows machine would lack).
execute_process(COMMAND ${OBJDUMP} -p ${DLL} OUTPUT_VARIABLE dump RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} -p ${DLL} failed")
endif()
string(REPLACE "\n" ";" lines "${dump}")

set(failures "")
set(base "")
set(in_names OFF)
set(exports "")
set(imports "")
foreach(line IN LISTS lines)
  if(line MATCHES "^Ordinal Base[ \t]+([0-9]+)")
    set(base ${CMAKE_MATCH_1})
  elseif(line MATCHES "^\\[Ordinal/Name Pointer\\] Table")
    set(in_names ON)
  elseif(in_names AND line MATCHES "^[ \t]*\\[ *([0-9]+)\\] ([A-Za-z0-9_@]+)")
    # objdump lists the index from the ordinal base.
    math(EXPR ordinal "${base} + ${CMAKE_MATCH_1}")
    list(APPEND exports "${CMAKE_MATCH_2}@${ordinal}")
  elseif(in_names AND line MATCHES "^[ \t]*$")
    set(in_names OFF)
  elseif(line MATCHES "DLL Name: (.+)$")
    list(APPEND imports "${CMAKE_MATCH_1}")
  endif()
endforeach()

list(SORT exports)
set(expected
  Generate_Settlement_BCA@2 Generate_Settlement_BNI@5 Generate_Settlement_BRI@3
  Generate_Settlement_MANDIRI@4 Generate_Settlement_Single@1)
list(REMOVE_DUPLICATES exports)
if(NOT exports STREQUAL expected)
  string(APPEND failures "exports are '${exports}', expected '${expected}'\n")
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
message(STATUS "${DLL}: exports ${exports}; imports ${imports}")
