# Fails when a shared memory or mutex object of a test run is still in /dev/shm.
file(GLOB left /dev/shm/${PATTERN}*)
if(left)
  message(FATAL_ERROR "named objects left behind by the tests: ${left}")
endif()
message(STATUS "no named objects left behind")
