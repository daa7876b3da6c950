# Page cache and local file I/O.
orvik_gtest(lib_pcache_test SOURCES ${dir}/pcache_test.cc LIBS orvik_lib
            SANITIZE address TIMEOUT 120)
list(APPEND ORVIK_CUSTOM_TESTS pcache_test file_io_test pcache_stress_test pcache_nospc_test)
orvik_gtest(lib_pcache_stress_test SOURCES ${dir}/pcache_stress_test.cc LIBS orvik_lib
            SANITIZE thread address TIMEOUT 300)
orvik_gtest(lib_pcache_nospc_test SOURCES ${dir}/pcache_nospc_test.cc LIBS orvik_lib
            LABELS root namespace SANITIZE address TIMEOUT 120)
