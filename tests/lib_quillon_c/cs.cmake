# Multi-link socket and client/server stream tests: loopback connections
# (ports picked by the kernel), peer bytes read under AddressSanitizer; the
# stream's tests, which read and write one stream from two threads, also
# under ThreadSanitizer.
foreach(t multi_link_socket clientsv clientsv_tls)
  if(t STREQUAL "clientsv")
    set(cs_sanitizers address thread)
  else()
    set(cs_sanitizers address)
  endif()
  if(EXISTS ${dir}/${t}_test.cc)
    orvik_gtest(lib_quillon_c_${t}_test
      SOURCES ${dir}/${t}_test.cc ${dir}/cs_test_util.cc ${dir}/core_test_util.cc
      LIBS quillon ${CMAKE_DL_LIBS}
      LABELS net
      SANITIZE ${cs_sanitizers}
      TIMEOUT 120)
    list(APPEND ORVIK_CUSTOM_TESTS ${t}_test)
  endif()
endforeach()
