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

# project_add_gtest(NAME SOURCES src... [LIBS lib...] [LABELS label...]
#                   [ENVIRONMENT VAR=VALUE...] [TIMEOUT seconds])
# Builds a GoogleTest program and registers each of its cases with CTest.
function(project_add_gtest name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS;ENVIRONMENT" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  set(props TIMEOUT ${T_TIMEOUT})
  if(T_LABELS)
    list(APPEND props LABELS "${T_LABELS}")
  endif()
  if(T_ENVIRONMENT)
    list(APPEND props ENVIRONMENT "${T_ENVIRONMENT}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST PROPERTIES ${props})
endfunction()
