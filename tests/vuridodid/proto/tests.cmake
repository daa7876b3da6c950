# The Vuridodid transactions: server halves against client halves over
# loopback, and every decoder fed hostile bytes, so all run under ASan/UBSan.
set(T_SOURCES ${ORVIK_TESTS}/lib_quillon_c/support/core_test_util.cc
            ${ORVIK_TESTS}/vuridodid/support/bp_test_util.cc)
set(T_LIBS pthread)
set(T_SANITIZE address)
set(T_TIMEOUT 120)
# Authenticate's TLS method uses throwaway certificates made with openssl.
set(T_SOURCES_bp_trans_authenticate_test ${ORVIK_TESTS}/lib_quillon_c/net/cs_test_util.cc)
set(T_LIBS_bp_trans_authenticate_test crypt)
set(T_LABELS_bp_trans_authenticate_test tls openssl)
# The BNP4 records: golden bytes from python3's struct (the parse helpers
# run it).
set(T_SOURCES_bp_bnp4_test ${ORVIK_TESTS}/vuridodid/parse/parse_test_util.cc)
# SML bundles bring their own threads.
set(T_SANITIZE_bp_trans_sml_test address thread)
# StreamBLOB's server half runs over each back end of the seam.
set(T_LIBS_bp_trans_stream_test vd_store)
set(T_SOURCES_bp_trans_stream_test ${ORVIK_TESTS}/vuridodid/seam/seam_backends.cc ${ORVIK_TESTS}/vuridodid/seam/seam_peer_backends.cc)
# BNP4 stores over loopback against each back end of the seam; the source
# compresses and hashes on worker threads.
set(T_LIBS_bp_bnp4_store_test vd_store)
set(T_SANITIZE_bp_bnp4_store_test address thread)
set(T_SOURCES_bp_bnp4_store_test ${ORVIK_TESTS}/vuridodid/parse/parse_test_util.cc
                                 ${ORVIK_TESTS}/vuridodid/seam/seam_backends.cc ${ORVIK_TESTS}/vuridodid/seam/seam_peer_backends.cc)
# BNP3: golden words from python3's struct and zlib.
set(T_SOURCES_bp_bnp3_test ${ORVIK_TESTS}/vuridodid/parse/parse_test_util.cc)
# StoreBNP over each back end of the seam; MD5 tags checked with python3's
# hashlib.
set(T_SOURCES_bp_trans_store_bnp_test ${ORVIK_TESTS}/vuridodid/parse/parse_test_util.cc
                                      ${ORVIK_TESTS}/vuridodid/seam/seam_backends.cc ${ORVIK_TESTS}/vuridodid/seam/seam_peer_backends.cc)
set(T_LIBS_bp_trans_store_bnp_test vd_store)
set(T_LIBS_bp_bnp4_target_test vd_store)
set(T_SOURCES_bp_bnp4_target_test ${ORVIK_TESTS}/vuridodid/seam/seam_backends.cc ${ORVIK_TESTS}/vuridodid/seam/seam_peer_backends.cc)
# Dump over the simple store's session.
set(T_LIBS_bp_trans_dump_test vd_store)
# Replication between two stores of each back end of the seam over loopback.
set(T_LIBS_bp_replicate_test vd_store)
set(T_SOURCES_bp_replicate_test ${ORVIK_TESTS}/vuridodid/parse/parse_test_util.cc
                                ${ORVIK_TESTS}/vuridodid/seam/seam_backends.cc ${ORVIK_TESTS}/vuridodid/seam/seam_peer_backends.cc)
# StoreLocalBLOB and RetrieveLocalBLOB over every seam back end with streams.
set(T_LIBS_bp_trans_local_blob_test vd_store)
set(T_SOURCES_bp_trans_local_blob_test ${ORVIK_TESTS}/vuridodid/seam/seam_backends.cc ${ORVIK_TESTS}/vuridodid/seam/seam_peer_backends.cc
    ${ORVIK_TESTS}/vuridodid/parse/parse_test_util.cc)
# BNP4 replication between two stores of each back end of the seam.
set(T_LIBS_bp_bnp4_replicate_test vd_store)
set(T_SOURCES_bp_bnp4_replicate_test ${ORVIK_TESTS}/vuridodid/seam/seam_backends.cc ${ORVIK_TESTS}/vuridodid/seam/seam_peer_backends.cc)
