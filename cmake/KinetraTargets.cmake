# Warnings are errors in our own code; third-party headers come in as system includes.
function(kinetra_warnings target)
  # Clang (the fuzzing build) has no -Wshadow=local; its -Wshadow-uncaptured-local is the nearest.
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic
    $<IF:$<CXX_COMPILER_ID:Clang>,-Wshadow-uncaptured-local,-Wshadow=local> -Werror)
endfunction()

# The compile options of all test code (tests/CMakeLists.txt): -O1 and line tables (-g1) where the
# build type optimizes with debug information, which halves the test programs' compile time against
# -O2 -g; a failing test's stack trace still has every frame with its file and line.
set(KINETRA_TEST_COMPILE_OPTIONS $<$<CONFIG:RelWithDebInfo>:-O1> $<$<CONFIG:RelWithDebInfo>:-g1>)

# Precompiled headers of the test programs. A test source spends most of its compile time in the
# GoogleTest, Qt and standard headers; each kind of test program (without Qt, over QtCore, over
# QtWidgets) compiles them once per build folder into a precompiled header that all its programs
# share. Only third-party headers go in, so a change to our own headers rebuilds none of them; every
# source still includes what it uses. QtTest's headers stay out: they test the folder names that
# Qt6::Test defines for each folder of tests, and GCC takes a precompiled header only where the
# macros it tested are the same.
option(KINETRA_TEST_PCH "Precompile the GoogleTest, Qt and standard headers of the test programs" ON)

set(KINETRA_TEST_PCH_HEADERS_plain
  <algorithm> <array> <atomic> <chrono> <condition_variable> <cstdint> <cstring> <functional> <map>
  <memory> <mutex> <optional> <set> <string> <string_view> <thread> <utility> <vector>
  <gmock/gmock.h> <gtest/gtest.h>)
set(KINETRA_TEST_PCH_HEADERS_core ${KINETRA_TEST_PCH_HEADERS_plain}
  <QCoreApplication> <QDir> <QFile> <QObject> <QString> <QStringList> <QTemporaryDir> <QTimer>)
set(KINETRA_TEST_PCH_HEADERS_widgets ${KINETRA_TEST_PCH_HEADERS_core}
  <QAction> <QApplication> <QCheckBox> <QComboBox> <QDialog> <QLabel> <QLineEdit> <QMenu>
  <QPushButton> <QRadioButton> <QSpinBox> <QTreeWidget>)

# The kind of test program <target> is by the Qt modules it links, directly or through the
# libraries it links: widgets, core or plain.
function(kinetra_test_pch_kind target out)
  set(kind plain)
  set(seen "")
  set(queue ${target})
  while(queue)
    list(POP_FRONT queue item)
    # Qt's targets are known by name: they are imported only in the folders that look Qt up.
    if(item MATCHES "^Qt6?::Widgets$")
      set(kind widgets)
      break()
    elseif(item MATCHES "^Qt6?::Core$")
      set(kind core)
    endif()
    if(item IN_LIST seen OR NOT TARGET ${item})
      continue()
    endif()
    list(APPEND seen ${item})
    get_target_property(aliased ${item} ALIASED_TARGET)
    if(aliased)
      list(APPEND queue ${aliased})
      continue()
    endif()
    get_target_property(imported ${item} IMPORTED)
    set(links "")
    if(NOT imported)
      get_target_property(direct ${item} LINK_LIBRARIES)
      if(direct)
        list(APPEND links ${direct})
      endif()
    endif()
    get_target_property(interface ${item} INTERFACE_LINK_LIBRARIES)
    if(interface)
      list(APPEND links ${interface})
    endif()
    foreach(link IN LISTS links)
      # Static libraries pass their own links on as $<LINK_ONLY:...>; other expressions name no
      # Qt module here.
      if(link MATCHES "^\\$<LINK_ONLY:([^$<>]+)>$")
        list(APPEND queue ${CMAKE_MATCH_1})
      elseif(NOT link MATCHES "\\$<")
        list(APPEND queue ${link})
      endif()
    endforeach()
  endwhile()
  set(${out} ${kind} PARENT_SCOPE)
endfunction()

