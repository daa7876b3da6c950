// bp_trans_store: StoreLocalBLOB, both halves, and the local-file policy.
#include "vuridodid/lib/proto/bp_trans_store.h"

#include <cstring>

#include "lib_quillon_c/core/endian_conv.h"
#include "lib_quillon_c/io/file.h"
#include "lib_quillon_c/io/file_beneath.h"
#include "lib_quillon_c/io/log.h"
#include "lib_quillon_c/io/rs_observe.h"
#include "lib_quillon_c/text/rope.h"
#include "lib_quillon_c/text/rs_string.h"
#include "vuridodid/lib/base/bp_error.h"
#include "vuridodid/lib/base/bp_server_features.h"
#include "vuridodid/lib/base/bp_statistics.h"
#include "vuridodid/lib/base/bp_store_options.h"
#include "vuridodid/lib/proto/bp_trans.h"
#include "vuridodid/lib/proto/bp_trans_stream.h"

// Carries one StoreLocalBLOB request from client to server and back, and holds the checks that
// decide which host file a server half may open. The client half puts its options on separate
// channels, ends with EOT, and only then reads the error, the tag and the statistics. The server
// half receives the whole request, parses it over preset defaults, and passes session, policy,
// block size and tag width checks before it opens the file and hands it to store_file. A failed
// check skips the later steps but still sends a full reply; a request that does not parse gets EOT
// alone.
void bp_local_file_options_init(bp_local_file_options_t *options) {
  *options = bp_local_file_options_t{nullptr, 0, 0, 512, true, false, false};
}

// The null test on policy must stay first, because the later tests read through it. name must not
// be null, since strcmp reads it. A null result only lets the caller go on: whether the name lies
// under a served directory is decided in bp_local_file_open.
error_stack_t *bp_local_file_allowed(const bp_local_file_policy_t *policy, const char *name,
                                     bool socket_allowed) {
  if (policy == nullptr || !policy->local_peer)
    return es_new(ES_CODE_NOT_SUPPORTED, "Local files are served only to clients on the server's own host.");
  if (strcmp(name, "-") == 0)
    return es_new(ES_CODE_NOT_SUPPORTED, "The server's standard input and output are not served to clients.");
  // The option alone causes the refusal; what kind of file the name leads to is not looked at
  // here.
  if (socket_allowed)
    return es_new(ES_CODE_NOT_SUPPORTED, "Sockets are not served to clients.");
  if (policy->directory_count == 0)
    return es_new(ES_CODE_NOT_SUPPORTED, "This server names no directory for local files.");
  return nullptr;
}

// Asks bp_local_file_allowed again even though bp_local_file_check_request has done so, so a
// caller that comes here directly meets the same refusals. *file is null after every refusal made
// here; after a successful open the caller has to close it.
error_stack_t *bp_local_file_open(const bp_local_file_policy_t *policy, const char *name,
                                  bool socket_allowed, bool write, bool direct, file_t **file) {
  *file = nullptr;
  if (error_stack_t *e = bp_local_file_allowed(policy, name, socket_allowed)) return e;
  // This comes before the directory search because a served directory may contain the store root:
  // with root /srv/vd and directory /srv, the name /srv/vd/x is refused here although the loop
  // would accept it. The strcmp covers the root path itself. A null or empty root turns the test
  // off.
  if (policy->store_root != nullptr && policy->store_root[0] != 0 &&
      (file_path_beneath(policy->store_root, name) || strcmp(policy->store_root, name) == 0))
    return es_new(ES_CODE_INVALID_ARGUMENT, "The file \"%s\" lies in the Vuridodid's own directory.", name);
  uint32_t flags = (write ? FILE_WRONLY | FILE_CREATE : FILE_RDONLY) | FILE_BINARY;
  if (direct) flags |= FILE_DIRECT;
  // The first directory that holds the name settles the result: if opening beneath it fails, that
  // error is returned and later directories are not tried.
  for (uint32_t i = 0; i < policy->directory_count; i++)
    if (file_path_beneath(policy->directories[i], name))
      return file_open_beneath(file, policy->directories[i], name, flags);
  return es_new(ES_CODE_INVALID_ARGUMENT, "The file \"%s\" does not lie under a directory this server serves.", name);
}

bool bp_local_file_read_name(transact_t *tr, uint32_t channel, rope_t *name) {
  if (!bp_trans_read_rope(tr, channel, name, BP_LOCAL_FILE_NAME_MAX)) return false;
  uint64_t n = rope_length(name);
  // The name is used as a C string from here on, so a zero byte inside it would make the checks
  // see less than was sent: three bytes "a", 0, "b" would pass as "a". An empty name is malformed
  // too.
  return n > 0 && memchr(rope_str(name), 0, n) == nullptr;
}

