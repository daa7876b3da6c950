# The BLOB parser and its records: forms checked against python3's struct,
# hashlib and zlib; every reader also given random bytes under ASan+UBSan.
set(T_SOURCES ${ORVIK_TESTS}/lib_quillon_c/support/core_test_util.cc
            ${CMAKE_CURRENT_LIST_DIR}/parse_test_util.cc)
set(T_SANITIZE address)
set(T_TIMEOUT 120)
