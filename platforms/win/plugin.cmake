# The plug-in for Windows: the common plugin/ sources with the Windows forms
# of their platform parts (platforms/win/*_win.cc, the log, the ini reader,
# Winsock and the share), linked into libstspiOrvik.dll with the data-mover
# client; and the host driver ost-host.exe that loads it.
# Everything but the POSIX forms (`_posix`), less the common modules that
# orvik_win already holds (`common` in CMakeLists.txt).
file(GLOB pgn_common CONFIGURE_DEPENDS ${ORVIK_TOP}/plugin/*.cc)
list(FILTER pgn_common EXCLUDE REGEX "_posix\\.cc$")
list(REMOVE_ITEM pgn_common ${common})
add_library(orvik_win_plugin OBJECT ${pgn_common})
# dm.h hands the plug-in a struct stat; both sides see the 64-bit one.
target_compile_definitions(orvik_win_plugin PUBLIC _FILE_OFFSET_BITS=64)
target_link_libraries(orvik_win_plugin PUBLIC orvik_win)
# The deduplication library the adapter calls through its zavo2 table.
target_link_libraries(orvik_win_plugin PUBLIC vuridodid)
if(TARGET orvik_win_dm)
  target_link_libraries(orvik_win_plugin PUBLIC orvik_win_dm)
endif()

# The DLL exports exactly the names of libstspiOrvik.def (the linker takes
# each from the archives, called or not); nothing else is exported.
if(TARGET orvik_win_dm)
  # The static libcrypto needs Winsock and the certificate store after it.
  set_property(TARGET OpenSSL::Crypto APPEND PROPERTY INTERFACE_LINK_LIBRARIES ws2_32 crypt32)
  set(pgn_def ${CMAKE_CURRENT_SOURCE_DIR}/libstspiOrvik.def)
  add_library(stspiOrvik SHARED ${pgn_def})
  set_target_properties(stspiOrvik PROPERTIES PREFIX "lib" OUTPUT_NAME stspiOrvik
                        LINK_DEPENDS ${pgn_def})
  target_link_libraries(stspiOrvik PRIVATE orvik_win_plugin)
  target_link_options(stspiOrvik PRIVATE -Wl,--exclude-all-symbols -Wl,--no-undefined)
endif()

# ost-host.exe: the host driver with the Windows loader.
add_executable(ost-host ${ORVIK_TOP}/tools/host/ost_host.cc ${ORVIK_TOP}/tools/host/ost_host_servers.cc
               ${ORVIK_TOP}/tools/host/ost_host_images.cc ${ORVIK_TOP}/tools/host/ost_host_copies.cc
               ${ORVIK_TOP}/tools/host/host_dl_win.cc)
target_include_directories(ost-host PRIVATE ${ORVIK_TOP})
target_compile_definitions(ost-host PRIVATE OST_HOST_PLUGIN_DIR=".")
