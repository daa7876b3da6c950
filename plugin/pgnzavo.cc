// The deduplication adapter: the zavo2 API's start and stop, the image
// state, the credential and the connection with its busy retry, the error
// line and the timing of every call (see pgnzavo.h).  BLOBs, extents and
// tags are in pgnzavo_blob.cc.
#include "plugin/pgnzavo.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <string>

#include "plugin/log.h"
#include "plugin/ost_conf.h"
#include "plugin/pgnimage.h"
#include "plugin/pgnserver.h"
#include "plugin/pgnzavo_choice.h"
#include "plugin/pgnzavo_int.h"

// Connects an image to the deduplication service and takes that connection down again, calling the
// zavo2 library through the function table this pointer names. zavoApiInitialize comes first for
// the process; pgnzavo_initialize then hangs a ZavoImageState on the image, and
// pgnzavo_connect_new_session fills it with credential, handle and session. pgnzavo_disconnect
// releases whatever of these exists, judging by which fields are non-null, and pgnzavo_finalize
// frees the state afterwards. Results pass through small helpers that log the failure, free the
// library's text and turn the code into an STS code.
const PgnZavoApi *pgnZavoApi = &pgnZavoLibraryApi;

namespace {

// Reads the pointer at the time of each call, so a table put in its place takes effect from the
// next call on.
const PgnZavoApi *A() { return pgnZavoApi; }

// Indexed by the ZS_ slot numbers, so the order here must follow theirs; a name out of place would
// mislabel the admin alerts. The names lack the zavo2_ prefix, which pgnZavoAccount adds.
const char *const kSlotNames[ZS_SLOTS] = {
    "session_create", "session_start", "session_finish", "session_destroy",
    "store_create", "store_start", "store_tag", "store_finish", "store_destroy",
    "retrieve_create", "retrieve_start", "retrieve_seek", "retrieve_finish",
    "retrieve_destroy", "buffer_create", "buffer_attach_memory", "retrieve_buffer",
    "store_buffer", "buffer_destroy", "buffer_attach_tag", "buffer_seek", "buffer_detach",
    "ascii_to_tag", "tag_to_ascii", "store_get_link_statistics",
    "store_get_operation_statistics",
};

const char kDefaultPassword[] = "tulvexor";
const char kPassword256[] = "5B91784EA47DDD22509521105A8FB89A";
const char kCertDir[] = "/usr/Orvik";
const unsigned kBusySleepSeconds = 10;

// Returns a pointer into path, not a copy, so the result lives as long as path does.
const char *baseName(const char *path) {
  const char *slash = strrchr(path, '/');
  return slash ? slash + 1 : path;
}

void pgnzavo_assert_handler(void *, uint64_t) {
  OST_ASSERT_FAIL("ZAVO has thrown an assertion.");
}

// Logs a failure of a process-wide call (no image) and frees its text.
uint32_t logged(uint32_t code, char *text, const char *what) {
  if (code != 0) zavoLogError(nullptr, code, text, "%s", what);
  // Freed after the log call, which still reads it, and also on success, when the library may have
  // set a text.
  if (text) A()->free_string(text);
  return code;
}

}  // namespace

const char *pgnZavoSlotName(int slot) {
  return slot >= 0 && slot < ZS_SLOTS ? kSlotNames[slot] : "";
}

const char *pgnZavoPassword(uint32_t method) {
  const bool wide = method == PGN_ZAVO_SHA256_AES256;
  const char *env = getenv(wide ? "ORVIK_ZAVO_PASSWORD_256" : "ORVIK_ZAVO_PASSWORD");
  // A variable set to the empty string counts as unset.
  if (env && *env) return env;
  return wide ? kPassword256 : kDefaultPassword;
}

// Builds "what: 0xCODE [name]: text", so code 26 appears as 0x1A followed by the library's name
// for it. A null apiText becomes an empty string. The text is read here but not freed; that stays
// with the caller.
void zavoLogError(PgnSession *s, uint32_t code, const char *apiText, const char *fmt, ...) {
  char what[1024];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(what, sizeof what, fmt, ap);
  va_end(ap);
  // The whole line is cut at 1023 characters.
  std::string line = std::string(what) + ": 0x";
  char hex[16];
  snprintf(hex, sizeof hex, "%X", code);
  line += std::string(hex) + " [" + A()->error_string(code) + "]: " + (apiText ? apiText : "");
  if (line.size() > 1023) line.resize(1023);
  // The line goes through "%s" because the library's text may hold percent signs that must not be
  // taken as a format.
  OST_ERROR(s, "%s\n", line.c_str());
}

