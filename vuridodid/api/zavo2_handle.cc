// zavo2_handle: handles, credentials, the session of an open handle, and
// tags.
//
// A handle's mutex serialises its calls and its session's; the API mutex
// is taken only for the handle-table lookup and never while a handle's
// mutex is held. No password, credential text or node string goes into a
// message: the node parser's own report is replaced by a fixed text.
#include "zavo2_handle.h"

#include <cinttypes>
#include <cstring>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/mem_thin.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/core/rs_mutex.h"
#include "lib_quillon_c/io/file.h"
#include "lib_quillon_c/io/file_whole.h"
#include "lib_quillon_c/io/log.h"
#include "lib_quillon_c/io/o_stream.h"
#include "lib_quillon_c/text/comline.h"
#include "lib_quillon_c/text/dg_counts.h"
#include "lib_quillon_c/text/rope.h"
#include "lib_quillon_c/text/rs_arg.h"
#include "vuridodid/lib/handle/bp_client.h"
#include "vuridodid/lib/base/bp_credential.h"
#include "vuridodid/lib/base/bp_error.h"
#include "vuridodid/lib/handle/bp_handle.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/lib/base/bp_settings_text.h"
#include "vuridodid/lib/base/bp_settings_verify.h"
#include "zavo2_int.h"

