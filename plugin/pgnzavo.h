// The deduplication adapter: the I/O of one image of the Loxen (16) or zavo
// server (32) transport mapped onto the zavo2 API.  The image's bytes go
// into BLOBs of at most the server's BLOB size; each finished BLOB's tag is
// held on the appliance and recorded as an extent of the image; reads look
// the extents up (one-entry tag cache) and retrieve from the BLOBs;
// synthetics store ranges of a source's BLOBs into the target's by tag.
//
// Callers may rely on:
// - every zavo2 call goes through one table (pgnZavoApi), so tests can put a
//   fake library and clock beneath the adapter; every call that has a
//   statistics slot is timed, and a failure is logged once with the API's
//   text, which is always freed;
// - a state never has a store and a retrieve at once; a BLOB ends the moment
//   it reaches max_blob_size; an extent is recorded only for a BLOB whose
//   tag the appliance holds, and a failure after the hold drops it again;
// - no password or credential text is ever logged;
// - one thread at a time uses an image; the adapter takes no lock.
#ifndef PLUGIN_PGNZAVO_H
#define PLUGIN_PGNZAVO_H

#include <stdint.h>

#include "plugin/stspi_api.h"
#include "vuridodid/api/zavo2.h"

struct OstImageHandle;

// Statistics slots, in the order close prints them.
enum PgnZavoSlot {
  ZS_SESSION_CREATE, ZS_SESSION_START, ZS_SESSION_FINISH, ZS_SESSION_DESTROY,
  ZS_STORE_CREATE, ZS_STORE_START, ZS_STORE_TAG, ZS_STORE_FINISH, ZS_STORE_DESTROY,
  ZS_RETRIEVE_CREATE, ZS_RETRIEVE_START, ZS_RETRIEVE_SEEK, ZS_RETRIEVE_FINISH,
  ZS_RETRIEVE_DESTROY, ZS_BUFFER_CREATE, ZS_BUFFER_ATTACH_MEMORY, ZS_RETRIEVE_BUFFER,
  ZS_STORE_BUFFER, ZS_BUFFER_DESTROY, ZS_BUFFER_ATTACH_TAG, ZS_BUFFER_SEEK, ZS_BUFFER_DETACH,
  ZS_ASCII_TO_TAG, ZS_TAG_TO_ASCII, ZS_STORE_GET_LINK_STATISTICS,
  ZS_STORE_GET_OPERATION_STATISTICS,
  ZS_SLOTS,
  ZS_UNTIMED = -1,
};
// The zavo2 call a slot times, without its "zavo2_" prefix.
const char *pgnZavoSlotName(int slot);

struct PgnZavoCallStat {
  double total_seconds;
  uint32_t count;
};

struct ZavoImageState {
  uint32_t security_method;
  uint64_t max_blob_size;
  zavo2_handle_t *handle;
  uint32_t tag_length;
  uint32_t session_started;
  zavo2_session_t *session;
  zavo2_store_t *store;
  zavo2_retrieve_t *retrieve;
  zavo2_tag_t *cached_tag;
  uint64_t blob_offset;
  uint64_t blob_end;
  uint64_t image_offset;
  zavo2_credential_t *credential;
  PgnZavoCallStat call_stats[ZS_SLOTS];
};

