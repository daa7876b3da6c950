// bp_cluster_queue: the cluster I/O queue between the cluster cache and the
// disk. Writes (header records, bodies, truncations, release of
// preallocated space, removal of temporary bodies) are queued and run by
// "clu_queue_bg" threads, so that flushing a cluster costs its caller a
// copy; reads run on the caller's thread but are entered while they run so
// that no write of the same cluster overtakes them. A read of a cluster
// whose write is still queued is served from the queued data (piggyback);
// a second body write of a queued cluster replaces the queued body.
//
// Callers may rely on: per cluster, requests that would disturb each other
// (a body write and a read of that body, two body writes, ...) never run
// at once and run in the order they were admitted; at most one header
// append runs at a time; a header record queued while a body write or
// truncate of its cluster is queued waits for it (the newest such record
// replacing an older one), so a header reaches the log only once the body
// it names has been written (a kill keeps what was issued). A failed
// write stays queued with its error (the data still readable by
// piggyback) and is retried by the next flush or cluster wait, which
// return the error when the retry fails too; a header waiting for it is
// not written meanwhile. Queued bytes stay within setting 27
// (ClusterQueueSize): a write that does not fit waits, and fails only when
// every queued entry has failed. The
// executors (the body store and the header log) are a table called
// without the queue's mutex, from the worker threads and from readers.
#pragma once

#include <cstdint>
#include <vector>

struct bp_cluster_body_t;
struct bp_cluster_queue_t;
struct bp_settings_t;
struct bp_statistics_t;
struct error_stack_t;
struct log_t;

enum : uint32_t {
  BP_CLUSTER_QUEUE_MAGIC1 = 0xDA27D539u,
  BP_CLUSTER_QUEUE_MAGIC2 = 0xEE4AFBFAu,
  BP_CLUSTER_QUEUE_MAGIC1_DEAD = 0x25D82AC6u,
  BP_CLUSTER_QUEUE_MAGIC2_DEAD = 0x11B50405u,
  BP_CLUSTER_QUEUE_ENTRY_MAGIC1 = 0xDFE6C924u,
  BP_CLUSTER_QUEUE_ENTRY_MAGIC2 = 0xEF3C9212u,
  BP_CLUSTER_QUEUE_ENTRY_MAGIC1_DEAD = 0x201936DBu,
  BP_CLUSTER_QUEUE_ENTRY_MAGIC2_DEAD = 0x10C36DEDu,
  BP_CLUSTER_QUEUE_MUTEX_LEVEL = 25,
  BP_CLUSTER_QUEUE_HEADER_ITEMS = 1920,  // headers per queued header append
};

enum bp_cluster_queue_type_t : uint32_t {
  BP_CLUSTER_QUEUE_BODY_READ = 0,
  BP_CLUSTER_QUEUE_HEADER_READ = 1,
  BP_CLUSTER_QUEUE_BODY_RANDOM = 2,
  BP_CLUSTER_QUEUE_BODY_TRUNCATE = 3,
  BP_CLUSTER_QUEUE_HEADER_WRITE = 4,
  BP_CLUSTER_QUEUE_BODY_WRITE = 5,
  BP_CLUSTER_QUEUE_SHRINK_ALLOC = 6,
  BP_CLUSTER_QUEUE_TEMP_DELETE = 7,
};

// One cluster's header record as the header log keeps it.
struct bp_cluster_queue_header_t {
  uint32_t number;
  std::vector<uint8_t> record;
};

// The executors: the body store's and the header log's operations.
struct bp_cluster_queue_store_t {
  void *context;
  // Into an empty body.
  error_stack_t *(*read_body)(void *context, log_t *log, uint32_t number, bp_cluster_body_t *body);
  error_stack_t *(*read_range)(void *context, log_t *log, uint32_t number, uint64_t offset, uint64_t length,
                               void *buffer, uint64_t *got);
  // delta: the change of the body's size on disk.
  error_stack_t *(*write_body)(void *context, log_t *log, uint32_t number, const bp_cluster_body_t *body,
                               bool temporary, int64_t delta);
  // Cuts the body to length and pads what lies between end (the last
  // element's end) and length.
  error_stack_t *(*truncate_body)(void *context, log_t *log, uint32_t number, uint64_t length, uint64_t end,
                                  int64_t delta);
  error_stack_t *(*unallocate)(void *context, log_t *log, uint32_t number);
  error_stack_t *(*delete_temp)(void *context, log_t *log, uint32_t number);
  error_stack_t *(*read_header)(void *context, log_t *log, uint32_t number, std::vector<uint8_t> *record);
  error_stack_t *(*append_headers)(void *context, log_t *log, const bp_cluster_queue_header_t *items,
                                   uint32_t count);
};

