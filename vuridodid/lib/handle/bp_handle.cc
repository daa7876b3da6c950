// bp_handle: local handles and session handles over the store seam.
#include "vuridodid/lib/handle/bp_handle.h"

#include <cstring>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/mem_thin.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/text/rope.h"
#include "lib_quillon_c/io/log.h"
#include "lib_quillon_c/io/o_stream.h"
#include "lib_quillon_c/net/transact.h"
#include "vuridodid/lib/handle/bp_client.h"
#include "vuridodid/lib/base/bp_credential.h"
#include "vuridodid/lib/handle/bp_handle_store.h"
#include "vuridodid/lib/base/bp_local_store.h"
#include "vuridodid/lib/base/bp_server_features.h"
#include "vuridodid/lib/proto/bp_bnp4_client.h"
#include "vuridodid/lib/proto/bp_bnp_version.h"
#include "vuridodid/lib/proto/bp_trans_ping.h"
#include "vuridodid/lib/proto/bp_trans_query.h"
#include "vuridodid/lib/proto/bp_trans_store_bnp.h"
#include "vuridodid/lib/proto/bp_trans_store_parsed.h"
#include "vuridodid/lib/proto/bp_trans_stream.h"
#include "vuridodid/lib/proto/bp_trans_transaction.h"
#include "vuridodid/lib/base/bp_error.h"
#include "vuridodid/lib/handle/bp_retrieve_request.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/lib/base/bp_statistics.h"

// Gives callers one interface over two kinds of repository. A remote handle owns a client and
// forwards to its transaction; a local one calls its store through the ops table. Sessions borrow
// the handle, and store and retrieve streams borrow the session, so they must be destroyed in the
// order streams, sessions, handle. A remote handle is created, connected and opened before
// sessions are made, and disconnected before it is destroyed. A store stream wraps one of four
// lower streams, chosen at creation, and its failed and closed flags gate later calls.
bp_settings_t *bp_handle_get_settings(bp_handle_t *handle) {
  bp_handle_check(handle);
  if (handle->type == BP_HANDLE_REMOTE) return bp_client_get_server_settings(handle->client);
  return handle->settings;
}

namespace {

// Guards the functions that make sense for a remote handle alone. The const_cast lets const
// getters share it with functions that change the handle.
bp_handle_t *remote_handle(const bp_handle_t *handle) {
  bp_handle_check(handle);
  RS_ASSERT(handle->type == BP_HANDLE_REMOTE, "Not remote!");
  return const_cast<bp_handle_t *>(handle);
}

}  // namespace

bp_handle_t *bp_handle_create(uint32_t type, log_statistics_t *counters, const char *identifier,
                              o_stream_t *stream) {
  // Remote is the one type made here; the result is unconnected, and bp_handle_connect must follow
  // before the client's transaction can be used.
  RS_ASSERT(type == BP_HANDLE_REMOTE, "Invalid handle type.");
  auto *h = static_cast<bp_handle_t *>(mem_alloc(sizeof(bp_handle_t)));
  // Zeroing leaves the fields used by local handles, such as store, ops and settings, null and the
  // protocol 0.
  memset(h, 0, sizeof *h);
  h->magic1 = BP_HANDLE_MAGIC1;
  h->type = BP_HANDLE_REMOTE;
  h->client = bp_client_create();
  h->log = log_new(counters, identifier, stream);
  h->magic2 = BP_HANDLE_MAGIC2;
  return h;
}

// Null is accepted. A remote handle must be disconnected first, because bp_client_destroy asserts
// that its client is not connected.
void bp_handle_destroy(bp_handle_t *handle) {
  if (handle == nullptr) return;
  if (handle->type == BP_HANDLE_LOCAL) {
    // Its close error would be lost here: local handles end with
    // bp_handle_close_local, which returns it.
    RS_ASSERT(false, "A local handle is closed with bp_handle_close_local.");
    es_free(bp_handle_close_local(handle, true));
    return;
  }
  remote_handle(handle);
  bp_client_destroy(handle->client);
  log_destroy(handle->log);
  // Inverted marks make a later use of this pointer fail the handle check as long as the memory
  // still holds them.
  handle->magic1 = ~BP_HANDLE_MAGIC1;
  handle->magic2 = ~BP_HANDLE_MAGIC2;
  mem_free(handle);
}

// Connects without opening: open and check_settings are passed as false and no local settings are
// given, so bp_handle_open has to follow. info->protocol is read as the request and overwritten
// with the agreed value.
error_stack_t *bp_handle_connect(bp_handle_t *handle, bp_connect_info_t *info, bool strict) {
  bp_handle_check(handle);
  bp_connect_info_check(info);
  RS_ASSERT(handle->type == info->type, "Handle type does not match connection information type");
  RS_ASSERT(handle->type == BP_HANDLE_REMOTE, "Invalid handle type.");
  bp_client_t *client = handle->client;
  error_stack_t *e = bp_client_connect(client, nullptr, rope_str(info->host), info->port,
                                       rope_str(info->virtual_server), info->credential,
                                       info->protocol, BP_CLIENT_CONNECT_TIMEOUT_MS, false, false,
                                       handle->log, nullptr);
  if (e != nullptr) return e;
  uint32_t agreed = bp_client_get_difference_protocol(client);
  // For example, when 4 is requested from a server without BNP4, the client asks for 3 instead. A
  // strict caller then gets error 7 and an unconnected handle, while another caller goes on with
  // 3.
  if (strict && agreed != info->protocol) {
    error_stack_t *failure = es_new(7, "The requested differencing protocol \"%s\" is unsupported by the server.",
                                    bp_bnp_version_name(info->protocol));
    // A disconnect error is dropped here so that the caller sees the protocol mismatch, which is
    // the real cause.
    es_free(bp_client_disconnect(client));
    return failure;
  }
  // BNP4 needs the server's feature bit, so without it the handle works with 3 whatever was
  // reported as agreed.
  if (info->protocol == 4 &&
      !bp_server_features_has(bp_client_get_server_features(client), BP_SERVER_FEATURES_BNP4))
    agreed = 3;
  handle->protocol = agreed;
  // Using the same info for a later connect therefore requests the agreed protocol, not the one
  // first asked for.
  info->protocol = agreed;
  return nullptr;
}

