# Man pages, licence, changelog, the settlement timer, and the Debian
# packages made of the install components (cpack -G DEB in the build folder):
#   libcorvane1     runtime: the shared library
#   libcorvane-dev  dev: header, link name, CMake package, pkg-config file
#   corvane-tools   tools: corvane, gatetally, the nightly service: no Qt
#   corvane-tools-gui  gui: gatetally's window (gatetally-window), corvane_probe
# Each package carries the licence as its copyright file and the changelog.
set(corvane_packages runtime libcorvane1 dev libcorvane-dev tools corvane-tools
  gui corvane-tools-gui)

# Man pages made from each program's --help, where help2man is installed.
find_program(CORVANE_HELP2MAN help2man)
set(corvane_man_dir ${CMAKE_BINARY_DIR}/man)
set(corvane_man_pages)
if(CORVANE_HELP2MAN AND NOT CORVANE_LIBRARY_ONLY AND NOT CMAKE_CROSSCOMPILING)
  # Sections of each page beyond --help: include files in packaging/man;
  # corvane's, each subcommand's --help, made from the built program.
  set(corvane_man_include_corvane ${corvane_man_dir}/corvane.h2m)
  set(corvane_man_include_gatetally ${PROJECT_SOURCE_DIR}/packaging/man/gatetally.h2m)
  set(corvane_man_include_corvane_probe ${PROJECT_SOURCE_DIR}/packaging/man/corvane_probe.h2m)
  foreach(page "corvane_cli;corvane;write and check bank settlement files;tools"
               "gatetally;gatetally;settle the car park's card payments;tools"
               "corvane_probe;corvane_probe;try out the settlement library in a window;gui")
    list(GET page 0 target)
    list(GET page 1 name)
    list(GET page 2 summary)
    list(GET page 3 component)
    if(NOT TARGET ${target})
      continue()
    endif()
    set(include ${corvane_man_include_${name}})
    if(name STREQUAL "corvane")
      add_custom_command(OUTPUT ${include}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${corvane_man_dir}
        COMMAND sh ${PROJECT_SOURCE_DIR}/packaging/man/subcommands.sh $<TARGET_FILE:${target}> ${include}
        DEPENDS ${target} ${PROJECT_SOURCE_DIR}/packaging/man/subcommands.sh
        VERBATIM)
    endif()
    add_custom_command(OUTPUT ${corvane_man_dir}/${name}.1.gz
      COMMAND ${CMAKE_COMMAND} -E make_directory ${corvane_man_dir}
      COMMAND ${CMAKE_COMMAND} -E env QT_QPA_PLATFORM=offscreen
              ${CORVANE_HELP2MAN} --no-info --section=1 --name=${summary} --include=${include}
              --output=${corvane_man_dir}/${name}.1 $<TARGET_FILE:${target}>
      COMMAND gzip -9nf ${corvane_man_dir}/${name}.1
      DEPENDS ${target} ${include}
      COMMENT "Man page of ${name}"
      VERBATIM)
    list(APPEND corvane_man_pages ${corvane_man_dir}/${name}.1.gz)
    install(FILES ${corvane_man_dir}/${name}.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
      COMPONENT ${component})
  endforeach()
  add_custom_target(corvane_man_pages ALL DEPENDS ${corvane_man_pages})
endif()

# The changelog, compressed as Debian keeps it.
set(corvane_changelog ${CMAKE_BINARY_DIR}/packaging/changelog.gz)
add_custom_command(OUTPUT ${corvane_changelog}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/packaging
  COMMAND sh -c "gzip -9nc '${PROJECT_SOURCE_DIR}/packaging/changelog' > '${corvane_changelog}'"
  DEPENDS ${PROJECT_SOURCE_DIR}/packaging/changelog
  VERBATIM)
