# Runs one registered test of a GoogleTest program (cmake -P, see cmake/KinetraTestSuites.cmake) and
# passes only when every test it was registered for ran and none failed: a test that ends its
# process early with status 0, a filter that selects fewer tests than were listed, or a report or
# output that counts a failure under exit status 0 fails instead of hiding tests.
#   NAME      the CTest test's name
#   PROGRAM   the test program
#   FILTER    its --gtest_filter, or empty for the whole program
#   EXPECTED  the number of tests the filter selects in the program's listing
#   TIMEOUT   seconds the program may take; then it is ended and the test fails
#   OUTPUT    where to put the run's report while it is read (a file name unique to the test)
# Or, to show why a program could not be registered:
#   REPORT    a file with the reason; the test prints it and fails
#
# When the environment names a folder in KINETRA_TEST_MARKS (scripts/run-tests.sh does), the test
# leaves a file there that names it when its program could not be listed (<id>.unlisted) or when it
# did not end in time (<id>.hung, also when CTest had to stop the runner itself): the run then
# knows which failures must not be run again. It also keeps there the names of the tests that
# started and did not skip themselves (<id>.ran); when KINETRA_RUN_AGAIN is set (a failure run again
# alone), a test that skips where that first run ran it without skipping fails: a skip is not a pass.
# A first run that crashed or ended early leaves no report: what it ran is read from its output
# then, and a test it never got to may skip when run again, as it would have in the first run.
cmake_minimum_required(VERSION 3.19)

set(marks "$ENV{KINETRA_TEST_MARKS}")
# Leaves the mark KIND for this test (see above).
function(kinetra_mark kind)
  if(NOT marks STREQUAL "" AND DEFINED NAME)
    string(SHA1 id "${NAME}")
    file(WRITE "${marks}/${id}.${kind}" "${NAME}\n")
  endif()
endfunction()
function(kinetra_unmark kind)
  if(NOT marks STREQUAL "" AND DEFINED NAME)
    string(SHA1 id "${NAME}")
    file(REMOVE "${marks}/${id}.${kind}")
  endif()
endfunction()

if(DEFINED REPORT)
  kinetra_mark(unlisted)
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
# Plain output whatever GTEST_COLOR says: its progress and summary lines are read below.
set(arguments "--gtest_output=json:${report}" --gtest_color=no)
if(NOT FILTER STREQUAL "")
  list(APPEND arguments "--gtest_filter=${FILTER}")
endif()
# Marked as hung until the program has ended in time: if CTest stops this script at its own
# time-out, the mark stays.
kinetra_mark(hung)
# The output is passed on as it comes and kept: only GoogleTest's summary tells of a suite whose
# set-up or tear-down failed (SetUpTestSuite, TearDownTestSuite); its report does not.
execute_process(COMMAND "${PROGRAM}" ${arguments}
  TIMEOUT ${TIMEOUT}
  RESULT_VARIABLE result
  OUTPUT_VARIABLE output
  ECHO_OUTPUT_VARIABLE)
if(NOT result MATCHES "timeout")
  kinetra_unmark(hung)
endif()

# Reads the report into ran (the number of tests that ran, skipped ones too), started (their names),
# not_started (names of tests listed as run that never started), skipped (names of the tests that
# skipped), failed (names of tests with a failure) and failure_count (the report's own count). Sets
# report_error when the report cannot be read.
function(kinetra_read_report)
  file(READ "${report}" json)
  string(JSON suite_count ERROR_VARIABLE json_error LENGTH "${json}" testsuites)
  if(json_error)
    set(report_error "${json_error}" PARENT_SCOPE)
    return()
  endif()
  string(JSON failure_count ERROR_VARIABLE json_error GET "${json}" failures)
  if(json_error)
    set(failure_count 0)
  endif()
  set(ran 0)
  set(started "")
  set(not_started "")
  set(skipped "")
  set(failed "")
  set(suites "")
  if(suite_count GREATER 0)
    math(EXPR last_suite "${suite_count} - 1")
    foreach(s RANGE ${last_suite})
      list(APPEND suites ${s})
    endforeach()
  endif()
  foreach(s IN LISTS suites)
    string(JSON suite GET "${json}" testsuites ${s})
    string(JSON suite_name GET "${suite}" name)
    string(JSON test_count LENGTH "${suite}" testsuite)
    if(test_count EQUAL 0)
      continue()
    endif()
    math(EXPR last_test "${test_count} - 1")
    foreach(t RANGE ${last_test})
      string(JSON test GET "${suite}" testsuite ${t})
      string(JSON test_name GET "${test}" name)
      string(JSON test_failures ERROR_VARIABLE json_error LENGTH "${test}" failures)
      if(NOT json_error AND test_failures GREATER 0)
        list(APPEND failed "${suite_name}.${test_name}")
      endif()
      string(JSON result GET "${test}" result)
      if(result STREQUAL "SKIPPED")
        list(APPEND skipped "${suite_name}.${test_name}")
      endif()
      string(JSON status GET "${test}" status)
      if(status STREQUAL "RUN")
        # A test that never started has time 0, which GoogleTest writes in local time: 1969-12-31 or
        # 1970-01-01, whatever the time zone. (Comparing with the run's start in local time would
        # take a test started after clocks fell back for one that never started.)
        string(JSON start GET "${test}" timestamp)
        if(start MATCHES "^19(69-12-31|70-01-01)T")
          list(APPEND not_started "${suite_name}.${test_name}")
        else()
          math(EXPR ran "${ran} + 1")
          list(APPEND started "${suite_name}.${test_name}")
        endif()
      endif()
    endforeach()
  endforeach()
  foreach(variable ran started not_started skipped failed failure_count)
    set(${variable} "${${variable}}" PARENT_SCOPE)
  endforeach()
