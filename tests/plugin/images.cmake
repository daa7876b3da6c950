# Image caches and the image road: the caches also run under ASan/UBSan.
orvik_gtest(plugin_pgnwrcache_test SOURCES ${dir}/pgnwrcache_test.cc LIBS plugin_MT
            SANITIZE address)
orvik_gtest(plugin_pgnracache_test SOURCES ${dir}/pgnracache_test.cc LIBS plugin_MT
            SANITIZE address)
list(APPEND ORVIK_CUSTOM_TESTS pgnwrcache_test pgnracache_test)
# Data-mover sessions of images against the appliance, in a mount namespace.
orvik_gtest(plugin_pgnimage_test SOURCES ${dir}/pgnimage_test.cc LIBS plugin_MT
            LABELS root namespace loopback appliance TIMEOUT 120)
list(APPEND ORVIK_CUSTOM_TESTS pgnimage_test)
if(TARGET plugin_pgnimage_test AND TARGET ost-appliance)
  add_dependencies(plugin_pgnimage_test ost-appliance)
endif()
# The deduplication adapter on the image road: the test appliance as a
# second process and a stand-in zavo2 library over its simple store.
orvik_gtest(plugin_pgnzavo_test SOURCES ${dir}/pgnzavo_test.cc LIBS plugin_MT vd_store
            LABELS loopback appliance multiprocess TIMEOUT 180)
list(APPEND ORVIK_CUSTOM_TESTS pgnzavo_test)
if(TARGET plugin_pgnzavo_test AND TARGET ost-appliance)
  add_dependencies(plugin_pgnzavo_test ost-appliance)
endif()
# The same road over the zavo2 library and the appliance's Vuridodid service.
orvik_gtest(plugin_pgnzavo_library_test SOURCES ${dir}/pgnzavo_library_test.cc
            ${ORVIK_TESTS}/vuridodid/support/bp_test_util.cc LIBS plugin_MT vuridodid LABELS loopback appliance multiprocess TIMEOUT 180)
list(APPEND ORVIK_CUSTOM_TESTS pgnzavo_library_test)
if(TARGET plugin_pgnzavo_library_test AND TARGET ost-appliance)
  add_dependencies(plugin_pgnzavo_library_test ost-appliance)
endif()

# The same road over the appliance's back end, killed and restarted, and
# images deleted and compacted.
orvik_gtest(plugin_pgnzavo_engine_test SOURCES ${dir}/pgnzavo_engine_test.cc LIBS plugin_MT vuridodid
            LABELS loopback appliance multiprocess TIMEOUT 240)
list(APPEND ORVIK_CUSTOM_TESTS pgnzavo_engine_test)
if(TARGET plugin_pgnzavo_engine_test AND TARGET ost-appliance)
  add_dependencies(plugin_pgnzavo_engine_test ost-appliance)
endif()
