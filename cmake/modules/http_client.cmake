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

# drovelith_label_async_tests(<test program>...): gives the discovered tests of each program the
# ctest label `async` (threads and coroutines; the ThreadSanitizer run picks them by it). The
# discovered names exist only when ctest reads the test files, so a script read after them sets
# the label.
function(drovelith_label_async_tests)
  if(NOT DROVELITH_TESTS OR CMAKE_CROSSCOMPILING)
    return()
  endif()
  foreach(target IN LISTS ARGN)
    set(script ${CMAKE_BINARY_DIR}/${target}_labels.cmake)
    file(WRITE ${script}
      "if(${target}_TESTS)\n"
      "  set_tests_properties(\${${target}_TESTS} PROPERTIES LABELS async)\n"
      "endif()\n")
    set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY TEST_INCLUDE_FILES ${script})
    # The ThreadSanitizer build makes only drovelith_async_checks, so the program joins it.
    if(TARGET drovelith_async_checks)
      add_dependencies(drovelith_async_checks ${target})
    endif()
  endforeach()
endfunction()

# Tested against the loopback server of tests/support (declared in test_support.cmake).
drovelith_test(http_client_test
  SOURCES ${PROJECT_SOURCE_DIR}/platform/tests/http_client_test.cpp
  LIBS drovelith_http_client drovelith_test_support OpenSSL::SSL)
drovelith_label_async_tests(http_client_test)
