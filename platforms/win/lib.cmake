# The data-mover client, page cache and xcomm transport for Windows: the
# common lib/ sources with the Windows forms of local file I/O, the xcomm
# platform and the shadow files in place of their POSIX files.
find_package(OpenSSL REQUIRED)
# Everything but the POSIX forms (`_posix`), less the common modules that
# orvik_win already holds (`common` in CMakeLists.txt): the platform layer
# calls them itself, and a second copy here would define them twice.
file(GLOB dm_common CONFIGURE_DEPENDS ${ORVIK_TOP}/lib/*.cc)
list(FILTER dm_common EXCLUDE REGEX "_posix\\.cc$")
list(REMOVE_ITEM dm_common ${common})
file(GLOB dm_win CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/dm/*.cc)
add_library(orvik_win_dm STATIC ${dm_common} ${dm_win})
# 64-bit sizes in struct stat (dm_stat hands one to the plug-in).
target_compile_definitions(orvik_win_dm PUBLIC _FILE_OFFSET_BITS=64)
target_link_libraries(orvik_win_dm PUBLIC orvik_win OpenSSL::SSL OpenSSL::Crypto ws2_32 crypt32)
