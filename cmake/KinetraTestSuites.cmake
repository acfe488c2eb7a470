# Included by CTest (through a test program's include file, see kinetra_add_test): registers one
# CTest test per GoogleTest suite of the program, which runs the suite's tests in one process.
# Set by the include file:
#   KINETRA_TEST_PROGRAM   the test program's path
#   KINETRA_TEST_NAME      its target name
#   KINETRA_TEST_LIST      where the program's suites and tests are kept between runs (a CMake file)
#   KINETRA_TEST_LABELS    the labels of its tests
#   KINETRA_TEST_TIMEOUT   the time a single test of the program may take, in seconds
#   KINETRA_TEST_COST      the program's COST, or empty
#   KINETRA_TEST_PROPERTIES further CTest properties, as name-value pairs
#   KINETRA_TEST_AGAIN     empty, or a name suffix and environment settings: the whole program is run
#                          once more as one test <name>_<suffix> with those settings
#   KINETRA_CMAKE          the cmake program (CTest does not say which it is)
#   KINETRA_TEST_EACH      true: a CTest test per GoogleTest test instead
#   KINETRA_RUN_TESTS      cmake/KinetraRunTests.cmake, which runs each registered test
#
# A process per suite instead of per test: starting and ending a test program (loading Qt, the
# sanitizers' set-up and leak check) costs up to a quarter of a second, which with thousands of tests
# came to more than the tests themselves. A failing suite's output names each failed test.
#
# No test may drop out of a run unseen: a program that cannot be listed or lists no test is
# registered as a failing test that says why, and such a listing is not kept; each test runs through
# KINETRA_RUN_TESTS, which fails it when fewer tests ran than were listed for it. A name is one test:
# a program that registers a name another program has taken (a suite of the same name) gets a
# failing test that says so instead, since a run would take either's result for both.

# Every test ends well within CI's limit, however many tests its suite has.
set(kinetra_longest_test 900)

get_filename_component(kinetra_test_dir "${KINETRA_TEST_LIST}" DIRECTORY)
set(kinetra_test_runs "${kinetra_test_dir}/${KINETRA_TEST_NAME}_runs")
file(MAKE_DIRECTORY "${kinetra_test_runs}")

# Registers a test that fails with REASON.
function(kinetra_failing_test name reason)
  set(file "${kinetra_test_runs}/${name}.reason")
  file(WRITE "${file}" "${reason}")
  add_test("${name}" "${KINETRA_CMAKE}" "-DNAME=${name}" "-DREPORT=${file}" -P "${KINETRA_RUN_TESTS}")
  set_tests_properties("${name}" PROPERTIES LABELS "${KINETRA_TEST_LABELS}")
endfunction()

# Registers a test that runs PROGRAM with FILTER (empty: every test) and expects COUNT tests to run,
# and sets kinetra_registered. A name another program has taken is added to kinetra_names_taken
# instead.
function(kinetra_gtest name filter count timeout)
  get_property(owner GLOBAL PROPERTY "kinetra_test_owner ${name}")
  set(kinetra_registered FALSE PARENT_SCOPE)
  if(owner)
    set(kinetra_names_taken "${kinetra_names_taken}\n    ${name} (registered by ${owner})" PARENT_SCOPE)
    return()
  endif()
  set_property(GLOBAL PROPERTY "kinetra_test_owner ${name}" "${KINETRA_TEST_PROGRAM}")
  set(kinetra_registered TRUE PARENT_SCOPE)
  # The program gets the time-out; CTest's own, a little longer, ends even a runner that hangs.
  math(EXPR program_timeout "${timeout} - 30")
  # Names are GoogleTest's (checked below): only '/' cannot stand in a file name.
  string(REPLACE "/" "+" file_name "${name}")
  add_test("${name}" "${KINETRA_CMAKE}" "-DNAME=${name}"
    "-DPROGRAM=${KINETRA_TEST_PROGRAM}" "-DFILTER=${filter}" "-DEXPECTED=${count}"
    "-DTIMEOUT=${program_timeout}" "-DOUTPUT=${kinetra_test_runs}/${file_name}"
    -P "${KINETRA_RUN_TESTS}")
  set_tests_properties("${name}" PROPERTIES
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen"
    LABELS "${KINETRA_TEST_LABELS}"
    TIMEOUT ${timeout}
    ${KINETRA_TEST_PROPERTIES})
