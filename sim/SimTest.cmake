# oskadi_sim_gtest(NAME SOURCES a.cpp ... LIBS x ... [ENV K=V ...] [LABELS l ...] [TIMEOUT s])
# A GoogleTest binary whose tests use simulated DfuSe devices (sim/fixture.h):
# its main() restarts it under the umockdev preload and starts the test bed
# before any test, so do not link GTest::gtest_main into it.
find_package(Threads REQUIRED)
if(OSKADI_TESTS AND NOT TARGET oskadi_sim_gtest_main)
  find_package(GTest REQUIRED)
  add_library(oskadi_sim_gtest_main STATIC ${CMAKE_CURRENT_LIST_DIR}/gtest_main.cpp)
  target_link_libraries(oskadi_sim_gtest_main PUBLIC oskadi_sim_testbed GTest::gtest GTest::gmock)
endif()

function(oskadi_sim_gtest name)
  cmake_parse_arguments(T "" "" "LABELS" ${ARGN})
  oskadi_gtest(${name} ${T_UNPARSED_ARGUMENTS} MAIN oskadi_sim_gtest_main LABELS sim ${T_LABELS})
endfunction()