// Only a remote handle can be opened this way; a local one gets error 7. The flags and log
// arguments are unused.
error_stack_t *bp_handle_open(bp_handle_t *handle, uint32_t recovery_mode, uint32_t, log_t *) {
  bp_handle_check(handle);
  if (handle->type == BP_HANDLE_LOCAL) return es_new(7, "Vuridodid feature is not supported.");
  return bp_client_open(handle->client, recovery_mode);
}

error_stack_t *bp_handle_close(bp_handle_t *handle, bool close, uint32_t, log_t *) {
  bp_handle_check(handle);
  // With close false nothing is sent and success is returned, which the assertion allows for a
  // remote handle alone.
  if (!close) {
    RS_ASSERT(handle->type == BP_HANDLE_REMOTE, "Only a remote handle can be left unclosed");
    return nullptr;
  }
  if (handle->type == BP_HANDLE_REMOTE) return bp_client_close(handle->client);
  // A local handle reports success without being closed here; bp_handle_close_local is what ends
  // it.
  return nullptr;
}

// A local handle has no link, so this succeeds without doing anything, and callers need not test
// the type first.
error_stack_t *bp_handle_disconnect(bp_handle_t *handle) {
  bp_handle_check(handle);
  if (handle->type != BP_HANDLE_REMOTE) return nullptr;
  return bp_client_disconnect(handle->client);
}

error_stack_t *bp_handle_disconnect_without_end(bp_handle_t *handle) {
  bp_handle_check(handle);
  if (handle->type != BP_HANDLE_REMOTE) return nullptr;
  return bp_client_disconnect_without_end(handle->client);
}

// Ends a handle after an operation that may have failed and folds earlier into the returned error,
// so the caller must not use earlier again.
error_stack_t *bp_handle_close_and_disconnect(bp_handle_t *handle, log_t *log,
                                              error_stack_t *earlier) {
  bp_handle_check(handle);
  // The flag is false for a remote handle, so no Close is sent and the disconnect below ends the
  // connection. For a local handle it is true, which keeps it clear of the assertion in
  // bp_handle_close.
  error_stack_t *e = bp_handle_close(handle, handle->type != BP_HANDLE_REMOTE, 0, log);
  // Code 10021 marks a broken link. Sending an End over it could not succeed and would just add a
  // second error about the same loss.
  bool lost = earlier != nullptr && es_get_code(earlier) == 10021;
  error_stack_t *d = lost ? bp_handle_disconnect_without_end(handle) : bp_handle_disconnect(handle);
  // The earlier error goes in first, then the one from closing, then the one from disconnecting.
  return es_merge(es_merge(earlier, e), d);
}

// Leaves the handle either connected and open or, after a failed open, disconnected again, so the
// caller has nothing to undo on error. out may be null, which silences the progress text.
error_stack_t *bp_handle_connect_and_open(bp_handle_t *handle, bp_connect_info_t *info,
                                          uint32_t flags, uint32_t selector, log_t *log,
                                          o_stream_t *out) {
  bp_handle_check(handle);
  bool remote = handle->type == BP_HANDLE_REMOTE;
  if (remote && out != nullptr) os_printf(out, "Connecting to server \"%s\"...\n", rope_str(info->host));
  // Not strict: a server that agrees on a lower differencing protocol is accepted, and
  // info->protocol shows the result.
  error_stack_t *e = bp_handle_connect(handle, info, false);
  if (e != nullptr) return e;
  if (remote && out != nullptr) os_printf(out, "Successfully connected.\n");
  if (remote && *bp_handle_get_remote_identifier(handle) != 0)
    BP_LOG(log, LOG_LEVEL_INFORMATION, "Remote identifier: \"%s\".", bp_handle_get_remote_identifier(handle));
  // The first selector asks for foreground recovery on either kind of handle, the second on a
  // local one alone. A remote handle with 0x10C7EF12 therefore opens with background recovery.
  uint32_t mode = selector == 0x35F300CDu || (selector == 0x10C7EF12u && !remote)
                      ? BP_OPEN_RECOVER_FOREGROUND
                      : BP_OPEN_RECOVER_BACKGROUND;
  e = bp_handle_open(handle, mode, flags, log);
  if (e == nullptr) return nullptr;
  // The same rule as in bp_handle_close_and_disconnect: a lost link gets no End.
  error_stack_t *d = es_get_code(e) == 10021 ? bp_handle_disconnect_without_end(handle)
                                                         : bp_handle_disconnect(handle);
  return es_merge(e, d);
}

// Has to be called before bp_handle_connect, since the client asserts that it is not yet
// connected.
void bp_handle_set_socket_option(bp_handle_t *handle, uint32_t option, uint64_t value) {
  bp_handle_check(handle);
  RS_ASSERT(handle->type == BP_HANDLE_REMOTE, "Socket options cannot be set on a local handle.");
  bp_client_set_socket_option(handle->client, option, value);
}

// Needs a connected remote handle; both conditions are asserted on the way to the transaction.
error_stack_t *bp_handle_ping(bp_handle_t *handle) {
  return bp_trans_ping_client(bp_client_get_transaction(remote_handle(handle)->client));
}

uint32_t bp_handle_get_type(const bp_handle_t *handle) {
  bp_handle_check(handle);
  return handle->type;
}

log_t *bp_handle_get_log(const bp_handle_t *handle) {
  bp_handle_check(handle);
  return handle->log;
}

bp_client_t *bp_handle_get_client(const bp_handle_t *handle) {
  // The client stays owned by the handle.
  return remote_handle(handle)->client;
}

// This is the value stored by the last successful bp_handle_connect, or 0 before the first one.
uint32_t bp_handle_get_protocol(const bp_handle_t *handle) {
  bp_handle_check(handle);
  RS_ASSERT(handle->type == BP_HANDLE_REMOTE, "Not REMOTE!");
  return handle->protocol;
}

uint64_t bp_handle_get_tag_width(const bp_handle_t *handle) {
  bp_handle_check(handle);
  // The remote width comes from the settings that Open fills in. On a new handle that is connected
  // but not opened, it is not yet the server's.
  if (handle->type == BP_HANDLE_REMOTE)
    return bp_settings_get_tag_width(bp_client_get_server_settings(handle->client));
  return bp_settings_get_tag_width(handle->settings);
}

const char *bp_handle_get_remote_identifier(const bp_handle_t *handle) {
  const char *name = tr_name(bp_client_get_transaction(remote_handle(handle)->client));
  // A missing name becomes an empty string, so callers can test the first character without a null
  // check.
  return name != nullptr ? name : "";
}