endfunction()

if(NOT EXISTS "${KINETRA_TEST_PROGRAM}")
  # Not built: the test shows as not run, as CTest shows a missing executable.
  add_test("${KINETRA_TEST_NAME}_NOT_BUILT" "${KINETRA_TEST_NAME}_NOT_BUILT")
  return()
endif()

# Reads the program's listing (GoogleTest's JSON) into the CMake file KINETRA_TEST_LIST, which sets
# kinetra_suites and kinetra_tests_<suite>. Sets listing_error when the program cannot be listed.
function(kinetra_list_tests)
  set(json_file "${kinetra_test_runs}/listing.json")
  file(REMOVE "${json_file}")
  # Listed whole: a filter or shard of the environment would leave tests out of the kept listing.
  execute_process(
    COMMAND "${KINETRA_CMAKE}" -E env
      --unset=GTEST_FILTER --unset=GTEST_TOTAL_SHARDS --unset=GTEST_SHARD_INDEX
      QT_QPA_PLATFORM=offscreen
      "${KINETRA_TEST_PROGRAM}" --gtest_list_tests "--gtest_output=json:${json_file}"
    TIMEOUT 60
    RESULT_VARIABLE result
    OUTPUT_VARIABLE output
    ERROR_VARIABLE output)
  if(NOT result EQUAL 0)
    set(listing_error "Listing the tests of ${KINETRA_TEST_PROGRAM} failed (${result}):\n${output}"
      PARENT_SCOPE)
    return()
  endif()
  if(NOT EXISTS "${json_file}")
    set(listing_error "${KINETRA_TEST_PROGRAM} wrote no listing of its tests:\n${output}" PARENT_SCOPE)
    return()
  endif()
  file(READ "${json_file}" json)
  file(REMOVE "${json_file}")
  string(JSON suite_count ERROR_VARIABLE json_error LENGTH "${json}" testsuites)
  if(json_error)
    set(listing_error "The listing of ${KINETRA_TEST_PROGRAM} cannot be read: ${json_error}"
      PARENT_SCOPE)
    return()
  endif()
  set(cache "")
  set(suites "")
  set(total 0)
  if(suite_count GREATER 0)
    math(EXPR last_suite "${suite_count} - 1")
    foreach(s RANGE ${last_suite})
      string(JSON suite_json GET "${json}" testsuites ${s})
      string(JSON suite GET "${suite_json}" name)
      string(JSON test_count LENGTH "${suite_json}" testsuite)
      # GoogleTest's names are identifiers, with '/' in parameterized and typed ones: anything else
      # could not be passed on safely as a CMake list or a filter.
      if(NOT suite MATCHES "^[A-Za-z0-9_/]+$")
        set(listing_error "${KINETRA_TEST_PROGRAM} lists a suite named '${suite}', which cannot be registered."
          PARENT_SCOPE)
        return()
      endif()
      set(tests "")
      if(test_count GREATER 0)
        math(EXPR last_test "${test_count} - 1")
        foreach(t RANGE ${last_test})
          string(JSON test GET "${suite_json}" testsuite ${t} name)
          if(NOT test MATCHES "^[A-Za-z0-9_/]+$")
            set(listing_error "${KINETRA_TEST_PROGRAM} lists a test named '${suite}.${test}', which cannot be registered."
              PARENT_SCOPE)
            return()
          endif()
          # GoogleTest runs a disabled test only when asked to: it is listed but never runs.
          if(NOT suite MATCHES "(^|/)DISABLED_" AND NOT test MATCHES "(^|/)DISABLED_")
            list(APPEND tests "${test}")
          endif()
        endforeach()
      endif()
      if(tests)
        list(APPEND suites "${suite}")
        list(LENGTH tests count)
        math(EXPR total "${total} + ${count}")
        string(APPEND cache "set(kinetra_tests_${suite} \"${tests}\")\n")
      endif()
    endforeach()
  endif()
  if(total EQUAL 0)
    set(listing_error "${KINETRA_TEST_PROGRAM} lists no test to run." PARENT_SCOPE)
    return()
  endif()
  # Whole or not at all: a run stopped while writing leaves no listing, and the next lists again.
  file(WRITE "${KINETRA_TEST_LIST}.part" "set(kinetra_suites \"${suites}\")\n${cache}")
  file(RENAME "${KINETRA_TEST_LIST}.part" "${KINETRA_TEST_LIST}")
