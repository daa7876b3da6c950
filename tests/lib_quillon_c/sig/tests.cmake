# Signature functions, parallel MD5, CRC cores, mock blocklets, compression
# sets: compared with OpenSSL, zlib, LibTomCrypt and rhash. The registry
# test (first lookups from several threads) also under ThreadSanitizer.
set(T_SOURCES ${CMAKE_CURRENT_LIST_DIR}/sig_test_util.cc ${ORVIK_TESTS}/lib_quillon_c/support/core_test_util.cc)
set(T_SANITIZE address)
set(T_TIMEOUT 120)
set(T_SANITIZE_signature_test address thread)
# Partitioners: cuts re-checked by python3 (partition_check.py).
set(T_SOURCES_blocklet_parser_test ${CMAKE_CURRENT_LIST_DIR}/partition_test_util.cc)
set(T_SOURCES_pf_flex5_test ${CMAKE_CURRENT_LIST_DIR}/partition_test_util.cc)
set(T_SOURCES_pf_md5_test ${CMAKE_CURRENT_LIST_DIR}/partition_test_util.cc)
set(T_SOURCES_pf_playback_test ${CMAKE_CURRENT_LIST_DIR}/partition_test_util.cc)
set(T_SOURCES_partition_stream_test ${CMAKE_CURRENT_LIST_DIR}/partition_test_util.cc)
set(T_SOURCES_blocklets_test ${CMAKE_CURRENT_LIST_DIR}/partition_test_util.cc)
set(T_SOURCES_hash_thread_test ${CMAKE_CURRENT_LIST_DIR}/partition_test_util.cc)
# The pipeline's background parser and hash workers, and the hash thread.
set(T_SANITIZE_blocklets_test address thread)
set(T_SANITIZE_hash_thread_test address thread)
set(T_SOURCES_partition_random_test ${CMAKE_CURRENT_LIST_DIR}/partition_test_util.cc)