namespace {

// ---- constants ----

uint32_t method_of(uint32_t constant) {
  // Translates the public constant into the library's own method number. The result 0 means the
  // constant is unknown, and callers test for it before they use the number.
  // ZAVO2_SECURITY_TLS_SHA256_AES256 does translate, so calls that cannot take certificates must
  // refuse BP_SECURITY_TLS themselves, as credential_password does.
  switch (constant) {
    case ZAVO2_SECURITY_NONE: return BP_SECURITY_NONE;
    case ZAVO2_SECURITY_SYSTEM: return BP_SECURITY_SYSTEM;
    case ZAVO2_SECURITY_SHA_DES: return BP_SECURITY_SHA_DES;
    case ZAVO2_SECURITY_SHA_AES: return BP_SECURITY_SHA_AES;
    case ZAVO2_SECURITY_SHA_NONE: return BP_SECURITY_SHA_NONE;
    case ZAVO2_SECURITY_SHA256_AES256: return BP_SECURITY_SHA256_AES256;
    case ZAVO2_SECURITY_SHA256_NONE: return BP_SECURITY_SHA256_NONE;
    case ZAVO2_SECURITY_TLS_SHA256_AES256: return BP_SECURITY_TLS;
    default: return 0;
  }
}

// Client socket option numbers; 0 for none.
uint32_t socket_option_of(uint32_t constant) {
  switch (constant) {
    case ZAVO2_SOCKET_OPTION_KEEPIDLE: return 8;
    case ZAVO2_SOCKET_OPTION_KEEPINTVL: return 9;
    case ZAVO2_SOCKET_OPTION_KEEPCNT: return 7;
    default: return 0;
  }
}

// Shared by create_remote, credential_password and credential_files. The single %s takes the name
// of the public call, so every use must pass exactly that one argument.
const char kNoMethod[] =
    "%s() failed: The 'security_method' argument does not contain a valid security method.";

// Both marks must match. The create calls set them only once the inner credential exists, and
// credential_destroy overwrites magic1 before it tears anything down, so a half-built or dying
// credential does not pass.
bool credential_alive(const zavo2_credential_t *c) {
  return c->magic1 == ZAVO2_CREDENTIAL_MAGIC1 && c->magic2 == ZAVO2_CREDENTIAL_MAGIC2;
}

// The pointer is tested before the marks are read. parameter_name goes into the message because
// callers expose the same argument under different names, "credential" in one and "p_credential"
// in another.
uint32_t check_credential(const char *name, const zavo2_credential_t *c,
                          const char *parameter_name, char **text) {
  if (c == nullptr)
    return zavo2_fail(text, ZAVO2_E_INVALID_ARGUMENT, "%s() failed: Parameter \"%s\" is NULL.",
                      name, parameter_name);
  if (!credential_alive(c))
    return zavo2_fail(text, ZAVO2_E_INVALID_ARGUMENT, "%s() failed: Parameter \"%s\" is not valid.",
                      name, parameter_name);
  return 0;
}

// ---- handle creation ----

// Ports are 16 bits on the wire: anything outside 1-65535 would connect
// somewhere else than asked.
uint32_t check_port(const char *name, int64_t port, char **text) {
  // The port arrives as a 64-bit signed value, so a caller's negative or oversized number is seen
  // here before any cast to uint16_t. For example 65537 is refused, where the cast alone would
  // turn it into 1.
  if (port >= 1 && port <= 65535) return 0;
  return zavo2_fail(text, ZAVO2_E_INVALID_ARGUMENT,
                    "%s() failed: The 'port' argument must be between 1 and 65535.", name);
}

// Builds a handle in the not-connected state and enters it in the handle table. It has no failure
// return, so callers finish every argument check first. owns_credential decides who frees the
// credential: true hands it to the handle, false leaves it with the caller, who must keep it alive
// as long as the handle.
void create_internal(const char *servername, uint16_t port, const char *serverid,
                     bp_credential_t *credential, uint64_t flags, bool owns_credential,
                     zavo2_handle_t **out) {
  auto *h = static_cast<zavo2_handle_t *>(mem_calloc(sizeof(zavo2_handle_t)));
  h->magic1 = ZAVO2_HANDLE_MAGIC1;
  h->mutex = rs_mutex_create("ZAVO Handle Remote", 0, MUTEX_LEVEL_PACKAGE);
  RS_ASSERT(h->mutex != nullptr, "Unable to create the handle mutex.");
  h->connect_info = bp_connect_info_create();
  h->connect_info->type = BP_HANDLE_REMOTE;
  rope_set_str(h->connect_info->host, servername);
  h->connect_info->port = port;
  // Protocol 4 is the starting choice; connect replaces it when the caller passes a protocol flag.
  h->connect_info->protocol = 4;
  rope_set_str(h->connect_info->virtual_server, serverid);
  h->connect_info->credential = credential;
  h->owns_credential = owns_credential ? 1 : 0;
  h->log = log_new(nullptr, nullptr, nullptr);
  h->bp_handle = bp_handle_create(BP_HANDLE_REMOTE, nullptr, zavo2_application_name(), nullptr);
  h->state = ZAVO2_HANDLE_NOT_CONNECTED;
  // "Unknown" doubles as a marker: get_remote_identifier compares against this exact text to tell
  // that the peer gave no identifier, so the spelling must stay the same here, in disconnect and
  // in that comparison.
  strcpy(h->remote_identifier, "Unknown");
  h->has_session = 0;
  h->flags = flags;
  // The second mark is set after the other fields, and the handle enters the table later still.
  // zavo2_check_handle wants both marks and the table entry, so it accepts nothing that is only
  // partly filled in.
  h->magic2 = ZAVO2_HANDLE_MAGIC2;
  *out = h;
  zavo2_live_handles_add(1);
  zavo2_api_lock();
  bool inserted = zavo2_handle_table_insert(h);
  zavo2_api_unlock();
  // The table holds each address once. A refused insert would mean that a destroyed handle's entry
  // was left behind or that memory was handed out twice, so it is treated as a broken invariant
  // and not as a caller's error.
  RS_ASSERT(inserted, "Duplicate ZAVO handle detected.");
}

// All checks run before anything is allocated, so a refusal leaves nothing to undo and *handle
// untouched.
uint32_t create_with_credential(const char *name, const char *servername, int32_t port,
                                const char *serverid, zavo2_credential_t *credential,
                                uint64_t flags, zavo2_handle_t **handle, char **text) {
  if (uint32_t rc = zavo2_check_flags(name, flags, 0, text)) return rc;
  if (uint32_t rc = zavo2_check_not_null(name, servername, "servername", text)) return rc;
  if (uint32_t rc = zavo2_check_not_null(name, serverid, "serverid", text)) return rc;
  if (uint32_t rc = zavo2_check_not_null(name, handle, "p_zavo_handle", text)) return rc;
  if (uint32_t rc = check_credential(name, credential, "credential", text)) return rc;
  if (uint32_t rc = check_port(name, port, text)) return rc;
  // The handle borrows the bp_credential_t inside the caller's object: false keeps destroy from
  // freeing it. One credential can therefore serve several handles, but it must not be destroyed
  // while any of them may still connect with it.
  create_internal(servername, static_cast<uint16_t>(port), serverid, credential->credential, flags,
                  false, handle);
  return 0;
}

uint32_t create_remote(const char *name, const char *servername, int32_t port,
                       uint32_t security_method, const char *serverid, const char *password,
                       uint64_t flags, zavo2_handle_t **handle, char **text) {
  if (uint32_t rc = zavo2_check_flags(name, flags, 0, text)) return rc;
  if (uint32_t rc = zavo2_check_not_null(name, servername, "servername", text)) return rc;
  if (uint32_t rc = zavo2_check_not_null(name, serverid, "serverid", text)) return rc;
  if (uint32_t rc = zavo2_check_not_null(name, handle, "p_zavo_handle", text)) return rc;
  // TLS needs certificate files and this call takes only a password, so it is refused before the
  // translation. Such a handle is made through a credential from credential_files or through a
  // node string.
  if (security_method == ZAVO2_SECURITY_TLS_SHA256_AES256)
    return zavo2_fail(text, ZAVO2_E_INVALID_ARGUMENT, "%s() failed: Unsupported security method.",
                      name);
  uint32_t method = method_of(security_method);
  if (method == 0) return zavo2_fail(text, ZAVO2_E_INVALID_ARGUMENT, kNoMethod, name);
  if (uint32_t rc = check_port(name, port, text)) return rc;
  bp_credential_t *credential = nullptr;
  error_stack_t *es = bp_credential_create_password(method, password, &credential);
  if (es != nullptr) return zavo2_result_from_error(es, name, text);
  // From here the handle owns the new credential, and destroy frees it. The checks above come
  // first so that no credential is left without an owner on an early return.
  create_internal(servername, static_cast<uint16_t>(port), serverid, credential, flags, true,
                  handle);
  return 0;
}

// Makes a handle from one node string by running it through the command-line parser as if it were
// an option. After the first checks there are no early returns: each step runs only while code is
// 0, and all paths meet at the cleanup at the end, which wipes and frees the pieces.
uint32_t create_remote_string(const char *name, const char *node, uint64_t flags,
                              zavo2_handle_t **handle, char **text) {
  if (uint32_t rc = zavo2_check_flags(name, flags, 0, text)) return rc;
  if (uint32_t rc = zavo2_check_not_null(name, handle, "p_zavo_handle", text)) return rc;
  if (uint32_t rc = zavo2_check_not_null(name, node, "node", text)) return rc;
  // The node is put behind "+N" so that the parser sees an ordinary option; the 'N' passed to
  // rs_arg_process_network below names the same option. A node "abc" becomes the line "+Nabc".
  rope_t *line = rope_create_str("+N");
  rope_append_str(line, node);
  comline_t *cl = cl_new();
  rope_t *report = cl_par(cl, rope_str(line), 0, nullptr, false);
  rope_destroy(line);
  uint32_t code = 0;
  if (report != nullptr) {
    // The parser's report quotes the line, and the node may hold a password.
    rope_destroy(report);
    code = zavo2_fail(text, ZAVO2_E_INVALID_ARGUMENT, "%s() failed: Unable to parse node argument.",
                      name);
  }
  // These are created even when parsing has failed, so that the cleanup at the end can destroy all
  // four without asking how far the call got.
  rope_t *id = rope_create_str(nullptr), *method_name = rope_create_str(nullptr);
  rope_t *domain = rope_create_str(nullptr), *secret = rope_create_str(nullptr);
  // The port that stays in force if rs_arg_process_network does not store another one.
  uint16_t port = 1062;
  if (code == 0) {
    // Anything the network parser writes goes into remarks, which is dropped unread. The caller
    // gets a fixed text instead, so no part of the node can reach a message.
    rope_t *remarks = rope_create_str(nullptr);
    o_stream_t *out = os_new();
    os_att_rope(out, remarks);
    dg_counts_t *dg = dg_new();
    bool empty = false;
    bool ok = rs_arg_process_network(out, cl, dg, id, method_name, domain, &port, secret,
                                     nullptr, &empty, 0, 'N');
    dg_free(dg);
    os_free(out);
    rope_destroy(remarks);
    if (!ok)
      code = zavo2_fail(text, ZAVO2_E_INVALID_ARGUMENT,
                        "%s() failed: Unable to process node argument.", name);
  }
  cl_free(cl);
  // port is already 16 bits wide, so the one value this can still refuse is 0.
  if (code == 0) code = check_port(name, port, text);
  bp_credential_t *credential = nullptr;
  if (code == 0) {
    // The method decides how the secret is read: for TLS it goes to bp_credential_parse_files as
    // PEM input, for the others it is the password. An unknown name gives 0 and is turned into an
    // error here, so that it takes the same path as a failure of the credential calls.
    uint32_t method = bp_security_method_from_name(rope_str(method_name));
    error_stack_t *es = nullptr;
    if (method == 0)
      es = es_new(8, "Invalid security method.");
    else if (method == BP_SECURITY_TLS)
      es = bp_credential_parse_files(method, BP_CREDENTIAL_FORMAT_PEM, rope_str(secret), false,
                                     &credential);
    else
      es = bp_credential_create_password(method, rope_str(secret), &credential);
    // With es still null this yields 0, which the next step relies on to go ahead and create the
    // handle.
    code = zavo2_result_from_error(es, name, text);
  }
  // Ownership of the credential passes to the handle with the true argument. The host and the id
  // are handed over as text from ropes that are destroyed just below, so the connect info must
  // have its own copy by then, which rope_set_str in create_internal provides.
  if (code == 0)
    create_internal(rope_str(domain), port, rope_str(id), credential, flags, true, handle);
  // The password's copy is wiped before its memory goes back.
  if (rope_length(secret) > 0) memset(rope_data(secret), 0, rope_length(secret));
  rope_destroy(secret);
  rope_destroy(id);
  rope_destroy(method_name);
  rope_destroy(domain);
  return code;
}

// Local handles are refused whatever the arguments; the public wrapper drops them unread and
// *handle is not written.
uint32_t create_local(const char *name, char **text) {
  return zavo2_fail(text, ZAVO2_E_FEATURE_UNSUPPORTED, "%s() failed: %s", name,
                    "Vuridodid feature is not supported.");
}

// Checks the location and the settings without creating anything. Bad settings are reported with
// their own error, and good ones still end in ZAVO2_E_FEATURE_UNSUPPORTED, so no path returns
// success. A caller can tell from the code whether the settings were the problem.
uint32_t create_vuridodid(const char *name, const char *location, const char *settings_file,
                          uint64_t flags, char **text) {
  if (uint32_t rc = zavo2_check_flags(name, flags, 0, text)) return rc;
  if (uint32_t rc = zavo2_check_not_null(name, location, "location", text)) return rc;
  if (uint32_t rc = zavo2_check_not_null(name, settings_file, "settings_file", text)) return rc;
  bp_settings_t *settings = bp_settings_create();
  error_stack_t *es = nullptr;
  uint32_t code = 0;
  // A leading underscore selects a predefined configuration by the rest of the name: "_abc"
  // applies "abc". A lone "_" has no name after it and is read as a file called "_". An empty
  // string skips both branches, so the settings go to the verification as bp_settings_create made
  // them.
  if (settings_file[0] == '_' && settings_file[1] != '\0') {
    es = bp_settings_apply_predefined(settings_file + 1, settings);
    if (es != nullptr) {
      // The message is formatted while es is alive, because es_text is read from it, and es is
      // freed afterwards. The code is fixed to an invalid argument here, where the other branches
      // let zavo2_result_from_error choose one.
      zavo2_format_message(text, "%s() failed: %1s", name, es_text(es, ES_LAYOUT_NESTED));
      es_free(es);
      code = ZAVO2_E_INVALID_ARGUMENT;
    }
  } else if (settings_file[0] != '\0') {
    rope_t *contents = rope_create_str(nullptr);
    es = file_read_all(settings_file, FILE_TEXT, contents);
    // A read failure gets code 9 in place of the file layer's own code, and
    // zavo2_result_from_error below works from that. The text is applied only when the read
    // succeeded.
    if (es != nullptr)
      es_set_code(es, 9);
    else
      es = bp_settings_text_apply(contents, settings, nullptr, nullptr);
    rope_destroy(contents);
    if (es != nullptr) code = zavo2_result_from_error(es, name, text);
  }
  if (code == 0) {
    // Runs over the complete settings after the predefined values or the file have been applied,
    // so it judges the combination and not each line alone. It is skipped after an earlier
    // failure, so the first error is the one reported.
    es = bp_settings_verify_all(settings, nullptr);
    if (es != nullptr) code = zavo2_result_from_error(es, name, text);
  }
  bp_settings_destroy(settings);
  if (code != 0) return code;
  return zavo2_fail(text, ZAVO2_E_FEATURE_UNSUPPORTED, "%s() failed: %1s", name,
                    "Vuridodid feature is not supported.");
}

// ---- handle operations ----

uint32_t destroy(const char *name, zavo2_handle_t *h, uint64_t flags, char **text) {
  // The handle must be back in the not-connected state: disconnect is required first, also after a
  // lost connection or a failed close. Since disconnect refuses while a session exists, the order
  // for a caller is session destroy, disconnect, handle destroy.
  if (uint32_t rc = zavo2_check_flags(name, flags, 0, text)) return rc;
  if (uint32_t rc = zavo2_check_handle(name, h, text)) return rc;
  if (h->state != ZAVO2_HANDLE_NOT_CONNECTED)
    return zavo2_fail(text, ZAVO2_E_STILL_CONNECTED, "%s() failed: The handle is still connected.",
                      name);
  // The handle leaves the table before anything in it is freed. From then on zavo2_check_handle
  // refuses the pointer without reading through it.
  zavo2_api_lock();
  bool removed = zavo2_handle_table_remove(h);
  zavo2_api_unlock();
  RS_ASSERT(removed, "Removed invalid ZAVO handle!");
  // The pointer is copied out because h is freed while the mutex is still locked; unlocking and
  // destroying it through h afterwards would read freed memory. Taking the lock first waits for a
  // call that still holds it.
  mutex_t *mutex = h->mutex;
  rs_mutex_lock(mutex);
  bp_handle_destroy(h->bp_handle);
  log_destroy(h->log);
  // The credential is detached before the connect info is destroyed, so that owns_credential alone
  // decides its fate. Without this step the connect info would still point at a credential that
  // may belong to the caller or to other handles.
  bp_credential_t *credential = h->connect_info->credential;
  h->connect_info->credential = nullptr;
  bp_connect_info_destroy(h->connect_info);
  if (h->owns_credential) bp_credential_destroy(credential);
  h->magic1 = ZAVO2_HANDLE_MAGIC1_DEAD;
  h->magic2 = ZAVO2_HANDLE_MAGIC2_DEAD;
  mem_free(h);
  rs_mutex_unlock(mutex);
  rs_mutex_destroy(mutex);
  zavo2_live_handles_add(-1);
  if (text != nullptr) *text = nullptr;
  return 0;
}

// Moves a handle from not connected to connected. A failure leaves the state as it was, so the
// caller may simply try again.
uint32_t connect(const char *name, zavo2_handle_t *h, uint64_t flags, char **text) {
  if (uint32_t rc = zavo2_check_flags(name, flags, ZAVO2_MASK_CONNECT, text)) return rc;
  if (uint32_t rc = zavo2_check_handle(name, h, text)) return rc;
  if (h->state != ZAVO2_HANDLE_NOT_CONNECTED)
    return zavo2_fail(text, ZAVO2_E_STILL_CONNECTED, "%s() failed: The handle is already connected.",
                      name);
  rs_mutex_lock(h->mutex);
  // With neither flag the protocol stays as connect_info holds it: 4 from creation, or whatever an
  // earlier connect on this handle put there.
  if ((flags & ZAVO2_FLAG_BNP3) != 0) h->connect_info->protocol = 3;
  if ((flags & ZAVO2_FLAG_BNP4) != 0) h->connect_info->protocol = 4;
  error_stack_t *es =
      bp_handle_connect(h->bp_handle, h->connect_info, (flags & ZAVO2_FLAG_BNP3) != 0);
  if (es == nullptr) {
    h->state = ZAVO2_HANDLE_CONNECTED;
    // The identifier is copied into the handle's own array, cut to its size by snprintf. If the
    // peer gives none, the array keeps "Unknown".
    const char *id = bp_handle_get_remote_identifier(h->bp_handle);
    if (id != nullptr && id[0] != '\0')
      snprintf(h->remote_identifier, sizeof h->remote_identifier, "%s", id);
  }
  rs_mutex_unlock(h->mutex);
  return zavo2_result_from_error(es, name, text);
}

// Only a connected handle can be opened. A network error moves it to connection lost, after which
// disconnect is the way out; any other error leaves it connected, so that open can be repeated,
// for instance with a different recovery flag.
uint32_t open(const char *name, zavo2_handle_t *h, uint64_t flags, char **text) {
  if (uint32_t rc = zavo2_check_flags(name, flags, ZAVO2_MASK_OPEN, text)) return rc;
  if (uint32_t rc = zavo2_check_handle(name, h, text)) return rc;
  rs_mutex_lock(h->mutex);
  uint32_t code = 0;
  if (h->state == ZAVO2_HANDLE_OPEN) {
    code = zavo2_fail(text, ZAVO2_E_OPEN, "%s() failed: The handle is already opened.", name);
  } else if (h->state == ZAVO2_HANDLE_CONNECTED) {
    // The flag changes only the recovery mode: foreground when it is set, background otherwise.
    uint32_t mode = (flags & ZAVO2_FLAG_FOREGROUND) != 0 ? BP_OPEN_RECOVER_FOREGROUND
                                                         : BP_OPEN_RECOVER_BACKGROUND;
    error_stack_t *es = bp_handle_open(h->bp_handle, mode, 0, h->log);
    // The error's code is looked at before es goes to zavo2_result_from_error, since es is not to
    // be used after that call.
    if (es == nullptr)
      h->state = ZAVO2_HANDLE_OPEN;
    else if (bp_error_is_network(es_get_code(es)))
      h->state = ZAVO2_HANDLE_CONNECTION_LOST;
    code = zavo2_result_from_error(es, name, text);
  } else {
    code = zavo2_fail(text, ZAVO2_E_NOT_CONNECTED, "%s() failed: The handle is not connected.",
                      name);
  }
  rs_mutex_unlock(h->mutex);
  return code;
}

// Returns an open handle to connected. At most one of code and es is set on each path: code for an
// error already written to text, es for one still to be translated, and neither for success.
uint32_t close(const char *name, zavo2_handle_t *h, uint64_t flags, char **text) {
  if (uint32_t rc = zavo2_check_flags(name, flags, 0, text)) return rc;
  if (uint32_t rc = zavo2_check_handle(name, h, text)) return rc;
  rs_mutex_lock(h->mutex);
  error_stack_t *es = nullptr;
  uint32_t code = 0;
  // Refused before anything is sent, and the state stays open. The caller destroys the session and
  // closes again.
  if (h->state == ZAVO2_HANDLE_OPEN && h->has_session) {
    es = es_new(10010, "There is an open session.");
  } else if (h->state == ZAVO2_HANDLE_OPEN) {
    es = bp_handle_close(h->bp_handle, true, 1, h->log);
    // Unlike a failed open, a failed close does not fall back to connected: a network error gives
    // connection lost, any other gives failed. is_valid reports both as invalid, and neither can
    // be opened again without a disconnect and a new connect.
    if (es == nullptr)
      h->state = ZAVO2_HANDLE_CONNECTED;
    else
      h->state = bp_error_is_network(es_get_code(es)) ? ZAVO2_HANDLE_CONNECTION_LOST
                                                      : ZAVO2_HANDLE_FAILED;
  } else {
    code = zavo2_fail(text, ZAVO2_E_HANDLE_CLOSED, "Handle is closed.");
  }
  rs_mutex_unlock(h->mutex);
  return code != 0 ? code : zavo2_result_from_error(es, name, text);
}

// Works from every state but not connected, so an open handle can be disconnected without a close.
// An existing session blocks it, even one that was never started, because the session works
// through the bp_handle this call shuts down.
uint32_t disconnect(const char *name, zavo2_handle_t *h, uint64_t flags, char **text) {
  if (uint32_t rc = zavo2_check_flags(name, flags, 0, text)) return rc;
  if (uint32_t rc = zavo2_check_handle(name, h, text)) return rc;
  if (h->state == ZAVO2_HANDLE_NOT_CONNECTED)
    return zavo2_fail(text, ZAVO2_E_NOT_CONNECTED, "%s() failed: The handle is not connected.",
                      name);
  if (h->has_session)
    return zavo2_fail(text, ZAVO2_E_SESSION, "%s() failed: There is an unfinished session.", name);
  rs_mutex_lock(h->mutex);
  // After a lost link no End goes out: there is no peer to read it, and
  // the link's own error was reported by the call that lost it.
  error_stack_t *es = nullptr;
  if (h->state == ZAVO2_HANDLE_CONNECTION_LOST)
    es_free(bp_handle_disconnect_without_end(h->bp_handle));
  else
    es = bp_handle_disconnect(h->bp_handle);
  // The reset runs even when bp_handle_disconnect reports an error: the caller sees the error, but
  // the handle counts as not connected and can be connected again or destroyed. Keeping the old
  // state would leave no way to reach destroy.
  strcpy(h->remote_identifier, "Unknown");
  h->state = ZAVO2_HANDLE_NOT_CONNECTED;
  rs_mutex_unlock(h->mutex);
  return zavo2_result_from_error(es, name, text);
}

// Asks whether the handle is still of use. Only a connected handle is tested with a ping; not
// connected and open ones pass on their state alone, so success for an open handle does not prove
// that the link still works.
uint32_t is_valid(const char *name, zavo2_handle_t *h, uint64_t flags, char **text) {
  if (uint32_t rc = zavo2_check_flags(name, flags, 0, text)) return rc;
  if (uint32_t rc = zavo2_check_handle(name, h, text)) return rc;
  rs_mutex_lock(h->mutex);
  uint32_t code = 0;
  if (h->state == ZAVO2_HANDLE_CONNECTION_LOST || h->state == ZAVO2_HANDLE_FAILED) {
    // A lost or failed handle can only be disconnected: it is not valid.
    code = zavo2_fail(text, ZAVO2_E_INVALID_HANDLE,
                      "%s() failed: The handle has lost its connection.", name);
  } else if (h->state == ZAVO2_HANDLE_CONNECTED &&
             bp_handle_get_type(h->bp_handle) == BP_HANDLE_REMOTE) {
    // A failed ping is reported as an invalid handle whatever the underlying error was. The state
    // is left at connected, so a later disconnect takes the ordinary route through
    // bp_handle_disconnect.
    error_stack_t *es = bp_handle_ping(h->bp_handle);
    if (es != nullptr) {
      zavo2_format_message(text, "%s() failed: %1s", name, es_text(es, ES_LAYOUT_NESTED));
      es_free(es);
      code = ZAVO2_E_INVALID_HANDLE;
    }
  }
  rs_mutex_unlock(h->mutex);
  if (code == 0 && text != nullptr) *text = nullptr;
  return code;
}

uint32_t get_state(const char *name, zavo2_handle_t *h, int32_t *state, uint64_t flags,
                   char **text) {
  if (uint32_t rc = zavo2_check_flags(name, flags, 0, text)) return rc;
  if (uint32_t rc = zavo2_check_not_null(name, state, "p_handle_state", text)) return rc;
  if (uint32_t rc = zavo2_check_handle(name, h, text)) return rc;
  *state = h->state;
  return 0;
}

// The caller receives a pointer into the handle, not a copy. It is good until the handle is
// destroyed, and its text changes back to "Unknown" at disconnect, so a caller that needs it
// longer must copy it. The pointer is stored even when the call then fails.
uint32_t get_remote_identifier(const char *name, zavo2_handle_t *h, uint64_t flags,
                               const char **identifier, char **text) {
  if (uint32_t rc = zavo2_check_flags(name, flags, 0, text)) return rc;
  if (uint32_t rc = zavo2_check_handle(name, h, text)) return rc;
  if (uint32_t rc = zavo2_check_not_null(name, identifier, "p_identifier", text)) return rc;
  rs_mutex_lock(h->mutex);
  *identifier = h->remote_identifier;
  uint32_t code = 0;
  if (h->state == ZAVO2_HANDLE_CONNECTED || h->state == ZAVO2_HANDLE_OPEN) {
    // A connected peer that gave no identifier is reported by the code alone; no message is
    // formatted here, and the caller still gets the "Unknown" text.
    if (strcmp(h->remote_identifier, "Unknown") == 0) code = ZAVO2_E_FEATURE_UNSUPPORTED;
  } else {
    code = zavo2_fail(text, ZAVO2_E_NOT_CONNECTED, "%s() failed: This handle must be connected.",
                      name);
  }
  rs_mutex_unlock(h->mutex);
  return code;
}

// Options are handed to the bp_handle before the connection is made, which is why any state but
// not connected is refused. The state is tested before the option, so a bad option on a connected
// handle reports the state.
uint32_t set_socket_option(const char *name, zavo2_handle_t *h, uint32_t option, uint64_t value,
                           uint64_t flags, char **text) {
  if (uint32_t rc = zavo2_check_flags(name, flags, 0, text)) return rc;
  if (uint32_t rc = zavo2_check_handle(name, h, text)) return rc;
  if (!zavo2_socket_options_supported())
    return zavo2_fail(text, ZAVO2_E_FEATURE_UNSUPPORTED,
                      "%s() failed: Setting socket options is not supported on this platform.",
                      name);
  rs_mutex_lock(h->mutex);
  uint32_t code = 0;
  // An unknown constant becomes 0 here and is refused further down, after the checks on the handle
  // itself. The value is cut to its low 32 bits when it is passed on: 0x100000005 arrives as 5.
  uint32_t number = socket_option_of(option);
  if (bp_handle_get_type(h->bp_handle) != BP_HANDLE_REMOTE)
    code = zavo2_fail(text, ZAVO2_E_INVALID_ARGUMENT,
                      "%s() failed: Setting socket options is only supported on remote vuridodid "
                      "sessions.",
                      name);
  else if (h->state != ZAVO2_HANDLE_NOT_CONNECTED)
    code = zavo2_fail(text, ZAVO2_E_STILL_CONNECTED,
                      "%s() failed: This handle must not be connected.", name);
  else if (number == 0)
    code = zavo2_fail(text, ZAVO2_E_BAD_SETTINGS, "%s() failed: Invalid socket option.", name);
  else
    bp_handle_set_socket_option(h->bp_handle, number, value & 0xFFFFFFFFu);
  rs_mutex_unlock(h->mutex);
  return code;
}

// Serves both the handle call and the session call, each of which checks its own arguments first.
// The width is known only while a peer is connected, so *length is left untouched in other states.
uint32_t tag_length_of(const char *name, zavo2_handle_t *h, uint32_t *length, char **text) {
  rs_mutex_lock(h->mutex);
  uint32_t code = 0;
  if (h->state == ZAVO2_HANDLE_CONNECTED || h->state == ZAVO2_HANDLE_OPEN)
    *length = static_cast<uint32_t>(bp_handle_get_tag_width(h->bp_handle));
  else
    code = zavo2_fail(text, ZAVO2_E_NOT_CONNECTED, "%s() failed: The handle is not connected.",
                      name);
  rs_mutex_unlock(h->mutex);
  return code;
}

uint32_t get_tag_length(const char *name, zavo2_handle_t *h, uint32_t *length, char **text) {
  if (uint32_t rc = zavo2_check_handle(name, h, text)) return rc;
  if (uint32_t rc = zavo2_check_not_null(name, length, "tag_length", text)) return rc;
  return tag_length_of(name, h, length, text);
}

// Works without a handle. The name of the public call is not passed in, so these messages do not
// carry it, unlike the others here.
uint32_t get_file_mtime(const char *path, int64_t *mtime, char **text) {
  if (path == nullptr)
    return zavo2_fail(text, ZAVO2_E_INVALID_ARGUMENT, "filename must not be NULL.");
  if (mtime == nullptr)
    return zavo2_fail(text, ZAVO2_E_INVALID_ARGUMENT, "p_mtime must not be NULL.");
  if (!zavo2_file_mtime_ns(path, mtime))
    return zavo2_fail(text, ZAVO2_E_FILE_IO, "Cannot stat file \"%s\".", path);
  return 0;
}

// ---- credentials ----

uint32_t credential_password(const char *name, uint32_t security_method, const char *password,
                             uint64_t flags, zavo2_credential_t **credential, char **text) {
  if (uint32_t rc = zavo2_check_flags(name, flags, 0, text)) return rc;
  if (uint32_t rc = zavo2_check_not_null(name, credential, "p_credential", text)) return rc;
  if (uint32_t rc = zavo2_check_not_null(name, password, "password", text)) return rc;
  uint32_t method = method_of(security_method);
  if (method == 0) return zavo2_fail(text, ZAVO2_E_INVALID_ARGUMENT, kNoMethod, name);
  // method_of accepts TLS, so it has to be refused separately: a TLS credential comes from
  // certificate files, and credential_files makes the opposite check.
  if (method == BP_SECURITY_TLS)
    return zavo2_fail(text, ZAVO2_E_INVALID_ARGUMENT,
                      "%s() failed: The selected security method cannot contain a password.", name);
  // The outer object is allocated first so that the library can store its credential straight into
  // it. On failure only this shell is freed and *credential stays as it was. The marks are set
  // last, once the object is complete.
  auto *c = static_cast<zavo2_credential_t *>(mem_calloc(sizeof(zavo2_credential_t)));
  error_stack_t *es = bp_credential_create_password(method, password, &c->credential);
  if (es != nullptr) {
    mem_free(c);
    return zavo2_result_from_error(es, name, text);
  }
  c->magic1 = ZAVO2_CREDENTIAL_MAGIC1;
  c->magic2 = ZAVO2_CREDENTIAL_MAGIC2;
  *credential = c;
  return 0;
}

// Accepts the TLS method and PEM files only. The CA, certificate and key paths must be given; crl
// is not checked here and goes on as passed.
uint32_t credential_files(const char *name, uint32_t security_method, uint32_t format,
                          const char *cacert, const char *cert, const char *key, const char *crl,
                          uint64_t flags, zavo2_credential_t **credential, char **text) {
  if (uint32_t rc = zavo2_check_flags(name, flags, 0, text)) return rc;
  if (uint32_t rc = zavo2_check_not_null(name, credential, "p_credential", text)) return rc;
  if (uint32_t rc = zavo2_check_not_null(name, cacert, "cacert_file", text)) return rc;
  if (uint32_t rc = zavo2_check_not_null(name, cert, "cert_file", text)) return rc;
  if (uint32_t rc = zavo2_check_not_null(name, key, "key_file", text)) return rc;
  if (format != ZAVO2_CERTIFICATE_FORMAT_PEM)
    return zavo2_fail(text, ZAVO2_E_INVALID_ARGUMENT,
                      "%s() failed: The 'certificate_format' argument does not contain a valid "
                      "format.",
                      name);
  uint32_t method = method_of(security_method);
  if (method == 0) return zavo2_fail(text, ZAVO2_E_INVALID_ARGUMENT, kNoMethod, name);
  if (method != BP_SECURITY_TLS)
    return zavo2_fail(text, ZAVO2_E_INVALID_ARGUMENT,
                      "%s() failed: The selected security method cannot contain certificate files.",
                      name);
  auto *c = static_cast<zavo2_credential_t *>(mem_calloc(sizeof(zavo2_credential_t)));
  error_stack_t *es = bp_credential_create_certificate_files(
      method, BP_CREDENTIAL_FORMAT_PEM, cacert, cert, key, crl, &c->credential);
  if (es != nullptr) {
    mem_free(c);
    return zavo2_result_from_error(es, name, text);
  }
  c->magic1 = ZAVO2_CREDENTIAL_MAGIC1;
  c->magic2 = ZAVO2_CREDENTIAL_MAGIC2;
  *credential = c;
  return 0;
}

// The first mark goes through two values: dying while the inner credential is torn down, dead once
// that is done. Either one makes check_credential refuse it. Handles made with this credential
// still point at the inner one, so they must be finished with it first.
uint32_t credential_destroy(const char *name, zavo2_credential_t *c, uint64_t flags, char **text) {
  if (uint32_t rc = zavo2_check_flags(name, flags, 0, text)) return rc;
  if (uint32_t rc = check_credential(name, c, "p_credential", text)) return rc;
  c->magic1 = ZAVO2_CREDENTIAL_MAGIC1_DYING;
  bp_credential_destroy(c->credential);
  c->magic1 = ZAVO2_CREDENTIAL_MAGIC1_DEAD;
  mem_free(c);
  return 0;
}

// ---- sessions ----

uint32_t session_create(const char *name, zavo2_handle_t *h, uint64_t flags,
                        zavo2_session_t **session, char **text) {
  if (uint32_t rc = zavo2_check_flags(name, flags, 0, text)) return rc;
  if (uint32_t rc = zavo2_check_handle(name, h, text)) return rc;
  if (uint32_t rc = zavo2_check_not_null(name, session, "p_zavo_session", text)) return rc;
  if (h->state != ZAVO2_HANDLE_OPEN)
    return zavo2_fail(text, ZAVO2_E_NOT_CONNECTED, "%s() failed: The handle is not open.", name);
  rs_mutex_lock(h->mutex);
  uint32_t code = 0;
  if (h->has_session) {
    *session = nullptr;
    code = zavo2_fail(text, ZAVO2_E_SESSION,
                      "%s() failed: There is already a session created for this handle.", name);
  } else {
    // The library session is made before the wrapper is allocated, so a failure has nothing to
    // free. In that case *session is not written, whereas the refusal above sets it to null.
    bp_session_handle_t *bp_session = nullptr;
    error_stack_t *es = bp_session_handle_create(h->bp_handle, h->log, &bp_session);
    if (es == nullptr) {
      auto *s = static_cast<zavo2_session_t *>(mem_calloc(sizeof(zavo2_session_t)));
      s->magic1 = ZAVO2_SESSION_MAGIC1;
      s->handle = h;
      // The session uses the handle's mutex and does not own it. Calls on the session and on its
      // handle therefore exclude each other, and session_destroy must leave the mutex alone.
      s->mutex = h->mutex;
      s->state = ZAVO2_SESSION_CREATED;
      s->session = bp_session;
      s->magic2 = ZAVO2_SESSION_MAGIC2;
      h->has_session = 1;
      *session = s;
    }
    code = zavo2_result_from_error(es, name, text);
  }
  rs_mutex_unlock(h->mutex);
  return code;
}

// Start and finish share their checks and their lock; they differ in the
// state they refuse, the call they make and the state they leave.
uint32_t session_turn(const char *name, zavo2_session_t *s, uint64_t flags, bool start,
                      char **text) {
  // A session goes from created to started and back, and may do so repeatedly. Start is refused
  // when it is already started; finish is refused when it is in the created state, which covers
  // both never started and already finished. An operation in progress blocks either.
  if (uint32_t rc = zavo2_check_flags(name, flags, 0, text)) return rc;
  if (uint32_t rc = zavo2_check_session(name, s, text)) return rc;
  rs_mutex_lock(s->mutex);
  uint32_t code = 0;
  if (s->state == (start ? ZAVO2_SESSION_STARTED : ZAVO2_SESSION_CREATED)) {
    code = zavo2_fail(text, ZAVO2_E_SESSION, "%s() failed: Session already %s.", name,
                      start ? "started" : "finished");
  } else if (s->state == ZAVO2_SESSION_IN_OPERATION) {
    code = zavo2_fail(text, ZAVO2_E_IN_USE, "%s() failed: Session still in operation.", name);
  } else {
    // For example, a finish that fails on a started session still sets it to created and returns
    // the error, so the caller can go on to session_destroy. A start that fails keeps it at
    // created, and start may be called again.
    error_stack_t *es = start ? bp_session_handle_start(s->session)
                              : bp_session_handle_finish(s->session);
    // A failed finish still ends the session; a failed start leaves it created.
    if (es == nullptr || !start) s->state = start ? ZAVO2_SESSION_STARTED : ZAVO2_SESSION_CREATED;
    code = zavo2_result_from_error(es, name, text);
  }
  rs_mutex_unlock(s->mutex);
  return code;
}

uint32_t session_start(const char *name, zavo2_session_t *s, uint64_t flags, char **text) {
  return session_turn(name, s, flags, true, text);
}

uint32_t session_finish(const char *name, zavo2_session_t *s, uint64_t flags, char **text) {
  return session_turn(name, s, flags, false, text);
}

// Accepts a session in the created state only: a started one must be finished first, and one in
// operation must end its operation.
uint32_t session_destroy(const char *name, zavo2_session_t *s, uint64_t flags, char **text) {
  if (uint32_t rc = zavo2_check_flags(name, flags, 0, text)) return rc;
  if (uint32_t rc = zavo2_check_session(name, s, text)) return rc;
  // Copied out because s is freed before the unlock. The mutex itself belongs to the handle and
  // stays alive.
  mutex_t *mutex = s->mutex;
  rs_mutex_lock(mutex);
  if (s->state == ZAVO2_SESSION_STARTED) {
    rs_mutex_unlock(mutex);
    return zavo2_fail(text, ZAVO2_E_SESSION, "%s() failed: Session has been started.", name);
  }
  if (s->state == ZAVO2_SESSION_IN_OPERATION) {
    rs_mutex_unlock(mutex);
    return zavo2_fail(text, ZAVO2_E_IN_USE, "%s() failed: Session still in operation.", name);
  }
  s->magic1 = ZAVO2_SESSION_MAGIC1_DEAD;
  s->magic2 = ZAVO2_SESSION_MAGIC2_DEAD;
  zavo2_handle_t *h = s->handle;
  error_stack_t *es = bp_session_handle_destroy(s->session, h->log);
  // Cleared even if bp_session_handle_destroy reported an error, because the wrapper is freed in
  // any case. Otherwise the handle could neither be closed nor disconnected, with no session left
  // to destroy.
  h->has_session = 0;
  mem_free(s);
  rs_mutex_unlock(mutex);
  return zavo2_result_from_error(es, name, text);
}

uint32_t session_get_state(const char *name, zavo2_session_t *s, int32_t *state, uint64_t flags,
                           char **text) {
  if (uint32_t rc = zavo2_check_flags(name, flags, 0, text)) return rc;
  if (uint32_t rc = zavo2_check_not_null(name, state, "p_session_state", text)) return rc;
  if (uint32_t rc = zavo2_check_session(name, s, text)) return rc;
  *state = s->state;
  return 0;
}

uint32_t session_get_tag_length(const char *name, zavo2_session_t *s, uint32_t *length,
                                char **text) {
  // The order matters: s->handle may be read only after the session has passed its check, and the
  // handle is then looked up in the table before its mutex is used.
  if (uint32_t rc = zavo2_check_session(name, s, text)) return rc;
  if (uint32_t rc = zavo2_check_handle(name, s->handle, text)) return rc;
  if (uint32_t rc = zavo2_check_not_null(name, length, "tag_length", text)) return rc;
  return tag_length_of(name, s->handle, length, text);
}

// ---- tags ----

uint32_t tag_create(const char *name, zavo2_tag_t **tag, uint32_t length, char **text) {
  // A tag is one width byte followed by that many tag bytes, which is why 255 is the longest. A
  // length of 20 allocates 21 bytes and stores 20 in the first; a length of 0 is accepted and
  // gives the width byte alone. The tag bytes are not filled in here; ascii_to_tag or another call
  // does that.
  if (uint32_t rc = zavo2_check_not_null(name, tag, "p_tag", text)) return rc;
  if (length >= 256)
    return zavo2_fail(text, ZAVO2_E_INVALID_ARGUMENT,
                      "%s() failed: Tag length too large, maximum %u bytes, %u requested.", name,
                      255u, length);
  auto *t = static_cast<uint8_t *>(mem_alloc(length + 1));
  t[0] = static_cast<uint8_t>(length);
  *tag = reinterpret_cast<zavo2_tag_t *>(t);
  return 0;
}

uint32_t tag_destroy(const char *name, zavo2_tag_t *tag, char **text) {
  if (uint32_t rc = zavo2_check_not_null(name, tag, "p_tag", text)) return rc;
  mem_free(tag);
  return 0;
}

// Writes two uppercase digits for each byte, high half first, and no terminating zero. A tag of
// width 20 needs 40 characters; a caller who wants a C string must provide one more and set it.
// Space beyond the digits is left untouched.
uint32_t tag_to_ascii(const char *name, const zavo2_tag_t *tag, char *ascii,
                      uint32_t ascii_length, char **text) {
  if (uint32_t rc = zavo2_check_not_null(name, tag, "p_tag", text)) return rc;
  if (uint32_t rc = zavo2_check_not_null(name, ascii, "p_ascii", text)) return rc;
  uint32_t need = 2u * tag->width;
  if (ascii_length < need)
    return zavo2_fail(text, ZAVO2_E_INVALID_ARGUMENT,
                      "%s() failed: ASCII output buffer too short, require at least %u bytes.",
                      name, need);
  static const char kHex[] = "0123456789ABCDEF";
  const uint8_t *bytes = zavo2_tag_bytes(tag);
  for (uint32_t i = 0; i < tag->width; ++i) {
    // The byte 0xAF gives 0xAF >> 4 = 10, 'A', and 0xAF & 15 = 15, 'F'.
    ascii[2 * i] = kHex[bytes[i] >> 4];
    ascii[2 * i + 1] = kHex[bytes[i] & 15];
  }
  if (text != nullptr) *text = nullptr;
  return 0;
}

// Returns 0 to 15, or -1 for anything that is not a hexadecimal digit. Both cases are accepted, so
// 'b' and 'B' both give 11.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The tag must come in with its width set, as tag_create leaves it, because that width fixes how
// much text is expected. The length has to match exactly: a tag of width 20 takes 40 characters
// and refuses 39 or 41, so a terminating zero must not be counted.
uint32_t ascii_to_tag(const char *name, const char *ascii, uint32_t ascii_length,
                      zavo2_tag_t *tag, char **text) {
  if (uint32_t rc = zavo2_check_not_null(name, ascii, "p_ascii", text)) return rc;
  if (uint32_t rc = zavo2_check_not_null(name, tag, "p_tag", text)) return rc;
  uint64_t need = 2 * (uint64_t)tag->width;
  if (ascii_length < need)
    return zavo2_fail(text, ZAVO2_E_INVALID_ARGUMENT,
                      "%s() failed: Input length too short, require %" PRIu64 " bytes.", name, need);
  if (ascii_length > need)
    return zavo2_fail(text, ZAVO2_E_INVALID_ARGUMENT,
                      "%s() failed: Input length too long, require %" PRIu64 " bytes.", name, need);
  // All digits are checked before the first byte is stored, so bad text leaves the tag as it was.
  // It also means that hex_value cannot return -1 in the loop that stores.
  for (uint64_t i = 0; i < need; ++i)
    if (hex_value(ascii[i]) < 0)
      return zavo2_fail(text, ZAVO2_E_INVALID_ARGUMENT, "%s() failed: %s", name,
                        "Value must consist only of hexadecimal digits.");
  uint8_t *bytes = zavo2_tag_bytes(tag);
  // The shift binds tighter than the or, so "3f" becomes 3 << 4 | 15 = 48 + 15 = 63.
  for (uint32_t i = 0; i < tag->width; ++i)
    bytes[i] = static_cast<uint8_t>(hex_value(ascii[2 * i]) << 4 | hex_value(ascii[2 * i + 1]));
  if (text != nullptr) *text = nullptr;
  return 0;
}

}  // namespace

