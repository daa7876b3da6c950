# Page cache and local file I/O.  The stress test also runs under TSan; the
# no-space test needs root for its private mount namespace with a tmpfs.
orvik_gtest(lib_file_io_test SOURCES ${dir}/file_io_test.cc LIBS orvik_lib
            SANITIZE address TIMEOUT 60)
orvik_gtest(lib_pcache_test SOURCES ${dir}/pcache_test.cc LIBS orvik_lib
            SANITIZE address TIMEOUT 120)
orvik_gtest(lib_pcache_stress_test SOURCES ${dir}/pcache_stress_test.cc LIBS orvik_lib
            SANITIZE thread address TIMEOUT 300)
orvik_gtest(lib_pcache_nospc_test SOURCES ${dir}/pcache_nospc_test.cc LIBS orvik_lib
            LABELS root namespace SANITIZE address TIMEOUT 120)
list(APPEND ORVIK_CUSTOM_TESTS file_io_test pcache_test pcache_stress_test pcache_nospc_test)