// Both channels may be empty, and then direct I/O is on and the block size keeps the value the
// caller put in file beforehand. So the options must be initialised before this call.
const char *bp_local_file_read_common(transact_t *tr, uint32_t direct_channel,
                                      uint32_t block_channel, bp_local_file_options_t *file) {
  char text[BP_TRANS_TEXT_MAX + 1];
  bp_trans_read_text(tr, direct_channel, text, sizeof text);
  // Stricter than the other yes/no channels of a store: a word other than "Yes" or "No" fails the
  // request, where parse_store reads it as no.
  if (text[0] == 0 || strcmp(text, "Yes") == 0) file->direct = true;
  else if (strcmp(text, "No") == 0) file->direct = false;
  else return "Error retrieving direct I/O flag.";
  bp_trans_read_text(tr, block_channel, text, sizeof text);
  if (text[0] != 0 && rs_string_to_u32(text, &file->block_size) != nullptr)
    return "Error retrieving optimum block transfer size.";
  return nullptr;
}

// The reason goes only to the log; the peer sees an EOT without an error record. The code is
// passed through so that a server half can return this call directly.
int bp_local_file_refuse(transact_t *tr, log_t *log, const char *why, int code) {
  BP_LOG(log, LOG_LEVEL_SEVERE, "%s", why);
  tr_send_eot(tr);
  tr_end(tr);
  return code;
}

// The session comes first, then the policy, then the block size, and the first failure is the one
// reported. No file is opened here, so a refused request leaves nothing to close.
error_stack_t *bp_local_file_check_request(bool has_session, const bp_local_file_policy_t *policy,
                                           const bp_local_file_options_t *file, bool write) {
  if (!has_session)
    return es_new(ES_CODE_VD_SESSION, "No session: %s needs TransactionStart first.",
                  write ? "RetrieveLocalBLOB" : "StoreLocalBLOB");
  error_stack_t *e = bp_local_file_allowed(policy, file->file_name, file->socket_allowed);
  if (e != nullptr) return e;
  e = bp_check_block_transfer_size(file->block_size);
  if (e != nullptr) es_add(e, "The block size is not valid.");
  return e;
}

error_stack_t *bp_local_file_open_request(const bp_local_file_policy_t *policy, const bp_local_file_options_t *file,
                                          uint64_t bytes, bool write, file_t **out) {
  // Misaligned requests fall back to ordinary I/O without an error: offset 1024 with 1536 bytes
  // stays direct, offset 1024 with 1000 bytes does not. A length of 0, the whole file, passes the
  // test because 0 % 512 is 0.
  const bool direct = file->direct && file->file_offset % 512 == 0 && bytes % 512 == 0;
  return bp_local_file_open(policy, file->file_name, file->socket_allowed, write, direct, out);
}

// ---- client ---------------------------------------------------------------------------

namespace {

const char *yes_no(bool v) { return v ? "Yes" : "No"; }

// Eight bytes, most significant first, so 513 goes out as six zero bytes, 2, 1. The server half
// reads exactly eight bytes back with en_load_be64.
void write_u64(transact_t *tr, uint32_t channel, uint64_t value, bool eoc) {
  uint8_t b[8];
  en_store_be64(b, value);
  if (eoc) tr_write_bytes_eoc(tr, channel, b, 8);
  else tr_write_bytes(tr, channel, b, 8);
}

void write_decimal(transact_t *tr, uint32_t channel, uint64_t value) {
  char text[RS_STRING_NUMBER_SIZE];
  tr_write_str(tr, channel, rs_string_from_u64(value, text));
}

}  // namespace

