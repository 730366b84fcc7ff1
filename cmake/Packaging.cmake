# Installation and the packages.
#
#   cmake --install build/release --prefix /usr/local
#   (cd build/release && cpack -G DEB)     the Debian package
#   (cd build/release && cpack -G RPM)     the RPM
#   cmake --workflow --preset static       the release archives (build/static)
#
# The release archives, made in the static build (MODPREP_STATIC), are
# modprep-VERSION-linux-ARCH.tar.gz, which holds the static binary with the
# installed files below bin and share, README.md, LICENSE and INSTALL, and
# modprep-VERSION.tar.gz, the source (what packaging/arch/PKGBUILD builds),
# with SHA256SUMS and that PKGBUILD, the source's sum filled in, beside them.
#
# Both install the same files: the program, its manual page gzipped, and in
# share/doc/modprep the copyright (the licence asks that it go with every copy)
# and the changelog. The package is native: its version is PROJECT_VERSION with
# no Debian revision, so its changelog is changelog.gz.
#
# The version lives only in project(); CHANGELOG must begin with the entry for
# it, and that entry's date is the manual page's date. Raising the version thus
# means adding an entry on top of CHANGELOG, or configuring stops here.
#
# The package's dependencies come from dpkg-shlibdeps (package dpkg-dev),
# which CPack runs on the installed binary; it needs the program `file`.

include(GNUInstallDirs)

set(doc_dir ${PROJECT_BINARY_DIR}/doc)
file(MAKE_DIRECTORY ${doc_dir})
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${PROJECT_SOURCE_DIR}/CHANGELOG ${PROJECT_SOURCE_DIR}/LICENSE)

# The newest entry: "modprep (VERSION) ..." and its trailer line
# " -- NAME <ADDRESS>  Tue, 22 Dec 2026 06:30:00 +0000".
file(READ ${PROJECT_SOURCE_DIR}/CHANGELOG changelog)
if(NOT changelog MATCHES "^${PROJECT_NAME} \\(([^)]+)\\) ")
  message(FATAL_ERROR "CHANGELOG does not begin with a \"${PROJECT_NAME} (VERSION)\" line")
endif()
if(NOT CMAKE_MATCH_1 STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "CHANGELOG begins with version ${CMAKE_MATCH_1}, the project is "
                      "${PROJECT_VERSION}: add an entry for ${PROJECT_VERSION} on top")
endif()
if(NOT changelog MATCHES
   "\n -- [^\n]*>  [A-Z][a-z][a-z], ([0-9]?[0-9]) ([A-Z][a-z][a-z]) ([0-9][0-9][0-9][0-9]) ")
  message(FATAL_ERROR "CHANGELOG: the first entry has no trailer line with a date")