// ---- shared checks ----

uint32_t zavo2_check_handle(const char *name, const zavo2_handle_t *h, char **text) {
  // The table is asked before anything is read through h, so a destroyed handle or a stray pointer
  // is refused without touching its memory. The marks come second and catch a listed handle whose
  // memory has been overwritten. The API mutex is released before the caller goes on to take the
  // handle's own.
  if (h == nullptr)
    return zavo2_fail(text, ZAVO2_E_INVALID_HANDLE, "%1s() failed: Invalid NULL handle.", name);
  zavo2_api_lock();
  bool listed = zavo2_handle_table_contains(h);
  zavo2_api_unlock();
  if (!listed) return zavo2_fail(text, ZAVO2_E_INVALID_HANDLE, "%1s() failed: Invalid handle.", name);
  if (h->magic1 != ZAVO2_HANDLE_MAGIC1 || h->magic2 != ZAVO2_HANDLE_MAGIC2)
    return zavo2_fail(text, ZAVO2_E_INVALID_HANDLE, "%1s() failed: Corrupted ZAVO handle.", name);
  return 0;
}

uint32_t zavo2_check_session(const char *name, const zavo2_session_t *s, char **text) {
  // Sessions have no table, so the marks are read directly from the pointer. The caller must pass
  // a session that came from zavo2_session_create and has not been destroyed.
  if (s == nullptr)
    return zavo2_fail(text, ZAVO2_E_INVALID_SESSION, "%s() failed: Invalid NULL session.", name);
  if (s->magic1 != ZAVO2_SESSION_MAGIC1 || s->magic2 != ZAVO2_SESSION_MAGIC2)
    return zavo2_fail(text, ZAVO2_E_INVALID_SESSION, "%s() failed: Corrupted ZAVO session.", name);
  return 0;
}

