// bp_blocklet_verifier: checks a batch of received blocklets on worker
// threads (compressed ones opened, then hashed side by side), so that a
// target's decompression and hashing leave its receiving thread.
//
// Callers may rely on: ok[i] is what bp_parsed_blocklet_verify_many gives
// for blocklet i, whichever thread checked it; the call returns once every
// blocklet of the batch is checked; the calling thread checks too, and
// small batches are checked by it alone. Workers log nothing (failures are
// ok[i] = 0 only).
//
// REQUIRES: one calling thread drives an object; the blocklets and their
// data stay in place for the call.
#pragma once

#include <cstdint>

struct bp_blocklet_verifier_t;
struct bp_parsed_blocklet_t;
struct signature_t;

// workers: threads besides the caller's (0: the caller checks alone).
bp_blocklet_verifier_t *bp_blocklet_verifier_create(uint32_t workers);
void bp_blocklet_verifier_destroy(bp_blocklet_verifier_t *verifier);
// bp_parsed_blocklet_verify_many over blocklets[0, count) with the
// signature's function, shared out in runs between the threads; the
// signature object itself is only read.
void bp_blocklet_verifier_run(bp_blocklet_verifier_t *verifier, bp_parsed_blocklet_t *const *blocklets,
                              uint64_t count, signature_t *signature, bool decompress, uint8_t *ok);
