# Compiles the C example of the library's manual (docs/library.md, its
# ```c block) as written, links it against the built library and runs it in
# WORK_DIR: it must print its result and exit 0.
#   cmake -DPAGE=... -DCC=... -DINCLUDE_DIR=... -DLIBRARY=... -DWORK_DIR=... -P readme_c_example.cmake
file(READ ${PAGE} page)
string(FIND "${page}" "\n```c\n" start)
if(start EQUAL -1)
  message(FATAL_ERROR "${PAGE} has no ```c block")
endif()
math(EXPR start "${start} + 6")
string(SUBSTRING "${page}" ${start} -1 rest)
string(FIND "${rest}" "\n```" end)
string(SUBSTRING "${rest}" 0 ${end} example)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
file(WRITE ${WORK_DIR}/example.c "${example}\n")
get_filename_component(library_dir ${LIBRARY} DIRECTORY)
execute_process(
  COMMAND ${CC} -std=c11 -Wall -Wextra -pedantic -Werror -I${INCLUDE_DIR} example.c ${LIBRARY}
          -Wl,-rpath,${library_dir} -o example
  WORKING_DIRECTORY ${WORK_DIR} RESULT_VARIABLE built ERROR_VARIABLE errors)
if(NOT built EQUAL 0)
  message(FATAL_ERROR "the C example of ${PAGE} does not compile:\n${errors}")
endif()
execute_process(COMMAND ${WORK_DIR}/example WORKING_DIRECTORY ${WORK_DIR}
  RESULT_VARIABLE result OUTPUT_VARIABLE output)
if(NOT result EQUAL 0 OR NOT output STREQUAL "result 0\n")
  message(FATAL_ERROR "the C example of ${PAGE} exited ${result}, printing '${output}'")
endif()
file(GLOB written ${WORK_DIR}/SettlementBNI/*/*.txt)
if(written STREQUAL "")
  message(FATAL_ERROR "the C example of ${PAGE} wrote no BNI file")
endif()
