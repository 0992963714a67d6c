# Third-party libraries, all from Debian's packages. Imported targets keep their include
# folders as system folders, so our -Werror never applies to their headers.
if(WIN32)
  include(${CMAKE_CURRENT_LIST_DIR}/DependenciesWindows.cmake)
  return()
endif()
find_package(Threads REQUIRED)
find_package(GTest REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(yaml-cpp REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(CURL REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(MNL REQUIRED IMPORTED_TARGET libmnl)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(LDNS REQUIRED IMPORTED_TARGET ldns)
# The agent under systemd: readiness notifications and the journal.
pkg_check_modules(SYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
find_path(HTTPLIB_INCLUDE_DIR httplib.h REQUIRED)
add_library(httplib_headers INTERFACE)
target_include_directories(httplib_headers SYSTEM INTERFACE ${HTTPLIB_INCLUDE_DIR})
target_compile_definitions(httplib_headers INTERFACE CPPHTTPLIB_OPENSSL_SUPPORT)
target_link_libraries(httplib_headers INTERFACE OpenSSL::SSL OpenSSL::Crypto Threads::Threads)
# Debian builds cpp-httplib as a shared library (with zlib and brotli): its declarations
# must be compiled with the same switches and linked against it.
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
target_link_libraries(httplib_headers INTERFACE PkgConfig::HTTPLIB)
# kelvoctl's styling layer (display widths) and help pages (Markdown).
pkg_check_modules(UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)
pkg_check_modules(MD4C REQUIRED IMPORTED_TARGET md4c)
# The diagnostics archive (zip with Deflate).
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
