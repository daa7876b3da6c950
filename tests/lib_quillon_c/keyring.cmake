# Keyring texts and iterated hashing. The keyring decoder reads outside
# text, so both run under ASan/UBSan too; they compare with OpenSSL's
# digests and ciphers and zlib's CRC-32, and the console test answers
# prompts on a pseudo terminal.
foreach(t keyring cryptmisc)
  if(EXISTS ${dir}/${t}_test.cc)
    orvik_gtest(lib_quillon_c_${t}_test
      SOURCES ${dir}/${t}_test.cc ${dir}/core_test_util.cc
      LIBS quillon OpenSSL::Crypto ZLIB::ZLIB
      LABELS keyring
      SANITIZE address
      TIMEOUT 120)
    list(APPEND ORVIK_CUSTOM_TESTS ${t}_test)
  endif()
endforeach()
