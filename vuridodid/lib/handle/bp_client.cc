// bp_client: the client connection to a remote Vuridodid server.
#include "vuridodid/lib/handle/bp_client.h"

#include <cinttypes>
#include <atomic>
#include <cstring>
#include <string>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/mem_thin.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/io/o_stream.h"
#include "lib_quillon_c/io/log.h"
#include "lib_quillon_c/net/clientsv.h"
#include "lib_quillon_c/net/transact.h"
#include "lib_quillon_c/sig/rs_compress_set.h"
#include "lib_quillon_c/text/hash_table.h"
#include "lib_quillon_c/text/rope.h"
#include "vuridodid/lib/base/bp_error.h"
#include "vuridodid/lib/base/bp_server_features.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/lib/base/bp_settings_verify.h"
#include "vuridodid/lib/proto/bp_bnp_version.h"
#include "vuridodid/lib/proto/bp_trans.h"
#include "vuridodid/lib/proto/bp_trans_authenticate.h"
#include "vuridodid/lib/proto/bp_trans_interactive.h"
#include "vuridodid/lib/proto/bp_trans_open.h"
#include "vuridodid/lib/proto/bp_trans_select.h"

namespace {

// Runs the life of one connection: a client is created empty, may be given socket options, is
// connected through an ordered handshake, used through its transaction, and disconnected before it
// is destroyed. bp_client_connect opens the byte link and connect_steps negotiates over it,
// filling the fields that the getters return. The connected flag is the shared state that entry
// points assert one way or the other. Disconnect, disconnect without End and abort all finish in
// drop, which clears what belonged to that connection. The test hash flag below is process-wide,
// not per client.
std::atomic<bool> test_hash_functions{false};

// The null and magic checks run before the flag is read, so a destroyed client is reported as such
// and not as merely unconnected.
void check_connected(const bp_client_t *client) {
  bp_client_check(client);
  RS_ASSERT(client->connected, "Not connected.");
}

// Link failures are 10021 whatever the layer below called them.
error_stack_t *link_error(error_stack_t *e, const char *text) {
  // With the code overwritten, callers such as bp_handle_connect_and_open can recognise a dead
  // link by testing for 10021 alone.
  es_set_code(e, 10021);
  es_add(e, "%s", text);
  return e;
}

// Merges at most one new error into *result: a read error wins, then the transaction's own
// failure, then a write error. Settings, settings text, settings count and both compression values
// are left as they are, so the last Open's values outlive the connection.
void drop(bp_client_t *client, error_stack_t **result) {
  // A peer that closed cleanly leaves no error on the connection; the
  // transaction that met the end holds it.
  error_stack_t *ended = nullptr;
  // The error is copied because the transaction that holds it is destroyed on the next line.
  if (client->transaction != nullptr && tr_failed(client->transaction))
    ended = tr_error_copy(client->transaction);
  if (client->transaction != nullptr) tr_destroy(client->transaction);
  client->transaction = nullptr;
  error_stack_t *e = nullptr;
  // After bp_client_abort the connection is already null: there is no link to question, and no
  // link error is reported.
  if (client->connection != nullptr) {
    error_stack_t *read = cs_read_error(client->connection);
    // From here ended has one owner: it either becomes the read error or is freed.
    if (read == nullptr) read = ended;
    else es_free(ended);
    if (read != nullptr) e = link_error(read, "Error reading from server.");
    error_stack_t *write = cs_write_error(client->connection);
    // With a read error already kept, the write error is freed, so one broken link is not reported
    // twice.
    if (write != nullptr && e != nullptr) es_free(write);
    else if (write != nullptr) e = link_error(write, "Error writing to server.");
    // Closing comes after both error queries, which need the connection.
    cs_close(client->connection);
  } else {
    es_free(ended);
  }
  client->connection = nullptr;
  client->connected = false;
  rope_clear(client->server_version);
  rope_clear(client->virtual_server);
  rope_clear(client->difference_offer);
  rope_clear(client->compression_offer);
  // The feature set describes the server just left; the next Hello supplies a new one, so keeping
  // the old pointer would leak it.
  if (client->features != nullptr) bp_server_features_destroy(client->features);
  client->features = nullptr;
  *result = es_merge(*result, e);
}

}  // namespace

// The marks are the first and last fields of bp_client_t, so a write running over either end, or a
// use after bp_client_destroy, is likely to trip one of them.
void bp_client_check(const bp_client_t *client) {
  RS_ASSERT(client != nullptr, "NULL.");
  // Should the assertion return, this keeps the magic reads off a null pointer.
  if (client == nullptr) return;
  RS_ASSERT(client->magic1 == BP_CLIENT_MAGIC1, "Mag1.");
  RS_ASSERT(client->magic2 == BP_CLIENT_MAGIC2, "Mag2.");
}