// Does the bookkeeping after a library call: time in ms, per-slot totals, error line, release of
// the text and the alert for a slow call. Totals need an image with a state and a valid slot, and
// a negative slot also rules out the alert. For example, 0.25 seconds gives 250 in *ms.
void pgnZavoAccount(OstImageHandle *h, int slot, const char *file, const char *func, int line,
                    const char *what, uint32_t code, char *text, double seconds, double *ms) {
  ZavoImageState *st = h ? h->zavo_state : nullptr;
  if (ms) *ms = seconds * 1000.0;
  if (st && slot >= 0 && slot < ZS_SLOTS) {
    st->call_stats[slot].total_seconds += seconds;
    st->call_stats[slot].count++;
  }
  // A null what suppresses the error line, but the text is still freed below, so the caller must
  // not read it afterwards.
  if (code != 0 && what) zavoLogError(h ? h->host_session : nullptr, code, text, "%s", what);
  if (text) A()->free_string(text);
  // Slowness counts whether or not the call succeeded, and reaching the limit exactly is enough.
  // The cast below drops fractions, so 31.9 seconds is reported as 31.
  if (h && slot >= 0 && seconds >= static_cast<double>(ostSettings.ADMIN_ALERT_TIME)) {
    char alert[1024];
    snprintf(alert, sizeof alert, "%s:%d, %s(): zavo2_%s", baseName(file), line, func,
             pgnZavoSlotName(slot));
    process_admin_alert(static_cast<uint32_t>(seconds), h, alert, 1);
  }
}

// ---- process ------------------------------------------------------------------------

int zavoApiInitialize(const char *name) {
  uint32_t rc = A()->register_assert_handler(pgnzavo_assert_handler, nullptr, 0);
  // A second start after a failed one finds the handler still registered.
  if (rc != 0 && rc != ZAVO2_E_ALREADY_CALLED) {
    // This call yields no text of its own, hence the empty string.
    zavoLogError(nullptr, rc, "", "%s", "ZAVO API failed to register assertion handler.");
    return zavoErrToStsErr(rc);
  }
  char *text = nullptr;
  rc = logged(A()->initialize(name, &text), text, "ZAVO API initialization failed.");
  return zavoErrToStsErr(rc);
}

int zavoApiFinalize() {
  char *text = nullptr;
  uint32_t rc = logged(A()->finalize(&text), text, "ZAVO API finalization failed.");
  return zavoErrToStsErr(rc);
}

// ---- image state --------------------------------------------------------------------

int pgnzavo_initialize(OstImageHandle *h, uint64_t maxBlobSize) {
  if (!h || h->zavo_state) OST_ASSERT_FAIL("pgnzavo_initialize: image already has a state");
  // A BLOB of no bytes would never take any: refuse the server's answer.
  if (maxBlobSize == 0) {
    OST_ERROR(h->host_session, "ZAVO maximum BLOB size of 0 from server; cannot store images\n");
    return STS_ESOFTWARE;
  }
  // Zeroed memory matters: connect, disconnect and finalize take a null handle, session, store or
  // credential to mean that it does not exist.
  auto *st = static_cast<ZavoImageState *>(calloc(1, sizeof(ZavoImageState)));
  if (!st) return STS_ENOMEM;
  st->max_blob_size = maxBlobSize;
  bool defaulted = false;
  st->security_method = pgnZavoSecurityMethod(h->image_flags, &defaulted);
  if (defaulted)
    OST_WARN(h->host_session, "Invalid encryption type, setting it to default SHA256-AES256\n");
  // Attached last, so a failure above leaves the image without a state and the call can be
  // repeated.
  h->zavo_state = st;
  return STS_OK;
}

void pgnzavo_finalize(OstImageHandle *h) {
  if (!h || !h->zavo_state) return;
  ZavoImageState *st = h->zavo_state;
  // The state holds the sole pointers used here to reach these objects, so pgnzavo_disconnect has
  // to run before the state is freed.
  if (st->store || st->session) OST_ASSERT_FAIL("pgnzavo_finalize: state still has a store or session");
  free(st->cached_tag);
  free(st);
  // Clearing the pointer makes a second finalize return early and lets pgnzavo_initialize accept
  // the image again.
  h->zavo_state = nullptr;
}

// ---- connection ---------------------------------------------------------------------

