# Project-wide compile settings and small helpers.

add_library(drovelith_warnings INTERFACE)
target_compile_options(drovelith_warnings INTERFACE -Wall -Wextra
  # g++ 12 flags Asio's own coroutine-frame allocator (operator new/delete of awaitable frames) as
  # mismatched in every file that defines a coroutine; the pairing is Asio's and is correct.
  $<$<CXX_COMPILER_ID:GNU>:-Wno-mismatched-new-delete>)

if(DROVELITH_SANITIZE)
  list(JOIN DROVELITH_SANITIZE "," _drovelith_san)
  add_compile_options(-fsanitize=${_drovelith_san} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${_drovelith_san})
endif()

# Programs of threaded or coroutine suites join drovelith_async_checks, the one target the
# ThreadSanitizer build makes, and their tests carry the ctest label `async`, which that run picks.
add_custom_target(drovelith_async_checks)

# drovelith_label_async_tests(<test program>...): labels the discovered tests of each program
# `async` and adds the program to drovelith_async_checks; programs not built here are skipped.
# The discovered names exist only when ctest reads the test files, so a script read after them
# sets the label.
function(drovelith_label_async_tests)
  if(NOT DROVELITH_TESTS OR CMAKE_CROSSCOMPILING)
    return()
  endif()
  foreach(target IN LISTS ARGN)
    if(NOT TARGET ${target})
      continue()
    endif()
    set(script ${CMAKE_CURRENT_BINARY_DIR}/${target}_labels.cmake)
    file(WRITE ${script}
      "if(${target}_TESTS)\n"
      "  set_tests_properties(\${${target}_TESTS} PROPERTIES LABELS async)\n"
      "endif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
    add_dependencies(drovelith_async_checks ${target})
  endforeach()
endfunction()

# drovelith_test(<name> SOURCES ... LIBS ...): a GoogleTest program registered with ctest.
function(drovelith_test name)
  if(NOT DROVELITH_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} drovelith_warnings GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  if(CMAKE_CROSSCOMPILING)
    # Under the emulator (wine) each program is one test, since starting the emulator costs more
    # than most tests do; the runner keeps the program's output in a file, never a pipe.
    add_test(NAME ${name}
             COMMAND ${PROJECT_SOURCE_DIR}/scripts/wine-test.sh ${CMAKE_CROSSCOMPILING_EMULATOR}
                     $<TARGET_FILE:${name}> ${CMAKE_BINARY_DIR}/test-logs)
    set_tests_properties(${name} PROPERTIES TIMEOUT 300)
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
  endif()
endfunction()

# drovelith_headers(<target> <folder>): the users of <target> include the headers of <folder> (a
# path from the project root) as "<folder>/name.hpp", and reach nothing else of the project tree
# through it: the target exports an include folder of its own in the build tree that holds only a
# link to <folder>. So a file that includes a header of a library it does not link fails to build.
function(drovelith_headers target folder)
  set(root ${CMAKE_BINARY_DIR}/include/${target})
  get_filename_component(parent ${root}/${folder} DIRECTORY)
  file(MAKE_DIRECTORY ${parent})
  if(NOT EXISTS ${root}/${folder})
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${folder} ${root}/${folder} SYMBOLIC)
  endif()
  target_include_directories(${target} PUBLIC ${root})
endfunction()

# Precompiled headers: the heavy third-party headers (Asio with its coroutines, nlohmann/json,
# fmt, GoogleTest) take seconds to parse in every file that includes them, so each build
# precompiles them once, one header for libraries and programs and one for test programs, and
# every target of the project reuses the matching one (the flags of a build are the same for all
# its targets). Forcing these includes into a file never changes its meaning: they are guarded
# library headers. clang (the fuzz build) refuses a shared header built with other flags, and
# the Windows cross-build has headers of its own, so both go without.
option(DROVELITH_PCH "Precompile the heavy third-party headers once per build" ON)

set(DROVELITH_PCH_HEADERS
  <algorithm> <chrono> <cstdint> <functional> <map> <memory> <mutex> <optional> <string>
  <string_view> <thread> <utility> <variant> <vector>
  <boost/asio/any_io_executor.hpp> <boost/asio/awaitable.hpp> <boost/asio/bind_cancellation_slot.hpp>
  <boost/asio/cancellation_signal.hpp> <boost/asio/co_spawn.hpp> <boost/asio/detached.hpp>
  <boost/asio/io_context.hpp> <boost/asio/post.hpp> <boost/asio/steady_timer.hpp> <boost/asio/strand.hpp>
  <boost/asio/this_coro.hpp> <boost/asio/use_awaitable.hpp> <boost/asio/experimental/awaitable_operators.hpp>
  <nlohmann/json.hpp> <fmt/format.h>)

# drovelith_precompiled_headers(): makes the two shared headers. Called once the libraries are found.
function(drovelith_precompiled_headers)
  if(NOT DROVELITH_PCH OR CMAKE_CROSSCOMPILING OR NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    return()
  endif()
  set(source ${CMAKE_BINARY_DIR}/drovelith_pch.cpp)
  file(WRITE ${source} "// The translation unit that builds a shared precompiled header.\n")
  add_library(drovelith_pch OBJECT ${source})
  target_link_libraries(drovelith_pch PRIVATE drovelith_warnings nlohmann_json::nlohmann_json fmt::fmt
    Boost::headers Threads::Threads)
  target_precompile_headers(drovelith_pch PRIVATE ${DROVELITH_PCH_HEADERS})
  if(DROVELITH_TESTS)
    add_library(drovelith_pch_test OBJECT ${source})
    target_link_libraries(drovelith_pch_test PRIVATE drovelith_warnings nlohmann_json::nlohmann_json fmt::fmt
      Boost::headers Threads::Threads GTest::gtest GTest::gmock)
    target_precompile_headers(drovelith_pch_test PRIVATE ${DROVELITH_PCH_HEADERS} <gtest/gtest.h> <gmock/gmock.h>)
  endif()
endfunction()

# drovelith_use_precompiled_headers(<folder>): every library and program under <folder> reuses the
# shared header that matches it (the test one when it links GoogleTest).
function(drovelith_use_precompiled_headers folder)
  if(NOT TARGET drovelith_pch)
    return()
  endif()
  get_property(targets DIRECTORY ${folder} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(STATIC_LIBRARY|EXECUTABLE|OBJECT_LIBRARY)$" OR target MATCHES "^drovelith_pch")
      continue()
    endif()
    get_target_property(libs ${target} LINK_LIBRARIES)
    if(libs MATCHES "GTest::" AND TARGET drovelith_pch_test)
      target_precompile_headers(${target} REUSE_FROM drovelith_pch_test)
    else()
      target_precompile_headers(${target} REUSE_FROM drovelith_pch)
    endif()
  endforeach()
  get_property(subfolders DIRECTORY ${folder} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subfolders)
    drovelith_use_precompiled_headers(${sub})
  endforeach()
endfunction()
