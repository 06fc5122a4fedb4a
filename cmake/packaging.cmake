# Installation and the Debian package. Only the program is installed; the development tools (tools/) and the
# tests have no install rules.

include(GNUInstallDirs)

install(TARGETS quillmere-tunnel RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

if(NOT (UNIX AND NOT APPLE))
  return()
endif()

# The version the program reports is the package's version too: read from the one place it is written.
file(STRINGS ${PROJECT_SOURCE_DIR}/src/base/defaults.hpp quill_version_line REGEX "kVersion = \"[^\"]+\"")
string(REGEX REPLACE ".*kVersion = \"([^\"]+)\".*" "\\1" QUILL_VERSION "${quill_version_line}")
if(NOT QUILL_VERSION MATCHES "^[0-9]+\\.[0-9]+\\.[0-9]+$")
  message(FATAL_ERROR "no version found in src/base/defaults.hpp")
endif()

set(QUILL_SYSTEMD_USER_UNIT_DIR "lib/systemd/user"
    CACHE STRING "Folder of the systemd user unit, relative to the install prefix (prefix /usr: /usr/lib/systemd/user)")

# Compressed once at configure time (again whenever the page changes), as Debian wants manual pages. Nothing is
# written to the build folder at install time: a `sudo cmake --install` would leave root's files there.
set(quill_man_page ${PROJECT_SOURCE_DIR}/packaging/quillmere-tunnel.1)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${quill_man_page})
find_program(QUILL_GZIP gzip)
mark_as_advanced(QUILL_GZIP)
if(QUILL_GZIP)
  # -n: no name or time stamp inside, so the package's bytes do not depend on when it was built.
  execute_process(COMMAND ${QUILL_GZIP} -9nc ${quill_man_page}
                  OUTPUT_FILE ${PROJECT_BINARY_DIR}/quillmere-tunnel.1.gz COMMAND_ERROR_IS_FATAL ANY)
  set(quill_man_page ${PROJECT_BINARY_DIR}/quillmere-tunnel.1.gz)
endif()
install(FILES ${quill_man_page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# Shell completion for the flags, where bash-completion looks for it by the command's name.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/quillmere-tunnel.bash-completion
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME quillmere-tunnel)

# The package's own documentation folder, as Debian has one for every package: the copyright file as it is, the
# changelog compressed like the manual page. Its newest entry must be this version.
set(quill_changelog ${PROJECT_SOURCE_DIR}/packaging/changelog)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${quill_changelog})
file(STRINGS ${quill_changelog} quill_changelog_head LIMIT_COUNT 1)
if(NOT quill_changelog_head MATCHES "^quillmere-tunnel \\(${QUILL_VERSION}\\) ")
  message(FATAL_ERROR "packaging/changelog does not begin with version ${QUILL_VERSION}: ${quill_changelog_head}")
endif()
if(QUILL_GZIP)
  execute_process(COMMAND ${QUILL_GZIP} -9nc ${quill_changelog}
                  OUTPUT_FILE ${PROJECT_BINARY_DIR}/changelog.gz COMMAND_ERROR_IS_FATAL ANY)
  set(quill_changelog ${PROJECT_BINARY_DIR}/changelog.gz)
endif()
install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${quill_changelog}
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/quillmere-tunnel)

# The unit names the program's full path, which is only known at install time: `cmake --install --prefix`
# and CPack (prefix /usr, DESTDIR the staging folder) choose the prefix then. The unit is written to a
# private temporary folder and installed from there, which takes care of DESTDIR and the install manifest.
install(CODE "
  set(bindir \"${CMAKE_INSTALL_BINDIR}\")
  cmake_path(ABSOLUTE_PATH bindir BASE_DIRECTORY \"\${CMAKE_INSTALL_PREFIX}\" NORMALIZE OUTPUT_VARIABLE QUILL_UNIT_BINDIR)
  set(unit_dir \"${QUILL_SYSTEMD_USER_UNIT_DIR}\")
  cmake_path(ABSOLUTE_PATH unit_dir BASE_DIRECTORY \"\${CMAKE_INSTALL_PREFIX}\" NORMALIZE)
  set(temporary \"\$ENV{TMPDIR}\")
  if(NOT temporary)
    set(temporary /tmp)
  endif()
  string(RANDOM LENGTH 16 suffix)
  set(temporary \"\${temporary}/quillmere-tunnel-unit.\${suffix}\")
  file(MAKE_DIRECTORY \"\${temporary}\")
  configure_file(\"${PROJECT_SOURCE_DIR}/packaging/quillmere-tunnel@.service.in\"
                 \"\${temporary}/quillmere-tunnel@.service\" @ONLY)
  file(INSTALL DESTINATION \"\${unit_dir}\" TYPE FILE FILES \"\${temporary}/quillmere-tunnel@.service\")
  file(REMOVE_RECURSE \"\${temporary}\")
")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quillmere-tunnel)
set(CPACK_PACKAGE_VERSION ${QUILL_VERSION})
set(CPACK_PACKAGE_VENDOR "Quillmere")
set(CPACK_PACKAGE_CONTACT "Quillmere Tunnel maintainers <tunnel@quillmere.net>" CACHE STRING "The package's Maintainer")
set(CPACK_PACKAGE_HOMEPAGE_URL "https://registry.quillmere.net")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "publish a web site on the Quillmere web from this computer")
# Wrapped for the control file, whose long description lines stay under 80 characters.
set(CPACK_PACKAGE_DESCRIPTION
    "Quillmere Tunnel publishes one web site on the Quillmere naming network: a\n"
    "local port, the address of a local web server, or a folder of files. It\n"
    "keeps encrypted tunnel connections open to every gateway of the network,\n"
    "proves it owns the domain with a key kept on this computer, and answers\n"
    "visitors over HTTP/2. The systemd user unit quillmere-tunnel@DOMAIN keeps a\n"
    "site published.")
string(REPLACE ";" "" CPACK_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Depends comes from dpkg-shlibdeps, from the libraries the program is linked with.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
include(CPack)

find_program(QUILL_DPKG_DEB dpkg-deb)
find_program(QUILL_DPKG_SHLIBDEPS dpkg-shlibdeps)
find_program(QUILL_SYSTEMD_ANALYZE systemd-analyze)
find_program(QUILL_MAN man)
mark_as_advanced(QUILL_DPKG_DEB QUILL_DPKG_SHLIBDEPS QUILL_SYSTEMD_ANALYZE QUILL_MAN)
# A sanitizer or fuzzing build is never shipped: its package is not worth a second check.
if(QUILL_WITH_TESTS AND NOT QUILL_SANITIZE AND NOT QUILL_FUZZ AND QUILL_DPKG_DEB AND QUILL_DPKG_SHLIBDEPS
   AND QUILL_SYSTEMD_ANALYZE AND QUILL_MAN)
  add_test(NAME packaging_deb
           COMMAND ${PROJECT_SOURCE_DIR}/tests/packaging/deb_test.sh ${CMAKE_CPACK_COMMAND} ${CMAKE_COMMAND}
                   ${PROJECT_BINARY_DIR} ${PROJECT_SOURCE_DIR})
  set_tests_properties(packaging_deb PROPERTIES TIMEOUT 120)
endif()
