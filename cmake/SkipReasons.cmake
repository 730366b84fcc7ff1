# Run by ctest after the tests (CTEST_CUSTOM_POST_TEST), with the build
# directory as its argument: prints each skipped test's reason, as its
# GTEST_SKIP gave it, which ctest itself does not show. Reads the output that
# ctest kept of the run.
# ctest writes the run's log under a name of its own while it runs, and
# gives it its name only after this step: the one under its name is the
# run before's.
set(log "${CMAKE_ARGV3}/Testing/Temporary/LastTest.log.tmp")
if(NOT EXISTS "${log}")
  return()
endif()
file(STRINGS "${log}" lines)
# gtest writes "FILE:LINE: Skipped", the reason's lines, any trace, and
# then "[  SKIPPED ] NAME (...)".
set(reason "")
set(reading FALSE)
set(said "")
foreach(line IN LISTS lines)
  if(line MATCHES ": Skipped$")
    set(reason "")
    set(reading TRUE)
  elseif(line MATCHES "^\\[  SKIPPED \\] ([^ ]+) \\(")
    if(NOT reason STREQUAL "")
      string(APPEND said "  ${CMAKE_MATCH_1}: ${reason}\n")
    endif()
    set(reason "")
    set(reading FALSE)
  elseif(line MATCHES "^Google Test trace:")
    set(reading FALSE)
  elseif(reading)
    string(STRIP "${line}" part)
    if(NOT part STREQUAL "")
      string(APPEND reason "${part} ")
    endif()
  endif()
endforeach()
if(NOT said STREQUAL "")
  string(REPLACE " \n" "\n" said "${said}")
  message("Why the skipped tests were skipped:\n${said}")
endif()
