// bp_trans_retrieve: RetrieveLocalBLOB, both halves.
#include "vuridodid/lib/proto/bp_trans_retrieve.h"

#include <cstring>

#include "lib_quillon_c/core/endian_conv.h"
#include "lib_quillon_c/io/file.h"
#include "lib_quillon_c/io/log.h"
#include "lib_quillon_c/text/rope.h"
#include "lib_quillon_c/text/rs_string.h"
#include "vuridodid/lib/base/bp_error.h"
#include "vuridodid/lib/proto/bp_trans.h"
#include "vuridodid/lib/proto/bp_trans_store.h"

namespace {

// Sends one request in one direction and gets only an error record back; the BLOB's bytes go into
// a file on the server and not over this connection. The client writes its fields and ends its
// turn. The server waits for that, parses the channels into a request_t, then checks the request,
// looks up the BLOB, opens the file and retrieves, each step running only while *held is null.
// Storage is reached through the ops table, and the rules for files come with the policy.
const char *yes_no(bool v) { return v ? "Yes" : "No"; }

void write_u64(transact_t *tr, uint32_t channel, uint64_t value) {
  uint8_t b[8];
  en_store_be64(b, value);
  tr_write_bytes(tr, channel, b, 8);
}

}  // namespace

error_stack_t *bp_trans_retrieve_local_blob_client(transact_t *tr,
                                                   const bp_local_file_options_t *file,
                                                   const uint8_t *tag, uint32_t tag_length,
                                                   bool random_access, uint64_t blob_offset,
                                                   uint64_t length, bool integrity_check) {
  return bp_trans_client_guard(tr, [&](error_stack_t **held) {
    tr_write_str(tr, 0, "RetrieveLocalBLOB");
    tr_write_str(tr, 2, file->file_name);
    tr_write_bytes(tr, 1, tag, tag_length);
    tr_write_str(tr, 3, random_access ? "RandomAccess" : "File");
    // Channels 4 and 5 are left unwritten for a whole file, and the server reads them only after
    // "RandomAccess".
    if (random_access) {
      write_u64(tr, 4, blob_offset);
      write_u64(tr, 5, length);
    }
    tr_write_str(tr, 6, yes_no(integrity_check));
    tr_write_str(tr, 7, yes_no(file->direct));
    char text[RS_STRING_NUMBER_SIZE];
    // The block size travels as decimal text while the offsets are 8-byte numbers; text is the
    // buffer for that conversion.
    tr_write_str(tr, 8, rs_string_from_u64(file->block_size, text));
    write_u64(tr, 9, file->file_offset);
    tr_write_str(tr, 10, yes_no(file->socket_allowed));
    tr_write_str(tr, 11, yes_no(file->truncate));
    tr_send_eot(tr);
    tr_receive_until_eot(tr);
    *held = bp_trans_read_error_stack(tr, 0, 1);
    tr_end(tr);
    return *held;
  });
}

