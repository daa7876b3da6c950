# Copy-extent accumulation and include merging: pure logic against fakes,
# also run under AddressSanitizer.
orvik_gtest(plugin_pgnopdup_test SOURCES ${dir}/pgnopdup_test.cc LIBS plugin_MT
            SANITIZE address)
list(APPEND ORVIK_CUSTOM_TESTS pgnopdup_test)
orvik_gtest(plugin_pgnopsynth_test SOURCES ${dir}/pgnopsynth_test.cc LIBS plugin_MT
            SANITIZE address)
list(APPEND ORVIK_CUSTOM_TESTS pgnopsynth_test)
