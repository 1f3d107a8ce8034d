# Platform layer: the per-user application-data folders, whole-file reads with atomic replacing
# writes, and the per-user protected file for key material. Linux sources here, Windows sources
# under platform/windows/ (built only by the Windows cross-build); the sim is header-only.
if(WIN32)
  set(_platform_files_sources
    ${PROJECT_SOURCE_DIR}/platform/windows/app_data_dir.cpp
    ${PROJECT_SOURCE_DIR}/platform/windows/file_io.cpp
    ${PROJECT_SOURCE_DIR}/platform/windows/protected_file.cpp
    ${PROJECT_SOURCE_DIR}/platform/temp_name.cpp)
else()
  set(_platform_files_sources
    ${PROJECT_SOURCE_DIR}/platform/linux/app_data_dir.cpp
    ${PROJECT_SOURCE_DIR}/platform/linux/file_io.cpp
    ${PROJECT_SOURCE_DIR}/platform/linux/protected_file.cpp
    ${PROJECT_SOURCE_DIR}/platform/temp_name.cpp)
endif()
add_library(drovelith_platform_files STATIC ${_platform_files_sources})
target_include_directories(drovelith_platform_files PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(drovelith_platform_files PUBLIC drovelith_support PRIVATE drovelith_warnings)
if(WIN32)
  target_link_libraries(drovelith_platform_files PRIVATE shell32 ole32 crypt32)
endif()
drovelith_app_module(drovelith_platform_files)

if(WIN32)
  # The Windows suites run under wine: known folders, DPAPI sealing, Windows file replacing.
  drovelith_module_tests(drovelith_platform_files
    ${PROJECT_SOURCE_DIR}/platform/tests/windows/platform_files_windows_test.cpp)
else()
  drovelith_module_tests(drovelith_platform_files
    ${PROJECT_SOURCE_DIR}/platform/tests/atomic_file_io_test.cpp
    ${PROJECT_SOURCE_DIR}/platform/tests/app_data_dir_test.cpp
    ${PROJECT_SOURCE_DIR}/platform/tests/protected_file_test.cpp)
endif()
