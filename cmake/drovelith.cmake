# Project-wide compile settings and small helpers.

add_library(drovelith_warnings INTERFACE)
target_compile_options(drovelith_warnings INTERFACE -Wall -Wextra
  # g++ 12 flags Asio's own coroutine-frame allocator (operator new/delete of awaitable frames) as
  # mismatched in every file that defines a coroutine; the pairing is Asio's and is correct.
  $<$<CXX_COMPILER_ID:GNU>:-Wno-mismatched-new-delete>
  # In a unity build every file but the first is an included one, so g++ takes the fixtures and
  # helpers in a test file's anonymous namespace for ones defined in a header.
  $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)

# lld links the sanitizer builds' test programs (100 MB each) in half the time of the default
# linker; the cross-build keeps its toolchain's own.
if(NOT CMAKE_CROSSCOMPILING)
  include(CheckLinkerFlag)
  check_linker_flag(CXX "-fuse-ld=lld" DROVELITH_HAVE_LLD)
  if(DROVELITH_HAVE_LLD)
    add_link_options(-fuse-ld=lld)
  endif()
endif()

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
    add_dependencies(drovelith_async_checks ${target})
    get_property(entries TARGET ${target} PROPERTY DROVELITH_TEST_ENTRIES)
    if(entries)
      set_tests_properties(${entries} PROPERTIES LABELS async)
      continue()
    endif()
    set(script ${CMAKE_CURRENT_BINARY_DIR}/${target}_labels.cmake)
    file(WRITE ${script}
      "if(${target}_TESTS)\n"
      "  set_tests_properties(\${${target}_TESTS} PROPERTIES LABELS async)\n"
      "endif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
  endforeach()
endfunction()

# With DROVELITH_WHOLE_TEST_PROGRAMS (what `make test` configures), each test program is one ctest
# entry, or SHARDS entries that split its cases through GoogleTest's sharding, instead of one
# entry per case: a sanitizer build spends a third to three quarters of a second starting each
# process, which on two cores made up most of a test run. Per-case entries (the default) are for
# `ctest -R <case>` while working on a suite.
option(DROVELITH_WHOLE_TEST_PROGRAMS "one ctest entry per test program (or per shard)" OFF)

# drovelith_test(<name> SOURCES ... LIBS ... [SHARDS n]): a GoogleTest program registered with ctest.
function(drovelith_test name)
  if(NOT DROVELITH_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "SHARDS" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} drovelith_warnings GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  if(CMAKE_CROSSCOMPILING)
    # Under the emulator (wine) each program is one test, since starting the emulator costs more
    # than most tests do; the runner keeps the program's output in a file, never a pipe.
    add_test(NAME ${name}
             COMMAND ${PROJECT_SOURCE_DIR}/scripts/wine-test.sh ${CMAKE_CROSSCOMPILING_EMULATOR}
                     $<TARGET_FILE:${name}> ${CMAKE_BINARY_DIR}/test-logs)
    set_tests_properties(${name} PROPERTIES TIMEOUT 300)
  elseif(DROVELITH_WHOLE_TEST_PROGRAMS)
    if(NOT T_SHARDS)
      set(T_SHARDS 1)
    endif()
    set(entries)
    if(T_SHARDS EQUAL 1)
      add_test(NAME ${name} COMMAND ${name})
      list(APPEND entries ${name})
    else()
      math(EXPR last "${T_SHARDS} - 1")
      foreach(index RANGE ${last})
        add_test(NAME ${name}/${index} COMMAND ${name})
        set_tests_properties(${name}/${index} PROPERTIES
          ENVIRONMENT "GTEST_TOTAL_SHARDS=${T_SHARDS};GTEST_SHARD_INDEX=${index}")
        list(APPEND entries ${name}/${index})
      endforeach()
    endif()
    set_tests_properties(${entries} PROPERTIES TIMEOUT 900)
    set_property(TARGET ${name} PROPERTY DROVELITH_TEST_ENTRIES ${entries})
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

