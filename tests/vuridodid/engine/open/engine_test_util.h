// Test helpers over the engine's seam table: a BLOB stored from parsed
// blocklets in a session of its own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Stores the pieces as one BLOB of parsed blocklets with 2 references in a
// new session of the seam's store; with finish false the store is left
// half done and the session open (for a kill). The BLOB's length; a failing
// call fails the test.
uint64_t store_pieces(void *store, const std::vector<uint8_t> &tag, const std::vector<std::string> &pieces,
                      bool finish);