bp_client_t *bp_client_create(void) {
  auto *c = static_cast<bp_client_t *>(mem_alloc(sizeof(bp_client_t)));
  // Zeroing leaves connection, transaction, features and socket_options null, which the rest of
  // the code reads as not present.
  memset(c, 0, sizeof *c);
  c->magic1 = BP_CLIENT_MAGIC1;
  c->server_version = rope_create_str(nullptr);
  c->virtual_server = rope_create_str(nullptr);
  c->difference_offer = rope_create_str(nullptr);
  c->compression_offer = rope_create_str(nullptr);
  c->settings_text = rope_create_str(nullptr);
  // Start value until SelectDifference reports the agreed protocol. A client from
  // bp_client_create_connected, which has no argument for it, stays at 3.
  c->protocol = 3;
  c->settings = bp_settings_create();
  // Distinct from a real count of 0, so bp_client_print_information can print Unknown until an
  // Open has answered.
  c->settings_count = BP_CLIENT_SETTINGS_COUNT_UNKNOWN;
  c->magic2 = BP_CLIENT_MAGIC2;
  return c;
}

// No handshake runs here, so the virtual server, both offers and compression_set keep their empty
// or zero start values.
bp_client_t *bp_client_create_connected(client_server_t *connection, transact_t *transaction,
                                        const char *version, bp_server_features_t *features,
                                        const char *settings_text, uint32_t compression,
                                        bp_settings_t *settings) {
  bp_client_t *c = bp_client_create();
  c->connection = connection;
  c->transaction = transaction;
  rope_append_str(c->server_version, version != nullptr ? version : "");
  c->features = features;
  rope_append_str(c->settings_text, settings_text != nullptr ? settings_text : "");
  c->compression = compression;
  if (settings != nullptr) {
    // The defaults made by bp_client_create are destroyed before the pointer is replaced, or they
    // would leak. With null settings they stay and the count remains unknown.
    bp_settings_destroy(c->settings);
    c->settings = settings;
    c->settings_count = bp_settings_count(settings);
  }
  c->connected = true;
  return c;
}

// Null is accepted. It does not hang up: connection and transaction are not released here, so the
// caller must disconnect or abort first.
void bp_client_destroy(bp_client_t *client) {
  if (client == nullptr) return;
  bp_client_check(client);
  RS_ASSERT(!client->connected, "Connected.");
  bp_settings_destroy(client->settings);
  rope_destroy(client->server_version);
  rope_destroy(client->virtual_server);
  rope_destroy(client->difference_offer);
  rope_destroy(client->compression_offer);
  rope_destroy(client->settings_text);
  if (client->socket_options != nullptr) hash_table_free(client->socket_options);
  if (client->features != nullptr) bp_server_features_destroy(client->features);
  // The dead marks are the bitwise complements of the live ones: 0xDD7859AD becomes 0x2287A652.
  client->magic1 = BP_CLIENT_MAGIC1_DEAD;
  client->magic2 = BP_CLIENT_MAGIC2_DEAD;
  mem_free(client);
}

void bp_client_set_socket_option(bp_client_t *client, uint32_t option, uint64_t value) {
  bp_client_check(client);
  // cs_connect takes the table when the link is made, so an option set later could not take effect
  // on it.
  RS_ASSERT(!client->connected, "Already connected.");
  if (client->socket_options == nullptr) client->socket_options = hash_table_new(10, 4, 8);
  // A repeated option is overwritten in place: the table keeps one entry per option and the last
  // value wins.
  void *old = hash_table_find(client->socket_options, &option);
  if (old != nullptr) memcpy(old, &value, sizeof value);
  else hash_table_insert(client->socket_options, &option, &value);
}

void bp_client_allow_test_hash_functions(bool allow) { test_hash_functions = allow; }

