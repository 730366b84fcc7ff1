# Installation and the Debian package.
#
#   cmake --install build/release --prefix /usr/local
#   (cd build/release && cpack -G DEB)
#
# The package's dependencies come from dpkg-shlibdeps (package dpkg-dev),
# which CPack runs on the installed binary; it needs the program `file`.

include(GNUInstallDirs)

install(TARGETS modprep RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/man/modprep.1
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

set(CPACK_PACKAGE_NAME modprep)
set(CPACK_PACKAGE_VENDOR "modprep maintainers")
set(CPACK_PACKAGE_CONTACT
    "modprep maintainers <maintainers@users.noreply.c-seed-e1ac8d35.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "prepare a Windows program under Wine for its mods")
set(CPACK_PACKAGE_DESCRIPTION
    "modprep is run in the installation directory of a Windows program under\n\
Wine after mods have been unpacked into it. On request it gives every file\n\
and directory there its lower-case name, and it converts the drive paths of\n\
the program's baldur.ini into Linux paths in linux.ini, through the drive\n\
links of the user's Wine set-up.")
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

include(CPack)