void bp_handle_get_root_dir(bp_handle_t *handle, rope_t *rope) {
  bp_handle_check(handle);
  // The directory is appended, so text already in the caller's rope stays in front of it.
  rope_append_rope(rope, handle->root_dir);
}

// The same pattern as bp_client_check: the early return keeps the magic reads off a null pointer
// if the assertion comes back.
void bp_session_handle_check(const bp_session_handle_t *session) {
  RS_ASSERT(session != nullptr, "NULL session handle.");
  if (session == nullptr) return;
  RS_ASSERT(session->magic1 == BP_SESSION_HANDLE_MAGIC1, "Magic 1.");
  RS_ASSERT(session->magic2 == BP_SESSION_HANDLE_MAGIC2, "Magic 2.");
}

namespace {

// The local branch of a session operation.
bp_handle_t *local(const bp_session_handle_t *session) {
  // Callers handle the remote case before they get here, so the assertion catches a session of the
  // wrong type, whose handle has no store.
  bp_session_handle_check(session);
  RS_ASSERT(session->type == BP_SESSION_HANDLE_LOCAL, "Remote handle is not supported.");
  return session->handle;
}

}  // namespace

// The session borrows the handle, which must outlive it. For a remote handle no message is sent
// here; the client must already be connected, because reading its compression asserts that.
error_stack_t *bp_session_handle_create(bp_handle_t *handle, log_t *, bp_session_handle_t **session) {
  *session = nullptr;
  bp_handle_check(handle);
  void *s = nullptr;
  if (handle->type == BP_HANDLE_LOCAL) {
    // The store's session is started before the memory is allocated, so a refusal can return at
    // once with nothing to free and *session still null.
    error_stack_t *e = handle->ops->session_start(handle->store, &s);
    if (e != nullptr) return e;
  } else {
    RS_ASSERT(handle->type == BP_HANDLE_REMOTE, "Invlaid handle type.");
  }
  auto *sh = static_cast<bp_session_handle_t *>(mem_alloc(sizeof(bp_session_handle_t)));
  // For a local session the protocol and compression stay 0, and bnp4_tools stays null until the
  // first BNP4 store needs it.
  memset(sh, 0, sizeof *sh);
  sh->magic1 = BP_SESSION_HANDLE_MAGIC1;
  sh->handle = handle;
  if (handle->type == BP_HANDLE_LOCAL) {
    sh->type = BP_SESSION_HANDLE_LOCAL;
    sh->session = s;
  } else {
    sh->type = BP_SESSION_HANDLE_REMOTE;
    sh->client = handle->client;
    // Protocol and compression are copied at this moment. A later reconnect of the handle does not
    // change sessions that already exist.
    sh->protocol = handle->protocol;
    sh->compression = bp_client_get_compression(handle->client);
  }
  sh->magic2 = BP_SESSION_HANDLE_MAGIC2;
  *session = sh;
  return nullptr;
}

// The session is freed even when the store fails to finish it, so the caller must not retry after
// an error. The handle stays alive.
error_stack_t *bp_session_handle_destroy(bp_session_handle_t *session, log_t *) {
  if (session == nullptr) return nullptr;
  bp_session_handle_check(session);
  error_stack_t *e = nullptr;
  if (session->type == BP_SESSION_HANDLE_LOCAL) {
    bp_handle_t *handle = session->handle;
    e = handle->ops->session_finish(handle->store, session->session);
  }
  // The tools are shared by the session's BNP4 stores, so those streams have to be destroyed
  // before the session.
  bp_bnp4_source_tools_destroy(session->bnp4_tools);
  session->magic1 = ~BP_SESSION_HANDLE_MAGIC1;
  session->magic2 = ~BP_SESSION_HANDLE_MAGIC2;
  mem_free(session);
  return e;
}

uint32_t bp_session_handle_get_type(const bp_session_handle_t *session) {
  bp_session_handle_check(session);
  return session->type;
}

uint64_t bp_session_handle_get_tag_width(const bp_session_handle_t *session) {
  return bp_settings_get_tag_width(bp_session_handle_get_settings(session));
}

// The record belongs to the client or to the local handle; the caller must not destroy it.
bp_settings_t *bp_session_handle_get_settings(const bp_session_handle_t *session) {
  bp_session_handle_check(session);
  if (session->type == BP_SESSION_HANDLE_REMOTE) return bp_client_get_server_settings(session->client);
  return local(session)->settings;
}

bp_handle_t *bp_session_handle_get_handle(const bp_session_handle_t *session) {
  bp_session_handle_check(session);
  return session->handle;
}

// Always 0 for a local session, which never takes a protocol from its handle.
uint32_t bp_session_handle_get_protocol(const bp_session_handle_t *session) {
  bp_session_handle_check(session);
  return session->protocol;
}

uint32_t bp_session_handle_get_compression(const bp_session_handle_t *session) {
  bp_session_handle_check(session);
  return session->compression;
}

log_t *bp_session_handle_get_log(const bp_session_handle_t *session) {
  bp_session_handle_check(session);
  return session->handle->log;
}

bp_client_t *bp_session_handle_get_client(const bp_session_handle_t *session) {
  bp_session_handle_check(session);
  RS_ASSERT(session->type == BP_SESSION_HANDLE_REMOTE, "Not a remote session handle!");
  return session->client;
}

bool bp_session_handle_has_feature(const bp_session_handle_t *session, uint32_t bit) {
  bp_session_handle_check(session);
  // The feature set comes from the server's Hello, so a local session has none to ask about.
  RS_ASSERT(session->type == BP_SESSION_HANDLE_REMOTE,
            "Cannot check supported features on a local session handle");
  return bp_server_features_has(bp_client_get_server_features(session->client), bit);
}

// Brackets a group of operations on the server together with bp_session_handle_finish. A local
// session reports success without doing anything, so callers can use the pair for both types.
error_stack_t *bp_session_handle_start(bp_session_handle_t *session) {
  bp_session_handle_check(session);
  if (session->type != BP_SESSION_HANDLE_REMOTE) return nullptr;
  return bp_trans_transaction_start_client(bp_client_get_transaction(session->client));
}

error_stack_t *bp_session_handle_finish(bp_session_handle_t *session) {
  bp_session_handle_check(session);
  if (session->type != BP_SESSION_HANDLE_REMOTE) return nullptr;
  return bp_trans_transaction_finish_client(bp_client_get_transaction(session->client));
}

