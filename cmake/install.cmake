# SPDX-License-Identifier: MPL-2.0
# Installation and the Debian packages. Two components, one package each:
#   daemon -> "aerolith": aerolith-daemon, aerolithctl, the systemd user unit, the sample
#             configuration, man pages and bash completion;
#   server -> "aerolith-server": the stand-in file server, its man page and a system unit
#             that the package does not enable.
# `cmake --install` installs both; `cpack` (in the build tree) makes the two .deb files.
include(GNUInstallDirs)

set(AEROLITH_PACKAGING ${AEROLITH_ROOT}/packaging)
set(AEROLITH_PACKAGING_OUT ${CMAKE_BINARY_DIR}/packaging)

# The version of the packages is the latest entry of the changelog, so that the two never
# disagree.
file(STRINGS ${AEROLITH_PACKAGING}/changelog changelog_head LIMIT_COUNT 1)
if(NOT changelog_head MATCHES "^aerolith \\(([^)]+)\\)")
  message(FATAL_ERROR "packaging/changelog: the first line names no version: ${changelog_head}")
endif()
set(AEROLITH_PACKAGE_VERSION ${CMAKE_MATCH_1})
if(PROJECT_VERSION AND NOT PROJECT_VERSION VERSION_EQUAL AEROLITH_PACKAGE_VERSION)
  message(FATAL_ERROR "packaging/changelog's latest entry is ${AEROLITH_PACKAGE_VERSION}, "
                      "the project's version ${PROJECT_VERSION}: add a changelog entry")
endif()
# Dates in the generated man pages come from the changelog entry, not from the build day.
file(STRINGS ${AEROLITH_PACKAGING}/changelog changelog_dates REGEX "^ -- .*>  ")
list(GET changelog_dates 0 changelog_date)
string(REGEX REPLACE "^ -- .*>  " "" changelog_date "${changelog_date}")
execute_process(COMMAND date -d "${changelog_date}" +%s OUTPUT_VARIABLE AEROLITH_SOURCE_DATE
                OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE date_rc)
if(NOT date_rc EQUAL 0)
  message(FATAL_ERROR "packaging/changelog: unreadable date '${changelog_date}'")
endif()

# ---- generated documents: man pages (scdoc) and the compressed changelog ----
option(AEROLITH_MAN_PAGES "Build the man pages (needs scdoc)" ON)
find_program(AEROLITH_SCDOC scdoc)
find_program(AEROLITH_GZIP gzip REQUIRED)
set(AEROLITH_MAN_BUILT OFF)
set(generated_docs)
if(AEROLITH_MAN_PAGES AND AEROLITH_SCDOC)
  set(AEROLITH_MAN_BUILT ON)
  foreach(page aerolith-daemon aerolithctl aerolith-server)
    set(src ${AEROLITH_PACKAGING}/man/${page}.1.scd)
    set(out ${AEROLITH_PACKAGING_OUT}/man/${page}.1.gz)
    add_custom_command(
      OUTPUT ${out}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${AEROLITH_PACKAGING_OUT}/man
      COMMAND sh -c "SOURCE_DATE_EPOCH=${AEROLITH_SOURCE_DATE} '${AEROLITH_SCDOC}' <'${src}' | '${AEROLITH_GZIP}' -9n >'${out}'"
      DEPENDS ${src}
      COMMENT "Man page ${page}(1)"
      VERBATIM)
    list(APPEND generated_docs ${out})
  endforeach()
elseif(AEROLITH_MAN_PAGES)
  message(STATUS "scdoc not found: no man pages (the Debian packages need them)")
endif()
set(changelog_gz ${AEROLITH_PACKAGING_OUT}/changelog.gz)
add_custom_command(
  OUTPUT ${changelog_gz}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${AEROLITH_PACKAGING_OUT}
  COMMAND sh -c "'${AEROLITH_GZIP}' -9n <'${AEROLITH_PACKAGING}/changelog' >'${changelog_gz}'"
  DEPENDS ${AEROLITH_PACKAGING}/changelog
  COMMENT "Compressed changelog"
  VERBATIM)
add_custom_target(aerolith_packaging_docs ALL DEPENDS ${generated_docs} ${changelog_gz})

# ---- what each package holds ----
set(AEROLITH_DAEMON_DOCDIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/aerolith)

