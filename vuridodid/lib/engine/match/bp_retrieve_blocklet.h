// bp_retrieve_blocklet: the record of one blocklet a retrieve wants, as the
// retrieve queue hands it to the cluster reads: real data named by cluster
// and hash prefix, or a fill pattern (cluster 0); its order, runs of one
// cluster and the pattern fill.
#pragma once

#include <cstdint>

struct bp_parsed_blocklet_t;

// One blocklet to fetch: real data (cluster, hash prefix) or a pattern
// (cluster 0), never both.
struct bp_retrieve_blocklet_t {
  uint32_t cluster;
  uint32_t pattern;
  uint64_t hash_prefix;
  int32_t index;  // in the cluster; -1 until looked up
  // Bytes past destination + length that are this record's place too while
  // the queue reads (the caller puts metadata back there afterwards); a
  // read may lend the place's end to the record after it.
  uint32_t slack;
  void *destination;
  uint64_t length;
  bp_parsed_blocklet_t *parsed_blocklet;  // the caller's, or null
};

void bp_retrieve_blocklet_init(bp_retrieve_blocklet_t *record, bp_parsed_blocklet_t *parsed_blocklet,
                               void *destination, uint64_t hash_prefix, uint32_t cluster, uint32_t pattern,
                               uint64_t length);
// By cluster; within one by index, or by hash prefix before the lookup.
// Records that compare equal keep their order.
void bp_retrieve_blocklets_sort(bp_retrieve_blocklet_t *records, uint64_t count);
// How many records from position on share that record's cluster.
uint64_t bp_retrieve_blocklets_run_length(const bp_retrieve_blocklet_t *records, uint64_t count,
                                          uint64_t position);
// Threads that may take parts of one cluster read (the retrieve queue's
// idle workers). run calls part(argument, i, cluster_context) once for
// every i below parts, each call with a cluster context no other thread
// uses at the time, and returns when all have returned; the caller's
// thread takes (with own_context) the parts no helper took.
struct bp_retrieve_helpers_t {
  void *context;
  uint32_t threads;  // that may take a part, the caller's included
  void (*run)(void *context, uint32_t parts, void (*part)(void *argument, uint32_t i, void *cluster_context),
              void *argument, void *own_context);
};

// The 4-byte pattern repeated, least significant byte first (0: zeros).
void bp_retrieve_blocklet_fill_pattern(void *destination, uint64_t length, uint32_t pattern);