// Three stages, the first refusal returned: rules per id, then the hash function, then the tag
// width. bp_client_open runs it on scratch settings before keeping them.
error_stack_t *bp_client_check_server_settings(const bp_settings_t *settings) {
  static const uint32_t ids[] = {1, 2, 3, 4, 5, 6, 7, BP_SETTING_RETRIEVE_BUFFER_SIZE,
                                 BP_SETTING_STORE_BUFFER_SIZE};
  for (uint32_t id : ids) {
    error_stack_t *e = bp_settings_verify(settings, id);
    if (e != nullptr) {
      es_set_code(e, 9);
      es_add(e, "The server's settings cannot be used.");
      return e;
    }
  }
  int64_t hash = bp_settings_get(settings, BP_SETTING_HASH_FUNCTION);
  // 7 to 10 are test functions: data of any content would share their
  // fingerprints, so a real store must never take them from a server.
  bool usable = hash == 0 || hash == 1 || hash == 5 || hash == 6 ||
                (test_hash_functions && hash >= 7 && hash <= 10);
  // For example 5 passes, 2 is refused, and 8 passes only while test hash functions are allowed.
  if (!usable)
    return es_new(9, "The server's HashFunction %lld is not accepted.", static_cast<long long>(hash));
  uint64_t width = bp_settings_get_tag_width(settings);
  // Widths 1 and 32 pass; 0 and 33 are refused.
  if (width == 0 || width > 32)
    return es_new(9, "The server's BLOB tag width %llu is not accepted.",
                  static_cast<unsigned long long>(width));
  return nullptr;
}

namespace {

// The set-up after the byte connection, step by step: the first error
// returns at once, before any later step looks at what the failed one
// should have given (the server's features above all).
error_stack_t *connect_steps(bp_client_t *client, rs_sml_t *sml, const char *host,
                             bp_credential_t *credential, uint32_t requested_protocol,
                             bool check_settings, bool open, log_t *log,
                             const bp_settings_t *local_settings) {
  // The greeting is checked on the bare connection, before a transaction is laid over it.
  error_stack_t *e = bp_trans_check_greeting(client->connection);
  if (e != nullptr) return e;
  client->transaction = tr_new(client->connection);
  // A client can be connected again after a disconnect or a failed attempt, so text left from then
  // is cleared first.
  rope_clear(client->server_version);
  rope_clear(client->settings_text);
  e = bp_trans_hello_client(client->transaction, log, client->server_version, &client->features);
  if (e != nullptr) return e;
  e = bp_trans_select_server_client(client->transaction, host, rope_str(client->virtual_server));
  if (e != nullptr) return e;
  // This has to follow the Hello, which is what fills in client->features.
  if (sml != nullptr && bp_server_features_has(client->features, BP_SERVER_FEATURES_SML)) {
    e = bp_trans_sml_client(client->transaction, sml, log);
    if (e != nullptr) return e;
  }
  e = bp_trans_authenticate_client(client->transaction, credential);
  if (e != nullptr) return e;
  rope_clear(client->compression_offer);
  e = bp_trans_select_compression_client(client->transaction, client->compression_offer,
                                         &client->compression);
  if (e != nullptr) return e;
  uint32_t requested = requested_protocol;
  // BNP4 is asked for only if it can be kept. With local_settings given but open false, the
  // server's settings are not fetched here and cannot be compared, so 4 becomes 3. The same
  // happens when the server lacks the feature. Other requested values pass unchanged.
  if (requested == 4 && ((local_settings != nullptr && !open) ||
                         !bp_server_features_has(client->features, BP_SERVER_FEATURES_BNP4)))
    requested = 3;
  rope_clear(client->difference_offer);
  e = bp_trans_select_difference_client(client->transaction, client->difference_offer,
                                        &client->protocol, requested);
  if (e != nullptr || !open) return e;
  // bp_client_open asserts the connected flag, so it is raised for this call alone;
  // bp_client_connect sets it for good once the steps have succeeded.
  client->connected = true;
  e = bp_client_open(client, BP_OPEN_RECOVER_BACKGROUND);
  client->connected = false;
  if (e != nullptr || !check_settings || client->protocol != 4) return e;
  RS_ASSERT(local_settings != nullptr, "NULL local settings");
  uint32_t id = 0;
  // A result of 0 means that the settings differ, and id then names the field for the log.
  if (local_settings != nullptr &&
      bp_settings_compare(local_settings, client->settings, BP_SETTINGS_COMPARE_PARSER, &id) == 0) {
    BP_LOG(log, 3, "Settings not equal. Mismatch on field %s. Fall back to %s", bp_settings_name(id),
           bp_bnp_version_name(3));
    // SelectDifference runs a second time on the same transaction to step down from 4 to 3. The
    // offer is emptied first so that it holds just the latest answer.
    rope_clear(client->difference_offer);
    e = bp_trans_select_difference_client(client->transaction, client->difference_offer,
                                          &client->protocol, 3);
  }
  return e;
}

}  // namespace

