// Helpers shared by the partitioner tests: parsers by versioned name with
// lengths, whole-stream and block-by-block cutting, and the outside check of
// a list of cuts by python3 (partition_check.py: its own rolling value,
// zlib's crc32 and hashlib's MD5, its own divisor solver).
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "lib_quillon_c/sig/blocklet_parser.h"

struct lengths_t {
  uint64_t min, mean, max;
};

// n seeded random bytes.
std::vector<uint8_t> random_data(uint64_t seed, size_t n);
// Lower-case hexadecimal text of the bytes.
std::string hex_lower(const void *bytes, size_t n);

// A new parser of that versioned name; the lengths are set in the order
// max, mean, min (0 keeps the default unless exact).
blocklet_parser_t *make_parser(const std::string &versioned_name, lengths_t lengths,
                               bool exact = false);

// Blocklet lengths of the whole stream, each cut handed all that is left.
std::vector<uint64_t> cut_stream(blocklet_parser_t *parser, const uint8_t *data, uint64_t n);

// The same stream delivered in blocks ending at the given offsets: each
// block's bytes follow the tail kept from the block before. The tail starts
// at the last blocklet of a block, or earlier at the first blocklet that
// starts with fewer than max + lookahead bytes left.
std::vector<uint64_t> cut_in_blocks(blocklet_parser_t *parser, const uint8_t *data, uint64_t n,
                                    const std::vector<uint64_t> &block_ends, uint64_t lookahead);

// Sorted random block ends in (0, n], n included.
std::vector<uint64_t> random_block_ends(std::mt19937_64 &rng, uint64_t n, uint64_t mean_block);

// Runs partition_check.py on the data and the cuts; "" when python3 agrees,
// else what it printed. kind is "flex5" or "md5".
std::string python_check(const std::string &kind, const std::vector<uint8_t> &data,
                         const std::vector<uint64_t> &cuts, lengths_t lengths);

// Runs partition_check.py's listing check: one "offset length hash" line
// per blocklet, tiling the data, hashes from hashlib (algo md5 or sha1).
std::string python_listing_check(const std::string &algo, const std::vector<uint8_t> &data,
                                 const std::string &listing);

// Writes bytes to a file; true on success.
bool write_file(const std::string &path, const void *bytes, size_t n);

// Scratch path under the build tree, unique per process.
std::string scratch_path(const std::string &name);
