# Transactions over loopback connections: they read peer bytes, so they also
# run under AddressSanitizer; the regime, split and TLS tests drive the two
# peers from two threads, so ThreadSanitizer too.
foreach(t transact)
  if(EXISTS ${dir}/${t}_test.cc)
    orvik_gtest(lib_quillon_c_${t}_test
      SOURCES ${dir}/${t}_test.cc ${dir}/core_test_util.cc
      LIBS quillon
      LABELS net
      SANITIZE address thread
      TIMEOUT 120)
    list(APPEND ORVIK_CUSTOM_TESTS ${t}_test)
  endif()
endforeach()