void bp_handle_set_statistics(bp_handle_t *handle, bp_statistics_t *statistics) {
  bp_handle_check(handle);
  RS_ASSERT(handle->type == BP_HANDLE_LOCAL, "Invalid handle type.");
  // Only the pointer is stored, so the statistics must stay alive as long as the handle may use
  // them. bp_session_handle_add_statistics accepts null as no counting.
  handle->statistics = statistics;
}

bp_statistics_t *bp_session_handle_get_statistics(bp_session_handle_t *session) {
  bp_session_handle_check(session);
  // Statistics are kept for local handles only, so remote callers have to expect null.
  if (session->type == BP_SESSION_HANDLE_REMOTE) return nullptr;
  return local(session)->statistics;
}

void bp_session_handle_add_statistics(bp_session_handle_t *session, log_t *log, uint32_t number,
                                      int64_t value) {
  bp_session_handle_check(session);
  RS_ASSERT(session->type != BP_SESSION_HANDLE_REMOTE, "Cannot add statisitics to remote session handle!");
  // Should the assertion return, a remote session is left alone here instead of running into the
  // assertion in local.
  if (session->type == BP_SESSION_HANDLE_REMOTE) return;
  bp_statistics_t *statistics = local(session)->statistics;
  if (statistics != nullptr) bp_statistics_add(statistics, log, number, value);
}

// Answers from the server or the local store. The four values pass through without being
// interpreted here.
error_stack_t *bp_handle_query_blob(bp_session_handle_t *session, log_t *, const uint8_t *tag,
                                    uint32_t width, uint32_t *reference_count, uint64_t *length,
                                    uint32_t *value1, uint32_t *value2, uint32_t *value3,
                                    uint32_t *value4) {
  bp_session_handle_check(session);
  if (session->type == BP_SESSION_HANDLE_REMOTE)
    return bp_trans_query_blob_client(bp_client_get_transaction(session->client), tag, width,
                                      reference_count, length, value1, value2, value3, value4);
  bp_handle_t *handle = local(session);
  // Zeroed first and copied out even on error, so a local caller gets defined values if the store
  // fails before filling them.
  uint32_t values[4] = {};
  *reference_count = 0;
  *length = 0;
  error_stack_t *e = handle->ops->query_blob(handle->store, tag, width, reference_count, length, values);
  *value1 = values[0];
  *value2 = values[1];
  *value3 = values[2];
  *value4 = values[3];
  return e;
}

error_stack_t *bp_handle_query_reference_count(bp_session_handle_t *session, log_t *log,
                                               const uint8_t *tag, uint32_t width,
                                               uint32_t *reference_count, uint64_t *length,
                                               uint32_t *attribute) {
  // The full query returns four values; the last three go into this scratch array and are dropped,
  // while the first becomes the attribute.
  uint32_t other[3] = {};
  return bp_handle_query_blob(session, log, tag, width, reference_count, length, attribute,
                              &other[0], &other[1], &other[2]);
}

error_stack_t *bp_handle_query_blob_length(bp_session_handle_t *session, log_t *,
                                           const uint8_t *tag, uint32_t width, bool *exists,
                                           uint64_t *length) {
  bp_session_handle_check(session);
  *exists = false;
  *length = 0;
  if (session->type == BP_SESSION_HANDLE_REMOTE) {
    transact_t *tr = bp_client_get_transaction(session->client);
    // A server with the feature answers directly. For others the full query below gives the same
    // facts at the cost of values that are thrown away.
    if (bp_session_handle_has_feature(session, BP_SERVER_FEATURES_QUERY_BLOB_LENGTH))
      return bp_trans_query_blob_length_client(tr, tag, width, exists, length);
    // Existence is derived from the reference count: 3 references give true, while 0 references or
    // an error give false.
    uint32_t count = 0, v[4] = {};
    error_stack_t *e = bp_trans_query_blob_client(tr, tag, width, &count, length, &v[0], &v[1],
                                                  &v[2], &v[3]);
    *exists = e == nullptr && count != 0;
    return e;
  }
  bp_handle_t *handle = local(session);
  return handle->ops->query_blob_length(handle->store, tag, width, exists, length);
}

// ---- streams ------------------------------------------------------------------------------

namespace {

const bp_local_stream_ops_t *stream_ops(const bp_session_handle_t *session) {
  // May be null for a store without streams; callers test for that and return no_streams.
  return local(session)->ops->streams;
}

error_stack_t *no_streams() {
  return bp_error_not_supported("5E1A07C2", "The Vuridodid's store has no streams.");
}

// What a transaction stream needs of the session's client.
bp_trans_stream_client_t stream_client(const bp_session_handle_t *session) {
  bp_client_t *client = bp_session_handle_get_client(session);
  // Holds borrowed pointers and is built afresh for each call, so it follows the client's current
  // transaction, while the compression is the one copied into the session.
  return bp_trans_stream_client_t{bp_client_get_transaction(client),
                                  bp_client_get_server_features(client),
                                  bp_client_get_server_settings(client),
                                  session->compression};
}

// Writes, appends and seeks need a stream still taking data.
error_stack_t *writable(bp_handle_store_stream_t *stream) {
  // A failure is tested before closure. After a failed finish, which sets both flags, a write
  // therefore reports the internal error and not a merely closed stream.
  bp_handle_store_stream_check(stream);
  if (stream->failed) return es_new(ES_CODE_INTERNAL, "The store stream failed earlier.");
  if (stream->closed) return es_new(ES_CODE_NOT_SUPPORTED, "The store stream is closed.");
  return nullptr;
}

error_stack_t *failing(bp_handle_store_stream_t *stream, error_stack_t *e) {
  // The flag is never cleared, so one failed step spoils the stream for later writes, seeks, tags
  // and finish.
  if (e != nullptr) stream->failed = true;
  return e;
}

// A successful write of n bytes counts them.
error_stack_t *wrote(bp_handle_store_stream_t *stream, error_stack_t *e, uint64_t n) {
  // Bytes of a failed write are not counted, and the stream is marked failed.
  if (e != nullptr) return failing(stream, e);
  stream->logical_bytes += n;
  bp_handle_store_stream_update_link(stream);
  return nullptr;
}

bp_bnp_store_transaction_t *bnp3_of(const bp_handle_store_stream_t *stream) {
  return static_cast<bp_bnp_store_transaction_t *>(stream->bnp3);
}

error_stack_t *bnp_not_supported(const char *reference, const char *text) {
  return bp_error_not_supported(reference, text);
}

}  // namespace

