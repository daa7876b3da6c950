// Parse-and-hash pipeline: cuts one block of data into blocklets with a
// partitioner and fingerprints every blocklet with a signature function,
// while consumers wait for single blocklets by number. Four records: the
// blocklets object, the growing entry array, the counter pair with its
// waiters, and the hash workers.
//
// Modes: 0 cuts and hashes (in batches through sg_vector, so the parallel
// MD5 does the work) in the calling thread; 1 does both on a background
// parser thread; 2 cuts in the caller and hashes on worker threads; 3 cuts
// on the background thread and hashes on workers. Every mode gives the same
// cuts and hashes.
//
// Callers may rely on: a blocklet's length and hash, once blocklets_get
// returns them, stay until blocklets_reset; entry data points into the
// caller's block, which must stay unchanged until the block is hashed
// (blocklets_wait_idle); blocklets_get never copies a hash before that
// blocklet is hashed, whichever worker hashes it. The partitioner is
// borrowed and used by one thread at a time. One thread at a time calls
// parse, reset and destroy; any thread may wait for blocklets.
#pragma once

#include <cstdint>

#include "lib_quillon_c/core/condition.h"
#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/mutex_shared.h"
#include "lib_quillon_c/core/rs_mutex.h"
#include "lib_quillon_c/core/rs_thread.h"
#include "lib_quillon_c/sig/signature.h"

struct array_t;
struct blocklet_parser_t;
struct log_t;

enum : uint32_t {
  BLOCKLETS_ARRAY_MAG1 = 0xD0A05B33u,
  BLOCKLETS_ARRAY_MAG2 = 0x6E496410u,
  BLOCKLETS_ARRAY_MAG1_DEAD = 0x2F5FA4CCu,
  BLOCKLETS_ARRAY_MAG2_DEAD = 0x91B69BEFu,
  BLOCKLETS_COUNTER_MAG1 = 0xAEBB9453u,
  BLOCKLETS_COUNTER_MAG2 = 0xBF375A03u,
  BLOCKLETS_COUNTER_MAG1_DEAD = 0x51446BACu,
  BLOCKLETS_COUNTER_MAG2_DEAD = 0x40C8A5FCu,
  BLOCKLETS_HASH_THREAD_MAG1 = 0xD1F30905u,
  BLOCKLETS_HASH_THREAD_MAG2 = 0xF910CE20u,
  BLOCKLETS_HASH_THREAD_MAG1_DEAD = 0x2E0CF6FAu,
  BLOCKLETS_HASH_THREAD_MAG2_DEAD = 0x06EF31DFu,
  BLOCKLETS_MAG1 = 0xB6F106D0u,
  BLOCKLETS_MAG2 = 0xA115FB92u,
  BLOCKLETS_MAG1_DEAD = 0x490EF92Fu,
  BLOCKLETS_MAG2_DEAD = 0x5EEA046Du,
};

enum : uint32_t {
  BLOCKLETS_MODE_CALLER = 0,      // cut and hash in the caller
  BLOCKLETS_MODE_BACKGROUND = 1,  // cut and hash on the background parser
  BLOCKLETS_MODE_FPBH = 2,        // cut in the caller, hash on workers
  BLOCKLETS_MODE_BPBH = 3,        // cut on the background parser, hash on workers
};

enum : uint64_t {
  BLOCKLETS_BATCH_MAX = 256,             // buffers per sg_vector call
  BLOCKLETS_FILE_READ = 1048576,         // bytes per read of the whole-file cut
  BLOCKLETS_ARRAY_MIN_RESERVE = 1024,    // entries
};

// ---- array -------------------------------------------------------------------

struct blocklets_array_t {
  uint32_t mag1;
  log_t *log;
  mutex_shared_t *lock;  // shared: appends and hashing; exclusive: growth, clearing
  unsigned char *entries;
  uint64_t count;
  uint64_t capacity;
  uint64_t entry_size;   // 16 + the hash width rounded up to 8
  uint64_t width;
  uint64_t anticipated;  // bytes of the block being cut
  uint64_t mean;
  uint32_t mag2;
};

// What an entry holds; hash points into the entry.
struct blocklets_entry_t {
  const unsigned char *data;
  uint64_t length;
  unsigned char *hash;
};

error_stack_t *blocklets_array_create(log_t *log, uint64_t width, uint64_t mean,
                                      blocklets_array_t **out);
void blocklets_array_destroy(blocklets_array_t *array);
void blocklets_array_check(const blocklets_array_t *array);
void blocklets_array_lock(blocklets_array_t *array);    // shared
void blocklets_array_unlock(blocklets_array_t *array);
void blocklets_array_clear(blocklets_array_t *array);
// Length of entry i; its hash to hash when not null (shared lock).
uint64_t blocklets_array_get(blocklets_array_t *array, uint64_t i, unsigned char *hash);
// No locking: for holders of the shared lock.
blocklets_entry_t blocklets_array_entry(blocklets_array_t *array, uint64_t i);
void blocklets_array_anticipate(blocklets_array_t *array, uint64_t bytes);
void blocklets_array_add(blocklets_array_t *array, const unsigned char *data, uint64_t length);
uint64_t blocklets_array_count(blocklets_array_t *array);

// ---- counter -----------------------------------------------------------------

// Hashed counts are kept per lane (one lane per hash worker, blocklet i in
// lane i mod lanes) so that "blocklet i is hashed" holds exactly even when
// workers run at different speeds; the total is their sum.
struct blocklets_counter_t {
  uint32_t mag1;
  uint32_t hashed;  // atomic: all lanes
  uint32_t parsed;  // atomic
  mutex_t mutex;
  condition_t condition;
  uint32_t lanes;
  uint32_t *lane_hashed;  // atomic each
  bool idle;
  uint32_t idle_waiters;
  int64_t parse_threshold;  // lowest parsed count a waiter needs, -1 none
  uint32_t hash_waiters;
  uint32_t waiting;
  bool resetting;
  uint32_t mag2;
};

