# The utility library for Windows: every lib_quillon_c source but the POSIX
# forms, with the Windows forms of quillon/ in their place.
find_package(ZLIB REQUIRED)
find_library(ORVIK_WIN_BZ2 bz2 REQUIRED)
find_library(ORVIK_WIN_PCRE pcre REQUIRED)
find_library(ORVIK_WIN_TOMCRYPT tomcrypt REQUIRED)
file(GLOB_RECURSE quillon_common CONFIGURE_DEPENDS ${ORVIK_TOP}/lib_quillon_c/*.cc)
list(FILTER quillon_common EXCLUDE REGEX "_posix\\.cc$")
file(GLOB quillon_win CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/quillon/*.cc)
add_library(quillon STATIC ${quillon_common} ${quillon_win})
target_include_directories(quillon PUBLIC ${ORVIK_TOP})
# The static PCRE is linked in; its header would otherwise ask for the DLL.
# 64-bit off_t and struct stat sizes, as on Linux.
target_compile_definitions(quillon PUBLIC PCRE_STATIC _FILE_OFFSET_BITS=64)
target_link_libraries(quillon PUBLIC orvik_win OpenSSL::SSL OpenSSL::Crypto ZLIB::ZLIB
                      ${ORVIK_WIN_BZ2} ${ORVIK_WIN_PCRE} ${ORVIK_WIN_TOMCRYPT}
                      ws2_32 advapi32 netapi32 userenv crypt32)
