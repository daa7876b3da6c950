# The simple store behind the store seam: records, hostile record files,
# BLOBs by tag algorithm, queries through the seam, drops, ranges, stops
# and hostile logs.
set(T_SOURCES ${ORVIK_TESTS}/tools/store/vd_store_test_util.cc
            ${ORVIK_TESTS}/lib_quillon_c/support/core_test_util.cc
            ${ORVIK_TESTS}/vuridodid/support/bp_test_util.cc
            ${ORVIK_TESTS}/vuridodid/parse/parse_test_util.cc
            ${ORVIK_TESTS}/libfilter/filter_test_util.cc)
set(T_LIBS vd_store)
set(T_SANITIZE address)
# The crash test runs its scenario under the fault-injecting file layer.
set(T_SOURCES_vd_store_crash_test ${ORVIK_TESTS}/lib_quillon_c/support/fault_file_test_util.cc)
