// bp_bnp4_menu_request: the BNP4 menu request (commands 101 and 104): the
// source offers a run of blocklets of one BLOB with its tag and length so
// far. The record owns its blocklet array and its tag.
//
// Callers may rely on: the reader refuses counts its body cannot hold or
// above the caller's bound, grows its array with what arrived, and leaves
// the record empty on failure. REQUIRES: one thread at a time per record.
#pragma once

#include <cstdint>

#include "vuridodid/lib/proto/bp_bnp4_common.h"

struct log_t;

enum : uint32_t {
  BP_BNP4_MENU_REQUEST_MAGIC1 = 0x69BBFA24u,
  BP_BNP4_MENU_REQUEST_MAGIC2 = 0x33D5120Cu,
};

enum : uint16_t {
  BP_BNP4_MENU_OPEN = 0x01,
  BP_BNP4_MENU_FINISH = 0x02,
  BP_BNP4_MENU_SKIP_COMPRESSION = 0x04,
  BP_BNP4_MENU_COMPRESSED = 0x08,
  BP_BNP4_MENU_STORE = 0x10,
  BP_BNP4_MENU_SKIPPED_FILTER = 0x20,
  BP_BNP4_MENU_TAG = 0x40,
};

struct bp_bnp4_menu_request_t {
  uint32_t magic1;
  uint16_t flags;
  uint64_t offset;        // blocklets of the BLOB offered before this menu
  array_t *blocklets;     // bp_parsed_blocklet_t, or null
  bp_blob_tag_t *tag;     // or null
  uint64_t blob_length;   // bytes handed to the parser so far
  uint32_t magic2;
};

bp_bnp4_menu_request_t *bp_bnp4_menu_request_create(void);
void bp_bnp4_menu_request_check(const bp_bnp4_menu_request_t *record);
// Takes ownership of blocklets and tag.
void bp_bnp4_menu_request_set(bp_bnp4_menu_request_t *record, bool store, bool skip_compression,
                              bool first, bool tag_flag, bool finish, bool compressed,
                              bool skipped_filter, array_t *blocklets, uint64_t offset,
                              bp_blob_tag_t *tag, uint64_t blob_length);
bp_bnp4_menu_request_t *bp_bnp4_menu_request_new(bool store, bool skip_compression, bool first,
                                                 bool tag_flag, bool finish, bool compressed,
                                                 bool skipped_filter, array_t *blocklets,
                                                 uint64_t offset, bp_blob_tag_t *tag,
                                                 uint64_t blob_length);
void bp_bnp4_menu_request_clear(bp_bnp4_menu_request_t *record);
void bp_bnp4_menu_request_destroy(bp_bnp4_menu_request_t *record);

// The announced body length of the record in the form the version uses.
uint64_t bp_bnp4_menu_request_body_length(const bp_bnp4_menu_request_t *record, uint32_t version);
// Writes the frame and body and flushes; *data_bytes is the data the
// offered blocklets would take.
error_stack_t *bp_bnp4_menu_request_write(const bp_bnp4_menu_request_t *record, uint32_t version,
                                          transact_t *tr, uint32_t channel, log_t *log,
                                          uint64_t *data_bytes);
// Reads the body after its head; max_count bounds the blocklets (0: only
// the body does).
error_stack_t *bp_bnp4_menu_request_read(bp_bnp4_menu_request_t *record, uint32_t command,
                                         transact_t *tr, uint32_t channel, log_t *log,
                                         uint64_t body_length, uint64_t max_count);

bool bp_bnp4_menu_request_is_open(const bp_bnp4_menu_request_t *record);
bool bp_bnp4_menu_request_is_finish(const bp_bnp4_menu_request_t *record);
bool bp_bnp4_menu_request_is_skip_compression(const bp_bnp4_menu_request_t *record);
bool bp_bnp4_menu_request_is_compressed(const bp_bnp4_menu_request_t *record);
bool bp_bnp4_menu_request_is_store(const bp_bnp4_menu_request_t *record);
bool bp_bnp4_menu_request_is_skipped_filter(const bp_bnp4_menu_request_t *record);
bool bp_bnp4_menu_request_is_tag(const bp_bnp4_menu_request_t *record);