# Gives test program <target> the precompiled header of its kind; called at the end of the top
# folder, when every test program has all its libraries. The header is compiled by a target of its
# own (made on first use) with the compile options of that kind of test program: GCC takes a
# precompiled header only where the options match (the position-independence flag, the macros its
# headers test), and says so (CMake adds -Winvalid-pch, an error here).
function(kinetra_test_pch target)
  if(NOT KINETRA_TEST_PCH)
    return()
  endif()
  kinetra_test_pch_kind(${target} kind)
  set(owner kinetra_test_pch_${kind})
  if(NOT TARGET ${owner})
    set(source ${CMAKE_BINARY_DIR}/kinetra_test_pch.cpp)
    if(NOT EXISTS ${source})
      file(WRITE ${source} "// Compiled only for the precompiled header that comes with it.\n")
    endif()
    add_library(${owner} OBJECT ${source})
    target_link_libraries(${owner} PRIVATE GTest::gtest GTest::gmock)
    if(kind STREQUAL "plain")
      # Test programs without Qt are compiled as position-independent executables.
      set_target_properties(${owner} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
      target_compile_options(${owner} PRIVATE -fPIE)
    elseif(kind STREQUAL "core")
      # QtCore makes every user position-independent code (-fPIC) anyway.
      find_package(Qt6 REQUIRED COMPONENTS Core)
      target_link_libraries(${owner} PRIVATE Qt6::Core)
    else()
      find_package(Qt6 REQUIRED COMPONENTS Widgets)
      target_link_libraries(${owner} PRIVATE Qt6::Widgets)
    endif()
    kinetra_warnings(${owner})
    target_compile_options(${owner} PRIVATE ${KINETRA_TEST_COMPILE_OPTIONS})
    target_precompile_headers(${owner} PRIVATE ${KINETRA_TEST_PCH_HEADERS_${kind}})
  endif()
  target_precompile_headers(${target} REUSE_FROM ${owner})
  # Keeps the header's inclusion in the preprocessed text, which ccache hashes on a direct-mode miss.
  target_compile_options(${target} PRIVATE -fpch-preprocess)
endfunction()

# A GoogleTest executable, registered with CTest suite by suite (cmake/KinetraTestSuites.cmake).
#   kinetra_add_test(NAME name SOURCES ... LIBS ... [LABELS ...] [PROPERTIES name value ...]
#                    [EACH_TEST] [AGAIN suffix VAR=value ...])
# LABELS: one or more (default: the area folder's name); PROPERTIES are further CTest properties of
# every suite (COST, ...); a TIMEOUT among them is the time one test may take (default 300 s).
# EACH_TEST registers the program test by test, for tests that mostly wait on real time: they then
# wait beside each other instead of one after the other. AGAIN runs the whole program once more as
# the test <name>_<suffix>, with those environment settings.
function(kinetra_add_test)
  cmake_parse_arguments(T "EACH_TEST" "NAME" "SOURCES;LIBS;LABELS;PROPERTIES;AGAIN" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  kinetra_warnings(${T_NAME})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  # A deferred call reads its arguments when it runs: the name goes in now, as text.
  cmake_language(EVAL CODE
    "cmake_language(DEFER DIRECTORY [[${PROJECT_SOURCE_DIR}]] CALL kinetra_test_pch [[${T_NAME}]])")
  if(KINETRA_SANITIZE STREQUAL "address")
    # The leak check at exit waits for the threads still on their way out (see the source).
    target_link_libraries(${T_NAME} PRIVATE kinetra_await_threads_at_exit)
  endif()
  if(NOT T_LABELS)
    # Label tests by their area folder (tests/<area>/...).
    get_filename_component(T_LABELS ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  endif()
  set(timeout 300)
  set(cost "")
  set(properties "")
  while(T_PROPERTIES)
    list(POP_FRONT T_PROPERTIES name value)
    if(name STREQUAL "TIMEOUT")
      set(timeout ${value})
    elseif(name STREQUAL "COST")
      set(cost ${value})
    else()
      list(APPEND properties ${name} ${value})
    endif()
  endwhile()
  # CTest includes this file when it runs the tests: it lists the program's suites then (see the
  # script), so the program runs only once it is built.
  file(GENERATE OUTPUT "${CMAKE_CURRENT_BINARY_DIR}/${T_NAME}_suites.cmake" CONTENT
    "set(KINETRA_TEST_PROGRAM [==[$<TARGET_FILE:${T_NAME}>]==])
set(KINETRA_TEST_NAME [==[${T_NAME}]==])
set(KINETRA_TEST_LIST [==[${CMAKE_CURRENT_BINARY_DIR}/${T_NAME}_tests.cmake]==])
set(KINETRA_TEST_LABELS [==[${T_LABELS}]==])
set(KINETRA_TEST_TIMEOUT [==[${timeout}]==])
set(KINETRA_TEST_COST [==[${cost}]==])
set(KINETRA_TEST_PROPERTIES [==[${properties}]==])
set(KINETRA_CMAKE [==[${CMAKE_COMMAND}]==])
set(KINETRA_TEST_EACH [==[${T_EACH_TEST}]==])
set(KINETRA_TEST_AGAIN [==[${T_AGAIN}]==])
set(KINETRA_RUN_TESTS [==[${PROJECT_SOURCE_DIR}/cmake/KinetraRunTests.cmake]==])
include([==[${PROJECT_SOURCE_DIR}/cmake/KinetraTestSuites.cmake]==])
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES
    "${CMAKE_CURRENT_BINARY_DIR}/${T_NAME}_suites.cmake")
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
