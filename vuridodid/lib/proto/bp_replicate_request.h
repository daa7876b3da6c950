// bp_replicate_request: one stored BLOB to replicate and, once replicated,
// its outcome: the target's tag or the error, and how far it got (state).
//
// Callers may rely on: every accessor checks the record's magics; the
// record owns its error and hands out copies. REQUIRES: one thread at a
// time per record.
#pragma once

#include <cstdint>

#include "vuridodid/lib/base/bp_blob_tag.h"

struct error_stack_t;

enum : uint32_t {
  BP_REPLICATE_REQUEST_MAGIC1 = 0x699D7728u,
  BP_REPLICATE_REQUEST_MAGIC2 = 0xE7F17F54u,
  BP_REPLICATE_REQUEST_MAGIC1_DEAD = 0x966288D7u,
  BP_REPLICATE_REQUEST_MAGIC2_DEAD = 0x180E80ABu,
};

enum : uint32_t {
  BP_REPLICATE_NEW = 0,
  BP_REPLICATE_STARTED = 1,
  BP_REPLICATE_DONE_BY_TAG = 2,
  BP_REPLICATE_FAILED_BEFORE_MENUS = 3,
  BP_REPLICATE_SENDING_MENUS = 4,
  BP_REPLICATE_DONE_BY_MENUS = 5,
  BP_REPLICATE_FAILED_DURING_MENUS = 6,
};

struct bp_replicate_request_t {
  uint32_t magic1;
  bp_blob_tag_t tag;
  bp_blob_tag_t target_tag;  // width 0 until known
  int64_t compression;       // -1 none
  uint32_t skip_compression;
  uint32_t references;       // to add on the target
  uint32_t patterns;
  uint32_t state;
  error_stack_t *error;      // owned, or null
  uint32_t magic2;
};

bp_replicate_request_t *bp_replicate_request_create(const uint8_t *tag, uint64_t width, int64_t compression,
                                                    uint32_t skip_compression, uint32_t references,
                                                    uint32_t patterns);
void bp_replicate_request_check(const bp_replicate_request_t *request);
const bp_blob_tag_t *bp_replicate_request_tag(const bp_replicate_request_t *request);
const bp_blob_tag_t *bp_replicate_request_target_tag(const bp_replicate_request_t *request);
bool bp_replicate_request_patterns(const bp_replicate_request_t *request);
bool bp_replicate_request_is_started(const bp_replicate_request_t *request);
// A copy of the error, or null.
error_stack_t *bp_replicate_request_error(const bp_replicate_request_t *request);
// Takes the error (null allowed) and sets the state.
void bp_replicate_request_finish(bp_replicate_request_t *request, uint32_t state, error_stack_t *error);
void bp_replicate_request_destroy(bp_replicate_request_t *request);
// The first of n requests whose tag equals tag, or null.
bp_replicate_request_t *bp_replicate_request_find(bp_replicate_request_t *const *requests, uint64_t n,
                                                  const bp_blob_tag_t *tag);