add_custom_target(corvane_changelog ALL DEPENDS ${corvane_changelog})
list(LENGTH corvane_packages corvane_package_count)
math(EXPR corvane_last "${corvane_package_count} - 1")
foreach(i RANGE 0 ${corvane_last} 2)
  math(EXPR j "${i} + 1")
  list(GET corvane_packages ${i} component)
  list(GET corvane_packages ${j} package)
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE RENAME copyright
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
  install(FILES ${corvane_changelog}
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
endforeach()

# The nightly settlement: installed, never enabled by the package. Its user
# and group (sysusers.d, made in postinst), its settings file and the
# rotation of its log (conffiles),
# and the maintainer scripts that disable it on removal and clear
# /etc/gatetally on purge.
if(TARGET gatetally)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/systemd/gatetally-settlement.service
    ${PROJECT_SOURCE_DIR}/packaging/systemd/gatetally-settlement.timer
    DESTINATION lib/systemd/system COMPONENT tools)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/sysusers.conf RENAME gatetally.conf
    DESTINATION lib/sysusers.d COMPONENT tools)
  # /etc for the packages (prefix /usr); else below the prefix, so that
  # cmake --install --prefix DIR writes nothing outside DIR.
  if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
    set(corvane_sysconfdir ${CMAKE_INSTALL_FULL_SYSCONFDIR})
  else()
    set(corvane_sysconfdir ${CMAKE_INSTALL_SYSCONFDIR})
  endif()
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/gatetally.conf
    DESTINATION ${corvane_sysconfdir}/gatetally COMPONENT tools)
  # The service's log file, rotated monthly (a conffile too).
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/logrotate RENAME corvane-tools
    DESTINATION ${corvane_sysconfdir}/logrotate.d COMPONENT tools)
  set(CPACK_DEBIAN_TOOLS_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/debian/conffiles ${PROJECT_SOURCE_DIR}/packaging/debian/postinst
    ${PROJECT_SOURCE_DIR}/packaging/debian/prerm ${PROJECT_SOURCE_DIR}/packaging/debian/postrm)
  set(CPACK_DEBIAN_TOOLS_PACKAGE_CONTROL_STRICT_PERMISSION ON)
  set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "adduser")
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME corvane)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "corvane and gatetally developers <developers@corvane.example>")
set(CPACK_PACKAGE_VENDOR "the corvane and gatetally developers")
set(CPACK_PACKAGE_HOMEPAGE_URL "https://corvane.example/")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime dev tools gui)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR}/corvane)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libcorvane1)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# ldconfig through dpkg's trigger, as the library packages of the system do.
# CPack also writes a postinst and a postrm calling ldconfig into it, which
# the trigger makes needless: packaging/drop-ldconfig.cmake takes them out of
# the built package.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/triggers)
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/packaging/drop-ldconfig.cmake)
set(CPACK_DEBIAN_DEV_PACKAGE_NAME libcorvane-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME corvane-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_GUI_PACKAGE_NAME corvane-tools-gui)
set(CPACK_DEBIAN_GUI_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_COMPONENT_DEV_DEPENDS runtime)
set(CPACK_COMPONENT_TOOLS_DEPENDS runtime)
# The window starts from gatetally, whose package it needs.
set(CPACK_COMPONENT_GUI_DEPENDS tools runtime)
# Each package's synopsis is the first line of its description: no summary of
# the project's put before it.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "")
# The first line is the synopsis; CPack puts one blank before each line of
# the long description, and an empty line becomes the paragraph break " .".
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
  "library writing bank settlement files for car parks
The corvane shared library has five exports with a plain C interface; each
turns a list of card-reader report records into one bank settlement file
(BNI, Mandiri, BRI, BCA, multi-bank) in a dated folder below the current
directory.")
set(CPACK_COMPONENT_DEV_DESCRIPTION
  "development files of the corvane settlement library
The header corvane.h, the link name, the CMake package corvane::corvane and
the pkg-config file corvane.pc for programs that call the corvane library,
which writes bank settlement files from car park card-reader records.")
set(CPACK_COMPONENT_TOOLS_DESCRIPTION
  "car park card payment settlement tools
gatetally settles a car park's prepaid card payments from its PostgreSQL
database into terminal report files from the command line, with a nightly
systemd timer that is installed disabled. It runs as the system user
gatetally; members of the group gatetally read its report files. Its window
is in corvane-tools-gui; this package needs no graphical libraries.

corvane writes and checks bank settlement files from the command line.")
set(CPACK_COMPONENT_GUI_DESCRIPTION
  "windows of the car park card payment settlement tools
The window of gatetally, which gatetally opens without --run or --dry-run:
one click settles the car park's prepaid card payments into terminal report
files, the run's log on screen. corvane_probe tries out the corvane library
in a window.")
include(CPack)
