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

# The C libraries, built for the target from Debian's source packages by
# scripts/build-windows-libs.sh into a folder outside the build tree (its path is the last line the
# script prints; scripts/run-windows-tests.sh passes it). Static, so each import names the Windows
# system libraries it calls.
set(DROVELITH_WINDOWS_LIBS "$ENV{DROVELITH_WINDOWS_LIBS}" CACHE PATH
  "Folder of the target's OpenSSL, curl, brotli and SQLite (scripts/build-windows-libs.sh prints it)")
if(NOT DROVELITH_WINDOWS_LIBS OR NOT EXISTS ${DROVELITH_WINDOWS_LIBS}/versions.txt)
  message(FATAL_ERROR "The Windows libraries are missing: configure with "
    "-DDROVELITH_WINDOWS_LIBS=$(bash scripts/build-windows-libs.sh | tail -1)")
endif()

# drovelith_windows_library(<target> <archive name> [system or imported libraries...])
function(drovelith_windows_library target archive)
  set(file ${DROVELITH_WINDOWS_LIBS}/lib/lib${archive}.a)
  if(NOT EXISTS ${file})
    message(FATAL_ERROR "${file} is missing: rebuild with scripts/build-windows-libs.sh")
  endif()
  add_library(${target} STATIC IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES IMPORTED_LOCATION ${file}
    INTERFACE_INCLUDE_DIRECTORIES ${DROVELITH_WINDOWS_LIBS}/include
    INTERFACE_SYSTEM_INCLUDE_DIRECTORIES ${DROVELITH_WINDOWS_LIBS}/include
    INTERFACE_LINK_LIBRARIES "${ARGN}")
endfunction()

drovelith_windows_library(OpenSSL::Crypto crypto ws2_32 gdi32 crypt32 bcrypt advapi32 user32)
drovelith_windows_library(OpenSSL::SSL ssl OpenSSL::Crypto)
drovelith_windows_library(CURL::libcurl curl OpenSSL::SSL OpenSSL::Crypto ws2_32 crypt32 secur32 bcrypt
  advapi32 iphlpapi)
set_property(TARGET CURL::libcurl APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB)
drovelith_windows_library(drovelith_brotlicommon brotlicommon)
drovelith_windows_library(drovelith_brotlidec brotlidec drovelith_brotlicommon)
drovelith_windows_library(drovelith_brotlienc brotlienc drovelith_brotlicommon)
drovelith_windows_library(SQLite::SQLite3 sqlite3)
# The modules' own find_package calls (the host build's) find these imports: a package
# configuration file in the redirect folder is taken before any search.
file(STRINGS ${DROVELITH_WINDOWS_LIBS}/include/openssl/opensslv.h _openssl_version
  REGEX "^# *define +OPENSSL_VERSION_TEXT")
string(REGEX MATCH "[0-9]+\\.[0-9]+\\.[0-9]+" _openssl_version "${_openssl_version}")
file(STRINGS ${DROVELITH_WINDOWS_LIBS}/include/curl/curlver.h _curl_version REGEX "^#define LIBCURL_VERSION ")
string(REGEX MATCH "[0-9]+\\.[0-9]+\\.[0-9]+" _curl_version "${_curl_version}")
file(STRINGS ${DROVELITH_WINDOWS_LIBS}/include/sqlite3.h _sqlite_version REGEX "^#define SQLITE_VERSION ")
string(REGEX MATCH "[0-9]+\\.[0-9]+\\.[0-9]+" _sqlite_version "${_sqlite_version}")
foreach(package IN ITEMS "openssl;${_openssl_version}" "curl;${_curl_version}" "sqlite3;${_sqlite_version}")
  list(GET package 0 name)
  list(GET package 1 version)
  file(WRITE ${CMAKE_FIND_PACKAGE_REDIRECTS_DIR}/${name}-config.cmake
    "# The target's ${name}: imported by cmake/windows-dependencies.cmake.\n")
  file(WRITE ${CMAKE_FIND_PACKAGE_REDIRECTS_DIR}/${name}-config-version.cmake
    "set(PACKAGE_VERSION ${version})\n"
    "if(PACKAGE_FIND_VERSION VERSION_GREATER PACKAGE_VERSION)\n"
    "  set(PACKAGE_VERSION_COMPATIBLE FALSE)\n"
    "else()\n"
    "  set(PACKAGE_VERSION_COMPATIBLE TRUE)\n"
    "endif()\n")
endforeach()
# The shell's brotli look-ups.
set(BROTLI_INCLUDE_DIR ${DROVELITH_WINDOWS_LIBS}/include CACHE PATH "" FORCE)
set(BROTLI_DEC_LIBRARY drovelith_brotlidec CACHE STRING "" FORCE)
set(BROTLI_ENC_LIBRARY drovelith_brotlienc CACHE STRING "" FORCE)
