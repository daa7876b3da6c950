# Storage structures. Storage-file tests share the fault-injecting file
# layer; the in-memory structures' tests capture assertions. The bitmap
# decoders read hostile streams, so everything runs under ASan/UBSan.
set(T_SOURCES ${ORVIK_TESTS}/lib_quillon_c/support/fault_file_test_util.cc
              ${ORVIK_TESTS}/lib_quillon_c/support/core_test_util.cc)
set(T_SANITIZE address)
set(T_SANITIZE_rs_array_file_queue_test address thread)
# The B+ tree's crash and model runs read no hostile input and fork or
# commit tens of thousands of times: normal builds only.
set(T_SANITIZE_bplustree_crash_test "")
set(T_SANITIZE_bplustree_model_test "")
# Buffer I/O of multi-file arrays runs on the array file queue's threads.
set(T_SANITIZE_rs_buffered_disk_array_test address thread)
set(T_SANITIZE_rs_quarantine_test address thread)
# The fault layer's own test runs threads through it.
set(T_SANITIZE_fault_file_test address thread)
