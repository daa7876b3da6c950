# The Vuridodid handle layer: the client connection and local handles.
set(T_SOURCES ${ORVIK_TESTS}/lib_quillon_c/support/core_test_util.cc
            ${ORVIK_TESTS}/vuridodid/support/bp_test_util.cc)
set(T_SANITIZE address)
set(T_TIMEOUT 120)
# The client connection's connect and Open against scripted servers over
# loopback.
set(T_LABELS_bp_client_test loopback)
# Files through a local session over every back end of the seam suite,
# with the store's and retrieves' reader, writer and hash threads.
set(T_LIBS_bp_handle_file_test vd_store)
set(T_SOURCES_bp_handle_file_test ${ORVIK_TESTS}/vuridodid/seam/seam_backends.cc ${ORVIK_TESTS}/vuridodid/seam/seam_peer_backends.cc)
set(T_SANITIZE_bp_handle_file_test address thread)
# Asynchronous retrieve requests over the simple store with failing reads.
set(T_LIBS_bp_retrieve_request_test vd_store)