# A systemd unit is generated when it is installed, from the prefix seen then: the unit of
# a package names /usr/bin, that of `cmake --install --prefix DIR` names DIR/bin, whatever
# prefix the tree was configured with. Each destination gets its own generated copy, so
# that installs to two places at once (cpack beside `cmake --install`) do not mix.
function(aerolith_install_unit component template destination)
  get_filename_component(name ${template} NAME_WLE)
  install(CODE "
    set(AEROLITH_BINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
    string(MD5 unit_dir \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
    set(unit \"${AEROLITH_PACKAGING_OUT}/units/\${unit_dir}/${name}\")
    configure_file(\"${template}\" \"\${unit}\" @ONLY)
    file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${destination}\" TYPE FILE
         FILES \"\${unit}\")"
    COMPONENT ${component})
endfunction()

# Files every package carries: copyright and changelog in its own documentation directory,
# and the lintian overrides (each with its reason) of the package.
function(aerolith_install_package_docs component package)
  install(FILES ${AEROLITH_PACKAGING}/copyright ${changelog_gz}
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
  install(FILES ${AEROLITH_PACKAGING}/lintian/${package}
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides COMPONENT ${component})
endfunction()

function(aerolith_install_man component page)
  if(AEROLITH_MAN_BUILT)
    install(FILES ${AEROLITH_PACKAGING_OUT}/man/${page}.1.gz
            DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT ${component})
  endif()
endfunction()

install(TARGETS aerolith-daemon aerolithctl RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        COMPONENT daemon)
aerolith_install_unit(daemon ${AEROLITH_PACKAGING}/aerolith.service.in lib/systemd/user)
aerolith_install_package_docs(daemon aerolith)
install(FILES ${AEROLITH_ROOT}/README.md DESTINATION ${AEROLITH_DAEMON_DOCDIR} COMPONENT daemon)
install(FILES ${AEROLITH_PACKAGING}/aerolith.conf
        DESTINATION ${AEROLITH_DAEMON_DOCDIR}/examples COMPONENT daemon)
install(FILES ${AEROLITH_PACKAGING}/aerolithctl.bash-completion
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions
        RENAME aerolithctl COMPONENT daemon)
aerolith_install_man(daemon aerolith-daemon)
aerolith_install_man(daemon aerolithctl)

if(TARGET aerolith-server)
  install(TARGETS aerolith-server RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT server)
  aerolith_install_unit(server ${AEROLITH_PACKAGING}/aerolith-server.service.in
                        lib/systemd/system)
  aerolith_install_package_docs(server aerolith-server)
  aerolith_install_man(server aerolith-server)
endif()

# ---- Debian packages ----
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME aerolith)
set(CPACK_PACKAGE_VERSION ${AEROLITH_PACKAGE_VERSION})
set(CPACK_PACKAGE_VENDOR "Aerolith developers")
set(CPACK_PACKAGE_CONTACT "Aerolith Maintainers <maintainers@aerolith-sync.org>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_PREFIX /usr)
# Installed with DESTDIR and the real prefix, so that the units generated at install time
# name /usr and not the staging directory.
set(CPACK_SET_DESTDIR ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL daemon)
if(TARGET aerolith-server)
  list(APPEND CPACK_COMPONENTS_ALL server)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SOURCE aerolith)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(CPACK_DEBIAN_DAEMON_PACKAGE_NAME aerolith)
# aerolithctl's completion is installed where bash-completion looks for it.
set(CPACK_DEBIAN_DAEMON_PACKAGE_RECOMMENDS bash-completion)
set(CPACK_DEBIAN_DAEMON_DESCRIPTION "two-way folder synchronisation daemon
aerolith keeps local folders in two-way sync with folders on a file server.
It pulls the server's changes and carries them out locally, watches the local
folders with inotify and sends their changes up, transfers files whole or as
rsync-style deltas, resumes interrupted transfers, keeps conflict copies of
files changed on both sides and applies selective-sync filters. Its state is
kept in SQLite databases.
.
This package holds the daemon (aerolith-daemon), aerolithctl, the command-line
tool that starts it, configures connections and folders and shows what it
does, and a systemd user unit that runs it for the logged-in user.")

set(CPACK_DEBIAN_SERVER_PACKAGE_NAME aerolith-server)
set(CPACK_DEBIAN_SERVER_DESCRIPTION "stand-in file server for the aerolith sync daemon
aerolith-server speaks the server side of the protocol of the aerolith sync
daemon: accounts, views and their permissions, a journal of changes with sync
ids, whole-file and delta transfers with resumable uploads, optional TLS and
fault injection. Every change it has answered survives a crash.
.
It is meant for tests and demonstrations on one machine, not for serving real
users. The package ships a system unit that is not enabled on installation.")

# cpack refuses to make packages without man pages.
set(CPACK_PROJECT_CONFIG_FILE ${AEROLITH_PACKAGING_OUT}/cpack-options.cmake)
file(WRITE ${CPACK_PROJECT_CONFIG_FILE}
     "set(AEROLITH_MAN_BUILT ${AEROLITH_MAN_BUILT})\n"
     "if(NOT AEROLITH_MAN_BUILT)\n"
     "  message(FATAL_ERROR \"the packages need the man pages: install scdoc and configure again\")\n"
     "endif()\n")
include(CPack)