endif()
set(day ${CMAKE_MATCH_1})
set(year ${CMAKE_MATCH_3})
set(months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
list(FIND months ${CMAKE_MATCH_2} month)
if(month LESS 0)
  message(FATAL_ERROR "CHANGELOG: the first entry's date has no month \"${CMAKE_MATCH_2}\"")
endif()
math(EXPR month "${month} + 1")
if(month LESS 10)
  string(PREPEND month 0)
endif()
string(REGEX REPLACE "^0" "" day ${day})
if(day LESS 10)
  string(PREPEND day 0)
endif()
set(MODPREP_DATE ${year}-${month}-${day})

# The same entries in the form of an RPM's %changelog: "* Tue Dec 22 2026
# NAME <ADDRESS> - VERSION-RELEASE", then each "  * item" as "- item" and each
# of its continuation lines indented by two blanks instead of four.
set(MODPREP_RPM_RELEASE 1)
string(ASCII 31 unit_separator)
string(REPLACE ";" "${unit_separator}" changelog_lines "${changelog}")
string(REPLACE "\n" ";" changelog_lines "${changelog_lines}")
set(rpm_changelog "")
foreach(line IN LISTS changelog_lines)
  string(REPLACE "${unit_separator}" ";" line "${line}")
  if(line MATCHES "^${PROJECT_NAME} \\(([^)]+)\\) ")
    set(entry_version ${CMAKE_MATCH_1})
    set(entry_items "")
  elseif(line MATCHES "^  \\* (.+)$")
    string(APPEND entry_items "- ${CMAKE_MATCH_1}\n")
  elseif(line MATCHES "^    (.+)$")
    string(APPEND entry_items "  ${CMAKE_MATCH_1}\n")
  elseif(line MATCHES
         "^ -- (.+>)  ([A-Z][a-z][a-z]), 0?([0-9]+) ([A-Z][a-z][a-z]) ([0-9][0-9][0-9][0-9]) ")
    if(NOT DEFINED entry_version OR entry_items STREQUAL "")
      message(FATAL_ERROR "CHANGELOG: a trailer line without an entry and its items: ${line}")
    endif()
    if(NOT rpm_changelog STREQUAL "")
      string(APPEND rpm_changelog "\n")
    endif()
    string(APPEND rpm_changelog "* ${CMAKE_MATCH_2} ${CMAKE_MATCH_4} ${CMAKE_MATCH_3} "
           "${CMAKE_MATCH_5} ${CMAKE_MATCH_1} - ${entry_version}-${MODPREP_RPM_RELEASE}\n"
           "${entry_items}")
    unset(entry_version)
  elseif(NOT line STREQUAL "")
    message(FATAL_ERROR "CHANGELOG: a line that is no entry's title, item or trailer: ${line}")
  endif()
endforeach()
file(CONFIGURE OUTPUT ${doc_dir}/rpm-changelog CONTENT "${rpm_changelog}" @ONLY)

# The manual page with the version and date on its .TH line.
configure_file(${PROJECT_SOURCE_DIR}/man/modprep.1 ${doc_dir}/modprep.1 @ONLY)

# gzip -9n: no name or time stamp in the header, so the same source gives the
# same file. Written beside and copied only when it changed, so that a
# reconfigure does not make the installed files look new.
find_program(GZIP_PROGRAM gzip REQUIRED)
function(modprep_gzip input output)
  execute_process(COMMAND ${GZIP_PROGRAM} -9n -c ${input}
                  OUTPUT_FILE ${output}.new RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "gzip -9n ${input} failed: ${status}")
  endif()
  file(COPY_FILE ${output}.new ${output} ONLY_IF_DIFFERENT)
  file(REMOVE ${output}.new)
endfunction()
modprep_gzip(${doc_dir}/modprep.1 ${doc_dir}/modprep.1.gz)
modprep_gzip(${PROJECT_SOURCE_DIR}/CHANGELOG ${doc_dir}/changelog.gz)

set(CPACK_PACKAGE_NAME modprep)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "modprep maintainers")
set(CPACK_PACKAGE_CONTACT
    "modprep maintainers <maintainers@users.noreply.c-seed-e1ac8d35.example>")
# Where the releases are published; packaging/arch/PKGBUILD names it too.
set(CPACK_PACKAGE_HOMEPAGE_URL "https://c-seed-e1ac8d35.example/modprep")

# The copyright file in Debian's machine-readable format, from LICENSE: its
# "Copyright (c) ..." line and the licence text after it, as a field's
# continuation lines (each indented by one blank, an empty one written " .").
file(READ ${PROJECT_SOURCE_DIR}/LICENSE license)
if(NOT license MATCHES "^MIT License\n\nCopyright \\(c\\) ([^\n]+)\n\n(.+[^\n])\n*$")
  message(FATAL_ERROR "LICENSE is not \"MIT License\", a Copyright (c) line and the text")
endif()
set(MODPREP_COPYRIGHT ${CMAKE_MATCH_1})
# --version prints the same line.
set_property(SOURCE ${PROJECT_SOURCE_DIR}/src/run/usage.cc APPEND PROPERTY COMPILE_DEFINITIONS
             MODPREP_COPYRIGHT="${MODPREP_COPYRIGHT}")
