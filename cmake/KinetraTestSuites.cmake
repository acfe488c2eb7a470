# Included by CTest (through a test program's include file, see kinetra_add_test): registers one
# CTest test per GoogleTest suite of the program, which runs the suite's tests in one process.
# Set by the include file:
#   KINETRA_TEST_PROGRAM   the test program's path
#   KINETRA_TEST_NAME      its target name
#   KINETRA_TEST_LIST      where the program's list of tests is kept between runs
#   KINETRA_TEST_LABELS    the labels of its tests
#   KINETRA_TEST_TIMEOUT   the time a single test of the program may take, in seconds
#   KINETRA_TEST_COST      the program's COST, or empty
#   KINETRA_TEST_PROPERTIES further CTest properties, as name-value pairs
#   KINETRA_CMAKE          the cmake program (CTest does not say which it is)
#   KINETRA_TEST_EACH      true: a CTest test per GoogleTest test instead
#
# A process per suite instead of per test: starting and ending a test program (loading Qt, the
# sanitizers' set-up and leak check) costs up to a quarter of a second, which with thousands of tests
# came to more than the tests themselves. A failing suite's output names each failed test.

if(NOT EXISTS "${KINETRA_TEST_PROGRAM}")
  # Not built: the test shows as not run, as CTest shows a missing executable.
  add_test("${KINETRA_TEST_NAME}_NOT_BUILT" "${KINETRA_TEST_NAME}_NOT_BUILT")
  return()
endif()

# The list is made again only when the program is newer than it.
if(NOT EXISTS "${KINETRA_TEST_LIST}" OR "${KINETRA_TEST_PROGRAM}" IS_NEWER_THAN "${KINETRA_TEST_LIST}")
  execute_process(
    COMMAND "${KINETRA_CMAKE}" -E env QT_QPA_PLATFORM=offscreen
      "${KINETRA_TEST_PROGRAM}" --gtest_list_tests
    TIMEOUT 60
    RESULT_VARIABLE result
    OUTPUT_VARIABLE listing
    ERROR_VARIABLE errors)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "Listing the tests of ${KINETRA_TEST_PROGRAM} failed (${result}):\n"
      "${listing}\n${errors}")
  endif()
  file(WRITE "${KINETRA_TEST_LIST}" "${listing}")
else()
  file(READ "${KINETRA_TEST_LIST}" listing)
endif()

# GoogleTest lists each suite on a line of its own ("Suite." or "Prefix/Suite/0.  # TypeParam =
# ..."), its tests below it indented by two spaces.
string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(suites "")
set(suite "")
foreach(line IN LISTS lines)
  if(line MATCHES "^([A-Za-z0-9_/]+)\\.(  #.*)?$")
    set(suite "${CMAKE_MATCH_1}")
    list(APPEND suites "${suite}")
    set(tests_${suite} "")
  elseif(suite AND line MATCHES "^  ([^ ]+)")
    list(APPEND tests_${suite} "${CMAKE_MATCH_1}")
  endif()
endforeach()

foreach(suite IN LISTS suites)
  list(LENGTH tests_${suite} count)
  if(count EQUAL 0)
    continue()
  endif()
  if(KINETRA_TEST_EACH)
    set(names "")
    foreach(test IN LISTS tests_${suite})
      list(APPEND names "${suite}.${test}")
    endforeach()
    set(timeout ${KINETRA_TEST_TIMEOUT})
  else()
    set(names "${suite}")
    # A hang still ends: the program's time for one test, and a minute for each further test.
    math(EXPR timeout "${KINETRA_TEST_TIMEOUT} + 60 * (${count} - 1)")
  endif()
  # Without a cost of the program's own, the larger suites start first.
  set(cost "${KINETRA_TEST_COST}")
  if(cost STREQUAL "" AND NOT KINETRA_TEST_EACH)
    set(cost ${count})
  endif()
  foreach(name IN LISTS names)
    # A suite's filter takes all its tests; a test's name is its own filter.
    if(KINETRA_TEST_EACH)
      set(filter "${name}")
    else()
      set(filter "${name}.*")
    endif()
    add_test("${name}" "${KINETRA_TEST_PROGRAM}" "--gtest_filter=${filter}")
    set_tests_properties("${name}" PROPERTIES
      ENVIRONMENT "QT_QPA_PLATFORM=offscreen"
      LABELS "${KINETRA_TEST_LABELS}"
      TIMEOUT ${timeout}
      ${KINETRA_TEST_PROPERTIES})
    if(NOT cost STREQUAL "")
      set_tests_properties("${name}" PROPERTIES COST ${cost})
    endif()
  endforeach()
endforeach()