namespace {

// Has to start zeroed: parse_retrieve sets random_access only to true and leaves the range alone
// for "File". file.file_name points into the rope given to the parser, so that rope must outlive
// the request.
struct request_t {
  bp_local_file_options_t file;
  uint8_t tag[32];
  bool random_access;
  uint64_t blob_offset;
  uint64_t length;
  bool integrity_check;
};

// The request; null, or the parse failure's message (*normal: the
// transaction still ends normally).
const char *parse_retrieve(transact_t *tr, uint64_t width, rope_t *name, request_t *r,
                           bool *normal) {
  *normal = false;
  if (!bp_local_file_read_name(tr, 2, name)) return "Error retrieving file name.";
  r->file.file_name = rope_str(name);
  // The width is tested before the read, so a tag wider than 32 bytes cannot overrun r->tag, and a
  // width of 0 is refused.
  if (width == 0 || width > sizeof r->tag || !bp_trans_read_exact(tr, 1, r->tag, width))
    return "Error retrieving BLOB tag.";
  char text[BP_TRANS_TEXT_MAX + 1];
  bp_trans_read_text(tr, 3, text, sizeof text);
  uint8_t b[8];
  if (strcmp(text, "RandomAccess") == 0) {
    r->random_access = true;
    if (!bp_trans_read_exact(tr, 4, b, 8)) return "Error retrieving random access details.";
    r->blob_offset = en_load_be64(b);
    if (!bp_trans_read_exact(tr, 5, b, 8)) return "Error retrieving random access details.";
    r->length = en_load_be64(b);
  } else if (strcmp(text, "File") != 0) {
    return "Error retrieving file request type.";
  }
  bp_trans_read_text(tr, 6, text, sizeof text);
  // Strict, unlike channels 10 and 11 below, where any text other than "Yes" simply means false.
  if (strcmp(text, "Yes") == 0) r->integrity_check = true;
  else if (strcmp(text, "No") == 0) r->integrity_check = false;
  else return "Error retrieving integrity check setting.";
  if (const char *why = bp_local_file_read_common(tr, 7, 8, &r->file)) return why;
  bp_trans_sync_channel(tr, 9);
  uint64_t n = tr_channel_available(tr, 9);
  // Eight bytes set the offset and an empty channel keeps the one from bp_local_file_options_init.
  // Any other length is discarded and refused, with *normal making the server half pass 0 instead
  // of 2 to bp_local_file_refuse.
  if (n == 8) {
    tr_channel_take(tr, 9, b, 8);
    r->file.file_offset = en_load_be64(b);
  } else if (n != 0) {
    tr_discard(tr, 9, n);
    *normal = true;
    return "Error retrieving file offset details.";
  }
  bp_trans_read_text(tr, 10, text, sizeof text);
  r->file.socket_allowed = strcmp(text, "Yes") == 0;
  bp_trans_read_text(tr, 11, text, sizeof text);
  r->file.truncate = strcmp(text, "Yes") == 0;
  return nullptr;
}

// The BLOB is looked up before the file is opened, so that a retrieve of
// an unknown BLOB makes no file; *bytes is what will be written.
error_stack_t *bytes_to_write(const bp_local_file_ops_t *ops, bp_session_handle_t *session,
                              log_t *log, const request_t *r, uint64_t width, uint64_t *bytes) {
  bool exists = false;
  uint64_t blob = 0;
  error_stack_t *e = ops->blob_length(session, log, r->tag, static_cast<uint32_t>(width), &exists, &blob);
  if (e != nullptr) return e;
  if (!exists) return es_new(ES_CODE_BLOB_NOT_FOUND, "The BLOB is not stored on this server.");
  if (!r->random_access) return *bytes = blob, nullptr;
  // Must come before the subtraction, which would wrap for an offset past the end. For a BLOB of
  // 100 bytes, offset 40 and length 80, the rest is 60, so 60 bytes will be written; offset 100
  // passes and gives 0. Comparing with the rest also avoids adding offset and length, which could
  // overflow.
  if (r->blob_offset > blob) return es_new(ES_CODE_INVALID_ARGUMENT, "The range starts past the BLOB's end.");
  *bytes = r->length < blob - r->blob_offset ? r->length : blob - r->blob_offset;
  return nullptr;
}

}  // namespace

int bp_trans_retrieve_local_blob_server(transact_t *tr, log_t *log, bp_session_handle_t *session,
                                        const bp_local_file_policy_t *policy,
                                        const bp_local_file_ops_t *ops) {
  // Declared outside the guarded body so that the cleanup callable at the end can reach both.
  rope_t *name = rope_create_str(nullptr);
  file_t *file = nullptr;
  return bp_trans_server_guard(log, [&](error_stack_t **held) {
    BP_LOG(log, LOG_LEVEL_DEBUG, "%s.", "RetrieveLocalBLOB");
    request_t r = {};
    bp_local_file_options_init(&r.file);
    tr_receive_until_eot(tr);
    uint64_t width = session != nullptr ? ops->tag_width(session) : 0;
    bool normal = false;
    // Without a session there is no tag width to parse with, so parsing is skipped and
    // bp_local_file_check_request is told that the session is missing.
    const char *why = session != nullptr ? parse_retrieve(tr, width, name, &r, &normal) : nullptr;
    if (why != nullptr) return bp_local_file_refuse(tr, log, why, normal ? 0 : 2);
    uint64_t bytes = 0;
    *held = bp_local_file_check_request(session != nullptr, policy, &r.file, true);
    if (*held == nullptr) *held = bytes_to_write(ops, session, log, &r, width, &bytes);
    // The open gets the byte count cut to the BLOB's end, while retrieve_file below gets the range
    // as the client sent it. Opening comes after the lookup for the reason given at
    // bytes_to_write.
    if (*held == nullptr) *held = bp_local_file_open_request(policy, &r.file, bytes, true, &file);
    if (*held == nullptr)
      *held = ops->retrieve_file(session, log, r.tag, static_cast<uint32_t>(width), file, &r.file,
                                 r.random_access, r.blob_offset, r.length, r.integrity_check,
                                 tr_observe(tr));
    // Closing here and not in the cleanup lets a failed close join the reply. Setting file to null
    // afterwards keeps the cleanup from closing it a second time.
    if (file != nullptr) {
      // What the close reports belongs to this retrieve's answer.
      error_stack_t *closed = file_close(file);
      file = nullptr;
      *held = es_merge(*held, closed);
    }
    return bp_trans_server_reply(tr, log, held, 0, 1, 0);
  }, [&] {
    // file is still set here only if the body ended before its own close. The error is freed
    // because the reply can no longer carry it.
    if (file != nullptr) es_free(file_close(file));
    rope_destroy(name);
  });
}
