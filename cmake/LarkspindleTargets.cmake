# Helpers that give every folder of cpp/larkspindle the same shape:
#   lk_folder(NAME DEPS ...)               the folder's library from every *.cc that is not a test,
#                                          and one test binary per *_test.cc beside it
#   lk_library(NAME SOURCES ... DEPS ...)   one static library per folder
#   lk_test(NAME SOURCES ... DEPS ...)      one GoogleTest binary registered with CTest

# g++ 12 raises a false -Wmismatched-new-delete on Asio coroutine frames. Warnings are errors
# unless LK_WERROR is off (the fuzz build: another compiler's warnings are not what it checks).
option(LK_WERROR "Treat the compiler's warnings as errors" ON)
set(LK_WARNINGS -Wall -Wextra -Wpedantic -Wno-unused-parameter -Wno-mismatched-new-delete)
if(LK_WERROR)
  list(APPEND LK_WARNINGS -Werror)
endif()

# Heavy headers shared by most of the core, precompiled once and reused.
set(LK_PCH_HEADERS
    <algorithm> <chrono> <cstdint> <expected> <functional> <map> <memory> <optional>
    <string> <string_view> <utility> <variant> <vector>
    <asio.hpp> <nlohmann/json.hpp> <spdlog/spdlog.h> <fmt/format.h>)

add_library(lk_pch STATIC ${CMAKE_CURRENT_LIST_DIR}/pch_anchor.cc)
target_link_libraries(lk_pch PUBLIC lk_asio nlohmann_json::nlohmann_json spdlog::spdlog fmt::fmt)
target_compile_options(lk_pch PRIVATE ${LK_WARNINGS})
target_precompile_headers(lk_pch PRIVATE ${LK_PCH_HEADERS})

# A target compiles with the shared precompiled header, unless the build turns them off (a
# compiler cache cannot store a compile that reads one).
function(lk_use_pch target)
  if(NOT CMAKE_DISABLE_PRECOMPILE_HEADERS)
    target_precompile_headers(${target} REUSE_FROM lk_pch)
  endif()
endfunction()

function(lk_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/cpp)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} lk_asio nlohmann_json::nlohmann_json
                                       spdlog::spdlog fmt::fmt)
  target_compile_options(${name} PRIVATE ${LK_WARNINGS})
  lk_use_pch(${name})
endfunction()

function(lk_test name)
  if(NOT LK_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
  # Same code model as the libraries (-fPIC, not -fPIE) so the shared header can be reused.
  set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
  target_compile_options(${name} PRIVATE -fPIC ${LK_WARNINGS})
  # A test's own source only drives the code under test, which keeps the build's optimisation:
  # -Og (after the build type's -O2) compiles it in 30 % less time. At -Og g++ 12 reports false
  # "maybe uninitialized" inside the standard library (optional, variant, function), so that
  # warning, which the libraries keep, is off for the tests' own sources.
  if(CMAKE_BUILD_TYPE STREQUAL "RelWithDebInfo")
    target_compile_options(${name} PRIVATE -Og -Wno-maybe-uninitialized)
  endif()
  lk_use_pch(${name})
  add_test(NAME ${name} COMMAND ${name} --gtest_brief=1)
  set_tests_properties(${name} PROPERTIES TIMEOUT 300 LABELS "${ARG_LABELS}")
endfunction()

# Every library built so far, in layer order; the Python module links them all.
set_property(GLOBAL PROPERTY LK_ALL_LIBS "")

function(lk_folder name)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc)
  file(GLOB test_support CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_testing.cc
                                            ${CMAKE_CURRENT_SOURCE_DIR}/test_*.cc)
  if(tests OR test_support)
    list(REMOVE_ITEM sources ${tests} ${test_support})
  endif()
  if(NOT sources)
    # A folder with headers only so far still gives a library others can link.
    set(sources ${PROJECT_SOURCE_DIR}/cmake/pch_anchor.cc)
  endif()
  lk_library(${name} SOURCES ${sources} DEPS ${ARG_DEPS})
  set_property(GLOBAL APPEND PROPERTY LK_ALL_LIBS ${name})
  # Helpers shared by this folder's tests (and by later layers' tests): *_testing.cc, test_*.cc.
  set(support_lib "")
  if(test_support AND (LK_BUILD_TESTS OR LK_BUILD_BENCH))
    set(support_lib ${name}_testing)
    add_library(${support_lib} STATIC ${test_support})
    target_link_libraries(${support_lib} PUBLIC ${name} ${ARG_TEST_DEPS} GTest::gtest GTest::gmock)
    target_compile_options(${support_lib} PRIVATE ${LK_WARNINGS})
    lk_use_pch(${support_lib})
  endif()
  foreach(t ${tests})
    get_filename_component(stem ${t} NAME_WE)
    lk_test(${name}_${stem} SOURCES ${t} DEPS ${name} ${support_lib} ${ARG_TEST_DEPS})
  endforeach()
endfunction()
