# Fails when a shared memory or mutex object of a test run is still in /dev/shm.
#
# With -DREMOVE_STALE=ON it runs before the tests instead: it removes the
# objects of test processes that no longer run (a test killed at its time-out
# or stopped by a sanitizer never removes its own), so that one such run does
# not fail the check of every later run of the build. Each name is
# qvt-<run>-<pid of the test process>-<object>; objects of a running process,
# which may be another run of the same build, stay.
file(GLOB left /dev/shm/${PATTERN}*)
if(REMOVE_STALE)
  foreach(path IN LISTS left)
    get_filename_component(name "${path}" NAME)
    string(LENGTH "${PATTERN}" prefixLength)
    string(SUBSTRING "${name}" ${prefixLength} -1 rest)
    # The match is read in an if of its own: an argument of the same if is
    # expanded before the match is made.
    if(rest MATCHES "^([0-9]+)-")
      if(NOT EXISTS "/proc/${CMAKE_MATCH_1}")
        message(STATUS "removed the object of an ended test process: ${name}")
        file(REMOVE "${path}")
      endif()
    endif()
  endforeach()
  return()
endif()
if(left)
  message(FATAL_ERROR "named objects left behind by the tests: ${left}")
endif()
message(STATUS "no named objects left behind")