void bp_handle_store_stream_check(const bp_handle_store_stream_t *stream) {
  RS_ASSERT(stream != nullptr, "Store stream handle is NULL.");
  if (stream == nullptr) return;
  RS_ASSERT(stream->magic1 == BP_HANDLE_STORE_STREAM_MAGIC1, "Store stream handle mag1.");
  RS_ASSERT(stream->magic2 == BP_HANDLE_STORE_STREAM_MAGIC2, "Store stream handle mag2.");
  // Adds four truth values to count the lower streams. A stream handed to callers has exactly one:
  // 0 means it was never opened, 2 or more that its routes were mixed.
  int streams = (stream->stream != nullptr) + (stream->plain != nullptr) +
                (stream->bnp3 != nullptr) + (stream->bnp4 != nullptr);
  RS_ASSERT(streams != 0, "Store stream is NULL.");
  RS_ASSERT(streams <= 1, "Store stream is mixed.");
}

// The caller owns *stream, which stays null on failure. The session must outlive it, because the
// stream keeps the session pointer.
error_stack_t *bp_handle_store_stream_create(bp_session_handle_t *session, log_t *log,
                                             const bp_stream_filter_options_t *filter,
                                             const bp_store_options_t *options,
                                             bool skip_source_compression, bool colocated,
                                             bool use_bnp, observe_t *observe,
                                             bp_handle_store_stream_t **stream) {
  *stream = nullptr;
  bp_session_handle_check(session);
  uint32_t protocol = 0;
  // Without use_bnp the protocol stays 0, so a plain stream is opened even if the session agreed
  // on 4. These checks name options that the BNP stores have no way to carry.
  if (use_bnp) {
    RS_ASSERT(!options->check_data, "Cannot specify both BNP and check data.");
    RS_ASSERT(options->reference_count == 1, "BNP currently does not support this feature.");
    RS_ASSERT(!options->skip_deduplication, "Cannot specify both BNP and skip de-dupe.");
    protocol = session->protocol;
  }
  auto *h = new bp_handle_store_stream_t{};
  h->magic1 = BP_HANDLE_STORE_STREAM_MAGIC1;
  h->session = session;
  h->colocated = colocated;
  h->protocol = protocol;
  h->magic2 = BP_HANDLE_STORE_STREAM_MAGIC2;
  error_stack_t *e = nullptr;
  // A local session takes this branch whatever use_bnp says; its protocol is 0 in any case.
  if (session->type == BP_SESSION_HANDLE_LOCAL) {
    h->ops = stream_ops(session);
    if (h->ops == nullptr) e = no_streams();
    else e = h->ops->store_create(session->session, filter, options, &h->stream);
  } else if (protocol == 0) {
    // Reached when BNP was not asked for or the session's protocol is 0: the data then goes to the
    // server as a plain write-only stream.
    bp_trans_stream_client_t client = stream_client(session);
    e = bp_client_open_stream(&client, BP_TRANS_STREAM_CREATE, BP_TRANS_STREAM_WRITE_ONLY, filter,
                              options, 1, nullptr, log, &h->plain);
  } else if (protocol == 4) {
    bp_client_t *client = session->client;
    bp_bnp4_client_t *bnp4 = nullptr;
    // The session's stores share their workers and buffers, one after another.
    if (session->bnp4_tools == nullptr) session->bnp4_tools = bp_bnp4_source_tools_create();
    e = bp_bnp4_client_open(bp_client_get_transaction(client), bp_client_get_server_settings(client),
                            bp_client_get_compression_set(client), filter->filter_mode,
                            options->skip_compression, skip_source_compression,
                            options->skip_compaction, filter->shift, log, BP_BNP4_SEND_BUFFER, &bnp4,
                            session->bnp4_tools);
    h->bnp4 = bnp4;
  } else {
    // After 0 and 4 have been handled, 3 is the one value left.
    RS_ASSERT(protocol == 3, "Invalid BNP Version");
    bp_trans_stream_client_t client = stream_client(session);
    bp_bnp_store_transaction_t *bnp3 = nullptr;
    e = bp_trans_store_bnp_open(3, &client, filter->shift, options->skip_compression,
                                options->skip_compaction, filter->filter_mode, observe, log, &bnp3);
    h->bnp3 = bnp3;
  }
  if (e != nullptr) {
    // h is deleted directly: its statistics are not allocated yet, and
    // bp_handle_store_stream_destroy would first assert that a lower stream exists.
    delete h;
    return e;
  }
  if (session->type == BP_SESSION_HANDLE_REMOTE) {
    // Both counters are read after the open, so traffic of the handshake and of opening this
    // stream already lies below the start values.
    h->start_written = bp_client_bytes_written(session->client);
    h->start_read = bp_client_bytes_read(session->client);
  }
  h->stats = new bp_operation_statistics_t;
  // Initialised now so that a query before finish copies a defined record.
  bp_operation_statistics_init(h->stats);
  *stream = h;
  return nullptr;
}

// last matters to BNP4 alone; the other routes learn of the end from
// bp_handle_store_stream_finish.
error_stack_t *bp_handle_store_stream_write_data(bp_handle_store_stream_t *stream, log_t *,
                                                 const void *data, uint64_t n, bool last) {
  error_stack_t *e = writable(stream);
  if (e != nullptr) return e;
  if (stream->bnp4 != nullptr) {
    // An empty write is skipped unless it is the last one: with n = 0 and last = true the call
    // must still go through, or BNP4 would not be told that the data has ended.
    if (n == 0 && !last) return nullptr;
    e = bp_bnp4_client_store(static_cast<bp_bnp4_client_t *>(stream->bnp4), data, n, false, last);
    return wrote(stream, e, n);
  }
  if (n == 0) return nullptr;
  if (stream->plain != nullptr) {
    // A colocated stream passes its data through shared memory, so bytes must not be sent this
    // way.
    RS_ASSERT(!stream->colocated,
              "bp_handle_store_stream_write_data() called for colocation, should call "
              "bp_handle_store_stream_shared_memory_data() instead.");
    return wrote(stream, bp_trans_stream_write(stream->plain, data, n), n);
  }
  if (stream->stream != nullptr) return wrote(stream, stream->ops->store_write(stream->stream, data, n), n);
  // The check in writable guarantees one lower stream, so with the other three ruled out this one
  // is BNP3.
  return wrote(stream, bp_trans_store_bnp_write(bnp3_of(stream), data, n), n);
}

