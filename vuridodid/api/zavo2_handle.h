// zavo2_handle: handles (one remote Vuridodid connection each), credentials,
// the one session of an open handle, and tags.
//
// Handle states: 0 not connected, 1 connected, 2 open, 3 connection lost,
// 4 failed. Session states: 0 created or finished, 1 started, 2 in
// operation. Callers may rely on: a credential is borrowed by the handles
// made with it and must outlive them; a handle's calls and its session's
// are serialised by the handle's mutex.
#pragma once

#include <cstdint>

struct zavo2_handle_t;
struct zavo2_credential_t;
struct zavo2_session_t;

// One width byte (0 to 255) followed by that many tag bytes.
struct zavo2_tag_t {
  uint8_t width;
};
inline uint8_t *zavo2_tag_bytes(zavo2_tag_t *tag) { return reinterpret_cast<uint8_t *>(tag) + 1; }
inline const uint8_t *zavo2_tag_bytes(const zavo2_tag_t *tag) {
  return reinterpret_cast<const uint8_t *>(tag) + 1;
}

// Security methods.
enum : uint32_t {
  ZAVO2_SECURITY_NONE = 0x011898F1u,
  ZAVO2_SECURITY_SYSTEM = 0x04EAC868u,
  ZAVO2_SECURITY_SHA_DES = 0x0546635Au,
  ZAVO2_SECURITY_SHA_AES = 0x08A361DCu,
  ZAVO2_SECURITY_SHA_NONE = 0x0D70A169u,
  ZAVO2_SECURITY_SHA256_AES256 = 0x0B615B7Bu,
  ZAVO2_SECURITY_SHA256_NONE = 0x08B9BD29u,
  ZAVO2_SECURITY_TLS_SHA256_AES256 = 0x01A2B3C4u,
};

enum : uint32_t { ZAVO2_CERTIFICATE_FORMAT_PEM = 0x034A147Fu };

// Socket options, recorded for the next connect.
enum : uint32_t {
  ZAVO2_SOCKET_OPTION_KEEPIDLE = 0x08FD01AAu,
  ZAVO2_SOCKET_OPTION_KEEPINTVL = 0x0FC76B2Fu,
  ZAVO2_SOCKET_OPTION_KEEPCNT = 0x049A7BF5u,
};

enum : int32_t {
  ZAVO2_HANDLE_NOT_CONNECTED = 0,
  ZAVO2_HANDLE_CONNECTED = 1,
  ZAVO2_HANDLE_OPEN = 2,
  ZAVO2_HANDLE_CONNECTION_LOST = 3,
  ZAVO2_HANDLE_FAILED = 4,
};

enum : int32_t {
  ZAVO2_SESSION_CREATED = 0,
  ZAVO2_SESSION_STARTED = 1,
  ZAVO2_SESSION_IN_OPERATION = 2,
};

// ---- handles ----
uint32_t zavo2_handle_create_remote_with_credential(const char *servername, int32_t port,
                                                    uint32_t reserved, const char *serverid,
                                                    zavo2_credential_t *credential,
                                                    uint64_t flags, zavo2_handle_t **handle,
                                                    char **text);
uint32_t zavo2_handle_create_remote(const char *servername, int32_t port, uint32_t reserved,
                                    uint32_t security_method, const char *serverid,
                                    const char *password, uint64_t flags,
                                    zavo2_handle_t **handle, char **text);
uint32_t zavo2_handle_create_remote_string(const char *node, uint32_t reserved, uint64_t flags,
                                           zavo2_handle_t **handle, char **text);
// Local Vuridodids are not offered: always "Feature unsupported".
uint32_t zavo2_handle_create_local(const char *location, uint64_t flags,
                                   zavo2_handle_t **handle, char **text);
uint32_t zavo2_create(const char *location, const char *settings_file, uint64_t flags,
                      char **text);
uint32_t zavo2_handle_destroy(zavo2_handle_t *handle, uint64_t flags, char **text);
uint32_t zavo2_connect(zavo2_handle_t *handle, uint64_t flags, char **text);
uint32_t zavo2_open(zavo2_handle_t *handle, uint64_t flags, char **text);
uint32_t zavo2_close(zavo2_handle_t *handle, uint64_t flags, char **text);
uint32_t zavo2_disconnect(zavo2_handle_t *handle, uint64_t flags, char **text);
uint32_t zavo2_handle_is_valid(zavo2_handle_t *handle, uint64_t flags, char **text);
uint32_t zavo2_handle_get_state(zavo2_handle_t *handle, int32_t *state, uint64_t flags,
                                char **text);
// The identifier stays owned by the handle (valid while it lives).
uint32_t zavo2_handle_get_remote_identifier(zavo2_handle_t *handle, uint64_t flags,
                                            const char **identifier, char **text);
uint32_t zavo2_handle_set_socket_option(zavo2_handle_t *handle, uint32_t option,
                                        uint64_t value, uint64_t flags, char **text);
uint32_t zavo2_get_tag_length(zavo2_handle_t *handle, uint32_t *length, char **text);
// Modification time in nanoseconds since the epoch.
uint32_t zavo2_get_file_mtime(const char *path, int64_t *mtime, char **text);

// ---- credentials ----
uint32_t zavo2_credential_create_password(uint32_t security_method, const char *password,
                                          uint64_t flags, zavo2_credential_t **credential,
                                          char **text);
uint32_t zavo2_credential_create_certificate_files(uint32_t security_method,
                                                   uint32_t certificate_format,
                                                   const char *cacert_file,
                                                   const char *cert_file, const char *key_file,
                                                   const char *crl_file, uint64_t flags,
                                                   zavo2_credential_t **credential,
                                                   char **text);
uint32_t zavo2_credential_destroy(zavo2_credential_t *credential, uint64_t flags, char **text);

// ---- sessions ----
uint32_t zavo2_session_create(zavo2_handle_t *handle, uint64_t flags,
                              zavo2_session_t **session, char **text);
uint32_t zavo2_session_start(zavo2_session_t *session, uint64_t flags, char **text);
uint32_t zavo2_session_finish(zavo2_session_t *session, uint64_t flags, char **text);
uint32_t zavo2_session_destroy(zavo2_session_t *session, uint64_t flags, char **text);
uint32_t zavo2_session_get_state(zavo2_session_t *session, int32_t *state, uint64_t flags,
                                 char **text);
uint32_t zavo2_session_get_tag_length(zavo2_session_t *session, uint32_t *length, char **text);

// ---- tags ----
uint32_t zavo2_tag_create(zavo2_tag_t **tag, uint32_t length, char **text);
uint32_t zavo2_tag_destroy(zavo2_tag_t *tag, char **text);
// Writes exactly twice the width characters, no terminator.
uint32_t zavo2_tag_to_ascii(const zavo2_tag_t *tag, char *ascii, uint32_t ascii_length,
                            char **text);
uint32_t zavo2_ascii_to_tag(const char *ascii, uint32_t ascii_length, zavo2_tag_t *tag,
                            char **text);
