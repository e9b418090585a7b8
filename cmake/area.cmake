# torvane_area(NAME DIRS dir... [DEPS lib...] [TEST_DEPS lib...] [SHARDS n] [ALONE filter])
#
# One static library per area of the code base. Every *.cpp below the listed folders (not
# recursing into sub-folders that are areas of their own) goes into the library, except the
# *_test.cpp files, which make the area's test binary, registered with ctest. Adding a source
# file therefore needs no edit here; re-run cmake (the globs are CONFIGURE_DEPENDS).
#
# With TORVANE_UNITY the library and its tests compile in batches of TORVANE_UNITY_BATCH files
# (one translation unit per batch), and with TORVANE_PCH they share the precompiled standard
# and JSON headers (tests also GoogleTest); see cmake/speed.cmake.
#
# SHARDS n registers the test binary as n ctest tests NAME.1 .. NAME.n, each running its share
# of the binary's tests (GoogleTest's sharding), so that ctest -j spreads a long binary over
# the cores instead of waiting on it at the end. ALONE filter (a GoogleTest filter) runs the
# tests it names in a ctest test NAME.alone of their own process, and the shards run the rest:
# for tests that count what the whole process holds open (its admission limit), which other
# tests' connections still ending would skew.
function(torvane_area NAME)
  cmake_parse_arguments(A "" "SHARDS;ALONE" "DIRS;DEPS;TEST_DEPS" ${ARGN})
  set(srcs)
  set(tests)
  foreach(dir IN LISTS A_DIRS)
    file(GLOB found CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*.cpp)
    foreach(f IN LISTS found)
      if(f MATCHES "_test\\.cpp$")
        list(APPEND tests ${f})
      else()
        list(APPEND srcs ${f})
      endif()
    endforeach()
  endforeach()
  if(srcs)
    add_library(${NAME} STATIC ${srcs})
    target_link_libraries(${NAME} PUBLIC ${A_DEPS})
    set_property(GLOBAL APPEND PROPERTY TORVANE_STATIC_AREAS ${NAME})
    torvane_speed_up(${NAME} core)
  else()
    add_library(${NAME} INTERFACE)
    target_link_libraries(${NAME} INTERFACE ${A_DEPS})
  endif()
  set_property(GLOBAL PROPERTY TORVANE_AREA_TESTS_${NAME} ${tests})
  if(TORVANE_TESTS AND tests)
    add_executable(${NAME}_test ${tests})
    target_link_libraries(${NAME}_test PRIVATE ${NAME} ${A_TEST_DEPS} torvane_testing GTest::gtest GTest::gmock GTest::gtest_main)
    torvane_speed_up(${NAME}_test test)
    # The largest binaries (the listeners with their real peers) take several minutes on a
    # loaded two-core machine; the limit only ends a run that hangs.
    set(rest)
    if(A_ALONE)
      add_test(NAME ${NAME}.alone COMMAND ${NAME}_test --gtest_color=no --gtest_filter=${A_ALONE})
      set_tests_properties(${NAME}.alone PROPERTIES TIMEOUT 900)
      set(rest --gtest_filter=-${A_ALONE})
    endif()
    if(A_SHARDS)
      math(EXPR last "${A_SHARDS} - 1")
      foreach(i RANGE ${last})
        math(EXPR n "${i} + 1")
        add_test(NAME ${NAME}.${n} COMMAND ${NAME}_test --gtest_color=no ${rest})
        # Started first: a sharded binary is a long one.
        set_tests_properties(${NAME}.${n} PROPERTIES TIMEOUT 900 COST 1000
                             ENVIRONMENT "GTEST_TOTAL_SHARDS=${A_SHARDS};GTEST_SHARD_INDEX=${i}")
      endforeach()
    else()
      add_test(NAME ${NAME} COMMAND ${NAME}_test --gtest_color=no ${rest})
      set_tests_properties(${NAME} PROPERTIES TIMEOUT 900)
    endif()
  endif()
endfunction()

# torvane_concurrent_tests(NAME AREA...): one test binary NAME made of the test files of the
# given areas that hold a concurrent or stress test (a TEST whose name says Concurrent or
# Stress), linked against the given areas. The ThreadSanitizer build compiles only this.
function(torvane_concurrent_tests NAME)
  set(files)
  foreach(area IN LISTS ARGN)
    get_property(tests GLOBAL PROPERTY TORVANE_AREA_TESTS_${area})
    foreach(f IN LISTS tests)
      file(STRINGS ${f} hits REGEX "TEST(_F|_P)?\\([A-Za-z0-9_]*(Concurrent|Stress)|TEST(_F|_P)?\\([A-Za-z0-9_]+, *[A-Za-z0-9_]*(Concurrent|Stress)")
      if(hits)
        list(APPEND files ${f})
      endif()
    endforeach()
  endforeach()
  add_executable(${NAME} ${files})
  target_link_libraries(${NAME} PRIVATE ${ARGN} torvane_testing GTest::gtest GTest::gmock GTest::gtest_main)
  torvane_speed_up(${NAME} test)
endfunction()