error_stack_t *bp_trans_store_local_blob_client(const bp_trans_stream_client_t *client,
                                                const bp_local_file_options_t *file,
                                                const bp_stream_filter_options_t *filter,
                                                const bp_store_options_t *options, uint8_t *tag,
                                                uint32_t tag_size,
                                                bp_operation_statistics_t *stats) {
  transact_t *tr = client->tr;
  // Without a feature list the server counts as not sending statistics, and channel 3 is then left
  // unread.
  bool with_stats = client->features != nullptr &&
                    bp_server_features_has(client->features, BP_SERVER_FEATURES_STORE_OPERATION_STATISTICS);
  bp_operation_statistics_init(stats);
  // Cleared before anything is sent, so a tag shorter than tag_size leaves zeros behind it.
  memset(tag, 0, tag_size);
  error_stack_t *e = bp_trans_client_guard(tr, [&](error_stack_t **held) {
    tr_write_str(tr, 0, "StoreLocalBLOB");
    tr_write_str(tr, 1, file->file_name);
    write_decimal(tr, 2, filter->shift);
    tr_write_str(tr, 3, yes_no(options->check_data != 0));
    tr_write_str(tr, 9, yes_no(options->skip_compression != 0));
    tr_write_str(tr, 10, yes_no(options->skip_deduplication != 0));
    // The server accepts the mode only as four bytes with the first three zero, so this layout and
    // the test in parse_store must change together.
    const uint8_t mode[4] = {0, 0, 0, filter->filter_mode};
    tr_write_bytes(tr, 8, mode, 4);
    write_u64(tr, 4, file->file_offset, false);
    write_u64(tr, 5, file->length, true);
    tr_write_str(tr, 6, yes_no(file->direct));
    tr_write_str(tr, 11, yes_no(file->socket_allowed));
    tr_write_str(tr, 12, yes_no(options->skip_compaction != 0));
    write_decimal(tr, 7, file->block_size);
    tr_send_eot(tr);
    tr_receive_until_eot(tr);
    *held = bp_trans_read_error_stack(tr, 0, 1);
    // Copies the smaller of what arrived and what the buffer holds: 32 bytes sent into a 24-byte
    // buffer fill 24. A shorter tag is not reported as an error.
    uint64_t n = tr_channel_available(tr, 2);
    if (*held == nullptr) tr_channel_take(tr, 2, tag, n < tag_size ? n : tag_size);
    if (*held == nullptr && with_stats && tr_channel_available(tr, 3) > 23) {
      uint8_t v[24];
      tr_channel_take(tr, 3, v, 24);
      bp_operation_statistics_set(stats, en_load_be64(v), en_load_be64(v + 8), en_load_be64(v + 16));
    }
    tr_end(tr);
    return *held;
  });
  // An error can still come up after the tag or the statistics were filled in, for instance while
  // the transaction is being ended, so both are reset here once more.
  if (e != nullptr) {
    memset(tag, 0, tag_size);
    bp_operation_statistics_init(stats);
  }
  return e;
}

// ---- server ---------------------------------------------------------------------------

namespace {

const char *const kObservations[] = {"Filename", "Use Direct IO", "Filter"};

// Runs at the normal end and again in the server's cleanup. The result of each removal is freed
// and not reported, and a transaction without an observer is left alone.
void remove_observations(transact_t *tr) {
  observe_t *observe = tr_observe(tr);
  if (observe == nullptr) return;
  for (const char *name : kObservations) es_free(rs_observe_remove(observe, name, 0));
}

// The request's options; null, or the parse failure's message.
const char *parse_store(transact_t *tr, rope_t *name, bp_local_file_options_t *file,
                        bp_stream_filter_options_t *filter, bp_store_options_t *options,
                        log_t *log) {
  if (!bp_local_file_read_name(tr, 1, name)) return "Error retrieving file name.";
  // file_name points into the rope, so name must neither change nor be destroyed while the options
  // are in use.
  file->file_name = rope_str(name);
  char text[BP_TRANS_TEXT_MAX + 1];
  bp_trans_read_text(tr, 2, text, sizeof text);
  uint16_t shift = 0;
  // A bad shift is the one malformed argument that does not fail the request: it is logged and the
  // data is stored with shift 0. An empty channel gives 0 without a warning.
  if (text[0] != 0 && rs_string_to_u16(text, &shift) != nullptr) {
    BP_LOG(log, LOG_LEVEL_WARNING, "Shift argument is invalid. The data will not be shifted.");
    shift = 0;
  }
  filter->shift = shift;
  bp_trans_read_text(tr, 3, text, sizeof text);
  options->check_data = strcmp(text, "Yes") == 0;
  uint8_t b[8];
  // Offset and length have no defaults; a channel that does not hold its eight bytes ends the
  // parse.
  if (!bp_trans_read_exact(tr, 4, b, 8)) return "Error retrieving random access details.";
  file->file_offset = en_load_be64(b);
  if (!bp_trans_read_exact(tr, 5, b, 8)) return "Error retrieving random access details.";
  file->length = en_load_be64(b);
  if (const char *why = bp_local_file_read_common(tr, 6, 7, file)) return why;
  bp_trans_sync_channel(tr, 8);
  // Four bytes set the mode, none keeps the one from bp_stream_filter_options_init, and any other
  // count is discarded and fails the request.
  uint64_t n = tr_channel_available(tr, 8);
  if (n == 4) {
    tr_channel_take(tr, 8, b, 4);
    // Only the modes a store knows: anything else would reach the parser.
    if (b[0] != 0 || b[1] != 0 || b[2] != 0 || (b[3] != 1 && b[3] != 3 && b[3] != 4))
      return "Error retrieving filter type argument.";
    filter->filter_mode = b[3];
  } else if (n != 0) {
    tr_discard(tr, 8, n);
    return "Error retrieving filter type argument.";
  }
  // Derived after channel 8 is settled, so it also follows the default mode when the client sent
  // none.
  options->unfiltered = filter->filter_mode == 1;
  bp_trans_read_text(tr, 9, text, sizeof text);
  options->skip_compression = strcmp(text, "Yes") == 0;
  bp_trans_read_text(tr, 10, text, sizeof text);
  options->skip_deduplication = strcmp(text, "Yes") == 0;
  bp_trans_read_text(tr, 11, text, sizeof text);
  file->socket_allowed = strcmp(text, "Yes") == 0;
  bp_trans_read_text(tr, 12, text, sizeof text);
  options->skip_compaction = strcmp(text, "Yes") == 0;
  return nullptr;
}

}  // namespace

