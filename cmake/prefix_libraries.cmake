# The libraries of a Windows build, taken from one prefix of static libraries (scripts/windows-deps) and the
# Boost headers Debian ships, under the target names the rest of the build uses.
set(prefix ${QUILL_DEPS_PREFIX})
if(NOT EXISTS ${prefix}/lib/libcurl.a)
  message(FATAL_ERROR "QUILL_DEPS_PREFIX=${prefix} holds no libcurl.a: build it with scripts/windows-deps")
endif()

# Only Boost's own folder reaches the include path: /usr/include holds the build machine's C library headers.
set(boost_include ${PROJECT_BINARY_DIR}/boost-include)
file(MAKE_DIRECTORY ${boost_include})
file(CREATE_LINK ${QUILL_BOOST_HEADERS} ${boost_include}/boost SYMBOLIC)

add_library(Boost::headers INTERFACE IMPORTED)
set_target_properties(Boost::headers PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${boost_include}
  INTERFACE_COMPILE_DEFINITIONS "BOOST_ALL_NO_LIB")
add_library(Boost::system INTERFACE IMPORTED)
set_target_properties(Boost::system PROPERTIES INTERFACE_LINK_LIBRARIES Boost::headers)
# Boost.JSON and Boost.URL compiled from their headers, as their documentation allows.
add_library(quill_boost_sources STATIC ${PROJECT_SOURCE_DIR}/cmake/boost_sources.cpp)
target_link_libraries(quill_boost_sources PUBLIC Boost::headers)
add_library(Boost::json ALIAS quill_boost_sources)
add_library(Boost::url ALIAS quill_boost_sources)

set(system_libraries ws2_32 mswsock crypt32 secur32 bcrypt advapi32 user32 iphlpapi ntdll)

add_library(OpenSSL::Crypto STATIC IMPORTED)
set_target_properties(OpenSSL::Crypto PROPERTIES IMPORTED_LOCATION ${prefix}/lib/libcrypto.a
  INTERFACE_INCLUDE_DIRECTORIES ${prefix}/include INTERFACE_LINK_LIBRARIES "${system_libraries}")
add_library(OpenSSL::SSL STATIC IMPORTED)
set_target_properties(OpenSSL::SSL PROPERTIES IMPORTED_LOCATION ${prefix}/lib/libssl.a
  INTERFACE_LINK_LIBRARIES OpenSSL::Crypto)

# The full path: a bare "z" would find the import library and need a zlib DLL.
add_library(quill_zlib STATIC IMPORTED)
set_target_properties(quill_zlib PROPERTIES IMPORTED_LOCATION /usr/x86_64-w64-mingw32/lib/libz.a)

add_library(PkgConfig::NGHTTP2 STATIC IMPORTED)
set_target_properties(PkgConfig::NGHTTP2 PROPERTIES IMPORTED_LOCATION ${prefix}/lib/libnghttp2.a
  INTERFACE_INCLUDE_DIRECTORIES ${prefix}/include INTERFACE_COMPILE_DEFINITIONS NGHTTP2_STATICLIB)

add_library(CURL::libcurl STATIC IMPORTED)
set_target_properties(CURL::libcurl PROPERTIES IMPORTED_LOCATION ${prefix}/lib/libcurl.a
  INTERFACE_INCLUDE_DIRECTORIES ${prefix}/include INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB
  INTERFACE_LINK_LIBRARIES "PkgConfig::NGHTTP2;quill_zlib;${system_libraries}")

find_package(Threads REQUIRED)
