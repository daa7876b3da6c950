# Image caches and the image road: the caches also run under ASan/UBSan.
orvik_gtest(plugin_pgnwrcache_test SOURCES ${dir}/pgnwrcache_test.cc LIBS plugin_MT
            SANITIZE address)
orvik_gtest(plugin_pgnracache_test SOURCES ${dir}/pgnracache_test.cc LIBS plugin_MT
            SANITIZE address)
list(APPEND ORVIK_CUSTOM_TESTS pgnwrcache_test pgnracache_test)
