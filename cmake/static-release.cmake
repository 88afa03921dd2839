# The release form of the Linux program (TL_STATIC, the `release-static` preset): every library but
# the C library linked statically, so the running program maps only the code it uses and no library
# it never calls (Debian's shared libcurl alone brings in GnuTLS, p11-kit, LDAP, RTMP, SSH and HTTP/2
# libraries). It compiles exactly as the release build does (Debian's headers, the same flags), so
# the two share their compiled objects through ccache and differ only in the link: curl (HTTP and
# HTTPS over OpenSSL only), libzip, {fmt} and libxml2 (without ICU and liblzma) are archives from
# scripts/release-deps (built once from Debian's sources of the installed versions into a cache
# outside the clone), the others Debian's own static archives. --gc-sections drops what the program
# never calls from those archives (built with a section per function); the program carries no
# symbols (-s, CMakeLists.txt).
# Included by CMakeLists.txt before the libraries are looked up.
if(NOT TL_RELEASE_DEPS)
  if(DEFINED ENV{TL_RELEASE_DEPS} AND NOT "$ENV{TL_RELEASE_DEPS}" STREQUAL "")
    set(TL_RELEASE_DEPS "$ENV{TL_RELEASE_DEPS}")
  else()
    execute_process(COMMAND ${CMAKE_CURRENT_LIST_DIR}/../scripts/release-deps
                    OUTPUT_VARIABLE TL_RELEASE_DEPS OUTPUT_STRIP_TRAILING_WHITESPACE
                    RESULT_VARIABLE deps_result)
    if(NOT deps_result EQUAL 0)
      message(FATAL_ERROR "scripts/release-deps failed")
    endif()
  endif()
  set(TL_RELEASE_DEPS "${TL_RELEASE_DEPS}" CACHE PATH "Prefix of the static curl, libzip, fmt and libxml2 (scripts/release-deps)")
endif()

set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
set(OPENSSL_USE_STATIC_LIBS TRUE)
set(ZLIB_USE_STATIC_LIBS ON)
add_link_options(-static-libstdc++ -static-libgcc -Wl,--gc-sections -Wl,-O1 -Wl,--as-needed -Wl,-z,pack-relative-relocs)

# Called after the libraries were found: links the archives of release-deps in place of what
# pkg-config named, and gives each static archive the libraries it needs itself (an archive names
# none), which the link line then puts after it.
function(tl_static_dependencies)
  find_package(ZLIB REQUIRED)
  # As imported archives, so the link line puts what each needs after it.
  add_library(tl_curl_static STATIC IMPORTED)
  set_target_properties(tl_curl_static PROPERTIES IMPORTED_LOCATION ${TL_RELEASE_DEPS}/lib/libcurl.a
    INTERFACE_LINK_LIBRARIES "OpenSSL::SSL;OpenSSL::Crypto;ZLIB::ZLIB;Threads::Threads")
  set_property(TARGET PkgConfig::CURL PROPERTY INTERFACE_LINK_LIBRARIES tl_curl_static)
  add_library(tl_zip_static STATIC IMPORTED)
  set_target_properties(tl_zip_static PROPERTIES IMPORTED_LOCATION ${TL_RELEASE_DEPS}/lib/libzip.a
    INTERFACE_LINK_LIBRARIES ZLIB::ZLIB)
  set_property(TARGET PkgConfig::LIBZIP PROPERTY INTERFACE_LINK_LIBRARIES tl_zip_static)
  add_library(tl_xml2_static STATIC IMPORTED)
  set_target_properties(tl_xml2_static PROPERTIES IMPORTED_LOCATION ${TL_RELEASE_DEPS}/lib/libxml2.a
    INTERFACE_LINK_LIBRARIES "Threads::Threads;m")
  set_property(TARGET PkgConfig::LIBXML2 PROPERTY INTERFACE_LINK_LIBRARIES tl_xml2_static)
  target_link_libraries(PkgConfig::PNG INTERFACE ZLIB::ZLIB m)
  target_link_libraries(OpenSSL::Crypto INTERFACE Threads::Threads ${CMAKE_DL_LIBS})
  # {fmt} as its archive, with the definition Debian's shared target gives its users, so every
  # object compiles as in the release build (on Linux it only sets the visibility of fmt's API).
  add_library(tl_fmt_static INTERFACE)
  target_link_libraries(tl_fmt_static INTERFACE ${TL_RELEASE_DEPS}/lib/libfmt.a)
  target_compile_definitions(tl_fmt_static INTERFACE FMT_SHARED)
endfunction()
