# SPDX-License-Identifier: MPL-2.0
# Debian's hardening flags, as dpkg-buildflags gives them with every hardening feature on:
# fortified C library calls, stack protection, read-only relocations bound at start (bind
# now). The programs are built with them wherever dpkg-buildflags is found, so that the
# packages made from any build tree pass lintian's hardening checks. Only the hardening
# flags are taken: optimisation and debug information stay the build type's. Sanitizer and
# fuzzing builds leave them out (the sanitizers intercept the same calls), and so does an
# unoptimised build, where fortification has no effect.
option(AEROLITH_HARDENING "Build with the hardening flags of dpkg-buildflags" ON)
find_program(AEROLITH_DPKG_BUILDFLAGS dpkg-buildflags)
string(TOUPPER "${CMAKE_BUILD_TYPE}" build_type_upper)
if(AEROLITH_HARDENING AND AEROLITH_DPKG_BUILDFLAGS AND NOT AEROLITH_SANITIZE AND NOT AEROLITH_FUZZ
   AND NOT build_type_upper STREQUAL "DEBUG")
  foreach(kind CPPFLAGS CXXFLAGS LDFLAGS)
    execute_process(
      COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
              ${AEROLITH_DPKG_BUILDFLAGS} --get ${kind}
      OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "dpkg-buildflags --get ${kind} failed; configure with -DAEROLITH_HARDENING=OFF to build without the hardening flags")
    endif()
    separate_arguments(flags UNIX_COMMAND "${flags}")
    list(FILTER flags INCLUDE REGEX
         "^(-D_FORTIFY_SOURCE=.*|-fstack-protector.*|-fstack-clash-protection|-fcf-protection.*|-Wl,-z,(relro|now))$")
    set(AEROLITH_HARDENING_${kind} ${flags})
  endforeach()
  add_compile_options(${AEROLITH_HARDENING_CPPFLAGS} ${AEROLITH_HARDENING_CXXFLAGS})
  add_link_options(${AEROLITH_HARDENING_LDFLAGS})
  string(JOIN " " shown ${AEROLITH_HARDENING_CPPFLAGS} ${AEROLITH_HARDENING_CXXFLAGS}
              ${AEROLITH_HARDENING_LDFLAGS})
  message(STATUS "Hardening flags: ${shown}")
endif()