error_stack_t *bp_handle_store_stream_write_blob(bp_handle_store_stream_t *stream, log_t *,
                                                 const uint8_t *tag, uint32_t width,
                                                 bool accept_corrupt, uint64_t source_offset,
                                                 uint64_t length, uint64_t *count,
                                                 bool *source_corrupt) {
  *count = 0;
  *source_corrupt = false;
  // The outputs were cleared above, so they are defined when the stream refuses the call.
  error_stack_t *e = writable(stream);
  if (e != nullptr) return e;
  if (stream->plain != nullptr)
    e = bp_trans_stream_write_blob(stream->plain, tag, width, accept_corrupt, source_offset,
                                   length, count, source_corrupt);
  else if (stream->stream != nullptr)
    e = stream->ops->store_write_blob(stream->stream, tag, width, accept_corrupt, source_offset,
                                      length, count, source_corrupt);
  else
    return bnp_not_supported("58CF5273", "Writing another BLOB's data is not supported in a BNP store.");
  // Counts what was really taken from the other BLOB, which *count reports, not the length asked
  // for. The BNP refusal above returns without marking the stream failed, so it can still be
  // written to.
  return wrote(stream, e, *count);
}

error_stack_t *bp_handle_store_stream_seek(bp_handle_store_stream_t *stream, log_t *,
                                           uint64_t offset) {
  error_stack_t *e = writable(stream);
  if (e != nullptr) return e;
  // A failed seek leaves the write position in doubt, so it marks the stream failed like a failed
  // write.
  if (stream->plain != nullptr) return failing(stream, bp_trans_stream_seek(stream->plain, offset));
  if (stream->stream != nullptr) return failing(stream, stream->ops->store_seek(stream->stream, offset));
  // Refused without touching the stream, which stays usable.
  return bnp_not_supported("46BB6CEF", "Seeking in a BNP store is not supported.");
}

error_stack_t *bp_handle_store_stream_tell(bp_handle_store_stream_t *stream, uint64_t *position) {
  // Uses the plain check and not writable, so the position can still be asked for after a failure
  // or a close.
  bp_handle_store_stream_check(stream);
  *position = 0;
  if (stream->plain != nullptr) {
    *position = bp_trans_stream_tell(stream->plain);
    return nullptr;
  }
  if (stream->stream == nullptr)
    return bnp_not_supported("2A511D20", "The tell operation is not supported in a BNP store.");
  // store_where reports position and length together; the length is not wanted here.
  uint64_t length = 0;
  stream->ops->store_where(stream->stream, position, &length);
  return nullptr;
}

error_stack_t *bp_handle_store_stream_get_length(bp_handle_store_stream_t *stream,
                                                 uint64_t *length) {
  bp_handle_store_stream_check(stream);
  *length = 0;
  if (stream->plain != nullptr) {
    *length = bp_trans_stream_get_length(stream->plain);
    return nullptr;
  }
  if (stream->stream == nullptr)
    return bnp_not_supported("D26CE812", "Querying the current length is not supported in a BNP store.");
  // The same call as in the tell function, this time keeping the length and dropping the position.
  uint64_t position = 0;
  stream->ops->store_where(stream->stream, &position, length);
  return nullptr;
}

// Validates the stream and nothing else; no buffered data is pushed out, so callers must not take
// success as proof that the data has been stored.
error_stack_t *bp_handle_store_stream_flush(bp_handle_store_stream_t *stream, log_t *) {
  bp_handle_store_stream_check(stream);
  return nullptr;
}

error_stack_t *bp_handle_store_stream_get_tag(bp_handle_store_stream_t *stream, log_t *,
                                              uint8_t *tag) {
  bp_handle_store_stream_check(stream);
  // Only failure is tested, not closure, so a stream that was finished may still be asked for its
  // tag.
  if (stream->failed) return es_new(ES_CODE_INTERNAL, "The store stream failed earlier.");
  if (stream->plain != nullptr) return failing(stream, bp_trans_stream_get_tag(stream->plain, tag));
  if (stream->stream != nullptr) return failing(stream, stream->ops->store_get_tag(stream->stream, tag));
  if (stream->bnp4 != nullptr) {
    auto *bnp4 = static_cast<bp_bnp4_client_t *>(stream->bnp4);
    // The flush comes first so that the tag covers the data handed over so far; the tag is read
    // only if it worked.
    error_stack_t *e = bp_bnp4_client_flush(bnp4);
    if (e == nullptr) bp_bnp4_client_get_tag(bnp4, tag);
    return failing(stream, e);
  }
  return bnp_not_supported("532FF710", "Tagging a BNP3 store is not supported.");
}

// Ends the store and returns the tag. It works once: afterwards the stream is closed, and a second
// call gets the not supported error from writable.
error_stack_t *bp_handle_store_stream_finish(bp_handle_store_stream_t *stream, log_t *,
                                             uint8_t *tag) {
  error_stack_t *e = writable(stream);
  if (e != nullptr) return e;
  if (stream->plain != nullptr) {
    e = bp_trans_stream_finish(stream->plain, tag);
    // Statistics the server did not send stay invalid.
    if (e == nullptr) es_free(bp_trans_stream_get_operation_statistics(stream->plain, stream->stats));
  } else if (stream->stream != nullptr) {
    // The local store fills the statistics in the same call, so unlike on the remote routes there
    // is no second request.
    e = stream->ops->store_finish(stream->stream, tag, stream->stats);
  } else if (stream->bnp4 != nullptr) {
    auto *bnp4 = static_cast<bp_bnp4_client_t *>(stream->bnp4);
    e = bp_bnp4_client_finish(bnp4);
    if (e == nullptr) bp_bnp4_client_get_tag(bnp4, tag);
    // Statistics are extra: an error fetching them is freed, and the finished store still counts
    // as a success.
    if (e == nullptr) es_free(bp_bnp4_client_get_operation_statistics(bnp4, stream->stats));
  } else {
    e = bp_trans_store_bnp_finish(bnp3_of(stream), tag);
  }
  // Set on failure too, so a store whose finish failed cannot be continued or finished again.
  stream->closed = true;
  if (e == nullptr) bp_handle_store_stream_update_link(stream);
  return failing(stream, e);
}

