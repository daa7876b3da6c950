// bp_retrieve_queue: worker threads that read blocklets out of clusters for
// the retrieve streams. A caller describes each blocklet it wants (cluster
// and hash prefix, destination, length, or a fill pattern), adds the list
// as a job and waits for it. The list is sorted in place and split into one
// entry per cluster; a worker takes the oldest pending entry of a cluster
// no other worker is reading, together with every pending entry of the
// same cluster and group (other jobs' too), and reads them in one call,
// holding no queue lock meanwhile. A worker with no such entry takes parts
// of a read in progress that its reader shares out (a large read of one
// cluster), before it waits.
//
// Callers may rely on: the records stay the caller's and are read and
// written until the job is waited for; a job's error is the first error of
// its clusters, and once one of its clusters fails its entries not yet
// read are dropped; a wait never returns while a worker still writes into
// the job's destinations. After a stop, entries not yet read are never
// read: their waits return code 10017.
//
// The reading itself (cluster repair and blocklet retrieval) sits below
// this layer and comes in as a table, with one cluster context per worker.
// A job may keep blocks of some codecs as they are stored: its entries are
// read only with entries that keep the same.
#pragma once

#include <cstdint>

#include "vuridodid/lib/engine/match/bp_retrieve_blocklet.h"

struct bp_retrieve_queue_t;
struct bp_settings_t;
struct error_stack_t;
struct log_t;

enum : uint32_t {
  BP_RETRIEVE_QUEUE_MAGIC1 = 0xA481E7B5u,
  BP_RETRIEVE_QUEUE_MAGIC2 = 0xF0AED4CBu,
  BP_RETRIEVE_QUEUE_MAGIC1_DEAD = 0x5B7E184Au,
  BP_RETRIEVE_QUEUE_MAGIC2_DEAD = 0xF512B34u,
  BP_RETRIEVE_QUEUE_ENTRY_MAGIC1 = 0xFC9F2369u,
  BP_RETRIEVE_QUEUE_ENTRY_MAGIC2 = 0xDE8A4BF8u,
  BP_RETRIEVE_QUEUE_ENTRY_MAGIC1_DEAD = 0x0360DC96u,
  BP_RETRIEVE_QUEUE_ENTRY_MAGIC2_DEAD = 0x2175B407u,
  BP_RETRIEVE_QUEUE_THREAD_MAGIC1 = 0xD6516DCEu,
  BP_RETRIEVE_QUEUE_THREAD_MAGIC2 = 0xE0B285BAu,
  BP_RETRIEVE_QUEUE_THREAD_MAGIC1_DEAD = 0x29AE9231u,
  BP_RETRIEVE_QUEUE_THREAD_MAGIC2_DEAD = 0x1F4D7A45u,
  BP_RETRIEVE_QUEUE_MUTEX_LEVEL = 18,
};

// What reads the blocklets of one cluster (cluster 0: fills the patterns).
struct bp_retrieve_reader_t {
  void *context;
  error_stack_t *(*context_create)(void *context, log_t *log, void **cluster_context);
  void (*context_destroy)(void *context, void *cluster_context);
  // records: sorted, all of cluster; session and must_decompress as the
  // job was added with. helpers: the queue's workers that have nothing
  // else to read, which take parts of this read with their own cluster
  // contexts.
  error_stack_t *(*read_cluster)(void *context, void *session, uint32_t cluster, void *cluster_context,
                                 uint64_t must_decompress, bp_retrieve_blocklet_t *records, uint64_t count,
                                 log_t *log, const bp_retrieve_helpers_t *helpers);
};

// Workers: setting 106 (RetrieveQueueThreadCount), which must not be 0: a
// queue without workers would never complete a job.
error_stack_t *bp_retrieve_queue_create(const bp_retrieve_reader_t *reader, const bp_settings_t *settings,
                                        log_t *log, bp_retrieve_queue_t **out);
// Stops the queue; entries never waited for are freed.
void bp_retrieve_queue_destroy(bp_retrieve_queue_t *queue);
// Waits for the reads in progress and joins the workers.
void bp_retrieve_queue_stop(bp_retrieve_queue_t *queue);
void bp_retrieve_queue_check(const bp_retrieve_queue_t *queue);

// Every codec's blocks decoded: plain data.
constexpr uint64_t BP_RETRIEVE_QUEUE_DECODE_ALL = ~uint64_t{0};
// The job number (never 0). blocklets is sorted in place.
uint64_t bp_retrieve_queue_add(bp_retrieve_queue_t *queue, void *session, int64_t group,
                               bp_retrieve_blocklet_t *blocklets, uint64_t count);
// The same, decoding only the codecs in must_decompress (bit n - 1 for
// codec n, as rs_compress_set_t); a block of another codec is delivered as
// stored, and each record's parsed blocklet (which every record then
// needs) says whether its data came compressed.
uint64_t bp_retrieve_queue_add_coded(bp_retrieve_queue_t *queue, void *session, int64_t group,
                                     uint64_t must_decompress, bp_retrieve_blocklet_t *blocklets,
                                     uint64_t count);
// Until the job is done; its first error, if any. Ends the job. Once a
// cluster was read whole, each of its records holds the blocklet's index
// in that cluster (patterns keep -1).
error_stack_t *bp_retrieve_queue_wait(bp_retrieve_queue_t *queue, uint64_t job);
bool bp_retrieve_queue_job_active(bp_retrieve_queue_t *queue, uint64_t job);
