// bp_server_features: the 18 optional features of a Vuridodid server (bit
// n for row n of the feature table: 4 SML, 5 BNP4, 9 tag-and-finish, 13 query
// of a BLOB's length, 14 store operation statistics, ...), built from the
// feature names a newer server sends at Hello or, without them, from the
// server's version through a fixed table; and the features this system
// offers as the server half of Hello.
//
// Callers may rely on: names match without blanks and without regard to
// case; a version that no row knows gives an empty set. A set is built once
// and then only read, from any thread.
#pragma once

#include <cstdint>

struct log_t;
struct rope_t;
struct rs_bitmap_t;

enum : uint32_t {
  BP_SERVER_FEATURES_MAGIC1 = 0xC732301Au,
  BP_SERVER_FEATURES_MAGIC2 = 0xD99A358Bu,
  BP_SERVER_FEATURES_MAGIC1_DEAD = 0x38CDCFE5u,
  BP_SERVER_FEATURES_MAGIC2_DEAD = 0x2665CA74u,
};

enum : uint32_t {
  BP_SERVER_FEATURES_REPLICATE_SESSION = 0,
  BP_SERVER_FEATURES_REPORT_SET = 1,
  BP_SERVER_FEATURES_BNP3_V2 = 2,
  BP_SERVER_FEATURES_REPLICATE_BLOB_V2 = 3,
  BP_SERVER_FEATURES_SML = 4,
  BP_SERVER_FEATURES_BNP4 = 5,
  BP_SERVER_FEATURES_VERIFY2 = 6,
  BP_SERVER_FEATURES_PATTERN_BLOCKLETS = 7,
  BP_SERVER_FEATURES_STORE_READ_WRITE = 8,
  BP_SERVER_FEATURES_TAG_AND_FINISH = 9,
  BP_SERVER_FEATURES_STORE_FROM_TAG = 10,
  BP_SERVER_FEATURES_COMPACT_STATISTICS = 11,
  BP_SERVER_FEATURES_MUNGE = 12,
  BP_SERVER_FEATURES_QUERY_BLOB_LENGTH = 13,
  BP_SERVER_FEATURES_STORE_OPERATION_STATISTICS = 14,
  BP_SERVER_FEATURES_REPLICATE_OPERATION_STATISTICS = 15,
  BP_SERVER_FEATURES_DELETE_OPERATION_STATISTICS = 16,
  BP_SERVER_FEATURES_ASYNCHRONOUS_RETRIEVE = 17,
  BP_SERVER_FEATURES_COUNT = 18,
};

struct bp_server_features_t {
  uint32_t magic1;
  rs_bitmap_t *bitmap;  // 18 bits
  rope_t *names;        // the server's list, or null when built from the version
  uint32_t magic2;
};

// One row of the version table: a packed version (0xFF bytes mean any) and
// its feature mask.
struct bp_server_version_row_t {
  uint32_t version;
  uint32_t mask;
};
enum { BP_SERVER_VERSION_ROWS = 107, BP_SERVER_VERSION_EXACT_ROWS = 98 };
extern const bp_server_version_row_t bp_server_version_table[BP_SERVER_VERSION_ROWS];

bp_server_features_t *bp_server_features_create(log_t *log, uint32_t server_version,
                                                const rope_t *names);
void bp_server_features_destroy(bp_server_features_t *features);
void bp_server_features_check(const bp_server_features_t *features);
bool bp_server_features_has(const bp_server_features_t *features, uint32_t bit);
bool bp_server_features_from_list(const bp_server_features_t *features);
rope_t *bp_server_features_names(const bp_server_features_t *features);
bp_server_features_t *bp_server_features_copy(const bp_server_features_t *features, log_t *log);
rope_t *bp_server_features_local_names(void);
rope_t *bp_server_features_local_bitmap(void);
// The mask the version table gives a version (0 when no row matches).
uint32_t bp_server_features_version_mask(log_t *log, uint32_t server_version);
