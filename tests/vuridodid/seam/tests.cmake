# The store seam's contract suite: every back end of seam_backends.cc held
# to the promises of bp_local_store.h (its stream, parsed and admin
# tables), threads included, so all run under ASan and TSan.
set(T_SOURCES ${ORVIK_TESTS}/vuridodid/seam/seam_backends.cc ${ORVIK_TESTS}/vuridodid/seam/seam_peer_backends.cc
            ${ORVIK_TESTS}/vuridodid/support/bp_test_util.cc
            ${ORVIK_TESTS}/vuridodid/parse/parse_test_util.cc)
set(T_LIBS vd_store)
set(T_SANITIZE address thread)
set(T_TIMEOUT 300)
