# The system font list: the font collection of the platform (fontconfig on Linux, DirectWrite on
# Windows; platform/fonts) and the get_system_fonts command with its naming, sorting and display
# names (app/fonts).
if(WIN32)
  set(_fonts_system ${PROJECT_SOURCE_DIR}/platform/windows/fonts_directwrite.cpp)
else()
  find_package(Fontconfig REQUIRED)
  set(_fonts_system ${PROJECT_SOURCE_DIR}/platform/linux/fonts_fontconfig.cpp)
endif()
add_library(drovelith_platform_fonts STATIC ${_fonts_system})
target_include_directories(drovelith_platform_fonts PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(drovelith_platform_fonts PUBLIC drovelith_support PRIVATE drovelith_warnings)
if(WIN32)
  target_link_libraries(drovelith_platform_fonts PRIVATE dwrite)
else()
  target_link_libraries(drovelith_platform_fonts PRIVATE Fontconfig::Fontconfig)
endif()
drovelith_app_module(drovelith_platform_fonts)

add_library(drovelith_app_fonts STATIC ${PROJECT_SOURCE_DIR}/app/fonts.cpp)
target_include_directories(drovelith_app_fonts PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(drovelith_app_fonts PUBLIC drovelith_platform_fonts drovelith_support PRIVATE drovelith_warnings)
drovelith_app_module(drovelith_app_fonts)

drovelith_module_tests(drovelith_app_fonts ${PROJECT_SOURCE_DIR}/app/tests/system_fonts_test.cpp)
if(WIN32)
  drovelith_module_tests(drovelith_platform_fonts ${PROJECT_SOURCE_DIR}/platform/tests/fonts_directwrite_test.cpp)
else()
  drovelith_module_tests(drovelith_app_fonts
    ${PROJECT_SOURCE_DIR}/platform/tests/fonts_fontconfig_test.cpp
    ${PROJECT_SOURCE_DIR}/app/tests/system_fonts_fontconfig_test.cpp)
endif()
