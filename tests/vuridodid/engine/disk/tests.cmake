# The disk-array wrappers over the library's arrays, under the fault-
# injecting file layer; ASan/UBSan as every engine test.
set(T_SOURCES ${ORVIK_TESTS}/lib_quillon_c/support/core_test_util.cc
              ${ORVIK_TESTS}/lib_quillon_c/support/fault_file_test_util.cc
              ${ORVIK_TESTS}/vuridodid/support/bp_test_util.cc)
set(T_SANITIZE address)
set(T_TIMEOUT 120)
