# The Windows bundle (CORVANE_WINDOWS_BUNDLE): every file the car park's PC
# gets, stripped, in one folder, and the Windows Installer package made of
# that folder with wixl (packaging/windows/corvane.wxs).
#   bundle/        gatetally.exe, corvane_probe.exe, corvane.dll, the database
#                  client's DLLs, gatetally-nightly.xml (the Task Scheduler task),
#                  gatetally.conf (the settings file of the data folder),
#                  README.txt (README.md, the front door), operating.txt and
#                  windows-operating.txt (docs/operating.md and
#                  docs/windows-operating.md, the operators' manuals; the
#                  Windows one is the entry's help link in Apps) and
#                  windows.txt (docs/windows.md, its about link)
#   bundle/licenses/  the licences of what the programs and DLLs are made of
#   corvane.ico    the package's icon in Apps, made of the window's glyph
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
set(corvane_readme_source ${PROJECT_SOURCE_DIR}/README.md)
set(corvane_operating_source ${PROJECT_SOURCE_DIR}/docs/operating.md)
set(corvane_windows_operating_source ${PROJECT_SOURCE_DIR}/docs/windows-operating.md)
set(corvane_windows_notes_source ${PROJECT_SOURCE_DIR}/docs/windows.md)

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
  COMMAND ${CMAKE_COMMAND} -E copy ${corvane_readme_source} ${corvane_bundle_dir}/README.txt
  COMMAND ${CMAKE_COMMAND} -E copy ${corvane_operating_source} ${corvane_bundle_dir}/operating.txt
  COMMAND ${CMAKE_COMMAND} -E copy ${corvane_windows_operating_source} ${corvane_bundle_dir}/windows-operating.txt
  COMMAND ${CMAKE_COMMAND} -E copy ${corvane_windows_notes_source} ${corvane_bundle_dir}/windows.txt
  COMMAND ${CMAKE_COMMAND} -E touch ${CMAKE_BINARY_DIR}/bundle.stamp
  DEPENDS gatetally corvane_probe corvane ${corvane_task_source} ${corvane_settings_source}
    ${corvane_readme_source} ${corvane_operating_source} ${corvane_windows_operating_source}
    ${corvane_windows_notes_source}
    ${corvane_licence_sources}
    ${PROJECT_SOURCE_DIR}/packaging/windows/task-utf16
  COMMENT "The Windows bundle in ${corvane_bundle_dir}")
add_custom_target(windows_bundle ALL DEPENDS ${CMAKE_BINARY_DIR}/bundle.stamp)

find_program(CORVANE_WIXL wixl)
find_program(CORVANE_MSIBUILD msibuild)
find_program(CORVANE_MSIINFO msiinfo)
find_program(CORVANE_CONVERT convert)
set(corvane_msi ${CMAKE_BINARY_DIR}/corvane-${PROJECT_VERSION}-x64.msi)
set(corvane_icon ${CMAKE_BINARY_DIR}/corvane.ico)
set(corvane_glyph ${PROJECT_SOURCE_DIR}/gatetally/window/qt/resources/glyph.png)
set(corvane_make_msi ${PROJECT_SOURCE_DIR}/packaging/windows/make-msi)
if(CORVANE_WIXL AND CORVANE_MSIBUILD AND CORVANE_MSIINFO AND CORVANE_CONVERT)
  # The entry's icon in Apps: the window's glyph (the button's check mark)
  # at 32 and 16 pixels, the sizes Apps and the Control Panel show.
  add_custom_command(OUTPUT ${corvane_icon}
    COMMAND ${CORVANE_CONVERT} ${corvane_glyph} -define icon:auto-resize=32,16 ${corvane_icon}
    DEPENDS ${corvane_glyph}
    COMMENT "The package's icon ${corvane_icon}")
  # make-msi sets what wixl can't: the settings file's component permanent
  # and never overwritten, the upgrade taking in the same version.
  add_custom_command(OUTPUT ${corvane_msi}
    COMMAND ${CMAKE_COMMAND} -E env WIXL=${CORVANE_WIXL} MSIBUILD=${CORVANE_MSIBUILD}
      MSIINFO=${CORVANE_MSIINFO}
      ${corvane_make_msi} ${corvane_bundle_dir} ${corvane_icon} ${PROJECT_VERSION} ${corvane_msi}
    VERBATIM
    DEPENDS ${CMAKE_BINARY_DIR}/bundle.stamp ${corvane_wxs} ${corvane_icon} ${corvane_make_msi}
    COMMENT "The installer package ${corvane_msi}")
  add_custom_target(windows_msi DEPENDS ${corvane_msi})
else()
  add_custom_target(windows_msi
    COMMAND ${CMAKE_COMMAND} -E echo
      "no wixl, msibuild, msiinfo or convert: scripts/install-deps test installs them"
    COMMAND ${CMAKE_COMMAND} -E false)
endif()
