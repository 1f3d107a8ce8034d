# The outgoing HTTP layer: libcurl (OpenSSL build) driven by a multi loop on its own thread,
# bodies streamed to the Asio executors of the callers.
# Debian ships libcurl for the host only; a cross-build without one for its target leaves this
# layer (and the modules that need it) out instead of failing.
if(WIN32)
  find_package(CURL QUIET)
  if(NOT CURL_FOUND)
    message(STATUS "libcurl for the target not found: the HTTP layer and the LLM clients are not built")
    return()
  endif()
else()
  find_package(CURL REQUIRED)
endif()
find_package(OpenSSL 3 REQUIRED)  # the TLS test makes its own certificate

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
  LIBS drovelith_http_client drovelith_test_support OpenSSL::SSL)
drovelith_label_async_tests(http_client_test)
