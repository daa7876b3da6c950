# Compressed-block header, compression objects and codecs. Block decoders
# read hostile bytes, so they run under ASan/UBSan; Toofast's process-wide
# kernel choice also under ThreadSanitizer.
set(T_SOURCES ${ORVIK_TESTS}/lib_quillon_c/support/core_test_util.cc)
set(T_SANITIZE address)
set(T_TIMEOUT 120)
set(T_SOURCES_compress_lzjb_test ${CMAKE_CURRENT_LIST_DIR}/codec_test_util.cc)
set(T_SOURCES_compress_toofast_test ${CMAKE_CURRENT_LIST_DIR}/codec_test_util.cc)
set(T_SANITIZE_compress_toofast_test address thread)