string(REPLACE "\n\n" "\n.\n" MODPREP_LICENSE_TEXT "${CMAKE_MATCH_2}")
string(REPLACE "\n" "\n " MODPREP_LICENSE_TEXT " ${MODPREP_LICENSE_TEXT}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/copyright.in ${doc_dir}/copyright @ONLY)

install(TARGETS modprep RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# A stripped install (the package's) also drops the compiler's .comment and
# the .note sections, as Debian's own packaging tools do.
install(CODE "
  if(CMAKE_INSTALL_DO_STRIP)
    execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment --remove-section=.note
                            \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/modprep\"
                    RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR \"strip --remove-section=.comment failed: \${status}\")
    endif()
  endif()")
install(FILES ${doc_dir}/modprep.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${doc_dir}/copyright ${doc_dir}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "prepare a Windows program under Wine for its mods")
set(CPACK_PACKAGE_DESCRIPTION
    "modprep is run in the installation directory of a Windows program under\n\
Wine after mods have been unpacked into it. On request it gives every file\n\
and directory there its lower-case name, and it converts the drive paths of\n\
the program's baldur.ini into Linux paths in linux.ini, through the drive\n\
links of the user's Wine set-up.")
set(CPACK_STRIP_FILES ON)
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/PackageDirModes.cmake)

set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

# The RPM: the same files, the licence and the changelog marked as what they
# are, and the requirements found by rpmbuild in the binary (the C and C++
# run-time libraries). Needs rpmbuild (package rpm).
set(CPACK_RPM_FILE_NAME RPM-DEFAULT)
set(CPACK_RPM_PACKAGE_RELEASE ${MODPREP_RPM_RELEASE})
set(CPACK_RPM_PACKAGE_LICENSE MIT)
# Capitalised, as RPM summaries are.
set(CPACK_RPM_PACKAGE_SUMMARY "Prepare a Windows program under Wine for its mods")
set(CPACK_RPM_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_RPM_CHANGELOG_FILE ${doc_dir}/rpm-changelog)
set(CPACK_RPM_SPEC_MORE_DEFINE "%define packager ${CPACK_PACKAGE_CONTACT}")
# The manual's directories belong to the system, not to this package.
set(CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION /usr/share/man /usr/share/man/man1)
set(CPACK_RPM_USER_FILELIST
    "%license %{_docdir}/${PROJECT_NAME}/copyright"
    "%doc %{_docdir}/${PROJECT_NAME}/changelog.gz")

if(MODPREP_STATIC)
  # The release archives. The binary's archive adds, at its top, what a user
  # reads first; they are a component of their own that no `cmake --install`
  # installs, and only CPack's second project entry below adds it.
  string(TOLOWER "${PROJECT_NAME}-${PROJECT_VERSION}-${CMAKE_SYSTEM_NAME}-${CMAKE_SYSTEM_PROCESSOR}"
         MODPREP_ARCHIVE)
  set(CPACK_GENERATOR TGZ)
  set(CPACK_PACKAGE_FILE_NAME ${MODPREP_ARCHIVE})
  configure_file(${PROJECT_SOURCE_DIR}/packaging/INSTALL.in ${doc_dir}/INSTALL @ONLY)
  install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE ${doc_dir}/INSTALL
          DESTINATION . COMPONENT release_notes EXCLUDE_FROM_ALL)
  set(CPACK_INSTALL_CMAKE_PROJECTS
      "${PROJECT_BINARY_DIR};${PROJECT_NAME};ALL;/"
      "${PROJECT_BINARY_DIR};${PROJECT_NAME};release_notes;/")
  # The source as the repository has it, without builds or git's files.
  set(CPACK_SOURCE_GENERATOR TGZ)
  set(CPACK_SOURCE_PACKAGE_FILE_NAME ${PROJECT_NAME}-${PROJECT_VERSION})
  # Escaped twice: CPack reads the value again from its configuration file.
  string(REGEX REPLACE "([.+*?()^$|])" "\\\\\\\\\\1" source_dir_regex "${PROJECT_SOURCE_DIR}")
  set(CPACK_SOURCE_IGNORE_FILES "^${source_dir_regex}/build/" "^${source_dir_regex}/\\\\.git(/|$)")
  # SHA256SUMS, for every archive made, in the form sha256sum -c reads, and
  # the PKGBUILD with the source archive's sum.
  set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/ReleaseSums.cmake)
  set(CPACK_MODPREP_SOURCE_ARCHIVE ${CPACK_SOURCE_PACKAGE_FILE_NAME}.tar.gz)
  set(CPACK_MODPREP_PKGBUILD ${PROJECT_SOURCE_DIR}/packaging/arch/PKGBUILD)
endif()

include(CPack)
