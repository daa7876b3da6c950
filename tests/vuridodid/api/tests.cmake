# The zavo2 API. The frame tests own the process-wide API state, so each
# file is its own program; the appliance tests start an appliance's
# Vuridodid service on their own loopback address.
set(T_SOURCES ${ORVIK_TESTS}/lib_quillon_c/support/core_test_util.cc
            ${ORVIK_TESTS}/vuridodid/api/zavo2_test_util.cc)
set(T_LIBS pthread)
set(T_TIMEOUT 120)
# Threads racing the first call and an assertion seen from another thread.
set(T_SANITIZE_zavo2_frame_threads_test thread)
