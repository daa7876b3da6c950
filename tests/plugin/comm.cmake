# The ost codec is checked against one that rpcgen generates from ost_msgs.x.
set(gen ${CMAKE_CURRENT_BINARY_DIR}/ostgen)
# The folder exists before any generator changes into it (Ninja makes an
# output's folder itself; Makefiles do not).
file(MAKE_DIRECTORY ${gen})
add_custom_command(
  OUTPUT ${gen}/ost_msgs.h ${gen}/ost_msgs_xdr.c
  COMMAND ${CMAKE_COMMAND} -E copy ${dir}/ost_msgs.x ${gen}/ost_msgs.x
  # rpcgen refuses to overwrite its outputs, which a rebuild would need.
  COMMAND ${CMAKE_COMMAND} -E rm -f ost_msgs.h ost_msgs_xdr.c
  # rpcgen will not write over an older output.
  COMMAND ${CMAKE_COMMAND} -E rm -f ost_msgs.h ost_msgs_xdr.c
  COMMAND rpcgen -h -o ost_msgs.h ost_msgs.x
  COMMAND rpcgen -c -o ost_msgs_xdr.c ost_msgs.x
  WORKING_DIRECTORY ${gen}
  DEPENDS ${dir}/ost_msgs.x
  VERBATIM)
if(NOT TARGET ost_msgs_gen)
  add_library(ost_msgs_gen STATIC ${gen}/ost_msgs_xdr.c)
  target_include_directories(ost_msgs_gen PUBLIC ${gen})
  target_compile_options(ost_msgs_gen PRIVATE -w)
  target_link_libraries(ost_msgs_gen PUBLIC PkgConfig::TIRPC)
  if(ORVIK_SANITIZER)
    set_target_properties(ost_msgs_gen PROPERTIES EXCLUDE_FROM_ALL ON)
  endif()
endif()
orvik_gtest(plugin_ost_codec_test SOURCES ${dir}/ost_codec_test.cc
            LIBS plugin_MT ost_msgs_gen SANITIZE address)
orvik_gtest(plugin_comm_test SOURCES ${dir}/comm_test.cc LIBS plugin_MT SANITIZE address)
list(APPEND ORVIK_CUSTOM_TESTS ost_codec_test comm_test)
orvik_gtest(plugin_ost_carriers_test SOURCES ${dir}/ost_carriers_test.cc LIBS plugin_MT
            LABELS loopback appliance SANITIZE address TIMEOUT 120)
list(APPEND ORVIK_CUSTOM_TESTS ost_carriers_test)
if(TARGET plugin_ost_carriers_test AND TARGET ost-appliance)
  add_dependencies(plugin_ost_carriers_test ost-appliance)
endif()
orvik_gtest(plugin_ost_hostile_test
            SOURCES ${dir}/ost_hostile_test.cc ${PROJECT_SOURCE_DIR}/tools/appliance/xcomm_server.cc
            LIBS plugin_MT LABELS loopback fuzz SANITIZE address TIMEOUT 120)
list(APPEND ORVIK_CUSTOM_TESTS ost_hostile_test)
# The random-input twin of the fuzz-ost-codec target.
orvik_gtest(plugin_ost_peer_bytes_test SOURCES ${dir}/ost_peer_bytes_test.cc LIBS plugin_MT
            LABELS fuzz SANITIZE address)
list(APPEND ORVIK_CUSTOM_TESTS ost_peer_bytes_test)
