# Global shortcuts: the shortcut parser and the facility interface (platform/global_shortcut), the
# X11 facility on Linux and the hot-key facility on Windows, the fake for tests
# (platform/sim/global_shortcut_fake), and the hotkey commands with the start-up registration
# (app/shortcut).
if(WIN32)
  set(_shortcut_system ${PROJECT_SOURCE_DIR}/platform/windows/global_shortcut_windows.cpp)
else()
  find_package(X11 REQUIRED)
  set(_shortcut_system ${PROJECT_SOURCE_DIR}/platform/linux/global_shortcut_x11.cpp)
endif()
add_library(drovelith_platform_shortcut STATIC
  ${PROJECT_SOURCE_DIR}/platform/global_shortcut.cpp
  ${_shortcut_system})
target_include_directories(drovelith_platform_shortcut PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(drovelith_platform_shortcut PUBLIC drovelith_support PRIVATE drovelith_warnings)
if(WIN32)
  target_link_libraries(drovelith_platform_shortcut PRIVATE user32)
else()
  target_link_libraries(drovelith_platform_shortcut PRIVATE X11::X11 Threads::Threads)
endif()
drovelith_app_module(drovelith_platform_shortcut)

add_library(drovelith_platform_shortcut_fake STATIC ${PROJECT_SOURCE_DIR}/platform/sim/global_shortcut_fake.cpp)
target_link_libraries(drovelith_platform_shortcut_fake PUBLIC drovelith_platform_shortcut PRIVATE drovelith_warnings)

add_library(drovelith_app_shortcut STATIC ${PROJECT_SOURCE_DIR}/app/shortcut.cpp)
target_include_directories(drovelith_app_shortcut PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(drovelith_app_shortcut PUBLIC drovelith_config drovelith_platform_shortcut PRIVATE drovelith_warnings)
drovelith_app_module(drovelith_app_shortcut)

drovelith_module_tests(drovelith_platform_shortcut
  ${PROJECT_SOURCE_DIR}/platform/tests/global_shortcut_parse_test.cpp)
if(WIN32)
  drovelith_module_tests(drovelith_platform_shortcut
    ${PROJECT_SOURCE_DIR}/platform/tests/global_shortcut_windows_test.cpp)
endif()
drovelith_test(hotkey_commands_test
  SOURCES ${PROJECT_SOURCE_DIR}/app/tests/hotkey_commands_test.cpp
  LIBS drovelith_app_shortcut drovelith_platform_shortcut_fake)

# The X11 facility against a real X server: the test runs on a private Xvfb display (started by
# scripts/run-with-display.sh, so it needs no display of its own) and presses keys with xdotool.
# One ctest entry for the whole program, so one X server; the lock keeps display tests apart.
if(DROVELITH_TESTS AND NOT WIN32)
  add_executable(global_shortcut_x11_test ${PROJECT_SOURCE_DIR}/platform/tests/global_shortcut_x11_test.cpp)
  target_link_libraries(global_shortcut_x11_test PRIVATE drovelith_platform_shortcut drovelith_warnings
    GTest::gtest GTest::gtest_main Threads::Threads)
  add_test(NAME global_shortcut_x11_test
    COMMAND ${PROJECT_SOURCE_DIR}/scripts/run-with-display.sh $<TARGET_FILE:global_shortcut_x11_test>)
  set_tests_properties(global_shortcut_x11_test PROPERTIES TIMEOUT 120 RESOURCE_LOCK x_display)
endif()
