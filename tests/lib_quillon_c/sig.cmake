# Tests of the signature functions, parallel MD5, CRC cores, mock blocklets
# and compression-algorithm sets. They compare with OpenSSL, zlib,
# LibTomCrypt and the rhash program, and run under ASan/UBSan; the registry
# test (first lookups and the random row from several threads) also under
# ThreadSanitizer.
foreach(t crc32 md5_sse sf_reference sf_own rs_mocklet rs_compress_set signature)
  if(EXISTS ${dir}/${t}_test.cc)
    set(sanitizers address)
    if(t STREQUAL "signature")
      set(sanitizers address thread)
    endif()
    orvik_gtest(lib_quillon_c_${t}_test
      SOURCES ${dir}/${t}_test.cc ${dir}/sig_test_util.cc ${dir}/core_test_util.cc
      LIBS quillon
      LABELS sig
      SANITIZE ${sanitizers}
      TIMEOUT 120)
    list(APPEND ORVIK_CUSTOM_TESTS ${t}_test)
  endif()
endforeach()
