// Every BNP4 reader behind one call, for the random-input test and the
// libFuzzer target: the command picks the reader; the menu request and
// blocklet reply readers take a head their caller has read.
#pragma once

#include <cstdint>

#include "vuridodid/lib/proto/bp_bnp4_blocklet_reply.h"
#include "vuridodid/lib/proto/bp_bnp4_blocklet_request.h"
#include "vuridodid/lib/proto/bp_bnp4_menu_reply.h"
#include "vuridodid/lib/proto/bp_bnp4_menu_request.h"
#include "vuridodid/lib/proto/bp_bnp4_server.h"
#include "vuridodid/lib/proto/bp_bnp4_tag_reply.h"
#include "vuridodid/lib/proto/bp_bnp4_tag_request.h"

// Returns the reader's error, or null on success, and the caller owns it. Whatever was read is
// discarded before returning. `length` is used only by the readers for which `head_read_by_caller`
// is true; `max_count` bounds the menu and blocklet request readers.
inline error_stack_t *read_any(transact_t *tr, uint32_t command, uint32_t length, uint64_t max_count) {
  switch (command) {
    case BP_BNP4_MENU_REQUEST_V1:
    case BP_BNP4_MENU_REQUEST_V3: {
      bp_bnp4_menu_request_t *r = bp_bnp4_menu_request_create();
      // The head is already consumed, so its command and length are passed in; the command tells
      // the reader which version follows.
      error_stack_t *e = bp_bnp4_menu_request_read(r, command, tr, BP_BNP4_MENU_CHANNEL, nullptr, length, max_count);
      bp_bnp4_menu_request_destroy(r);
      return e;
    }
    case BP_BNP4_MENU_REPLY: {
      bp_bnp4_menu_reply_t *r = bp_bnp4_menu_reply_create();
      error_stack_t *e = bp_bnp4_menu_reply_read(r, tr, BP_BNP4_MENU_CHANNEL, nullptr, max_count);
      bp_bnp4_menu_reply_destroy(r);
      return e;
    }
    case BP_BNP4_BLOCKLET_REQUEST_V1:
    case BP_BNP4_BLOCKLET_REQUEST_V3: {
      bp_bnp4_blocklet_request_t r;
      bp_bnp4_blocklet_request_init(&r);
      error_stack_t *e = bp_bnp4_blocklet_request_read(tr, BP_BNP4_MENU_CHANNEL, nullptr, &r, max_count);
      // The request is released only after a successful read; on failure just the error is handed
      // back.
      if (e == nullptr) bp_bnp4_blocklet_request_release(&r);
      return e;
    }
    case BP_BNP4_BLOCKLET_REPLY_V1:
    case BP_BNP4_BLOCKLET_REPLY_V3: {
      uint8_t buffer[256];
      bp_parsed_blocklet_t b;
      bp_parsed_blocklet_zero(&b);
      // The reply reads into this blocklet, so its data must point at the local buffer before the
      // read. The size passed to the reader is that buffer's 256 bytes, whatever length the head
      // claims.
      b.data = buffer;
      bp_bnp4_blocklet_reply_t r;
      bp_bnp4_blocklet_reply_init(&r, false, false, &b, nullptr);
      error_stack_t *e = bp_bnp4_blocklet_reply_read(&r, sizeof buffer, tr, BP_BNP4_MENU_CHANNEL, nullptr, nullptr, command, length);
      bp_bnp4_blocklet_reply_clear(&r);
      return e;
    }
    case BP_BNP4_TAG_REQUEST: {
      bp_bnp4_tag_request_t r;
      bp_bnp4_tag_request_init(&r);
      return bp_bnp4_tag_request_read(&r, tr, BP_BNP4_MENU_CHANNEL);
    }
    case BP_BNP4_CLIENT_REQUEST: {
      uint32_t flags = 0;
      uint16_t version = 0;
      return bp_bnp4_read_client_request(tr, BP_BNP4_MENU_CHANNEL, &flags, &version);
    }
    case BP_BNP4_SERVER_CONFIGURATION: {
      uint32_t pending = 0, count = 0, header = 2;
      return bp_bnp4_read_configuration_message(tr, BP_BNP4_MENU_CHANNEL, &pending, &count, &header);
    }
    // Any other command value lands here, so arbitrary input always reaches some reader. The
    // pointer starts null because the destroy call also runs after a failed read.
    default: {
      bp_bnp4_tag_reply_t *r = nullptr;
      error_stack_t *e = bp_bnp4_tag_reply_read(&r, tr, BP_BNP4_MENU_CHANNEL);
      bp_bnp4_tag_reply_destroy(r);
      return e;
    }
  }
}

// Readers whose head the caller reads first.
inline bool head_read_by_caller(uint32_t command) {
  // These four commands must stay in step with the cases above that pass `length` on. For them the
  // caller consumes the head first; for the others it must leave the stream at the start of the
  // message.
  return command == BP_BNP4_MENU_REQUEST_V1 || command == BP_BNP4_MENU_REQUEST_V3 ||
         command == BP_BNP4_BLOCKLET_REPLY_V1 || command == BP_BNP4_BLOCKLET_REPLY_V3;
}

