// bp_bnp4_menu_reply: the BNP4 menu reply (command 103): the target's
// verdict for each offered blocklet of a menu and, with the last menu, the
// BLOB tag (or the failure) and the store's statistics. The record owns its
// statuses, tag and error.
//
// Callers may rely on: the reader refuses counts its body cannot hold or
// above the caller's bound (the menu it answers), grows its array with
// what arrived, and leaves the record empty on failure.
// REQUIRES: one thread at a time per record.
#pragma once

#include <cstdint>

#include "vuridodid/lib/base/bp_statistics.h"
#include "vuridodid/lib/proto/bp_bnp4_common.h"

struct log_t;

enum : uint32_t {
  BP_BNP4_MENU_REPLY_MAGIC1 = 0x0BC0F16Du,
  BP_BNP4_MENU_REPLY_MAGIC2 = 0x6647632Bu,
  BP_BNP4_MENU_REPLY_MAGIC1_FREED = 0xF43F0E92u,
  BP_BNP4_MENU_REPLY_MAGIC2_FREED = 0x99B89CD4u,
};

// Target-side results of a menu (bp_bnp4_menu_reply_add_error).
enum : uint32_t {
  BP_BNP4_RESULT_SUCCESS = 1,
  BP_BNP4_RESULT_MATCH = 2,
  BP_BNP4_RESULT_STORE_DATA = 3,
  BP_BNP4_RESULT_STORE_HASH = 4,
  BP_BNP4_RESULT_RETRIEVE = 5,
  BP_BNP4_RESULT_PROTOCOL = 6,
  BP_BNP4_RESULT_BLOB_LENGTH = 7,
  BP_BNP4_RESULT_BLOB_TAG = 8,
  BP_BNP4_RESULT_FINALISE = 9,
};

struct bp_bnp4_menu_reply_t {
  uint32_t magic1;
  bool final;
  uint64_t offset;
  uint64_t count;
  array_t *statuses;     // bp_bnp4_reply_status_t, or null
  bp_blob_tag_t *tag;    // or null
  error_stack_t *error;  // or null
  bp_operation_statistics_t statistics;
  uint32_t magic2;
};

bp_bnp4_menu_reply_t *bp_bnp4_menu_reply_create(void);
void bp_bnp4_menu_reply_check(const bp_bnp4_menu_reply_t *record);
// Takes ownership of error, statuses and tag; statistics are copied when
// given. A final reply needs a tag or an error.
void bp_bnp4_menu_reply_set(bp_bnp4_menu_reply_t *record, bool final, error_stack_t *error,
                            uint64_t offset, uint64_t count, array_t *statuses,
                            bp_blob_tag_t *tag, const bp_operation_statistics_t *statistics);
bp_bnp4_menu_reply_t *bp_bnp4_menu_reply_new(bool final, error_stack_t *error, uint64_t offset,
                                             uint64_t count, array_t *statuses,
                                             bp_blob_tag_t *tag,
                                             const bp_operation_statistics_t *statistics);
void bp_bnp4_menu_reply_clear(bp_bnp4_menu_reply_t *record);
void bp_bnp4_menu_reply_destroy(bp_bnp4_menu_reply_t *record);

uint64_t bp_bnp4_menu_reply_body_length(const bp_bnp4_menu_reply_t *record);
error_stack_t *bp_bnp4_menu_reply_write(const bp_bnp4_menu_reply_t *record, transact_t *tr,
                                        uint32_t channel, log_t *log);
// max_count bounds the statuses (0: only the body does).
error_stack_t *bp_bnp4_menu_reply_read(bp_bnp4_menu_reply_t *record, transact_t *tr,
                                       uint32_t channel, log_t *log, uint64_t max_count);

bool bp_bnp4_menu_reply_is_final(const bp_bnp4_menu_reply_t *record);
// Observation callback form: copies the reply's (context) statistics into
// the bp_operation_statistics_t at statistics.
error_stack_t *bp_bnp4_menu_reply_get_statistics(void *reply, void *statistics);
// Pushes the text of a menu's result code onto error (code 1: nothing).
void bp_bnp4_menu_reply_add_error(error_stack_t *error, uint32_t code);
