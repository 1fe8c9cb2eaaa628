# The shared library's dynamic symbol table defines the five exports as
# functions and nothing else of the library's own.
#   cmake -DNM=nm -DLIBRARY=libcorvane.so -P exported_symbols.cmake
cmake_minimum_required(VERSION 3.25)
set(exports
  Generate_Settlement_BCA
  Generate_Settlement_BNI
  Generate_Settlement_BRI
  Generate_Settlement_MANDIRI
  Generate_Settlement_Single)
# Symbols the linker itself may define in a shared object.
set(linker_symbols _init _fini __bss_start _edata _end)

execute_process(COMMAND ${NM} -D --defined-only ${LIBRARY}
  OUTPUT_VARIABLE listing RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${NM} -D --defined-only ${LIBRARY} failed (${rc})")
endif()

string(REPLACE "\n" ";" lines "${listing}")
set(found)
set(problems)
foreach(line IN LISTS lines)
  if(line STREQUAL "")
    continue()
  endif()
  if(NOT line MATCHES "^[0-9a-fA-F]* *([A-Za-z]) ([^ ]+)$")
    list(APPEND problems "unreadable line: ${line}")
    continue()
  endif()
  set(type ${CMAKE_MATCH_1})
  set(name ${CMAKE_MATCH_2})
  if(name IN_LIST exports)
    if(NOT type STREQUAL "T")
      list(APPEND problems "${name} is of type ${type}, not a function")
    endif()
    list(APPEND found ${name})
  elseif(NOT name IN_LIST linker_symbols)
    list(APPEND problems "exported but not part of the interface: ${name} (${type})")
  endif()
endforeach()

list(SORT found)
if(NOT found STREQUAL exports)
  list(APPEND problems "exports found: ${found}")
endif()
if(problems)
  list(JOIN problems "\n  " text)
  message(FATAL_ERROR "${LIBRARY}:\n  ${text}\nlisting:\n${listing}")
endif()
message(STATUS "${LIBRARY}: exactly the five exports")
