# Helpers that give every library, test, fuzzer and benchmark the same flags.

set(KV_WARNINGS -Wall -Wextra -Wpedantic -Werror -Wno-unused-parameter)

# kv_library(NAME SOURCES ... [DEPS ...])  ->  static library kv_NAME
function(kv_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(kv_${name} STATIC ${A_SOURCES})
  target_include_directories(kv_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(kv_${name} PRIVATE ${KV_WARNINGS})
  target_link_libraries(kv_${name} PUBLIC ${A_DEPS})
endfunction()

# kv_test(NAME SOURCES ... [DEPS ...] [TIMEOUT s] [SERIAL])
# A GoogleTest program; each test case becomes one CTest test. Tests that need an X
# server start their own Xvfb through tests/support, so no display is assumed.
function(kv_test name)
  cmake_parse_arguments(A "SERIAL" "TIMEOUT" "SOURCES;DEPS" ${ARGN})
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  add_executable(${name} ${A_SOURCES})
  target_compile_options(${name} PRIVATE ${KV_WARNINGS})
  target_link_libraries(${name} PRIVATE ${A_DEPS} kv_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    KV_SOURCE_DIR="${PROJECT_SOURCE_DIR}" KV_BINARY_DIR="${PROJECT_BINARY_DIR}")
  set(props TIMEOUT ${A_TIMEOUT})
  if(A_SERIAL)
    list(APPEND props RUN_SERIAL TRUE)
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES ${props})
endfunction()

# kv_fuzzer(NAME SOURCES ... [DEPS ...] [SECONDS n])
# A libFuzzer target, built only with KV_FUZZ (clang); the test command runs it for a
# few seconds on an empty corpus.
function(kv_fuzzer name)
  cmake_parse_arguments(A "" "SECONDS" "SOURCES;DEPS" ${ARGN})
  if(NOT KV_FUZZ)
    return()
  endif()
  if(NOT A_SECONDS)
    set(A_SECONDS 5)
  endif()
  add_executable(${name} ${A_SOURCES})
  target_compile_options(${name} PRIVATE ${KV_WARNINGS} -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${A_DEPS})
  add_test(NAME ${name}
    COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=1
            $<TARGET_FILE:${name}> -max_total_time=${A_SECONDS} -rss_limit_mb=2048 -print_final_stats=0)
  set_tests_properties(${name} PROPERTIES TIMEOUT 120 LABELS fuzz)
endfunction()

# kv_bench(NAME SOURCES ... [DEPS ...])  ->  a Google Benchmark program (not a test)
function(kv_bench name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_compile_options(${name} PRIVATE ${KV_WARNINGS})
  target_link_libraries(${name} PRIVATE ${A_DEPS} benchmark::benchmark kv_test_support)
endfunction()
