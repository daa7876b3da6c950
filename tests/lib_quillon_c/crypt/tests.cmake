# Ciphers, the keyring and iterated hashing, against OpenSSL's digests and
# ciphers and zlib's CRC-32; the keyring decoder reads outside text, so all
# run under ASan/UBSan. The console test answers prompts on a pseudo terminal.
set(T_SOURCES ${ORVIK_TESTS}/lib_quillon_c/support/core_test_util.cc)
set(T_LIBS OpenSSL::Crypto ZLIB::ZLIB)
set(T_SANITIZE address)
set(T_TIMEOUT 120)