// The gate for calls that need a started session; once both other states are ruled out, started
// remains. An operation in progress is reported as ZAVO2_E_SESSION here, while session_turn and
// session_destroy use ZAVO2_E_IN_USE for it.
uint32_t zavo2_check_session_started(const char *name, const zavo2_session_t *s, char **text) {
  if (uint32_t rc = zavo2_check_session(name, s, text)) return rc;
  if (s->state == ZAVO2_SESSION_IN_OPERATION)
    return zavo2_fail(text, ZAVO2_E_SESSION, "%s() failed: Session still in operation.", name);
  if (s->state == ZAVO2_SESSION_CREATED)
    return zavo2_fail(text, ZAVO2_E_SESSION, "%s() failed: Session not started.", name);
  return 0;
}

// Marks the session busy for the length of an operation. The mutex is held only for the change of
// state; what keeps start, finish and destroy away during the operation is the state itself.
// Entering twice is a programming error and hits the assertion, so callers check the state first.
void zavo2_session_enter_operation(zavo2_session_t *s) {
  rs_mutex_lock(s->mutex);
  RS_ASSERT(s->state != ZAVO2_SESSION_IN_OPERATION, "Session already in operation.");
  s->state = ZAVO2_SESSION_IN_OPERATION;
  rs_mutex_unlock(s->mutex);
}

