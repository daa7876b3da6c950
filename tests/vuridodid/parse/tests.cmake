# The BLOB parser's pieces.
set(T_SOURCES ${ORVIK_TESTS}/lib_quillon_c/support/core_test_util.cc)
set(T_SANITIZE address)
set(T_TIMEOUT 120)
