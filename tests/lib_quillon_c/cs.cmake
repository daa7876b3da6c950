# Multi-link socket and client/server stream tests: loopback connections
# (ports picked by the kernel), peer bytes read under AddressSanitizer.
foreach(t multi_link_socket clientsv clientsv_tls)
  if(EXISTS ${dir}/${t}_test.cc)
    orvik_gtest(lib_quillon_c_${t}_test
      SOURCES ${dir}/${t}_test.cc ${dir}/cs_test_util.cc ${dir}/core_test_util.cc
      LIBS quillon ${CMAKE_DL_LIBS}
      LABELS net
      SANITIZE address
      TIMEOUT 120)
    list(APPEND ORVIK_CUSTOM_TESTS ${t}_test)
  endif()
endforeach()
