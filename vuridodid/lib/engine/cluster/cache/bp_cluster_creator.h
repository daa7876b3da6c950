// bp_cluster_creator: hands out new cluster numbers. It keeps the count of
// clusters, the highest number given and the holes below it (numbers
// skipped on the way, or given back, or never written by a stopped run),
// which stay creatable; numbers above
// MaxClusterCount (setting 60) fail with 10016.
//
// The creator's collaborators come in a table: the header log gives the
// count and highest number at creation, the body tree makes a number's
// directories, and the cluster pool lends and takes back cluster objects.
//
// Callers may rely on: every operation but creation runs under the mutex
// "cluster creator mutex", so any thread may call; the collaborators are
// called under it. A bad object or a number that is not new is an
// assertion.
#pragma once

#include <cstdint>

struct bp_cluster_t;
struct bp_settings_t;
struct bp_states_t;
struct bp_statistics_t;
struct error_stack_t;
struct hash_table_t;
struct log_t;
struct mutex_t;

enum : uint32_t {
  BP_CLUSTER_CREATOR_MAGIC1 = 0x10EB39B1u,
  BP_CLUSTER_CREATOR_MAGIC2 = 0x8C58C091u,
  BP_CLUSTER_CREATOR_MAGIC1_DEAD = 0xEF14C64Eu,
  BP_CLUSTER_CREATOR_MAGIC2_DEAD = 0x73A73F6Eu,
  BP_CLUSTER_CREATOR_HOLES = 1024,  // initial size of the hole set
  BP_CLUSTER_CREATOR_LOCK_LEVEL = 23,
};

// What the creator uses of the header log, body tree and cluster pool.
struct bp_cluster_creator_places_t {
  void *context;
  uint32_t cluster_count;   // clusters the header log holds
  uint32_t highest_number;  // highest cluster number it holds
  // Makes the body tree's directories for the number.
  error_stack_t *(*make_directories)(void *context, log_t *log, uint32_t number);
  // A complete cluster object for the number, from the pool.
  bp_cluster_t *(*take_cluster)(void *context, uint32_t number);
  void (*give_back)(void *context, bp_cluster_t *cluster);
  // Optional: whether the number has a header or a body. Numbers up to
  // the highest that have neither (a stopped run handed them out and never
  // wrote them) are holes, creatable again and named by no cluster.
  bool (*has_header)(void *context, uint32_t number);
  // Optional: the bytes free on the file system holding the bodies. A new
  // cluster is refused while fewer than the creator's headroom are free.
  uint64_t (*free_bytes)(void *context);
};

struct bp_cluster_creator_t {
  uint32_t magic1;
  const bp_settings_t *settings;
  bp_states_t *states;
  bp_statistics_t *statistics;
  bp_cluster_creator_places_t places;
  mutex_t *mutex;
  uint32_t count;
  uint32_t highest;
  uint32_t maximum;
  hash_table_t *holes;  // 4-byte numbers, no values
  uint64_t headroom;    // bytes kept free for the store's own writes
  uint32_t magic2;
};

error_stack_t *bp_cluster_creator_create(const bp_settings_t *settings, bp_states_t *states,
                                         bp_statistics_t *statistics, log_t *log,
                                         const bp_cluster_creator_places_t *places,
                                         bp_cluster_creator_t **creator);
void bp_cluster_creator_destroy(bp_cluster_creator_t *creator);
bool bp_cluster_creator_is_new(bp_cluster_creator_t *creator, uint32_t number);
// A new complete cluster for the number, marked for header and body writes.
error_stack_t *bp_cluster_creator_create_cluster(bp_cluster_creator_t *creator, log_t *log,
                                                 uint32_t number, bp_cluster_t **cluster);
// The number becomes a hole again and the cluster goes back to the pool.
void bp_cluster_creator_forget(bp_cluster_creator_t *creator, bp_cluster_t *cluster);
uint32_t bp_cluster_creator_get_highest(bp_cluster_creator_t *creator);
uint32_t bp_cluster_creator_get_count(bp_cluster_creator_t *creator);
void bp_cluster_creator_check(const bp_cluster_creator_t *creator);
