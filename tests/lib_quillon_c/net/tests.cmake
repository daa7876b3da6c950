# Sockets, addresses, poll sets, TLS sockets, the client/server stream,
# parcels, transactions and observations over them: loopback only, ports
# chosen by the system. Peer bytes are read, so all run under ASan/UBSan;
# those driving one stream from two threads also under ThreadSanitizer.
set(T_SOURCES ${ORVIK_TESTS}/lib_quillon_c/support/core_test_util.cc)
set(T_LIBS ${CMAKE_DL_LIBS})
set(T_SANITIZE address)
set(T_TIMEOUT 120)
foreach(t multi_link_socket clientsv clientsv_tls rs_timeout_queue rs_sml_protocol rs_sml_bundle)
  set(T_SOURCES_${t}_test ${CMAKE_CURRENT_LIST_DIR}/cs_test_util.cc)
endforeach()
foreach(t parcel_format parcel_roundtrip parcel_corruption transact_receive_thread transact
         transact_land)
  set(T_SOURCES_${t}_test ${CMAKE_CURRENT_LIST_DIR}/parcel_test_util.cc)
endforeach()
foreach(t clientsv transact_receive_thread transact transact_land rs_sml_bundle server)
  set(T_SANITIZE_${t}_test address thread)
endforeach()
foreach(t rs_network_log rs_net_addr rs_socket_addr rs_socket rs_poll_set rs_timeout_queue
         rs_sml_protocol)
  set(T_TIMEOUT_${t}_test 60)
endforeach()
# TLS peers are the openssl command's s_server and s_client.
set(T_LABELS_rs_socket_tls_test tls openssl)
set(T_LABELS_rs_secure_socket_test tls openssl)
set(T_LABELS_clientsv_tls_test tls openssl)
# Resolution against a hosts file of its own, in private mount and host-name
# namespaces: needs root.
set(T_LABELS_rs_socket_hosts_ns_test root namespace)
set(T_TIMEOUT_rs_socket_hosts_ns_test 60)
