# The Windows bundle (CORVANE_WINDOWS_BUNDLE): every file the car park's PC
# gets, stripped, in one folder, and the Windows Installer package made of
# that folder with wixl (packaging/windows/corvane.wxs).
#   bundle/        gatetally.exe, corvane_probe.exe, corvane.dll, the database
#                  client's DLLs, gatetally-nightly.xml (the Task Scheduler task),
#                  gatetally.conf (the settings file of the data folder)
#   bundle/licenses/  the licences of what the programs and DLLs are made of
#   corvane-VERSION-x64.msi  (target windows_msi)
set(corvane_bundle_dir ${CMAKE_BINARY_DIR}/bundle)
file(GLOB corvane_bundle_client_dlls "${GATETALLY_WINDOWS_DEPS}/bin/*.dll")
# The licences of the code in the programs and DLLs: this project's, the
# database client's (OpenSSL, libpq, libpqxx, kept by scripts/windows-deps),
# libdeflate's (in corvane.dll) and the MinGW-w64 runtime's (linked in).
set(corvane_bundle_licences
  ${PROJECT_SOURCE_DIR}/LICENSE corvane.txt
  ${GATETALLY_WINDOWS_DEPS}/licenses/openssl.txt openssl.txt
  ${GATETALLY_WINDOWS_DEPS}/licenses/postgresql.txt postgresql.txt
  ${GATETALLY_WINDOWS_DEPS}/licenses/libpqxx.txt libpqxx.txt
  ${CORVANE_LIBDEFLATE_PREFIX}/COPYING libdeflate.txt
  /usr/share/doc/mingw-w64-x86-64-dev/copyright mingw-w64.txt)
set(corvane_licence_commands)
set(corvane_licence_sources)
while(corvane_bundle_licences)
  list(POP_FRONT corvane_bundle_licences source name)
  if(NOT EXISTS "${source}")
    message(FATAL_ERROR "no ${source}: the bundle ships it as licenses/${name}")
  endif()
  list(APPEND corvane_licence_sources ${source})
  list(APPEND corvane_licence_commands
    COMMAND ${CMAKE_COMMAND} -E copy ${source} ${corvane_bundle_dir}/licenses/${name})
endwhile()
set(corvane_task_source ${PROJECT_SOURCE_DIR}/packaging/windows/gatetally-nightly.xml)
set(corvane_wxs ${PROJECT_SOURCE_DIR}/packaging/windows/corvane.wxs)
set(corvane_settings_source ${PROJECT_SOURCE_DIR}/packaging/windows/gatetally.conf)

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
  COMMAND ${CMAKE_COMMAND} -E make_directory ${corvane_bundle_dir}/licenses
  ${corvane_licence_commands}
  COMMAND ${PROJECT_SOURCE_DIR}/packaging/windows/task-utf16 ${corvane_task_source}
    ${corvane_bundle_dir}/gatetally-nightly.xml
  COMMAND ${CMAKE_COMMAND} -E copy ${corvane_settings_source} ${corvane_bundle_dir}/gatetally.conf
  COMMAND ${CMAKE_COMMAND} -E touch ${CMAKE_BINARY_DIR}/bundle.stamp
  DEPENDS gatetally corvane_probe corvane ${corvane_task_source} ${corvane_settings_source}
    ${corvane_licence_sources}
    ${PROJECT_SOURCE_DIR}/packaging/windows/task-utf16
  COMMENT "The Windows bundle in ${corvane_bundle_dir}")
add_custom_target(windows_bundle ALL DEPENDS ${CMAKE_BINARY_DIR}/bundle.stamp)

find_program(CORVANE_WIXL wixl)
find_program(CORVANE_MSIBUILD msibuild)
set(corvane_msi ${CMAKE_BINARY_DIR}/corvane-${PROJECT_VERSION}-x64.msi)
if(CORVANE_WIXL AND CORVANE_MSIBUILD)
  # wixl knows no Permanent or NeverOverwrite: the settings file's component
  # gets both in the built package's table (256 is its 64-bit bit, 16
  # permanent, 128 never overwrite), so that an upgrade, a reinstall and an
  # uninstall leave the operator's gatetally.conf as it is.
  add_custom_command(OUTPUT ${corvane_msi}
    COMMAND ${CORVANE_WIXL} --arch x64 -D Version=${PROJECT_VERSION} -D BundleDir=.
      -o ${corvane_msi}.tmp ${corvane_wxs}
    COMMAND ${CORVANE_MSIBUILD} ${corvane_msi}.tmp -q
      "UPDATE Component SET Attributes = 400 WHERE Component = 'settings_file'"
    COMMAND ${CMAKE_COMMAND} -E rename ${corvane_msi}.tmp ${corvane_msi}
    VERBATIM
    WORKING_DIRECTORY ${corvane_bundle_dir}
    DEPENDS ${CMAKE_BINARY_DIR}/bundle.stamp ${corvane_wxs}
    COMMENT "The installer package ${corvane_msi}")
  add_custom_target(windows_msi DEPENDS ${corvane_msi})
else()
  add_custom_target(windows_msi
    COMMAND ${CMAKE_COMMAND} -E echo "no wixl or msibuild: scripts/install-deps test installs them"
    COMMAND ${CMAKE_COMMAND} -E false)
endif()
