# Build speed: unity batches and precompiled headers, shared by every target of one kind.
#
# torvane_speed_up(TARGET KIND): KIND is "core" (a library of the core) or "test" (a GoogleTest
# binary). The precompiled header of each kind is built once, by a small target of its own, and
# reused by every target of that kind (their compile flags are the same).
option(TORVANE_UNITY "Compile each target in batches of files (unity build)" OFF)
set(TORVANE_UNITY_BATCH 8 CACHE STRING "Files per unity batch")
option(TORVANE_PCH "Precompile the standard, JSON and GoogleTest headers" OFF)

# Headers nearly every translation unit reads. nlohmann/json comes in through the model's
# records and metadata; Beast and yaml-cpp are left out: they are read by a handful of files
# each, which sit in one or two unity batches.
set(TORVANE_PCH_CORE
  <algorithm> <array> <atomic> <chrono> <condition_variable> <cstdint> <cstring> <functional>
  <map> <memory> <mutex> <optional> <set> <span> <string> <string_view> <thread>
  <unordered_map> <utility> <vector> <nlohmann/json.hpp>)
set(TORVANE_PCH_TEST ${TORVANE_PCH_CORE} <gtest/gtest.h> <gmock/gmock.h>)

if(TORVANE_PCH)
  set(_pch_dir ${CMAKE_BINARY_DIR}/pch)
  file(WRITE ${_pch_dir}/empty.cpp "")
  add_library(torvane_pch_core OBJECT ${_pch_dir}/empty.cpp)
  target_precompile_headers(torvane_pch_core PRIVATE ${TORVANE_PCH_CORE})
  if(TORVANE_TESTS)
    add_library(torvane_pch_test OBJECT ${_pch_dir}/empty.cpp)
    target_link_libraries(torvane_pch_test PRIVATE GTest::gtest GTest::gmock)
    target_precompile_headers(torvane_pch_test PRIVATE ${TORVANE_PCH_TEST})
  endif()
endif()

function(torvane_speed_up TARGET KIND)
  if(TORVANE_UNITY)
    set_target_properties(${TARGET} PROPERTIES UNITY_BUILD ON
                          UNITY_BUILD_BATCH_SIZE ${TORVANE_UNITY_BATCH})
  endif()
  if(TORVANE_PCH)
    target_precompile_headers(${TARGET} REUSE_FROM torvane_pch_${KIND})
  endif()
endfunction()