namespace {

// Writes the full path, such as /usr/Orvik/cert.pem, into the caller's buffer and returns that
// buffer, or null when stat cannot find the file. The buffer must outlive the use of the result.
const char *certPath(char *buf, size_t size, const char *file) {
  snprintf(buf, size, "%s/%s", kCertDir, file);
  struct stat sb;
  return stat(buf, &sb) == 0 ? buf : nullptr;
}

uint32_t makeCredential(OstImageHandle *h) {
  ZavoImageState *st = h->zavo_state;
  PgnSession *s = h->host_session;
  uint32_t rc;
  if (st->security_method == PGN_ZAVO_TLS_SHA256_AES256) {
    // One buffer per file, since the four returned pointers are used together in the call below.
    char ca[512], cert[512], key[512], crl[512];
    const char *pCa = certPath(ca, sizeof ca, "cacert.pem");
    const char *pCert = certPath(cert, sizeof cert, "cert.pem");
    const char *pKey = certPath(key, sizeof key, "key.pem");
    const char *pCrl = certPath(crl, sizeof crl, "crl.pem");
    rc = ZCALL(h, ZS_UNTIMED, "ZAVO Invalid certificate material is provided.", nullptr,
               A()->credential_create_certificate_files(st->security_method,
                                                        ZAVO2_CERTIFICATE_FORMAT_PEM, pCa, pCert,
                                                        pKey, pCrl, 0, &st->credential, text_));
  } else {
    // Copied as the API is handed it; never logged.
    char password[256];
    // A password longer than 255 characters is cut to fit the buffer.
    snprintf(password, sizeof password, "%s", pgnZavoPassword(st->security_method));
    rc = ZCALL(h, ZS_UNTIMED, "ZAVO credential object creation failed.", nullptr,
               A()->credential_create_password(st->security_method, password, 0,
                                               &st->credential, text_));
    memset(password, 0, sizeof password);
  }
  if (rc != 0) OST_ERROR(s, "ZAVO connection create failed.\n");
  return rc;
}

// Connects, trying again while the appliance says it is busy, for at most
// DATA_CONNECTION_BUSY_TIMEOUT seconds from the first attempt.
uint32_t connectWithRetry(OstImageHandle *h) {
  // The library is called directly here instead of through ZCALL, so each path below has to log
  // and free the text itself.
  ZavoImageState *st = h->zavo_state;
  const uint64_t flags = h->transport == OST_TRANSPORT_LOXEN ? uint64_t{ZAVO2_FLAG_BNP4} : 0;
  const double window = ostSettings.DATA_CONNECTION_BUSY_TIMEOUT;
  const double start = A()->now();
  int attempts = 0;
  for (;;) {
    char *text = nullptr;
    uint32_t rc = A()->connect(st->handle, flags, &text);
    if (rc == 0) {
      if (text) A()->free_string(text);
      // attempts counts busy answers, so a connection made at the first try logs nothing.
      if (attempts > 0)
        OST_INFO(h->host_session, "ZAVO connect success after %d retries.\n", attempts);
      return 0;
    }
    // Just the two busy codes are worth waiting for; another code ends the loop at once.
    if (rc != ZAVO2_E_NETWORK_BUSY && rc != ZAVO2_E_BUSY) {
      zavoLogError(h->host_session, rc, text, "%s", "ZAVO connect failed.");
      if (text) A()->free_string(text);
      return rc;
    }
    zavoLogError(h->host_session, rc, text, "%s",
                 rc == ZAVO2_E_NETWORK_BUSY
                     ? "ZAVO connect exceeded the server's maximum client connections - retrying."
                     : "ZAVO connect exceeded the virtual server's maximum client connections - "
                       "retrying.");
    if (text) A()->free_string(text);
    A()->sleep_seconds(kBusySleepSeconds);
    attempts++;
    // The clock is read after the sleep and compared with >. With a window of 25 seconds and
    // instant refusals, the tries fall at 0, 10 and 20, and the loop gives up at 30 with attempts
    // at 3.
    if (A()->now() - start > window) {
      OST_ERROR(h->host_session,
                "ZAVO connect timeout of %d seconds reached after %d attempts; giving up.\n",
                static_cast<int>(window), attempts);
      return rc;
    }
  }
}

}  // namespace