int bp_trans_store_local_blob_server(transact_t *tr, log_t *log, bp_session_handle_t *session,
                                     const bp_local_file_policy_t *policy,
                                     const bp_local_file_ops_t *ops) {
  // The name and the file are declared outside the guard so that the cleanup at the end can
  // release them whichever way the body is left.
  rope_t *name = rope_create_str(nullptr);
  file_t *file = nullptr;
  return bp_trans_server_guard(log, [&](error_stack_t **held) {
    BP_LOG(log, LOG_LEVEL_DEBUG, "%s.", "StoreLocalBLOB");
    bp_local_file_options_t options;
    bp_local_file_options_init(&options);
    bp_stream_filter_options_t filter;
    bp_stream_filter_options_init(&filter);
    bp_store_options_t store;
    bp_store_options_init(&store);
    tr_receive_until_eot(tr);
    if (const char *why = parse_store(tr, name, &options, &filter, &store, log))
      return bp_local_file_refuse(tr, log, why, 2);
    // The policy can switch checking on but not off: a client's "Yes" stands even when the policy
    // does not ask for it.
    if (policy != nullptr && policy->check_data) store.check_data = 1;
    observe_t *observe = tr_observe(tr);
    if (observe != nullptr) {
      rs_observe_value(observe, "Filename", options.file_name, 0);
      rs_observe_value(observe, "Use Direct IO", options.direct ? "True" : "False", 0);
    }
    // A failed store sends zeros of the tag's width, never what the buffer held.
    uint8_t tag[32] = {};
    uint64_t width = 0;
    bp_operation_statistics_t stats;
    bp_operation_statistics_init(&stats);
    // Without a session the width stays 0, and then no tag is written to channel 2 at all.
    if (session != nullptr) width = ops->tag_width(session);
    *held = bp_local_file_check_request(session != nullptr, policy, &options, false);
    // The session sets the width but the buffer is fixed at 32 bytes, so a wider tag must be
    // stopped before store_file could write past the end.
    if (*held == nullptr && width > sizeof tag)
      *held = es_new(ES_CODE_INTERNAL, "A tag of %u bytes is more than this server sends.", static_cast<unsigned>(width));
    if (*held == nullptr) *held = bp_local_file_open_request(policy, &options, options.length, false, &file);
    if (*held == nullptr)
      *held = ops->store_file(session, log, file, &options, &filter, &store, observe, tag, &stats);
    if (*held != nullptr) {
      memset(tag, 0, sizeof tag);
    } else if (stats.valid) {
      uint8_t v[24];
      en_store_be64(v, stats.input_bytes);
      en_store_be64(v + 8, stats.unique_bytes_before_compression);
      en_store_be64(v + 16, stats.unique_bytes_after_compression);
      tr_write_bytes(tr, 3, v, 24);
      tr_flush_channel_raise(tr, 3);
    }
    bp_trans_write_error_stack(tr, *held, 0, 1);
    // The error has been written to the client by now. Clearing *held after the free keeps the
    // guard from handling a freed error.
    if (*held != nullptr) {
      bp_trans_log_and_free(log, *held);
      *held = nullptr;
    }
    // Also sent after a failed store, as zeros. The upper bound matters on the path where the
    // width was refused: writing that many bytes would read past the buffer.
    if (width > 0 && width <= sizeof tag) tr_write_bytes(tr, 2, tag, width);
    remove_observations(tr);
    tr_send_eot(tr);
    tr_end(tr);
    // A store that failed but was answered also returns 0; the error has reached the client as a
    // reply, and the connection goes on.
    return 0;
  }, [&] {
    // The only place where the file is closed and the name destroyed. file is still null when a
    // check refused the request before the open.
    remove_observations(tr);
    if (file != nullptr) es_free(file_close(file));
    rope_destroy(name);
  });
}