// Puts the state back to started without looking at it, so it must be paired with an earlier
// zavo2_session_enter_operation on every path, failures included. A missed call would leave the
// session impossible to finish or destroy.
void zavo2_session_leave_operation(zavo2_session_t *s) {
  rs_mutex_lock(s->mutex);
  s->state = ZAVO2_SESSION_STARTED;
  rs_mutex_unlock(s->mutex);
}

// ---- public calls ----

uint32_t zavo2_handle_create_remote_with_credential(const char *servername, int32_t port,
                                                    uint32_t reserved, const char *serverid,
                                                    zavo2_credential_t *credential,
                                                    uint64_t flags, zavo2_handle_t **handle,
                                                    char **text) {
  (void)reserved;
  // The name goes both to the macro and into the messages, so one constant keeps the two the same.
  // Nothing follows ZAVO2_CALL in these wrappers, so the macro itself has to return the result.
  static const char kName[] = "zavo2_handle_create_remote_with_credential";
  ZAVO2_CALL(kName, create_with_credential(kName, servername, port, serverid, credential, flags,
                                           handle, text));
}
uint32_t zavo2_handle_create_remote(const char *servername, int32_t port, uint32_t reserved,
                                    uint32_t security_method, const char *serverid,
                                    const char *password, uint64_t flags,
                                    zavo2_handle_t **handle, char **text) {
  (void)reserved;
  static const char kName[] = "zavo2_handle_create_remote";
  ZAVO2_CALL(kName, create_remote(kName, servername, port, security_method, serverid, password,
                                  flags, handle, text));
}
uint32_t zavo2_handle_create_remote_string(const char *node, uint32_t reserved, uint64_t flags,
                                           zavo2_handle_t **handle, char **text) {
  (void)reserved;
  static const char kName[] = "zavo2_handle_create_remote_string";
  ZAVO2_CALL(kName, create_remote_string(kName, node, flags, handle, text));
}
uint32_t zavo2_handle_create_local(const char *location, uint64_t flags, zavo2_handle_t **handle,
                                   char **text) {
  (void)location;
  (void)flags;
  (void)handle;
  ZAVO2_CALL("zavo2_handle_create_local", create_local("zavo2_handle_create_local", text));
}
uint32_t zavo2_create(const char *location, const char *settings_file, uint64_t flags,
                      char **text) {
  ZAVO2_CALL("zavo2_create", create_vuridodid("zavo2_create", location, settings_file, flags, text));
}
uint32_t zavo2_handle_destroy(zavo2_handle_t *handle, uint64_t flags, char **text) {
  ZAVO2_CALL("zavo2_handle_destroy", destroy("zavo2_handle_destroy", handle, flags, text));
}
uint32_t zavo2_connect(zavo2_handle_t *handle, uint64_t flags, char **text) {
  // connect, open and close share their names with POSIX calls. They live in the unnamed namespace
  // and are told apart by their parameter lists, so a changed signature needs care here.
  ZAVO2_CALL("zavo2_connect", connect("zavo2_connect", handle, flags, text));
}
uint32_t zavo2_open(zavo2_handle_t *handle, uint64_t flags, char **text) {
  ZAVO2_CALL("zavo2_open", open("zavo2_open", handle, flags, text));
}
uint32_t zavo2_close(zavo2_handle_t *handle, uint64_t flags, char **text) {
  ZAVO2_CALL("zavo2_close", close("zavo2_close", handle, flags, text));
}
uint32_t zavo2_disconnect(zavo2_handle_t *handle, uint64_t flags, char **text) {
  ZAVO2_CALL("zavo2_disconnect", disconnect("zavo2_disconnect", handle, flags, text));
}
uint32_t zavo2_handle_is_valid(zavo2_handle_t *handle, uint64_t flags, char **text) {
  ZAVO2_CALL("zavo2_handle_is_valid", is_valid("zavo2_handle_is_valid", handle, flags, text));
}
uint32_t zavo2_handle_get_state(zavo2_handle_t *handle, int32_t *state, uint64_t flags,
                                char **text) {
  ZAVO2_CALL("zavo2_handle_get_state",
             get_state("zavo2_handle_get_state", handle, state, flags, text));
}
uint32_t zavo2_handle_get_remote_identifier(zavo2_handle_t *handle, uint64_t flags,
                                            const char **identifier, char **text) {
  ZAVO2_CALL("zavo2_handle_get_remote_identifier",
             get_remote_identifier("zavo2_handle_get_remote_identifier", handle, flags,
                                   identifier, text));
}
uint32_t zavo2_handle_set_socket_option(zavo2_handle_t *handle, uint32_t option, uint64_t value,
                                        uint64_t flags, char **text) {
  ZAVO2_CALL("zavo2_handle_set_socket_option",
             set_socket_option("zavo2_handle_set_socket_option", handle, option, value, flags,
                               text));
}
uint32_t zavo2_get_tag_length(zavo2_handle_t *handle, uint32_t *length, char **text) {
  ZAVO2_CALL("zavo2_get_tag_length", get_tag_length("zavo2_get_tag_length", handle, length, text));
}
uint32_t zavo2_get_file_mtime(const char *path, int64_t *mtime, char **text) {
  // The call name goes to the macro only; get_file_mtime has no parameter for it.
  ZAVO2_CALL("zavo2_get_file_mtime", get_file_mtime(path, mtime, text));
}
uint32_t zavo2_credential_create_password(uint32_t security_method, const char *password,
                                          uint64_t flags, zavo2_credential_t **credential,
                                          char **text) {
  static const char kName[] = "zavo2_credential_create_password";
  ZAVO2_CALL(kName, credential_password(kName, security_method, password, flags, credential, text));
}
uint32_t zavo2_credential_create_certificate_files(uint32_t security_method,
                                                   uint32_t certificate_format,
                                                   const char *cacert_file,
                                                   const char *cert_file, const char *key_file,
                                                   const char *crl_file, uint64_t flags,
                                                   zavo2_credential_t **credential,
                                                   char **text) {
  static const char kName[] = "zavo2_credential_create_certificate_files";
  ZAVO2_CALL(kName, credential_files(kName, security_method, certificate_format, cacert_file,
                                     cert_file, key_file, crl_file, flags, credential, text));
}
uint32_t zavo2_credential_destroy(zavo2_credential_t *credential, uint64_t flags, char **text) {
  ZAVO2_CALL("zavo2_credential_destroy",
             credential_destroy("zavo2_credential_destroy", credential, flags, text));
}
uint32_t zavo2_session_create(zavo2_handle_t *handle, uint64_t flags, zavo2_session_t **session,
                              char **text) {
  ZAVO2_CALL("zavo2_session_create",
             session_create("zavo2_session_create", handle, flags, session, text));
}
uint32_t zavo2_session_start(zavo2_session_t *session, uint64_t flags, char **text) {
  ZAVO2_CALL("zavo2_session_start", session_start("zavo2_session_start", session, flags, text));
}
uint32_t zavo2_session_finish(zavo2_session_t *session, uint64_t flags, char **text) {
  ZAVO2_CALL("zavo2_session_finish", session_finish("zavo2_session_finish", session, flags, text));
}
uint32_t zavo2_session_destroy(zavo2_session_t *session, uint64_t flags, char **text) {
  ZAVO2_CALL("zavo2_session_destroy",
             session_destroy("zavo2_session_destroy", session, flags, text));
}
uint32_t zavo2_session_get_state(zavo2_session_t *session, int32_t *state, uint64_t flags,
                                 char **text) {
  ZAVO2_CALL("zavo2_session_get_state",
             session_get_state("zavo2_session_get_state", session, state, flags, text));
}
uint32_t zavo2_session_get_tag_length(zavo2_session_t *session, uint32_t *length, char **text) {
  ZAVO2_CALL("zavo2_session_get_tag_length",
             session_get_tag_length("zavo2_session_get_tag_length", session, length, text));
}
uint32_t zavo2_tag_create(zavo2_tag_t **tag, uint32_t length, char **text) {
  ZAVO2_CALL("zavo2_tag_create", tag_create("zavo2_tag_create", tag, length, text));
}
uint32_t zavo2_tag_destroy(zavo2_tag_t *tag, char **text) {
  ZAVO2_CALL("zavo2_tag_destroy", tag_destroy("zavo2_tag_destroy", tag, text));
}
uint32_t zavo2_tag_to_ascii(const zavo2_tag_t *tag, char *ascii, uint32_t ascii_length,
                            char **text) {
  ZAVO2_CALL("zavo2_tag_to_ascii", tag_to_ascii("zavo2_tag_to_ascii", tag, ascii, ascii_length, text));
}
uint32_t zavo2_ascii_to_tag(const char *ascii, uint32_t ascii_length, zavo2_tag_t *tag,
                            char **text) {
  ZAVO2_CALL("zavo2_ascii_to_tag", ascii_to_tag("zavo2_ascii_to_tag", ascii, ascii_length, tag, text));
}
