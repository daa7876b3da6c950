// bp_client: one client connection to a remote Vuridodid server: the byte
// connection, the transaction over it and what the server said while the
// connection was set up (version, features, offered and agreed link
// compression and differencing protocol, the Vuridodid settings of Open).
// bp_client_connect runs greeting, Hello, SelectServer, (SML),
// Authenticate, SelectCompression and SelectDifference, falling back from
// BNP4 to BNP3 when the server lacks the BNP4 feature.
//
// Callers may rely on: a failed connect leaves the client unconnected and
// reusable, with no transaction, connection or feature set behind; errors
// of the link carry code 10021; Open refuses server settings that the
// parser or the stores could not use (error 9) before any of them is kept;
// no password or credential text reaches an error text or the log.
// bp_connect_info_t borrows its credential.
// REQUIRES: one thread at a time per client (the handle's mutex).
#pragma once

#include <cstdint>

#include "vuridodid/lib/access/bp_local_handle.h"  // BP_HANDLE_LOCAL, _REMOTE
#include "vuridodid/lib/base/bp_local_store.h"  // BP_OPEN_RECOVER_*

struct bp_credential_t;
struct bp_server_features_t;
struct bp_settings_t;
struct client_server_t;
struct error_stack_t;
struct hash_table_t;
struct log_t;
struct o_stream_t;
struct rope_t;
struct rs_sml_t;
struct transact_t;

enum : uint32_t {
  BP_CLIENT_MAGIC1 = 0xDD7859ADu,
  BP_CLIENT_MAGIC1_DEAD = 0x2287A652u,
  BP_CLIENT_MAGIC2 = 0xF23A73FFu,
  BP_CLIENT_MAGIC2_DEAD = 0x0DC58C00u,
  BP_CLIENT_DEFAULT_PORT = 1062,
  BP_CLIENT_CONNECT_TIMEOUT_MS = 180000,
  BP_CLIENT_SETTINGS_COUNT_UNKNOWN = 0xFFFFFFFFu,
};

struct bp_client_t {
  uint32_t magic1;
  bool connected;
  client_server_t *connection;
  transact_t *transaction;
  rope_t *server_version;
  rope_t *virtual_server;
  bp_server_features_t *features;
  rope_t *difference_offer;
  rope_t *compression_offer;
  rope_t *settings_text;
  uint32_t compression;
  uint32_t protocol;
  bp_settings_t *settings;
  uint32_t settings_count;
  uint64_t compression_set;
  hash_table_t *socket_options;
  uint32_t magic2;
};

struct bp_connect_info_t {
  rope_t *virtual_server;
  rope_t *host;
  uint16_t port;
  bp_credential_t *credential;  // borrowed
  uint32_t protocol;            // requested; after a remote connect, the one in use
  uint32_t type;                // BP_HANDLE_LOCAL or BP_HANDLE_REMOTE
  rope_t *local_path;
};

bp_client_t *bp_client_create(void);
// A connected client over a transaction that someone else set up; takes
// ownership of connection, transaction, features and settings.
bp_client_t *bp_client_create_connected(client_server_t *connection, transact_t *transaction,
                                        const char *version, bp_server_features_t *features,
                                        const char *settings_text, uint32_t compression,
                                        bp_settings_t *settings);
void bp_client_destroy(bp_client_t *client);
void bp_client_check(const bp_client_t *client);
void bp_client_set_socket_option(bp_client_t *client, uint32_t option, uint64_t value);

// port: 1 to 65535 (anything else is error 8 before any socket is made).
error_stack_t *bp_client_connect(bp_client_t *client, rs_sml_t *sml, const char *host,
                                 uint32_t port, const char *virtual_server,
                                 bp_credential_t *credential, uint32_t requested_protocol,
                                 uint32_t timeout_ms, bool check_settings, bool open, log_t *log,
                                 const bp_settings_t *local_settings);
error_stack_t *bp_client_open(bp_client_t *client, uint32_t recovery_mode);
error_stack_t *bp_client_close(bp_client_t *client);
error_stack_t *bp_client_disconnect(bp_client_t *client);
error_stack_t *bp_client_disconnect_without_end(bp_client_t *client);
error_stack_t *bp_client_abort(bp_client_t *client);

transact_t *bp_client_get_transaction(const bp_client_t *client);
const bp_server_features_t *bp_client_get_server_features(const bp_client_t *client);
bp_settings_t *bp_client_get_server_settings(const bp_client_t *client);
const char *bp_client_get_settings_text(const bp_client_t *client);
uint32_t bp_client_get_compression(const bp_client_t *client);
uint32_t bp_client_get_difference_protocol(const bp_client_t *client);
uint64_t bp_client_get_compression_set(const bp_client_t *client);
uint64_t bp_client_bytes_written(const bp_client_t *client);
uint64_t bp_client_bytes_read(const bp_client_t *client);
bool bp_client_is_connected(const bp_client_t *client);
uint32_t bp_client_get_settings_count(const bp_client_t *client);
void bp_client_print_information(const bp_client_t *client, o_stream_t *out);

// Checks server settings of Open as the client uses them: ids 1-7, 35 and
// 36 by the validation rules, tags of at most 32 bytes, and (unless test
// hash functions are allowed) HashFunction 0, 1, 5 or 6 only. NULL or
// error 9.
error_stack_t *bp_client_check_server_settings(const bp_settings_t *settings);
// Test builds allow the test-only hash functions 7 to 10; off by default.
void bp_client_allow_test_hash_functions(bool allow);

bp_connect_info_t *bp_connect_info_create(void);
void bp_connect_info_destroy(bp_connect_info_t *info);
void bp_connect_info_check(const bp_connect_info_t *info);
