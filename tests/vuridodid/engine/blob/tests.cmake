# BLOB headers and blocklet lists (checked against independent Python
# readers and writers); the readers take hostile bytes, so everything runs
# under ASan/UBSan.
set(T_SOURCES ${ORVIK_TESTS}/lib_quillon_c/support/core_test_util.cc
              ${ORVIK_TESTS}/vuridodid/support/bp_test_util.cc)
set(T_SANITIZE address)
set(T_TIMEOUT 120)
