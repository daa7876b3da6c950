# The simple store behind the store seam: records, hostile record files,
# BLOBs by tag algorithm, queries through the seam, drops, ranges, stops
# and hostile logs.
set(T_SOURCES ${ORVIK_TESTS}/lib_quillon_c/support/core_test_util.cc
            ${ORVIK_TESTS}/vuridodid/support/bp_test_util.cc
            ${ORVIK_TESTS}/libfilter/filter_test_util.cc)
set(T_LIBS vd_store)
set(T_SANITIZE address)