endfunction()

# Reads GoogleTest's progress lines in the output into started and skipped (names), for a run
# without a report.
function(kinetra_read_output)
  set(test_name "[A-Za-z0-9_/]+\\.[A-Za-z0-9_/]+")
  string(REGEX MATCHALL "\\[ RUN      \\] ${test_name}" started "${output}")
  string(REGEX MATCHALL "\\[  SKIPPED \\] ${test_name}" skipped "${output}")
  list(TRANSFORM started REPLACE "^\\[ RUN      \\] " "")
  list(TRANSFORM skipped REPLACE "^\\[  SKIPPED \\] " "")
  list(REMOVE_DUPLICATES skipped)
  set(started "${started}" PARENT_SCOPE)
  set(skipped "${skipped}" PARENT_SCOPE)
endfunction()

# Read whatever the exit status: what a failed run ran is kept too (below).
set(report_error "")
set(started "")
set(skipped "")
if(EXISTS "${report}")
  kinetra_read_report()
endif()
if(NOT EXISTS "${report}" OR report_error)
  kinetra_read_output()
endif()
set(problem "")
if(NOT result EQUAL 0)
  if(result MATCHES "^[0-9]+$")
    set(problem "The test program failed (exit status ${result}).")
  elseif(result MATCHES "timeout")
    set(problem "The test program did not end within ${TIMEOUT} s and was stopped.")
  else()
    # A signal: execute_process gives its text.
    set(problem "The test program failed: ${result}.")
  endif()
elseif(EXISTS "${marker}")
  set(problem "The test program ended before its tests had all run (exit status 0).")
elseif(output MATCHES "\\[  FAILED  \\] [^\n]*: SetUpTestSuite or TearDownTestSuite\n")
  set(problem "The test program ended with exit status 0, but a test suite's set-up or tear-down failed (see its summary above).")
elseif(NOT EXISTS "${report}")
  set(problem "The test program wrote no report of its tests.")
else()
  list(LENGTH failed failed_count)
  list(LENGTH not_started not_started_count)
  if(report_error)
    set(problem "The test program's report cannot be read: ${report_error}")
  elseif(failed_count GREATER 0 OR failure_count GREATER 0)
    list(JOIN failed ", " failed_names)
    set(problem "The test program ended with exit status 0, but its report counts ${failure_count} failed tests: ${failed_names}")
  elseif(ran EQUAL 0 AND not_started_count EQUAL EXPECTED)
    # A global environment's set-up that skips (GTEST_SKIP) leaves every test unstarted, with no
    # failure and no "[  SKIPPED ]" line: they are named as GoogleTest names the tests that skip, so
    # the run lists them among the tests that skipped themselves.
    set(skipped "${not_started}")
    list(TRANSFORM not_started PREPEND "[  SKIPPED ] ")
    list(JOIN not_started "\n" skipped_lines)
    message("The program's global set-up skipped all its tests (the reason is above):\n${skipped_lines}")
  elseif(NOT ran EQUAL EXPECTED)
    set(problem "The test program ran ${ran} tests where its listing has ${EXPECTED}.")
  endif()
endif()
# A first run keeps the tests it ran without skipping, passed, failed or crashed in; run again, none
# of them may skip. A test the first run never got to (it crashed before) may.
if(NOT marks STREQUAL "" AND DEFINED NAME)
  string(SHA1 id "${NAME}")
  set(ran_file "${marks}/${id}.ran")
  if(NOT DEFINED ENV{KINETRA_RUN_AGAIN})
    set(unskipped "${started}")
    if(skipped)
      list(REMOVE_ITEM unskipped ${skipped})
    endif()
    if(unskipped)
      list(JOIN unskipped "\n" unskipped_lines)
      file(WRITE "${ran_file}" "${unskipped_lines}\n")
    endif()
  elseif(NOT problem AND skipped AND EXISTS "${ran_file}")
    file(STRINGS "${ran_file}" first_ran)
    set(hidden "")
    foreach(test IN LISTS skipped)
      if(test IN_LIST first_ran)
        list(APPEND hidden "${test}")
      endif()
    endforeach()
    if(hidden)
      list(JOIN hidden ", " hidden_names)
      set(problem "Run again, the test program skipped tests that its first run ran without skipping (a skip is not a pass): ${hidden_names}")
    endif()
  endif()
endif()
file(REMOVE "${report}" "${marker}")
if(problem)
  message(FATAL_ERROR "${problem}")
endif()
