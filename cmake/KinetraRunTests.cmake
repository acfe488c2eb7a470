# Runs one registered test of a GoogleTest program (cmake -P, see cmake/KinetraTestSuites.cmake) and
# passes only when every test it was registered for ran: a test that ends its process early with
# status 0, or a filter that selects fewer tests than were listed, fails instead of hiding tests.
#   PROGRAM   the test program
#   FILTER    its --gtest_filter, or empty for the whole program
#   EXPECTED  the number of tests the filter selects in the program's listing
#   TIMEOUT   seconds the program may take; then it is ended and the test fails
#   OUTPUT    where to put the run's report while it is read (a file name unique to the test)
# Or, to show why a program could not be registered:
#   REPORT    a file with the reason; the test prints it and fails
cmake_minimum_required(VERSION 3.19)

if(DEFINED REPORT)
  file(READ "${REPORT}" reason)
  message(FATAL_ERROR "${reason}")
endif()

foreach(variable PROGRAM EXPECTED TIMEOUT OUTPUT)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "KinetraRunTests.cmake: ${variable} not given")
  endif()
endforeach()

set(report "${OUTPUT}.json")
set(marker "${OUTPUT}.running")
file(REMOVE "${report}" "${marker}")
# GoogleTest makes this file when its tests start and removes it when they have all run, so a process
# that leaves early leaves it behind, whatever its exit status.
set(ENV{TEST_PREMATURE_EXIT_FILE} "${marker}")
set(arguments "--gtest_output=json:${report}")
if(NOT FILTER STREQUAL "")
  list(APPEND arguments "--gtest_filter=${FILTER}")
endif()
execute_process(COMMAND "${PROGRAM}" ${arguments}
  TIMEOUT ${TIMEOUT}
  RESULT_VARIABLE result)

set(problem "")
if(NOT result EQUAL 0)
  if(result MATCHES "^[0-9]+$")
    set(problem "The test program failed (exit status ${result}).")
  elseif(result MATCHES "timeout")
    set(problem "The test program did not end within ${TIMEOUT} s and was stopped.")
  else()
    # A signal or the time-out: execute_process gives its text.
    set(problem "The test program failed: ${result}.")
  endif()
elseif(EXISTS "${marker}")
  set(problem "The test program ended before its tests had all run (exit status 0).")
elseif(NOT EXISTS "${report}")
  set(problem "The test program wrote no report of its tests.")
else()
  file(READ "${report}" json)
  string(JSON suite_count ERROR_VARIABLE json_error LENGTH "${json}" testsuites)
  if(json_error)
    set(problem "The test program's report cannot be read: ${json_error}")
  else()
    set(ran 0)
    set(suites "")
    if(suite_count GREATER 0)
      math(EXPR last_suite "${suite_count} - 1")
      foreach(s RANGE ${last_suite})
        list(APPEND suites ${s})
      endforeach()
    endif()
    foreach(s IN LISTS suites)
      string(JSON suite GET "${json}" testsuites ${s})
      string(JSON test_count LENGTH "${suite}" testsuite)
      if(test_count EQUAL 0)
        continue()
      endif()
      math(EXPR last_test "${test_count} - 1")
      foreach(t RANGE ${last_test})
        string(JSON status GET "${suite}" testsuite ${t} status)
        if(status STREQUAL "RUN")
          math(EXPR ran "${ran} + 1")
        endif()
      endforeach()
    endforeach()
    if(NOT ran EQUAL EXPECTED)
      set(problem "The test program ran ${ran} tests where its listing has ${EXPECTED}.")
    endif()
  endif()
endif()
file(REMOVE "${report}" "${marker}")
if(problem)
  message(FATAL_ERROR "${problem}")
endif()
