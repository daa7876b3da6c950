# Ciphers, encryption objects and TLS sockets. The TLS tests start
# `openssl s_server` / `s_client` as peers on loopback.
foreach(t encrypt rs_secure_socket)
  if(EXISTS ${dir}/${t}_test.cc)
    orvik_gtest(lib_quillon_c_${t}_test
      SOURCES ${dir}/${t}_test.cc ${dir}/core_test_util.cc
      LIBS quillon
      LABELS tls
      SANITIZE address
      TIMEOUT 120)
    list(APPEND ORVIK_CUSTOM_TESTS ${t}_test)
  endif()
endforeach()
