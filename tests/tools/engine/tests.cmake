# vd-engine, the local engine's command line, run as a process over stores
# the test makes and holds.
set(T_SOURCES ${ORVIK_TESTS}/vuridodid/support/bp_test_util.cc
              ${ORVIK_TESTS}/vuridodid/engine/open/engine_test_util.cc)
