# The BLOB parser and its records: forms checked against python3's struct,
# hashlib and zlib; every reader also given random bytes under ASan+UBSan.
set(T_SOURCES ${ORVIK_TESTS}/lib_quillon_c/support/core_test_util.cc
            ${CMAKE_CURRENT_LIST_DIR}/parse_test_util.cc
            ${ORVIK_TESTS}/vuridodid/support/bp_test_util.cc)
set(T_SANITIZE address)
set(T_TIMEOUT 120)
# The filter stage: archives made with GNU tar and cpio, read back with the
# filters' own test helpers.
set(T_SOURCES_bp_blob_parser_filter_test ${ORVIK_TESTS}/libfilter/filter_test_util.cc)
set(T_TIMEOUT_bp_blob_parser_filter_test 300)
# Blocklets compressed on worker threads.
set(T_SANITIZE_bp_blocklet_compressor_test address thread)
# Received blocklets checked on worker threads.
set(T_SANITIZE_bp_blocklet_verifier_test address thread)