error_stack_t *bp_handle_store_stream_get_operation_statistics(bp_handle_store_stream_t *stream,
                                                               bp_operation_statistics_t *stats) {
  bp_handle_store_stream_check(stream);
  // BNP3 is the one route on which finish collects no statistics, so an error is returned instead
  // of an empty record.
  if (stream->protocol == 3 && stream->stream == nullptr)
    return es_new(ES_CODE_NOT_SUPPORTED, "Vuridodid feature is not supported with BNP3.");
  // Before a successful finish this copies the record as bp_operation_statistics_init left it.
  bp_operation_statistics_copy(stats, stream->stats);
  return nullptr;
}

bool bp_handle_store_stream_is_closed(const bp_handle_store_stream_t *stream) {
  bp_handle_store_stream_check(stream);
  // The lower stream may have closed by itself, so its state counts as well as the wrapper's flag.
  // A local stream has the flag alone.
  if (stream->plain != nullptr) return stream->closed || bp_trans_stream_is_closed(stream->plain);
  if (stream->bnp4 != nullptr)
    return stream->closed || bp_bnp4_client_is_closed(static_cast<bp_bnp4_client_t *>(stream->bnp4));
  if (stream->bnp3 != nullptr) return stream->closed || bp_trans_store_bnp_is_closed(bnp3_of(stream));
  return stream->closed;
}

// Closes a stream with or without a finish before it. A lower stream that is already closed is
// skipped, so calling this after finish sends no second close. A local stream has nothing to send
// and just gets the flag.
error_stack_t *bp_handle_store_stream_close(bp_handle_store_stream_t *stream, log_t *) {
  bp_handle_store_stream_check(stream);
  error_stack_t *e = nullptr;
  if (stream->plain != nullptr && !bp_trans_stream_is_closed(stream->plain))
    e = bp_trans_stream_close(stream->plain);
  if (stream->bnp4 != nullptr && bp_bnp4_client_is_open(static_cast<bp_bnp4_client_t *>(stream->bnp4)))
    e = bp_bnp4_client_close(static_cast<bp_bnp4_client_t *>(stream->bnp4));
  if (stream->bnp3 != nullptr && !bp_trans_store_bnp_is_closed(bnp3_of(stream)))
    e = bp_trans_store_bnp_close(bnp3_of(stream));
  // Set even when the lower close failed, so no more data is accepted.
  stream->closed = true;
  if (e == nullptr) {
    // The link figures are brought up to date before the byte count they may rely on is reset.
    // After an error the counts are left as they were.
    bp_handle_store_stream_update_link(stream);
    stream->logical_bytes = 0;
    stream->link_zero = 0;
  }
  return e;
}

// Null is accepted and the result is null in every case. It does not call the close function, so a
// caller who needs the close error must close first.
error_stack_t *bp_handle_store_stream_destroy(bp_handle_store_stream_t *stream, log_t *log) {
  if (stream == nullptr) return nullptr;
  bp_handle_store_stream_check(stream);
  if (stream->stream != nullptr) stream->ops->store_destroy(stream->stream);
  if (stream->plain != nullptr) bp_trans_stream_destroy(stream->plain, log);
  if (stream->bnp4 != nullptr) bp_bnp4_client_destroy(static_cast<bp_bnp4_client_t *>(stream->bnp4));
  if (stream->bnp3 != nullptr) bp_trans_store_bnp_destroy(bnp3_of(stream));
  // The statistics were allocated by create for each stream that reached a caller, so they are
  // freed on all routes.
  delete stream->stats;
  stream->magic1 = ~BP_HANDLE_STORE_STREAM_MAGIC1;
  stream->magic2 = ~BP_HANDLE_STORE_STREAM_MAGIC2;
  delete stream;
  return nullptr;
}

void bp_handle_retrieve_stream_check(const bp_handle_retrieve_stream_t *stream) {
  RS_ASSERT(stream != nullptr, "Retrieve stream is NULL.");
  if (stream == nullptr) return;
  RS_ASSERT(stream->magic1 == BP_HANDLE_RETRIEVE_STREAM_MAGIC1, "Retrieve stream mag1.");
  RS_ASSERT(stream->magic2 == BP_HANDLE_RETRIEVE_STREAM_MAGIC2, "Retrieve stream mag2.");
  // The != between the two tests acts as an exclusive or: exactly one of the local and the remote
  // stream must be set.
  RS_ASSERT((stream->stream != nullptr) != (stream->remote != nullptr), "Retrieve stream is mixed.");
}

// The caller owns *stream, which stays null on failure. For either type the BLOB's length is known
// once this returns.
error_stack_t *bp_handle_retrieve_stream_create(bp_session_handle_t *session, log_t *log,
                                                const uint8_t *tag, uint32_t width,
                                                uint32_t buffering, bool colocated, observe_t *,
                                                bp_handle_retrieve_stream_t **stream) {
  *stream = nullptr;
  bp_session_handle_check(session);
  auto *h = new bp_handle_retrieve_stream_t{};
  h->magic1 = BP_HANDLE_RETRIEVE_STREAM_MAGIC1;
  h->session = session;
  h->colocated = colocated;
  h->magic2 = BP_HANDLE_RETRIEVE_STREAM_MAGIC2;
  error_stack_t *e = nullptr;
  if (session->type == BP_SESSION_HANDLE_REMOTE) {
    bp_settings_t *settings = bp_session_handle_get_settings(session);
    // bp_client_open_stream is given the tag without its width, so a mismatch has to be caught
    // here. With 32-byte server tags, a 20-byte tag would otherwise be read past its end.
    if (width != bp_settings_get_tag_width(settings)) {
      e = es_new(ES_CODE_INVALID_ARGUMENT, "The tag is %u bytes wide; the server's tags are %llu.",
                 width, static_cast<unsigned long long>(bp_settings_get_tag_width(settings)));
    } else {
      bp_trans_stream_client_t client = stream_client(session);
      bp_stream_filter_options_t filter;
      bp_store_options_t options;
      // Reading needs neither a filter nor store options, but the call takes both, so they are
      // given their defaults.
      bp_stream_filter_options_init(&filter);
      bp_store_options_init(&options);
      e = bp_client_open_stream(&client, BP_TRANS_STREAM_OPEN, BP_TRANS_STREAM_READ_ONLY, &filter,
                                &options, buffering, tag, log, &h->remote);
    }
    if (e == nullptr) h->length = bp_trans_stream_get_length(h->remote);
  } else {
    h->ops = stream_ops(session);
    // The store reports the length while opening; the read, peek and seek functions use it as
    // their bound.
    if (h->ops == nullptr) e = no_streams();
    else e = h->ops->retrieve_open(session->session, tag, width, &h->stream, &h->length);
  }
  if (e != nullptr) {
    // No lower stream was delivered, and the retrieve check demands one, so h is deleted directly.
    delete h;
    return e;
  }
  *stream = h;
  return nullptr;
}

