# Run by CPack after it made the release archives of the static build: writes
# SHA256SUMS beside them, one "SUM  NAME" line per archive, as sha256sum
# writes and `sha256sum -c` reads, and beside the source archive the PKGBUILD
# of packaging/arch with that archive's sum in place of its SKIP. The
# binary's archive and the source are made by two runs of CPack, so the
# lines of the other run's files stay.
# CPack copies each archive to CPACK_PACKAGE_DIRECTORY after this script;
# what it copies is the file summed here.
set(sums_file "${CPACK_PACKAGE_DIRECTORY}/SHA256SUMS")
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  get_filename_component(name "${package}" NAME)
  set(lines "")
  if(EXISTS "${sums_file}")
    file(STRINGS "${sums_file}" lines)
  endif()
  string(REPLACE "." "\\." name_regex "${name}")
  list(FILTER lines EXCLUDE REGEX "^[0-9a-f]+  ${name_regex}$")
  file(SHA256 "${package}" sum)
  list(APPEND lines "${sum}  ${name}")
  list(JOIN lines "\n" text)
  file(WRITE "${sums_file}" "${text}\n")
  if(name STREQUAL "${CPACK_MODPREP_SOURCE_ARCHIVE}")
    file(READ "${CPACK_MODPREP_PKGBUILD}" pkgbuild)
    string(REPLACE "\nsha256sums=('SKIP')\n" "\nsha256sums=('${sum}')\n" filled "${pkgbuild}")
    if(filled STREQUAL pkgbuild)
      message(FATAL_ERROR "${CPACK_MODPREP_PKGBUILD} has no line sha256sums=('SKIP')")
    endif()
    file(WRITE "${CPACK_PACKAGE_DIRECTORY}/PKGBUILD" "${filled}")
  endif()
endforeach()
