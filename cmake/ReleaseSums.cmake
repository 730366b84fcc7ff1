# Run by CPack after it made the release archives of the static build: writes
# SHA256SUMS beside them, one "SUM  NAME" line per archive, as sha256sum
# writes and `sha256sum -c` reads. The binary's archive and the source are
# made by two runs of CPack, so the lines of the other run's files stay.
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
endforeach()
