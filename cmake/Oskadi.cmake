# Small helpers so every folder declares its targets the same way.

# oskadi_gtest(NAME SOURCES a.cpp b.cpp LIBS x y [ENV K=V ...] [LABELS l ...] [TIMEOUT s] [MAIN lib])
# One GoogleTest binary; its tests are discovered when CTest runs, so the build
# never executes test code. MAIN replaces GoogleTest's own main() library.
function(oskadi_gtest name)
  cmake_parse_arguments(T "" "TIMEOUT;MAIN" "SOURCES;LIBS;ENV;LABELS" ${ARGN})
  if(NOT T_MAIN)
    set(T_MAIN GTest::gtest_main)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE GTest::gtest ${T_MAIN} GTest::gmock ${T_LIBS})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set(env "XDG_CONFIG_HOME=${CMAKE_BINARY_DIR}/test-home/config" ${T_ENV})
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "${env}" TIMEOUT ${T_TIMEOUT} LABELS "${T_LABELS}")
endfunction()

# oskadi_fuzzer(NAME SOURCES f.cpp LIBS x [RUNS n] [DICT file.dict])
# A libFuzzer target when OSKADI_FUZZ is on; CTest runs it for a bounded number
# of inputs so every test run also fuzzes a little, starting from the seeds
# kept in corpus/NAME (real files; see tests/fuzz/make_seeds.sh) and with the
# format's magic strings from DICT.
function(oskadi_fuzzer name)
  cmake_parse_arguments(F "" "RUNS;DICT" "SOURCES;LIBS" ${ARGN})
  if(NOT OSKADI_FUZZ)
    return()
  endif()
  if(NOT F_RUNS)
    set(F_RUNS 200000)
  endif()
  add_executable(${name} ${F_SOURCES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  set(corpus ${CMAKE_CURRENT_BINARY_DIR}/${name}-corpus)
  file(MAKE_DIRECTORY ${corpus})
  set(seeds ${CMAKE_CURRENT_SOURCE_DIR}/corpus/${name})
  if(EXISTS ${seeds})
    set(seed_arg ${seeds})
  endif()
  if(F_DICT)
    set(dict_arg -dict=${CMAKE_CURRENT_SOURCE_DIR}/${F_DICT})
  endif()
  add_test(NAME fuzz.${name}
    COMMAND ${name} -runs=${F_RUNS} -max_total_time=120 -rss_limit_mb=2048 ${dict_arg} ${corpus} ${seed_arg})
  set_tests_properties(fuzz.${name} PROPERTIES TIMEOUT 300 LABELS fuzz)
endfunction()
