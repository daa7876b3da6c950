# Filter tests: memory work on generated streams, also under ASan/UBSan.
set(T_SOURCES ${ORVIK_TESTS}/libfilter/filter_test_util.cc
              ${ORVIK_TESTS}/libfilter/filter_fuzz_test_util.cc
              ${ORVIK_TESTS}/lib_quillon_c/support/core_test_util.cc)
set(T_SANITIZE address)
set(T_TIMEOUT 300)
# Streams filtered in several threads at once, also under ThreadSanitizer.
set(T_SANITIZE_concurrent_streams_test address thread)
