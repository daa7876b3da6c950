// bp_compare_blocklets: whether two stored blocklets, each named by the
// number of the cluster that holds it and its 64-bit hash key, are the
// same: by their stored hashes, or byte for byte.
//
// The cluster store is reached through bp_cluster_view_ops_t, a table of
// the few cluster-view calls this needs (check a cluster out and in, find a
// blocklet by key, its stored length and hash, read its bytes); the cluster
// store fills it with its own functions, tests with a double.
//
// Callers may rely on: every checked-out cluster is checked back in, also
// on errors, and a check-in error is merged into the result; a blocklet
// absent from its cluster is error 6 "BLOB or blocklet data is missing or
// corrupt.". The same cluster and key compare equal without any read.
#pragma once

#include <cstdint>

struct error_stack_t;
struct log_t;
struct rope_t;

// The view's calls. A slot is an index in the cluster's blocklet table.
struct bp_cluster_view_ops_t {
  error_stack_t *(*check_out)(void *view, log_t *log, uint64_t cluster_number, bool with_data,
                              void **cluster);
  error_stack_t *(*check_in)(void *view, void *cluster);
  int64_t (*find_blocklet_by_prefix)(void *cluster, uint64_t key);  // -1 when absent
  uint64_t (*data_length)(void *cluster, int64_t slot);
  const uint8_t *(*hash)(void *cluster, int64_t slot);
  // Reads the slot's data_length bytes into buffer.
  error_stack_t *(*read_blocklet)(void *cluster, log_t *log, int64_t slot, void *buffer,
                                  uint64_t length);
};

struct bp_cluster_view_t {
  const bp_cluster_view_ops_t *ops;
  void *view;
};

error_stack_t *compare_blocklet_data(uint32_t signature_id, bp_cluster_view_t *view, log_t *log,
                                     bool compare_bytes, uint64_t cluster_a, uint64_t key_a,
                                     uint64_t cluster_b, uint64_t key_b, bool *equal);
error_stack_t *bp_compare_blocklets_read_data(bp_cluster_view_t *view, log_t *log,
                                              uint64_t cluster, uint64_t key, rope_t *rope);
// hash receives sg_width(signature_id) bytes.
error_stack_t *bp_compare_blocklets_read_hash(uint32_t signature_id, bp_cluster_view_t *view,
                                              log_t *log, uint64_t cluster, uint64_t key,
                                              uint8_t *hash);