// Reading at the end is not an error: a local stream returns success with *count 0, which callers
// use to detect the end.
error_stack_t *bp_handle_retrieve_stream_read(bp_handle_retrieve_stream_t *stream, log_t *,
                                              void *buffer, uint64_t n, uint64_t *count) {
  bp_handle_retrieve_stream_check(stream);
  *count = 0;
  if (stream->remote != nullptr) {
    RS_ASSERT(!stream->colocated, "Calling non-colocated retrieve for colocated retrieve.");
    if (n == 0) return nullptr;
    return bp_trans_stream_read(stream->remote, buffer, n, count);
  }
  if (stream->position >= stream->length || n == 0) return nullptr;
  // Cuts the request to what is left: with length 100, position 90 and n 64, want is 10. The test
  // above ensures that the subtraction cannot wrap.
  uint64_t want = n < stream->length - stream->position ? n : stream->length - stream->position;
  error_stack_t *e = stream->ops->retrieve_read_at(stream->stream, stream->position, buffer, want, count);
  // Advances by what was delivered, not by what was wanted, so a short read is continued at the
  // right byte and a failed one can be repeated.
  if (e == nullptr) stream->position += *count;
  return e;
}

// Lends a pointer to the store's bytes instead of copying them. False is not an error; it tells
// the caller to use the read function. The position does not move, so the caller must seek past
// the bytes it has used.
bool bp_handle_retrieve_stream_peek(bp_handle_retrieve_stream_t *stream, uint64_t n,
                                    const void **bytes, uint64_t *length) {
  bp_handle_retrieve_stream_check(stream);
  *length = 0;
  if (stream->remote != nullptr || stream->colocated || stream->async != nullptr ||
      stream->ops == nullptr || stream->ops->retrieve_peek == nullptr ||
      stream->position >= stream->length || n == 0)
    return false;
  // The same cut as in the read function, so *length may be smaller than n.
  uint64_t want = n < stream->length - stream->position ? n : stream->length - stream->position;
  if (!stream->ops->retrieve_peek(stream->stream, stream->position, want, bytes)) return false;
  *length = want;
  return true;
}

error_stack_t *bp_handle_retrieve_stream_seek(bp_handle_retrieve_stream_t *stream, log_t *,
                                              uint64_t offset) {
  bp_handle_retrieve_stream_check(stream);
  uint64_t length =
      stream->remote != nullptr ? bp_trans_stream_get_length(stream->remote) : stream->length;
  // An offset equal to the length is allowed and places the stream at its end; one byte more is
  // refused before the position changes.
  if (offset > length)
    return es_new(ES_CODE_INVALID_ARGUMENT, "Seek to %llu beyond the end of the BLOB (%llu bytes).",
                  static_cast<unsigned long long>(offset),
                  static_cast<unsigned long long>(length));
  if (stream->remote != nullptr) return bp_trans_stream_seek(stream->remote, offset);
  stream->position = offset;
  return nullptr;
}

uint64_t bp_handle_retrieve_stream_tell(const bp_handle_retrieve_stream_t *stream) {
  bp_handle_retrieve_stream_check(stream);
  // The remote stream keeps its own position; stream->position is used for local reads alone.
  if (stream->remote != nullptr) return bp_trans_stream_tell(stream->remote);
  return stream->position;
}

uint64_t bp_handle_retrieve_stream_get_length(const bp_handle_retrieve_stream_t *stream) {
  bp_handle_retrieve_stream_check(stream);
  if (stream->remote != nullptr) return bp_trans_stream_get_length(stream->remote);
  return stream->length;
}

bool bp_handle_retrieve_stream_is_finished(const bp_handle_retrieve_stream_t *stream) {
  bp_handle_retrieve_stream_check(stream);
  if (stream->remote != nullptr) return bp_trans_stream_is_finished(stream->remote);
  // An empty BLOB is finished from the start, since 0 >= 0.
  return stream->position >= stream->length;
}

// The stream is freed whatever is returned, so an error from the remote finish must not lead to a
// second destroy.
error_stack_t *bp_handle_retrieve_stream_destroy(bp_handle_retrieve_stream_t *stream, log_t *log) {
  if (stream == nullptr) return nullptr;
  bp_handle_retrieve_stream_check(stream);
  error_stack_t *e = nullptr;
  if (stream->remote != nullptr) {
    // A remote stream that is still open is finished first, so that the exchange with the server
    // is ended before the object goes. No tag is wanted, hence the null.
    if (!bp_trans_stream_is_closed(stream->remote)) e = bp_trans_stream_finish(stream->remote, nullptr);
    bp_trans_stream_destroy(stream->remote, log);
  } else {
    // Asynchronous reads are ended while the store's stream still exists.
    bp_retrieve_async_destroy(stream->async, log);
    stream->ops->retrieve_destroy(stream->stream);
  }
  stream->magic1 = ~BP_HANDLE_RETRIEVE_STREAM_MAGIC1;
  stream->magic2 = ~BP_HANDLE_RETRIEVE_STREAM_MAGIC2;
  delete stream;
  return e;
}

// Adds count references to data the repository already has, naming it by tag, so no content is
// passed.
error_stack_t *bp_handle_store_parsed_tag(bp_session_handle_t *session, log_t *,
                                          const uint8_t *tag, uint32_t width, uint32_t count,
                                          bool accept_corrupt, bool, bool,
                                          bp_operation_statistics_t *stats) {
  // Done before any check, so the caller's record is defined when the call is refused.
  bp_operation_statistics_init(stats);
  bp_session_handle_check(session);
  if (session->type == BP_SESSION_HANDLE_REMOTE) {
    bp_trans_stream_client_t client = stream_client(session);
    // The server decides whether its tag type allows this; the test of the tag setting below
    // covers local stores.
    return bp_trans_store_parsed_tag_client(&client, tag, width, count, accept_corrupt, stats);
  }
  const bp_local_stream_ops_t *ops = stream_ops(session);
  if (ops == nullptr) return no_streams();
  if (bp_settings_get(local(session)->settings, BP_SETTING_BLOB_TAG) == 2)
    return es_new(ES_CODE_NOT_SUPPORTED,
                  "This operation is not supported for Vuridodids using BLOB sequence tags.");
  return ops->add_references(session->session, tag, width, count, accept_corrupt, stats);
}