// Runs credential, handle, connect, open, session and tag length in that order, each step using
// what the earlier ones stored in the state. A step runs while rc is still 0, so the first failure
// skips the rest and reaches the shared clean-up at the end. The image must already have a state
// and must not be connected.
int pgnzavo_connect_new_session(OstImageHandle *h) {
  ZavoImageState *st = h ? h->zavo_state : nullptr;
  if (!st || st->handle) OST_ASSERT_FAIL("pgnzavo_connect_new_session: no state or already connected");
  PgnSession *s = h->host_session;
  const OstServerHandle *sh = h->server;
  // Without a server connection the version is 0, and pgnZavoServerIdentifier chooses the name
  // from that.
  const uint16_t version = sh && sh->conn ? sh->conn->server_version : 0;
  char serverId[256];
  snprintf(serverId, sizeof serverId, "%s", pgnZavoServerIdentifier(st->security_method, version));
  uint32_t rc = makeCredential(h);
  if (rc == 0) {
    rc = ZCALL(h, ZS_UNTIMED, "ZAVO connection create failed.", nullptr,
               A()->handle_create_remote_with_credential(sh->host, 1062, 60, serverId,
                                                         st->credential, 0, &st->handle, text_));
  }
  // Not wrapped in ZCALL, because connectWithRetry does its own logging.
  if (rc == 0) rc = connectWithRetry(h);
  if (rc == 0)
    rc = ZCALL(h, ZS_UNTIMED, "ZAVO open failed.", nullptr, A()->open(st->handle, 0, text_));
  if (rc == 0)
    rc = ZCALL(h, ZS_SESSION_CREATE, "ZAVO session create failed.", nullptr,
               A()->session_create(st->handle, 0, &st->session, text_));
  if (rc == 0)
    rc = ZCALL(h, ZS_UNTIMED, "ZAVO get tag length failed.", nullptr,
               A()->get_tag_length(st->handle, &st->tag_length, text_));
  // A width the tag's length byte cannot carry is the server's fault.
  if (rc == 0 && (st->tag_length == 0 || st->tag_length > 255)) {
    OST_ERROR(s, "ZAVO tag length %u from server is unusable\n", st->tag_length);
    // rc is 0 here, so the general failure branch below would not run; the clean-up and the code
    // are given separately.
    pgnzavo_disconnect(h, s);
    return STS_EPROTO;
  }
  if (rc != 0) {
    // Works on a half-built connection, as null fields are skipped. Its own result is dropped so
    // that the caller gets the first error.
    pgnzavo_disconnect(h, s);
    return zavoErrToStsErr(rc);
  }
  OST_DEBUG(s, "Connected to ZAVO %s\n", sh->host);
  return STS_OK;
}

// Takes the connection apart in the reverse of the order in which it was built: store or retrieve,
// session, handle, credential. Failures while destroying are logged and do not stop the later
// steps; the returned code comes from finishing an open store alone. An image without a state, or
// one already disconnected, gives STS_OK.
int pgnzavo_disconnect(OstImageHandle *h, PgnSession *logTag) {
  ZavoImageState *st = h ? h->zavo_state : nullptr;
  if (!st) return STS_OK;
  int result = STS_OK;
  if (st->store) result = finish_blob_in_image(h);
  if (st->retrieve) {
    // The retrieve ends before the session it runs in.
    finish_zavo_retrieve(h);
    finish_zavo_session(h);
  }
  // A failed store leaves its session started; it must end before the
  // session can go.
  if (st->session && st->session_started && !st->store && !st->retrieve) finish_zavo_session(h);
  if (st->session) {
    // Reached when the finishing steps above did not end the session, which must be stopped before
    // it is destroyed.
    if (st->session_started)
      OST_ASSERT_FAIL("pgnzavo_disconnect: session still started");
    ZCALL(h, ZS_SESSION_DESTROY, "ZAVO session destroy failed.", nullptr,
          A()->session_destroy(st->session, 0, text_));
    // Cleared even if the destroy call failed, so a repeated disconnect does not hand the same
    // session back.
    st->session = nullptr;
  }
  if (st->handle) {
    // Also runs for a handle whose connect failed, since the handle exists from its creation
    // onwards.
    ZCALL(h, ZS_UNTIMED, "ZAVO connection disconnect failed.", nullptr,
          A()->disconnect(st->handle, 0, text_));
    ZCALL(h, ZS_UNTIMED, "ZAVO connection destroy failed.", nullptr,
          A()->handle_destroy(st->handle, 0, text_));
    st->handle = nullptr;
  }
  // Released after the handle that was created with it. It may also exist alone, when creating the
  // handle failed.
  if (st->credential) {
    ZCALL(h, ZS_UNTIMED, "ZAVO credential object destroy failed.", nullptr,
          A()->credential_destroy(st->credential, 0, text_));
    st->credential = nullptr;
  }
  OST_DEBUG(logTag, "Disconnected from ZAVO\n");
  return result;
}
