# Build-wide settings shared by every deliverable.

set(SANITIZE "" CACHE STRING "Comma-separated sanitizers (address,undefined or thread)")
option(PROJECT_WERROR "Treat warnings in the project's code as errors" OFF)

add_compile_options(-Wall -Wextra)
if(PROJECT_WERROR)
  add_compile_options(-Werror)
endif()

if(SANITIZE)
  add_compile_options(-fsanitize=${SANITIZE} -fno-omit-frame-pointer -g)
  add_link_options(-fsanitize=${SANITIZE})
  if(SANITIZE MATCHES "undefined")
    add_compile_options(-fno-sanitize-recover=all)
  endif()
endif()

# A tree that runs only the tests of one label (the ThreadSanitizer tree runs
# those labelled "threads") builds the other test programs only when asked.
set(PROJECT_TEST_LABEL "" CACHE STRING "Register only the tests that carry this label (empty: every test)")

# A test program's sources are compiled a few to a unit: under the sanitizers
# most of a small test file's compile time goes to GoogleTest's headers and
# their instrumented inline code, which a unit pays once. Files that cannot
# share a unit (helpers of the same name in unnamed namespaces) carry
# SKIP_UNITY_BUILD_INCLUSION; sources with their own compile options or
# definitions are never combined. A program of one source stays as it is.
function(project_gtest_settings name sources libs)
  target_link_libraries(${name} PRIVATE ${libs} GTest::gtest GTest::gmock GTest::gtest_main)
  list(FILTER sources INCLUDE REGEX "\\.(cpp|cc)$")
  list(LENGTH sources count)
  if(count GREATER 1)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  endif()
endfunction()

# project_add_gtest(NAME SOURCES src... [LIBS lib...] [LABELS label...]
#                   [ENVIRONMENT VAR=VALUE...] [TIMEOUT seconds] [COST seconds])
# Builds a GoogleTest program and registers each of its cases with CTest.
# COST, the seconds its longest case takes under the sanitizers, lets a
# parallel run on a fresh tree (no timings of an earlier run) start those
# cases first instead of waiting for them at the end.
# TIMEOUT (600 s unless given) only tells a case that hung from one that
# runs: it is twenty times or more what the case takes under the sanitizers
# on a quiet machine, so that sixteen cases at once on two busy cores still
# end within it. ThreadSanitizer runs the same code several times slower:
# its tree gives each case four times as long.
function(project_add_gtest name)
  cmake_parse_arguments(T "" "TIMEOUT;COST" "SOURCES;LIBS;LABELS;ENVIRONMENT" ${ARGN})
  if(PROJECT_TEST_LABEL AND NOT PROJECT_TEST_LABEL IN_LIST T_LABELS)
    add_executable(${name} EXCLUDE_FROM_ALL ${T_SOURCES})
    project_gtest_settings(${name} "${T_SOURCES}" "${T_LIBS}")
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  project_gtest_settings(${name} "${T_SOURCES}" "${T_LIBS}")
  set_property(GLOBAL APPEND PROPERTY PROJECT_REGISTERED_TESTS ${name})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 600)
  endif()
  if(SANITIZE MATCHES "thread")
    math(EXPR T_TIMEOUT "${T_TIMEOUT} * 4")
  endif()
  set(props TIMEOUT ${T_TIMEOUT})
  if(T_COST)
    list(APPEND props COST ${T_COST})
  endif()
  # Listing a test program's tests (a sanitized program's start included)
  # can take seconds on a loaded machine: the default of 5 s would end a
  # ctest run before its first test.
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120 PROPERTIES ${props})
  # Labels and environment are lists, which lose their separators on the way
  # through gtest_discover_tests: a file that CTest reads after the discovered
  # tests sets them on each.
  if(T_LABELS OR T_ENVIRONMENT)
    set(text "if(${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES")
    if(T_LABELS)
      string(APPEND text " LABELS [==[${T_LABELS}]==]")
    endif()
    if(T_ENVIRONMENT)
      string(APPEND text " ENVIRONMENT [==[${T_ENVIRONMENT}]==]")
    endif()
    string(APPEND text ")\nendif()\n")
    set(file "${CMAKE_CURRENT_BINARY_DIR}/${name}_properties.cmake")
    file(WRITE "${file}" "${text}")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${file}")
  endif()
endfunction()

# project_add_program(NAME SOURCE...)
# A program a user runs (the deliverables' daemons and applications, the
# tools, simulators, benchmarks, trainers and evaluations the READMEs and the
# demo run): built into the tree's bin/ folder, so that every one of them is
# build/TREE/bin/NAME wherever its sources live. Test programs stay beside
# their tests. Each starts with what platform_program_start gives every
# program (platform/src/program_start.cpp).
set(PROJECT_PROGRAM_DIR ${CMAKE_BINARY_DIR}/bin)
function(project_add_program name)
  add_executable(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE platform_program_start)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_PROGRAM_DIR})
endfunction()

# Called once at the end of the top-level list. In a tree of one label the
# target "label_tests" builds what its tests need and nothing else: the
# libraries, tools and benchmarks that no such test uses were already built,
# with the same warnings, in the tree of every test.
function(project_add_label_target)
  if(NOT PROJECT_TEST_LABEL)
    return()
  endif()
  get_property(tests GLOBAL PROPERTY PROJECT_REGISTERED_TESTS)
  add_custom_target(label_tests)
  if(tests)
    add_dependencies(label_tests ${tests})
  endif()
endfunction()

# Fuzzing. With PROJECT_FUZZ (clang, its own tree: scripts/fuzz.sh) every fuzz
# target is a libFuzzer program and the project's code carries the coverage
# instrumentation; otherwise a fuzz target is a replay program that runs each
# file named on its command line (or each file of each folder named) once
# through the same entry point, and CTest replays its committed corpus.
option(PROJECT_FUZZ "Build fuzz targets as libFuzzer programs (clang only)" OFF)
if(PROJECT_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

# project_add_fuzzer(NAME SOURCES src... [LIBS lib...] CORPUS dir [TIMEOUT seconds])
# The sources define LLVMFuzzerTestOneInput (and may define LLVMFuzzerInitialize).
function(project_add_fuzzer name)
  cmake_parse_arguments(F "" "CORPUS;TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if(NOT F_CORPUS)
    message(FATAL_ERROR "project_add_fuzzer(${name}): CORPUS is required")
  endif()
  get_filename_component(corpus "${F_CORPUS}" ABSOLUTE)
  add_executable(${name} ${F_SOURCES})
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  if(PROJECT_FUZZ)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    set_property(GLOBAL APPEND PROPERTY PROJECT_FUZZ_TARGETS "${name} $<TARGET_FILE:${name}> ${corpus}")
  else()
    target_link_libraries(${name} PRIVATE project_fuzz_replay)
    if(NOT F_TIMEOUT)
      set(F_TIMEOUT 300)
    endif()
    add_test(NAME ${name}_corpus COMMAND ${name} ${corpus})
    set_tests_properties(${name}_corpus PROPERTIES LABELS fuzz TIMEOUT ${F_TIMEOUT})
  endif()
endfunction()

# Called once at the end of the top-level list: the table that scripts/fuzz.sh
# reads (name, program, committed corpus).
function(project_write_fuzz_table)
  get_property(rows GLOBAL PROPERTY PROJECT_FUZZ_TARGETS)
  string(REPLACE ";" "\n" text "${rows}")
  file(GENERATE OUTPUT "${CMAKE_BINARY_DIR}/fuzz_targets.txt" CONTENT "${text}\n")
endfunction()
