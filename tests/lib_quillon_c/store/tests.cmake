# Storage-file tests share the fault-injecting file layer.
set(T_SOURCES ${ORVIK_TESTS}/lib_quillon_c/support/fault_file_test_util.cc)
set(T_SANITIZE address)
