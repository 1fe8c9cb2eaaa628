# The Windows bundle (CORVANE_WINDOWS_BUNDLE): every file the car park's PC
# gets, stripped, in one folder, and the Windows Installer package made of
# that folder with wixl (packaging/windows/corvane.wxs).
#   bundle/        gatetally.exe, corvane_probe.exe, corvane.dll, the database
#                  client's DLLs, gatetally-nightly.xml (the Task Scheduler task)
#   corvane-VERSION-x64.msi  (target windows_msi)
set(corvane_bundle_dir ${CMAKE_BINARY_DIR}/bundle)
file(GLOB corvane_bundle_client_dlls "${GATETALLY_WINDOWS_DEPS}/bin/*.dll")
set(corvane_task_source ${PROJECT_SOURCE_DIR}/packaging/windows/gatetally-nightly.xml)
set(corvane_wxs ${PROJECT_SOURCE_DIR}/packaging/windows/corvane.wxs)

set(corvane_bundle_commands)
foreach(target gatetally corvane_probe corvane)
  list(APPEND corvane_bundle_commands
    COMMAND ${CMAKE_STRIP} --strip-unneeded -o ${corvane_bundle_dir}/$<TARGET_FILE_NAME:${target}>
      $<TARGET_FILE:${target}>)
endforeach()
# Task Scheduler's own files are UTF-16: the task is shipped so, made from
# its UTF-8 source.
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/bundle.stamp
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${corvane_bundle_dir}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${corvane_bundle_dir}
  ${corvane_bundle_commands}
  COMMAND ${CMAKE_COMMAND} -E copy ${corvane_bundle_client_dlls} ${corvane_bundle_dir}
  COMMAND ${PROJECT_SOURCE_DIR}/packaging/windows/task-utf16 ${corvane_task_source}
    ${corvane_bundle_dir}/gatetally-nightly.xml
  COMMAND ${CMAKE_COMMAND} -E touch ${CMAKE_BINARY_DIR}/bundle.stamp
  DEPENDS gatetally corvane_probe corvane ${corvane_task_source}
    ${PROJECT_SOURCE_DIR}/packaging/windows/task-utf16
  COMMENT "The Windows bundle in ${corvane_bundle_dir}")
add_custom_target(windows_bundle ALL DEPENDS ${CMAKE_BINARY_DIR}/bundle.stamp)

find_program(CORVANE_WIXL wixl)
set(corvane_msi ${CMAKE_BINARY_DIR}/corvane-${PROJECT_VERSION}-x64.msi)
if(CORVANE_WIXL)
  add_custom_command(OUTPUT ${corvane_msi}
    COMMAND ${CORVANE_WIXL} --arch x64 -D Version=${PROJECT_VERSION} -D BundleDir=.
      -o ${corvane_msi} ${corvane_wxs}
    WORKING_DIRECTORY ${corvane_bundle_dir}
    DEPENDS ${CMAKE_BINARY_DIR}/bundle.stamp ${corvane_wxs}
    COMMENT "The installer package ${corvane_msi}")
  add_custom_target(windows_msi DEPENDS ${corvane_msi})
else()
  add_custom_target(windows_msi
    COMMAND ${CMAKE_COMMAND} -E echo "no wixl: scripts/install-deps test installs it"
    COMMAND ${CMAKE_COMMAND} -E false)
endif()
