# The libraries of the Windows cross-build. Boost, nlohmann/json and fmt are header-only (fmt with
# FMT_HEADER_ONLY), so the host's Debian headers serve the target too; each is reached through a
# folder of the build tree that holds only a symbolic link to that one library's headers, so no
# other host header (glibc, Linux) can be picked up by mistake. GoogleTest is compiled for the
# target from Debian's source package.

set(_host_headers ${CMAKE_BINARY_DIR}/host-headers)

# drovelith_host_header_library(<target> <folder under /usr/include> [definitions...])
function(drovelith_host_header_library target folder)
  set(dir ${_host_headers}/${folder})
  if(NOT EXISTS /usr/include/${folder})
    message(FATAL_ERROR "/usr/include/${folder} is missing: run scripts/install-deps.sh")
  endif()
  file(MAKE_DIRECTORY ${dir})
  if(NOT EXISTS ${dir}/${folder})
    file(CREATE_LINK /usr/include/${folder} ${dir}/${folder} SYMBOLIC)
  endif()
  add_library(${target} INTERFACE IMPORTED GLOBAL)
  # SYSTEM: warnings inside these headers are the libraries' business, not ours.
  set_target_properties(${target} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${dir}
                                             INTERFACE_SYSTEM_INCLUDE_DIRECTORIES ${dir})
  if(ARGN)
    set_target_properties(${target} PROPERTIES INTERFACE_COMPILE_DEFINITIONS "${ARGN}")
  endif()
endfunction()

drovelith_host_header_library(Boost::headers boost)
# Asio on Windows needs the socket libraries even when only pipes and timers are used.
set_property(TARGET Boost::headers APPEND PROPERTY INTERFACE_LINK_LIBRARIES ws2_32 mswsock)
drovelith_host_header_library(nlohmann_json::nlohmann_json nlohmann)
drovelith_host_header_library(fmt::fmt fmt FMT_HEADER_ONLY)

if(DROVELITH_TESTS)
  set(DROVELITH_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources to build for the target")
  if(NOT EXISTS ${DROVELITH_GOOGLETEST_SOURCE}/CMakeLists.txt)
    message(FATAL_ERROR "${DROVELITH_GOOGLETEST_SOURCE} is missing: install Debian's googletest package")
  endif()
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  add_subdirectory(${DROVELITH_GOOGLETEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
endif()