error_stack_t *blocklets_counter_create(log_t *log, uint32_t lanes, blocklets_counter_t **out);
void blocklets_counter_destroy(blocklets_counter_t *counter);
void blocklets_counter_check(const blocklets_counter_t *counter);
// True once blocklet i is parsed; false when the cutter went idle first.
bool blocklets_counter_wait_parsed(blocklets_counter_t *counter, uint64_t i);
void blocklets_counter_wait_hashed(blocklets_counter_t *counter, uint64_t i);
void blocklets_counter_wait_idle(blocklets_counter_t *counter);  // the cutter only
// The cutter idle and every parsed blocklet hashed.
void blocklets_counter_wait_all(blocklets_counter_t *counter);
void blocklets_counter_get(blocklets_counter_t *counter, uint32_t *parsed, uint32_t *hashed);
uint32_t blocklets_counter_parsed(blocklets_counter_t *counter);
void blocklets_counter_add_hashed(blocklets_counter_t *counter, uint32_t lane, uint32_t n);
void blocklets_counter_add_parsed(blocklets_counter_t *counter, uint32_t n);
void blocklets_counter_set_idle(blocklets_counter_t *counter, bool idle);
void blocklets_counter_reset(blocklets_counter_t *counter);

// ---- hash workers --------------------------------------------------------------

struct blocklets_hash_thread_t {
  uint32_t mag1;
  mutex_t mutex;
  condition_t condition;
  sg_vector_record_t *records;
  uint64_t batch;
  bool stop;
  uint64_t pending;     // assigned, not yet hashed
  uint64_t next_index;  // next blocklet this worker hashes
  bool waiting;
  blocklets_array_t *array;
  blocklets_counter_t *counter;
  uint64_t wake_threshold;
  uint64_t stride;
  uint32_t lane;
  uint32_t signature_id;
  thread_t *thread;
  uint32_t mag2;
};

error_stack_t *blocklets_hash_thread_create(log_t *log, blocklets_array_t *array,
                                            blocklets_counter_t *counter, uint64_t first_index,
                                            uint64_t hash_block_count, uint64_t stride,
                                            uint32_t signature_id,
                                            blocklets_hash_thread_t **out);
void blocklets_hash_thread_notify(blocklets_hash_thread_t *worker, uint64_t n);
void blocklets_hash_thread_flush(blocklets_hash_thread_t *worker);
void blocklets_hash_thread_reset(blocklets_hash_thread_t *worker, uint64_t first_index);
void blocklets_hash_thread_destroy(blocklets_hash_thread_t *worker);
void blocklets_hash_thread_check(const blocklets_hash_thread_t *worker);
uint64_t blocklets_hash_thread_next_index(blocklets_hash_thread_t *worker);

// ---- the pipeline ----------------------------------------------------------------

struct blocklets_parse_data_t {
  mutex_t mutex;
  condition_t condition;
  thread_t *thread;
  bool stop;
  bool has_job;
  const unsigned char *data;
  uint64_t length;
  const array_t *boundaries;  // u64 offsets, may be null
  uint64_t min_distance;
};

struct blocklets_object_t {
  uint32_t mag1;
  log_t *log;
  blocklets_array_t *array;
  blocklet_parser_t *parser;  // borrowed
  uint32_t signature_id;
  blocklets_counter_t *counter;
  blocklets_parse_data_t *parse_data;
  blocklets_hash_thread_t **workers;
  uint64_t worker_count;
  bool background;
  uint64_t hash_block_count;
  bool lazy_last;      // this block's last blocklet is hashed only when asked for
  uint64_t held;       // 1 + the index of that unhashed blocklet, 0 none
  uint32_t mag2;
};

error_stack_t *blocklets_create(log_t *log, blocklet_parser_t *parser, uint32_t signature_id,
                                uint32_t mode, uint64_t hash_block_count,
                                uint64_t hash_thread_count, blocklets_object_t **out);
void blocklets_destroy(blocklets_object_t *blocklets);
// Starts cutting one block; boundaries (u64 offsets into the block, in
// increasing order) end blocklets there unless closer than min_distance to
// the previous honoured one.
void blocklets_parse(blocklets_object_t *blocklets, const void *data, uint64_t length,
                     const array_t *boundaries, uint64_t min_distance);
// The same, except that with no hash workers the block's last blocklet is
// hashed only when blocklets_get asks for its hash: a caller that cuts
// those bytes again with the next block does not hash them twice.
void blocklets_parse_lazy_last(blocklets_object_t *blocklets, const void *data, uint64_t length,
                               const array_t *boundaries, uint64_t min_distance);
// Length of blocklet i (0 when the block ended before it), after waiting
// until it is parsed, or hashed when hash is not null (its width copied).
uint64_t blocklets_get(blocklets_object_t *blocklets, uint64_t i, void *hash);
bool blocklets_wait_parsed(blocklets_object_t *blocklets, uint64_t i);
uint64_t blocklets_parsed_count(blocklets_object_t *blocklets);
void blocklets_wait_idle(blocklets_object_t *blocklets);
void blocklets_reset(blocklets_object_t *blocklets);
// Cuts a whole file (a path; "/dev/stdin" reads standard input) as one
// stream. Afterwards only lengths and hashes of its entries are valid.
error_stack_t *blocklets_parse_file(blocklets_object_t *blocklets, const char *path);
void blocklets_check(const blocklets_object_t *blocklets, uint32_t depth);
uint64_t blocklets_hash_width(const blocklets_object_t *blocklets);
