# Warnings are errors in our own code; third-party headers come in as system includes.
function(kinetra_warnings target)
  # Clang (the fuzzing build) has no -Wshadow=local; its -Wshadow-uncaptured-local is the nearest.
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic
    $<IF:$<CXX_COMPILER_ID:Clang>,-Wshadow-uncaptured-local,-Wshadow=local> -Werror)
endfunction()

# A GoogleTest executable, registered with CTest test by test.
#   kinetra_add_test(NAME name SOURCES ... LIBS ... [LABELS ...] [PROPERTIES name value ...]
#                    [MATCHING regex name value ...])
# LABELS: one or more (default: the area folder's name); PROPERTIES are further CTest properties of
# every test (COST, TIMEOUT, ...); MATCHING sets properties of the tests whose names match regex.
function(kinetra_add_test)
  cmake_parse_arguments(T "" "NAME" "SOURCES;LIBS;LABELS;PROPERTIES;MATCHING" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  kinetra_warnings(${T_NAME})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(KINETRA_SANITIZE STREQUAL "address")
    # The leak check at exit waits for the threads still on their way out (see the source).
    target_link_libraries(${T_NAME} PRIVATE kinetra_await_threads_at_exit)
  endif()
  if(NOT T_LABELS)
    # Label tests by their area folder (tests/<area>/...).
    get_filename_component(T_LABELS ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  endif()
  gtest_discover_tests(${T_NAME}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen" ${T_PROPERTIES}
    DISCOVERY_TIMEOUT 60)
  # PROPERTIES reaches the discovered tests as one flat list, in which a second label would be
  # taken for a property name; the labels are set by a script of their own that CTest includes
  # after the discovery script, when ${T_NAME}_TESTS names the discovered tests.
  set(labels_script "${CMAKE_CURRENT_BINARY_DIR}/${T_NAME}_labels.cmake")
  file(WRITE "${labels_script}"
    "if(${T_NAME}_TESTS)\n"
    "  set_tests_properties(\${${T_NAME}_TESTS} PROPERTIES LABELS [==[${T_LABELS}]==])\n"
    "endif()\n")
  if(T_MATCHING)
    list(POP_FRONT T_MATCHING regex)
    file(APPEND "${labels_script}"
      "foreach(test IN LISTS ${T_NAME}_TESTS)\n"
      "  if(test MATCHES [==[${regex}]==])\n"
      "    set_tests_properties(\"\${test}\" PROPERTIES ${T_MATCHING})\n"
      "  endif()\n"
      "endforeach()\n")
  endif()
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${labels_script}")
endfunction()

# A back-end library (the sixteen back-end names and nothing else leave it): lib<OUTPUT_NAME>.so
# without a soname, hidden visibility, the shared export list as version script.
function(kinetra_backend_library target)
  set(map ${PROJECT_SOURCE_DIR}/backends/backend.map)
  set_target_properties(${target} PROPERTIES
    NO_SONAME ON
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    LINK_DEPENDS ${map})
  target_link_options(${target} PRIVATE "LINKER:--version-script=${map}")
  if(KINETRA_SANITIZE STREQUAL "")
    # Sanitizer runtimes live in the executable, so undefined symbols are checked only without them.
    target_link_options(${target} PRIVATE "LINKER:-z,defs")
  endif()
  kinetra_warnings(${target})
endfunction()

# A library with plain C exports: its objects are built once into the shared lib<NAME>.so, which
# exports only what the linker version script MAP lists, and into the static <NAME>_core, through
# which tests reach the internal modules (headers in src/ too).
#   kinetra_export_library(NAME name MAP file DEFINE macro SOURCES ... LIBS ... [API_LIBS ...])
# LIBS: what the objects use; API_LIBS: header-only interfaces that users of the library need too.
function(kinetra_export_library)
  cmake_parse_arguments(L "" "NAME;MAP;DEFINE" "SOURCES;LIBS;API_LIBS" ${ARGN})
  set(include ${CMAKE_CURRENT_SOURCE_DIR}/include)
  set(map ${CMAKE_CURRENT_SOURCE_DIR}/${L_MAP})

  add_library(${L_NAME}_objects OBJECT ${L_SOURCES})
  target_include_directories(${L_NAME}_objects PUBLIC ${include} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_compile_definitions(${L_NAME}_objects PRIVATE ${L_DEFINE})
  target_link_libraries(${L_NAME}_objects PUBLIC ${L_API_LIBS} ${L_LIBS})
  set_target_properties(${L_NAME}_objects PROPERTIES
    POSITION_INDEPENDENT_CODE ON
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  kinetra_warnings(${L_NAME}_objects)

  add_library(${L_NAME} SHARED $<TARGET_OBJECTS:${L_NAME}_objects>)
  target_include_directories(${L_NAME} PUBLIC ${include})
  target_link_libraries(${L_NAME} PUBLIC ${L_API_LIBS} PRIVATE ${L_LIBS})
  set_target_properties(${L_NAME} PROPERTIES
    OUTPUT_NAME ${L_NAME}
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    LINK_DEPENDS ${map})
  target_link_options(${L_NAME} PRIVATE -Wl,--version-script=${map} -Wl,--no-undefined)
  kinetra_warnings(${L_NAME})

  add_library(${L_NAME}_core STATIC $<TARGET_OBJECTS:${L_NAME}_objects>)
  target_include_directories(${L_NAME}_core PUBLIC ${include} ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${L_NAME}_core PUBLIC ${L_API_LIBS} ${L_LIBS})
  kinetra_warnings(${L_NAME}_core)
endfunction()
