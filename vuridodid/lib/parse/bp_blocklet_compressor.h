// bp_blocklet_compressor: compresses a run of parsed blocklets on worker
// threads, ahead of a sender that sends them one by one in order.
//
// Callers may rely on: every blocklet comes out exactly as
// bp_parsed_blocklet_compress alone leaves it (same algorithm, header
// version and rules), whichever thread compressed it; a compressed
// blocklet's data points into the compressor's slot for it and stays valid
// until the caller waits for a blocklet a window further on, starts another
// run or destroys the compressor. At most a window of blocklets is
// compressed ahead of the one waited for, so memory stays bounded. The
// waiting thread compresses too when no worker has taken the blocklet yet.
//
// REQUIRES: one calling thread drives an object; the blocklets handed to a
// run stay in place until its last wait.
#pragma once

#include <cstdint>

struct bp_blocklet_compressor_t;
struct bp_parsed_blocklet_t;
struct error_stack_t;

// workers: threads besides the caller's (0: the caller compresses alone);
// max_length: the longest blocklet a run may hold.
bp_blocklet_compressor_t *bp_blocklet_compressor_create(uint32_t algorithm,
                                                        uint32_t header_version,
                                                        uint64_t max_length, uint32_t workers);
// Waits for the workers to finish what they took, then stops them.
void bp_blocklet_compressor_destroy(bp_blocklet_compressor_t *compressor);
// Starts a run over blocklets[0, count); those with skip[i] non-zero are
// left as they are. The previous run must have been waited for to its end or
// is abandoned here (its workers finish first).
void bp_blocklet_compressor_start(bp_blocklet_compressor_t *compressor,
                                  bp_parsed_blocklet_t *blocklets, const uint8_t *skip,
                                  uint64_t count);
// Waits until blocklet i of the run is compressed (i only increases within
// a run) and returns what bp_parsed_blocklet_compress returned for it (the
// caller's to free). Waiting for i releases the slots before it.
error_stack_t *bp_blocklet_compressor_wait(bp_blocklet_compressor_t *compressor, uint64_t i);
// Worker threads for a sender of this process: one fewer than the
// processors it may run on (its affinity, not the machine's count), at
// most three (bp_blocklet_compressor_posix.cc and the Windows form).
uint32_t bp_blocklet_compressor_default_workers(void);
