# Shared test doubles: the loopback HTTP server that plays recorded provider streams, and the
# fixture streams under tests/support/fixtures.
if(DROVELITH_TESTS OR DROVELITH_BENCH)
  add_library(drovelith_test_support STATIC
    ${PROJECT_SOURCE_DIR}/tests/support/loopback_http_server.cpp
  )
  target_include_directories(drovelith_test_support PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_definitions(drovelith_test_support
    PRIVATE DROVELITH_TEST_FIXTURES_DIR="${PROJECT_SOURCE_DIR}/tests/support/fixtures")
  target_link_libraries(drovelith_test_support PUBLIC Boost::headers Threads::Threads PRIVATE drovelith_warnings)
endif()
