# Observation tables over a loopback transaction pair: peer bytes are read,
# so they also run under AddressSanitizer.
if(EXISTS ${dir}/rs_trans_observe_test.cc)
  orvik_gtest(lib_quillon_c_rs_trans_observe_test
    SOURCES ${dir}/rs_trans_observe_test.cc
    LIBS quillon
    LABELS net
    SANITIZE address
    TIMEOUT 120)
  list(APPEND ORVIK_CUSTOM_TESTS rs_trans_observe_test)
endif()
