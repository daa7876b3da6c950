// Test helpers over the engine's seam table: a BLOB stored from parsed
// blocklets in a session of its own; the BLOBs of the tree with a flag set.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct bp_vuridodid_t;

// Stores the pieces as one BLOB of parsed blocklets with `references`
// references in a new session of the seam's store; with finish false the
// store is left half done and the session open (for a kill). *total (may
// be null) is the BLOB's length. "" or the first failing call's code and
// text; it gives up at the first failure. Safe in a forked child (no test
// assertions).
std::string store_pieces_text(void *store, const std::vector<uint8_t> &tag, const std::vector<std::string> &pieces,
                              int32_t references, bool finish, uint64_t *total);

// The same with 2 references; a failing call fails the test.
uint64_t store_pieces(void *store, const std::vector<uint8_t> &tag, const std::vector<std::string> &pieces,
                      bool finish);

// Tags of the BLOBs in the tree whose header has the flag set (also the
// Partial ones every other walk hides).
std::vector<std::vector<uint8_t>> flagged_blobs(bp_vuridodid_t *vuridodid, uint32_t flag);

// The BLOB tag width of an open store.
uint32_t tag_width_of(void *store);
// "tag/length" of every stored BLOB, through the admin walk (a failing walk
// fails the test).
std::vector<std::string> listed(void *store);
std::string entry(const std::vector<uint8_t> &tag, uint64_t length);
