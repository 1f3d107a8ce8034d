# Read-only registry view: the interface and text decoding, the view of this platform (the registry
# on Windows, the engine's installation list on Linux), and the in-memory fake the tests use.
if(WIN32)
  set(_drovelith_registry_system ${PROJECT_SOURCE_DIR}/platform/windows/registry_windows.cpp)
else()
  set(_drovelith_registry_system ${PROJECT_SOURCE_DIR}/platform/linux/registry_linux.cpp)
endif()

add_library(drovelith_platform_registry STATIC
  ${PROJECT_SOURCE_DIR}/platform/registry.cpp
  ${PROJECT_SOURCE_DIR}/platform/memory_registry_key.cpp
  ${_drovelith_registry_system}
)
target_include_directories(drovelith_platform_registry PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(drovelith_platform_registry PUBLIC drovelith_support PRIVATE drovelith_warnings)
if(WIN32)
  target_link_libraries(drovelith_platform_registry PRIVATE advapi32)
endif()
drovelith_app_module(drovelith_platform_registry)

add_library(drovelith_platform_registry_fake STATIC
  ${PROJECT_SOURCE_DIR}/platform/sim/registry_fake.cpp
)
target_link_libraries(drovelith_platform_registry_fake PUBLIC drovelith_platform_registry PRIVATE drovelith_warnings)

drovelith_test(platform_registry_test
  SOURCES ${PROJECT_SOURCE_DIR}/platform/tests/registry_test.cpp
  LIBS drovelith_platform_registry_fake)
if(WIN32)
  # Reads values that reg.exe writes into a key of the test's own (under wine: in its prefix).
  drovelith_test(platform_registry_windows_test
    SOURCES ${PROJECT_SOURCE_DIR}/platform/tests/windows/registry_windows_test.cpp
    LIBS drovelith_platform_registry)
else()
  drovelith_test(platform_registry_linux_test
    SOURCES ${PROJECT_SOURCE_DIR}/platform/tests/registry_linux_test.cpp
    LIBS drovelith_platform_registry)
endif()
