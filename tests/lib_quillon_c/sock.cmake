# Tests of TCP sockets, socket addresses, poll sets, the network log and
# network addresses: loopback only, ports chosen by the system.
foreach(t rs_network_log rs_net_addr rs_socket_addr rs_socket rs_poll_set)
  if(EXISTS ${dir}/${t}_test.cc)
    orvik_gtest(lib_quillon_c_${t}_test
      SOURCES ${dir}/${t}_test.cc ${dir}/core_test_util.cc
      LIBS quillon
      LABELS net
      SANITIZE address
      TIMEOUT 60)
    list(APPEND ORVIK_CUSTOM_TESTS ${t}_test)
  endif()
endforeach()

# Sockets running TLS: certificates made with the openssl command.
if(EXISTS ${dir}/rs_socket_tls_test.cc)
  orvik_gtest(lib_quillon_c_rs_socket_tls_test
    SOURCES ${dir}/rs_socket_tls_test.cc
    LIBS quillon
    LABELS net tls
    SANITIZE address
    TIMEOUT 120)
  list(APPEND ORVIK_CUSTOM_TESTS rs_socket_tls_test)
endif()

# Resolution against a hosts file of its own: the test moves into private
# mount and host-name namespaces, so it needs root (it skips otherwise).
if(EXISTS ${dir}/rs_socket_hosts_ns_test.cc)
  orvik_gtest(lib_quillon_c_rs_socket_hosts_ns_test
    SOURCES ${dir}/rs_socket_hosts_ns_test.cc
    LIBS quillon
    LABELS net root
    SANITIZE address
    TIMEOUT 60)
  list(APPEND ORVIK_CUSTOM_TESTS rs_socket_hosts_ns_test)
endif()
