# Engine discovery and the plug-in check (the detect_ue_installations and check_plugin_installed
# commands).
add_library(drovelith_app_installation STATIC
  ${PROJECT_SOURCE_DIR}/app/commands/installation.cpp
)
target_include_directories(drovelith_app_installation PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(drovelith_app_installation PUBLIC drovelith_platform_registry drovelith_support
  PRIVATE drovelith_ipc_server drovelith_warnings)
drovelith_app_module(drovelith_app_installation)

# The suite works on POSIX files (mkdtemp, a FIFO); the Windows build compiles the module only.
if(NOT WIN32)
  drovelith_test(installation_test
    SOURCES ${PROJECT_SOURCE_DIR}/app/commands/tests/installation_test.cpp
    LIBS drovelith_app_installation drovelith_platform_registry_fake)
endif()
