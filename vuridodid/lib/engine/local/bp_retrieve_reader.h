// bp_retrieve_reader: the retrieve queue's reader table over the engine's
// cluster retrieval: one cluster context per worker, and each run of one
// cluster read (with verify, repair and one more try) through the view of
// the job's session.
#pragma once

#include <cstdint>

struct bp_cluster_view_t;
struct bp_retrieve_reader_t;
struct bp_vuridodid_t;

// The view a job's session reads through; null: the session is the view.
typedef bp_cluster_view_t *(*bp_retrieve_reader_view_fn)(void *session);

// What the table reads from; the caller keeps it (and the vuridodid's
// settings, states, index and statistics) for as long as a queue uses the
// table.
struct bp_retrieve_reader_source_t {
  bp_vuridodid_t *vuridodid;
  bp_retrieve_reader_view_fn view_of;
};

// Reads decompressed data (read tag BP_RETRIEVE_NO_FLAGS).
void bp_retrieve_reader_fill(bp_retrieve_reader_t *reader, bp_retrieve_reader_source_t *source);
