# Project-wide compile settings and small helpers.

add_library(drovelith_warnings INTERFACE)
target_compile_options(drovelith_warnings INTERFACE -Wall -Wextra)

if(DROVELITH_SANITIZE)
  list(JOIN DROVELITH_SANITIZE "," _drovelith_san)
  add_compile_options(-fsanitize=${_drovelith_san} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${_drovelith_san})
endif()

# drovelith_test(<name> SOURCES ... LIBS ...): a GoogleTest program registered with ctest.
function(drovelith_test name)
  if(NOT DROVELITH_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} drovelith_warnings GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()
