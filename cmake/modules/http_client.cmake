# The outgoing HTTP layer: libcurl (OpenSSL build) driven by a multi loop on its own thread,
# bodies streamed to the Asio executors of the callers.
find_package(CURL REQUIRED)

add_library(drovelith_http_client STATIC
  ${PROJECT_SOURCE_DIR}/platform/http_client.cpp
)
target_include_directories(drovelith_http_client PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(drovelith_http_client
  PUBLIC drovelith_support Boost::headers Threads::Threads
  PRIVATE CURL::libcurl drovelith_warnings)
drovelith_app_module(drovelith_http_client)

# Tested against the loopback server of tests/support (declared in test_support.cmake).
drovelith_test(http_client_test
  SOURCES ${PROJECT_SOURCE_DIR}/platform/tests/http_client_test.cpp
  LIBS drovelith_http_client drovelith_test_support)