const char *bp_cluster_queue_entry_type_name(uint32_t type);

// Threads: setting 28; bytes: setting 27; body lengths a multiple of
// setting 53. header_record_size is charged per queued header.
error_stack_t *bp_cluster_queue_create(const bp_cluster_queue_store_t *store, log_t *log,
                                       bp_statistics_t *statistics, const bp_settings_t *settings,
                                       uint64_t header_record_size, bp_cluster_queue_t **out);
// Waits for the threads to finish what is pending; entries left in error
// are dropped.
void bp_cluster_queue_destroy(bp_cluster_queue_t *queue);
void bp_cluster_queue_check(const bp_cluster_queue_t *queue);

error_stack_t *bp_cluster_queue_read_header(bp_cluster_queue_t *queue, log_t *log, uint32_t number,
                                            std::vector<uint8_t> *record);
error_stack_t *bp_cluster_queue_read_body(bp_cluster_queue_t *queue, log_t *log, uint32_t number,
                                          bp_cluster_body_t *body);
error_stack_t *bp_cluster_queue_read_body_range(bp_cluster_queue_t *queue, log_t *log, uint32_t number,
                                                uint64_t offset, uint64_t length, void *buffer, uint64_t *got);

error_stack_t *bp_cluster_queue_write_header(bp_cluster_queue_t *queue, log_t *log, uint32_t number,
                                             const std::vector<uint8_t> &record);
// On success the queue owns body; on error it stays the caller's.
// *stored_length (the body length last written) becomes the body's length.
error_stack_t *bp_cluster_queue_write_body(bp_cluster_queue_t *queue, log_t *log, uint32_t number,
                                           uint64_t *stored_length, bp_cluster_body_t *body,
                                           bool unallocate_after, bool temporary);
error_stack_t *bp_cluster_queue_truncate_body(bp_cluster_queue_t *queue, log_t *log, uint32_t number,
                                              uint64_t *stored_length, uint64_t length, uint64_t end);
error_stack_t *bp_cluster_queue_shrink_alloc(bp_cluster_queue_t *queue, log_t *log, uint32_t number);
error_stack_t *bp_cluster_queue_delete_temp_body(bp_cluster_queue_t *queue, log_t *log, uint32_t number);

// Until nothing is pending or running; the first latched error, if any.
error_stack_t *bp_cluster_queue_flush(bp_cluster_queue_t *queue, log_t *log);
// Until no write covers the cluster(s); a covering entry's latched error.
error_stack_t *bp_cluster_queue_wait_cluster(bp_cluster_queue_t *queue, log_t *log, uint32_t number);
error_stack_t *bp_cluster_queue_wait_clusters(bp_cluster_queue_t *queue, log_t *log,
                                              const std::vector<uint32_t> &numbers);
bool bp_cluster_queue_has_cluster(bp_cluster_queue_t *queue, uint32_t number);
// Up to 10 samples of pending + active work, 1 s apart: false at once when
// idle, true as soon as a later sample is 0, else whether the last sample
// is below the first.
bool bp_cluster_queue_is_draining(bp_cluster_queue_t *queue);
uint64_t bp_cluster_queue_queued_bytes(bp_cluster_queue_t *queue);
// Written bodies kept for new clusters (at most two whole bodies, within
// setting 27 together with the queued bytes); a spare's buffer, its bytes
// of no account, or null; the caller owns it.
uint64_t bp_cluster_queue_spare_bytes(bp_cluster_queue_t *queue);
bp_cluster_body_t *bp_cluster_queue_take_spare(bp_cluster_queue_t *queue);
uint64_t bp_cluster_queue_entry_count(bp_cluster_queue_t *queue);
