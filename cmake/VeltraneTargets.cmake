# Helpers that give every test, fuzzer and benchmark the same shape.
#
#   veltrane_add_test(name SOURCES a.cpp b.cpp LIBS lib1 lib2 [LABELS l] [TIMEOUT s])
#   veltrane_add_fuzzer(name SOURCES f.cpp LIBS lib1 [RUNS n] [DICT words.dict])
#   veltrane_add_bench(name SOURCES b.cpp LIBS lib1)

function(veltrane_add_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT VELTRANE_TESTS OR VELTRANE_FUZZ)
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    VELTRANE_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    VELTRANE_BINARY_DIR="${PROJECT_BINARY_DIR}")
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
    PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${T_LABELS}")
endfunction()

# The fuzz build compiles only what its targets link.
if(VELTRANE_FUZZ)
  add_custom_target(fuzzers)
endif()

function(veltrane_add_fuzzer name)
  cmake_parse_arguments(F "" "RUNS;DICT" "SOURCES;LIBS" ${ARGN})
  if(NOT VELTRANE_FUZZ)
    return()
  endif()
  add_executable(${name} ${F_SOURCES})
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  add_dependencies(fuzzers ${name})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  if(NOT F_RUNS)
    set(F_RUNS 200000)
  endif()
  set(dictionary)
  if(F_DICT)
    set(dictionary -dict=${CMAKE_CURRENT_SOURCE_DIR}/${F_DICT})
  endif()
  add_test(NAME ${name}
    COMMAND ${name} -runs=${F_RUNS} -max_total_time=60 -max_len=65536 ${dictionary})
  set_tests_properties(${name} PROPERTIES TIMEOUT 120 LABELS fuzz)
endfunction()

function(veltrane_add_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT VELTRANE_BENCH OR VELTRANE_FUZZ)
    return()
  endif()
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark)
endfunction()