error_stack_t *bp_client_connect(bp_client_t *client, rs_sml_t *sml, const char *host,
                                 uint32_t port, const char *virtual_server,
                                 bp_credential_t *credential, uint32_t requested_protocol,
                                 uint32_t timeout_ms, bool check_settings, bool open, log_t *log,
                                 const bp_settings_t *local_settings) {
  bp_client_check(client);
  RS_ASSERT(!client->connected, "Already connected.");
  // The port arrives as 32 bits, so 65536 is refused here instead of wrapping to 0 in a 16-bit
  // value.
  if (port < 1 || port > 65535) return es_new(8, "Invalid port %u.", port);
  rope_clear(client->virtual_server);
  rope_append_str(client->virtual_server, virtual_server != nullptr ? virtual_server : "");
  error_stack_t *e = cs_connect(host, port, timeout_ms, 0, log, sml, client->socket_options,
                                &client->connection);
  if (e != nullptr) {
    es_set_code(e, 10021);
    es_add(e, "Error connecting to %s:%u.", host, port);
    client->connection = nullptr;
    return e;
  }
  // The one timeout serves both making the connection and the reads that follow, handshake
  // included.
  cs_set_read_timeout(client->connection, timeout_ms);
  e = connect_steps(client, sml, host, credential, requested_protocol, check_settings, open, log,
                    local_settings);
  if (e != nullptr) {
    // The flag is still false, so this path cleans up itself instead of calling a disconnect
    // function. The transaction goes before the connection it runs over, and the pointers are
    // nulled so that the client can connect again or be destroyed.
    if (client->transaction != nullptr) tr_destroy(client->transaction);
    client->transaction = nullptr;
    cs_close(client->connection);
    client->connection = nullptr;
    if (client->features != nullptr) bp_server_features_destroy(client->features);
    client->features = nullptr;
    return e;
  }
  client->connected = true;
  return nullptr;
}

// Replaces settings, count, compression set and text together, or leaves all four untouched on
// failure. Called from connect_steps or, after a connect without open, through bp_handle_open.
error_stack_t *bp_client_open(bp_client_t *client, uint32_t recovery_mode) {
  check_connected(client);
  // Settings land in a scratch record first: a server's values that fail
  // the checks never reach the client's own.
  bp_settings_t *settings = bp_settings_create();
  uint32_t count = 0;
  uint64_t set = 0;
  rope_t *text = rope_create_str(nullptr);
  error_stack_t *e = bp_trans_open_client(client->transaction,
                                          recovery_mode == BP_OPEN_RECOVER_FOREGROUND, settings,
                                          &count, &set, text);
  if (e == nullptr) e = bp_client_check_server_settings(settings);
  if (e == nullptr) {
    // The copy goes into the client's existing record, so a pointer from
    // bp_client_get_server_settings stays good and shows the new values.
    bp_settings_copy(settings, client->settings);
    client->settings_count = count;
    client->compression_set = set;
    rope_clear(client->settings_text);
    rope_append_rope(client->settings_text, text);
  }
  rope_destroy(text);
  bp_settings_destroy(settings);
  return e;
}

// Leaves the connection up; a disconnect is still needed before bp_client_destroy.
error_stack_t *bp_client_close(bp_client_t *client) {
  check_connected(client);
  return bp_trans_close_client(client->transaction);
}

error_stack_t *bp_client_disconnect(bp_client_t *client) {
  check_connected(client);
  error_stack_t *e = bp_trans_end_client(client->transaction);
  // Runs even if the End failed, so the client is unconnected afterwards whatever error is
  // returned.
  drop(client, &e);
  return e;
}

// For a link known to be dead, where an End would have nobody to answer it.
error_stack_t *bp_client_disconnect_without_end(bp_client_t *client) {
  check_connected(client);
  error_stack_t *e = nullptr;
  drop(client, &e);
  return e;
}

error_stack_t *bp_client_abort(bp_client_t *client) {
  check_connected(client);
  // Both pointers are gone before drop runs, which then clears just the remaining fields and the
  // flag.
  tr_destroy(client->transaction);
  client->transaction = nullptr;
  cs_close(client->connection);
  client->connection = nullptr;
  error_stack_t *e = nullptr;
  drop(client, &e);
  return e;
}

// The client keeps ownership, and the transaction dies with the connection, so the pointer must
// not be kept past a disconnect.
transact_t *bp_client_get_transaction(const bp_client_t *client) {
  check_connected(client);
  return client->transaction;
}

const bp_server_features_t *bp_client_get_server_features(const bp_client_t *client) {
  check_connected(client);
  return client->features;
}

bp_settings_t *bp_client_get_server_settings(const bp_client_t *client) {
  check_connected(client);
  return client->settings;
}

const char *bp_client_get_settings_text(const bp_client_t *client) {
  check_connected(client);
  return rope_str(client->settings_text);
}

uint32_t bp_client_get_compression(const bp_client_t *client) {
  check_connected(client);
  return client->compression;
}

