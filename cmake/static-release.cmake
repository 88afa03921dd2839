# The release form of the Linux program (TL_STATIC, the `release` preset): every library but the C
# library linked statically, so the running program maps only the code it uses and no library it
# never calls (Debian's shared libcurl alone brings in GnuTLS, p11-kit, LDAP, RTMP, SSH and HTTP/2
# libraries). curl (HTTP and HTTPS over OpenSSL only) and libzip come from scripts/release-deps
# (built once from Debian's sources into a cache outside the clone); the others are Debian's own
# static archives; {fmt} is compiled in header-only. Sections per function and data item with
# --gc-sections, link-time optimisation, and no symbols or debug information in the program.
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
  set(TL_RELEASE_DEPS "${TL_RELEASE_DEPS}" CACHE PATH "Prefix of the static curl and libzip (scripts/release-deps)")
endif()

list(PREPEND CMAKE_PREFIX_PATH "${TL_RELEASE_DEPS}")
set(ENV{PKG_CONFIG_PATH} "${TL_RELEASE_DEPS}/lib/pkgconfig")
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
set(OPENSSL_USE_STATIC_LIBS TRUE)
set(ZLIB_USE_STATIC_LIBS ON)
set(CMAKE_INTERPROCEDURAL_OPTIMIZATION ON)
add_compile_options(-ffunction-sections -fdata-sections)
add_link_options(-static-libstdc++ -static-libgcc -Wl,--gc-sections -Wl,-O1 -Wl,--as-needed)

# Called after the libraries were found: static archives name none of their own dependencies,
# so each gets them here, and the link line puts them after it.
function(tl_static_dependencies)
  find_package(ZLIB REQUIRED)
  target_link_libraries(PkgConfig::CURL INTERFACE OpenSSL::SSL OpenSSL::Crypto ZLIB::ZLIB Threads::Threads)
  target_link_libraries(PkgConfig::LIBZIP INTERFACE ZLIB::ZLIB)
  target_link_libraries(PkgConfig::PNG INTERFACE ZLIB::ZLIB m)
  target_link_libraries(OpenSSL::Crypto INTERFACE Threads::Threads ${CMAKE_DL_LIBS})
endfunction()