endfunction()

# The listing is made again only when the program is newer than the kept one; a failed or empty
# listing is never kept, so the next run lists the program again.
set(listing_error "")
if(NOT EXISTS "${KINETRA_TEST_LIST}" OR "${KINETRA_TEST_PROGRAM}" IS_NEWER_THAN "${KINETRA_TEST_LIST}")
  file(REMOVE "${KINETRA_TEST_LIST}")
  kinetra_list_tests()
endif()
if(listing_error)
  kinetra_failing_test("${KINETRA_TEST_NAME}_LISTING" "${listing_error}")
  return()
endif()
include("${KINETRA_TEST_LIST}")

set(kinetra_total 0)
set(kinetra_names_taken "")
foreach(suite IN LISTS kinetra_suites)
  list(LENGTH kinetra_tests_${suite} count)
  math(EXPR kinetra_total "${kinetra_total} + ${count}")
  # Without a cost of the program's own, the larger suites start first.
  set(cost "${KINETRA_TEST_COST}")
  if(cost STREQUAL "" AND NOT KINETRA_TEST_EACH)
    set(cost ${count})
  endif()
  if(KINETRA_TEST_EACH)
    set(names "")
    set(timeout ${KINETRA_TEST_TIMEOUT})
    foreach(test IN LISTS kinetra_tests_${suite})
      list(APPEND names "${suite}.${test}")
    endforeach()
  else()
    set(names "${suite}")
    # A hang still ends: the program's time for one test, and a minute for each further test.
    math(EXPR timeout "${KINETRA_TEST_TIMEOUT} + 60 * (${count} - 1)")
  endif()
  if(timeout GREATER kinetra_longest_test)
    set(timeout ${kinetra_longest_test})
  endif()
  foreach(name IN LISTS names)
    # A suite's filter takes all its tests; a test's name is its own filter.
    if(KINETRA_TEST_EACH)
      kinetra_gtest("${name}" "${name}" 1 ${timeout})
    else()
      kinetra_gtest("${name}" "${name}.*" ${count} ${timeout})
    endif()
    if(kinetra_registered AND NOT cost STREQUAL "")
      set_tests_properties("${name}" PROPERTIES COST ${cost})
    endif()
  endforeach()
endforeach()

if(KINETRA_TEST_AGAIN)
  # The whole program once more, in one process, with other settings.
  list(POP_FRONT KINETRA_TEST_AGAIN suffix)
  set(name "${KINETRA_TEST_NAME}_${suffix}")
  kinetra_gtest("${name}" "" ${kinetra_total} ${kinetra_longest_test})
  if(kinetra_registered)
    set_tests_properties("${name}" PROPERTIES
      ENVIRONMENT "QT_QPA_PLATFORM=offscreen;${KINETRA_TEST_AGAIN}")
  endif()
endif()

if(kinetra_names_taken)
  kinetra_failing_test("${KINETRA_TEST_NAME}_NAMES_TAKEN"
    "${KINETRA_TEST_PROGRAM} registers tests under names that another program has taken; they are not run:${kinetra_names_taken}\nRename the suites: a name must be one test.")
endif()