uint32_t bp_client_get_difference_protocol(const bp_client_t *client) {
  check_connected(client);
  return client->protocol;
}

// Filled by Open, unlike the link compression above, which the handshake agrees on.
uint64_t bp_client_get_compression_set(const bp_client_t *client) {
  check_connected(client);
  return client->compression_set;
}

uint64_t bp_client_bytes_written(const bp_client_t *client) {
  check_connected(client);
  return cs_bytes_written(client->connection);
}

uint64_t bp_client_bytes_read(const bp_client_t *client) {
  check_connected(client);
  return cs_bytes_read(client->connection);
}

bool bp_client_is_connected(const bp_client_t *client) {
  bp_client_check(client);
  return client->connected;
}

// Needs no connection and still gives the last Open's count after a disconnect.
uint32_t bp_client_get_settings_count(const bp_client_t *client) {
  bp_client_check(client);
  return client->settings_count;
}

namespace {

// Items of a comma list in one column after the label.
void print_list(o_stream_t *out, const char *label, const char *list) {
  os_printf(out, "%s", label);
  std::string text = list != nullptr ? list : "";
  size_t start = 0;
  int width = 1;
  bool any = false;
  // The test is <= so that an empty text gets one pass. An empty item prints nothing, so doubled
  // or trailing commas leave no blank rows.
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    std::string item = text.substr(start, comma - start);
    size_t a = item.find_first_not_of(' ');
    item = a == std::string::npos ? "" : item.substr(a);
    if (!item.empty()) {
      // The first item follows the label after one space; later ones are indented to the same
      // column. With a 26-character label, "a, b" prints one space and a, then 27 spaces and b on
      // the next line.
      os_printf(out, "%*s%s\n", width, "", item.c_str());
      width = static_cast<int>(strlen(label)) + 1;
      any = true;
    }
    start = comma + 1;
  }
  // Without items the label's line still has to be ended.
  if (!any) os_printf(out, "\n");
}

}  // namespace

void bp_client_print_information(const bp_client_t *client, o_stream_t *out) {
  check_connected(client);
  rope_t *peer = cs_peer_text(client->connection);
  os_printf(out, "\nServer Information\n------------------\n");
  os_printf(out, "Version                  : %s\n", rope_str(client->server_version));
  os_printf(out, "Repository ID            : %" PRIu64 "\n",
            static_cast<uint64_t>(bp_settings_get_creation_id(client->settings)));
  os_printf(out, "Host                     : %s\n", rope_str(peer));
  os_printf(out, "Virtual server           : %s\n", rope_str(client->virtual_server));
  os_printf(out, "Negotiated channels      : %u\n", tr_channel_count(client->transaction));
  if (client->settings_count == BP_CLIENT_SETTINGS_COUNT_UNKNOWN)
    os_printf(out, "Settings count           : Unknown\n");
  else
    os_printf(out, "Settings count           : %u\n", client->settings_count);
  rope_t *names = bp_server_features_names(client->features);
  print_list(out, bp_server_features_from_list(client->features) ? "Features                 :"
                                                                 : "Features (V)             :",
             rope_str(names));
  print_list(out, "Differencing protocols   :", rope_str(client->difference_offer));
  print_list(out, "Link compression methods :", rope_str(client->compression_offer));
  rope_t *set = rs_compress_set_to_text(client->compression_set);
  print_list(out, "Compression set          :", rope_str(set));
  os_printf(out, "\n");
  rope_destroy(set);
  rope_destroy(names);
  rope_destroy(peer);
}

bp_connect_info_t *bp_connect_info_create(void) {
  auto *info = static_cast<bp_connect_info_t *>(mem_alloc(sizeof(bp_connect_info_t)));
  // Every field is set here, since the memory is not zeroed first. The type starts as local, and
  // bp_handle_connect asserts that it matches the handle, so a remote caller must change it.
  info->virtual_server = rope_create_str(nullptr);
  info->host = rope_create_str(nullptr);
  info->port = BP_CLIENT_DEFAULT_PORT;
  info->credential = nullptr;
  info->protocol = 0;
  info->type = BP_HANDLE_LOCAL;
  info->local_path = rope_create_str(nullptr);
  return info;
}

void bp_connect_info_check(const bp_connect_info_t *info) {
  RS_ASSERT(info != nullptr, "Connect info is NULL.");
}

// The credential is borrowed and therefore left to its owner.
void bp_connect_info_destroy(bp_connect_info_t *info) {
  if (info == nullptr) return;
  rope_destroy(info->virtual_server);
  rope_destroy(info->host);
  rope_destroy(info->local_path);
  mem_free(info);
}