// The zavo2 calls the adapter makes, and the clock and sleep of its busy
// retry.  The product's table binds the library; tests put a fake here.
struct PgnZavoApi {
  uint32_t (*register_assert_handler)(zavo2_assert_handler_t, void *, uint64_t);
  uint32_t (*initialize)(const char *, char **);
  uint32_t (*finalize)(char **);
  const char *(*error_string)(uint32_t);
  uint32_t (*free_string)(char *);
  uint32_t (*credential_create_password)(uint32_t, const char *, uint64_t, zavo2_credential_t **,
                                         char **);
  uint32_t (*credential_create_certificate_files)(uint32_t, uint32_t, const char *, const char *,
                                                  const char *, const char *, uint64_t,
                                                  zavo2_credential_t **, char **);
  uint32_t (*credential_destroy)(zavo2_credential_t *, uint64_t, char **);
  uint32_t (*handle_create_remote_with_credential)(const char *, int32_t, uint32_t, const char *,
                                                   zavo2_credential_t *, uint64_t,
                                                   zavo2_handle_t **, char **);
  uint32_t (*handle_destroy)(zavo2_handle_t *, uint64_t, char **);
  uint32_t (*connect)(zavo2_handle_t *, uint64_t, char **);
  uint32_t (*open)(zavo2_handle_t *, uint64_t, char **);
  uint32_t (*disconnect)(zavo2_handle_t *, uint64_t, char **);
  uint32_t (*get_tag_length)(zavo2_handle_t *, uint32_t *, char **);
  uint32_t (*session_create)(zavo2_handle_t *, uint64_t, zavo2_session_t **, char **);
  uint32_t (*session_start)(zavo2_session_t *, uint64_t, char **);
  uint32_t (*session_finish)(zavo2_session_t *, uint64_t, char **);
  uint32_t (*session_destroy)(zavo2_session_t *, uint64_t, char **);
  uint32_t (*store_create)(zavo2_session_t *, uint64_t, zavo2_store_t **, char **);
  uint32_t (*store_start)(zavo2_store_t *, uint64_t, char **);
  uint32_t (*store_buffer)(zavo2_store_t *, zavo2_buffer_t *, uint64_t, uint64_t, char **);
  uint32_t (*store_tag)(zavo2_store_t *, uint64_t, zavo2_tag_t *, char **);
  uint32_t (*store_finish)(zavo2_store_t *, uint64_t, char **);
  uint32_t (*store_destroy)(zavo2_store_t *, uint64_t, char **);
  uint32_t (*store_get_link_statistics)(zavo2_store_t *, uint64_t, zavo2_link_statistics_t *,
                                        char **);
  uint32_t (*store_get_operation_statistics)(zavo2_store_t *, uint64_t,
                                             zavo2_operation_statistics_t *, char **);
  uint32_t (*retrieve_create)(zavo2_session_t *, uint64_t, zavo2_retrieve_t **, char **);
  uint32_t (*retrieve_start)(zavo2_retrieve_t *, const zavo2_tag_t *, uint64_t, char **);
  uint32_t (*retrieve_seek)(zavo2_retrieve_t *, uint64_t, uint64_t, uint64_t *, char **);
  uint32_t (*retrieve_buffer)(zavo2_retrieve_t *, zavo2_buffer_t *, uint64_t, uint64_t,
                              uint64_t *, uint64_t *, char **);
  uint32_t (*retrieve_finish)(zavo2_retrieve_t *, uint64_t, char **);
  uint32_t (*retrieve_destroy)(zavo2_retrieve_t *, uint64_t, char **);
  uint32_t (*buffer_create)(uint64_t, zavo2_buffer_t **, char **);
  uint32_t (*buffer_destroy)(zavo2_buffer_t *, uint64_t, char **);
  uint32_t (*buffer_detach)(zavo2_buffer_t *, uint64_t, char **);
  uint32_t (*buffer_attach_memory)(zavo2_buffer_t *, void *, uint64_t, uint64_t, char **);
  uint32_t (*buffer_attach_tag)(zavo2_buffer_t *, const zavo2_tag_t *, uint64_t, char **);
  uint32_t (*buffer_seek)(zavo2_buffer_t *, uint64_t, uint64_t, char **);
  uint32_t (*tag_to_ascii)(const zavo2_tag_t *, char *, uint32_t, char **);
  uint32_t (*ascii_to_tag)(const char *, uint32_t, zavo2_tag_t *, char **);
  // Wall-clock seconds (nanosecond resolution) and a sleep in seconds.
  double (*now)(void);
  void (*sleep_seconds)(unsigned seconds);
};

// The table in use: the library's (pgnzavo_api_*.cc) unless a test set
// another.
extern const PgnZavoApi *pgnZavoApi;
extern const PgnZavoApi pgnZavoLibraryApi;
// The platform's wall clock (seconds) and pause behind the library table.
double pgnZavoWallNow();
void pgnZavoSleepSeconds(unsigned seconds);

// The passwords of the password methods: the default one (SHA-None,
// SHA-AES) and the 32-digit one of SHA256-AES256.  Settings of the
// adapter, with their defaults; the environment variables
// ORVIK_ZAVO_PASSWORD and ORVIK_ZAVO_PASSWORD_256 replace them when set.
const char *pgnZavoPassword(uint32_t method);

// ---- process (Part of the plug-in's init and terminate) ----
int zavoApiInitialize(const char *name);
int zavoApiFinalize();

// ---- image state and connection ----
int pgnzavo_initialize(OstImageHandle *h, uint64_t maxBlobSize);
int pgnzavo_connect_new_session(OstImageHandle *h);
int pgnzavo_disconnect(OstImageHandle *h, PgnSession *logTag);
void pgnzavo_finalize(OstImageHandle *h);
// Logs "%s: 0x%X [%s]: %s" with the caller's text, the code, the API's text
// for it and the call's returned text (may be null).
void zavoLogError(PgnSession *s, uint32_t code, const char *apiText, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));

// ---- BLOBs, extents and tags ----
int pgnzavo_write(OstImageHandle *h, const void *data, uint64_t len, uint64_t off,
                  uint64_t *written);
int pgnzavo_read(OstImageHandle *h, PgnSession *logTag, void *buf, uint64_t len, uint64_t off,
                 uint64_t *got);
int finish_blob_in_image(OstImageHandle *h);
int get_extent(OstImageHandle *h, uint64_t off, zavo2_tag_t **tag, uint64_t *tagOffset,
               uint64_t *length);
int manage_tag(OstImageHandle *h, const zavo2_tag_t *tag, uint32_t msgId);
int pgnzavo_include_in_image(OstImageHandle *src, uint64_t srcOff, uint64_t len,
                             OstImageHandle *dst, uint64_t dstOff, uint64_t *stitched);
int pgnzavo_reserve_lsu(OstImageHandle *h, uint64_t bytes, int wholeBlob);
uint32_t start_zavo_session(OstImageHandle *h);
uint32_t start_zavo_store(OstImageHandle *h);
uint32_t finish_zavo_session(OstImageHandle *h);
void finish_zavo_retrieve(OstImageHandle *h);

#endif  // PLUGIN_PGNZAVO_H
