// The backup host's side of the plug-in interface: the records the host and
// the plug-in exchange (API record, host session, server, LSU and image
// definitions, events), the entry-table slot layout, and the STS status codes
// with their texts.  The plug-in owns them; the host driver (ost-host)
// includes this one header from here, so the two always agree on layouts.
//
// Only the fields the plug-in reads or writes carry names; the rest of a
// host record is reserved space that keeps the record at its host size.
// Every record is plain data (no constructors), safe to memset and memcpy.
#ifndef PLUGIN_STSPI_API_H
#define PLUGIN_STSPI_API_H

#include <stddef.h>
#include <stdint.h>

// ---- API versions and entry tables ----------------------------------------

enum {
  PGN_API_V9 = 9,
  PGN_API_V10 = 10,
  PGN_API_V11 = 11,
  PGN_API_V9_SLOTS = 41,
  PGN_API_V10_SLOTS = 44,
  PGN_API_V11_SLOTS = 60,
};

// Slot positions, fixed by the host.  A slot a version does not have is
// null in that version's table; slots past a table's size do not exist.
enum PgnSlot {
  PGN_SLOT_ASYNC_WAIT = 2,             // v11
  PGN_SLOT_CLAIM = 4,
  PGN_SLOT_CLOSE_EVCHANNEL = 5,        // v11
  PGN_SLOT_CLOSE_IMAGE = 6,
  PGN_SLOT_CLOSE_IMAGE_LIST = 7,
  PGN_SLOT_CLOSE_LSU_LIST = 8,
  PGN_SLOT_CLOSE_SERVER = 9,
  PGN_SLOT_COPY_EXTENT = 10,
  PGN_SLOT_CREATE_IMAGE = 11,
  PGN_SLOT_DELETE_EVENT = 12,          // v11
  PGN_SLOT_DELETE_IMAGE = 14,
  PGN_SLOT_GET_EVENT = 15,             // v11
  PGN_SLOT_GET_IMAGE_PROP = 18,
  PGN_SLOT_GET_IMAGE_PROP_BYNAME = 19,
  PGN_SLOT_GET_LSU_PROP_BYNAME = 20,
  PGN_SLOT_GET_SERVER_PROP = 21,
  PGN_SLOT_GET_SERVER_PROP_BYNAME = 22,
  PGN_SLOT_INCLUDE_IN_IMAGE = 23,      // v10, v11
  PGN_SLOT_IOCTL = 24,                 // v11
  PGN_SLOT_LIST_IMAGE = 25,
  PGN_SLOT_LIST_LSU = 26,
  PGN_SLOT_OPEN_EVCHANNEL = 27,        // v11
  PGN_SLOT_OPEN_LSU_LIST = 28,
  PGN_SLOT_OPEN_SERVER = 29,
  PGN_SLOT_OPEN_TARGET_SERVER = 30,
  PGN_SLOT_OPEN_IMAGE = 31,
  PGN_SLOT_OPEN_IMAGE_LIST = 33,
  PGN_SLOT_READ_IMAGE = 34,
  PGN_SLOT_TERMINATE = 35,
  PGN_SLOT_WRITE_IMAGE = 36,
  PGN_SLOT_LABEL_LSU = 38,
  PGN_SLOT_READ_IMAGE_META = 39,
  PGN_SLOT_WRITE_IMAGE_META = 40,
  PGN_SLOT_ASYNC_CANCEL = 41,          // v11
  PGN_SLOT_ASYNC_COPY_IMAGE = 42,      // v11
  PGN_SLOT_GET_EVENT_PAYLOAD = 44,     // v11
  PGN_SLOT_GET_LSU_REPLICATION_PROP = 55,  // v11
};

// A slot holds a function of the slot's own signature; the table stores it
// in this neutral form and the caller converts it back before calling.
typedef void (*PgnEntryFn)(void);

// Signatures of the slots the host calls by position.
typedef int (*PgnClaimFn)(const char *server_name);
typedef int (*PgnTerminateFn)(void);
typedef int (*PgnImageMetaFn)(void *image, void *buf, uint64_t len, uint64_t offset,
                              uint64_t *done);

// ---- API record -------------------------------------------------------------

// Filled by stspi_init; owned by the host.
typedef struct PgnApiRecord {
  uint64_t operating_version;   // the version both sides speak
  PgnEntryFn *entry_table;      // the table of that version
  char vendor_prefix[32];
  char prefix_label[32];
  int32_t npfx;                 // number of prefixes
  int32_t flags;
  uint64_t major_build_version;
  uint64_t minor_build_version;
  uint64_t table_version;       // version of the API table returned
  char vendor_version[32];
} PgnApiRecord;

// The plug-in's exported entry point, as the host finds it with dlsym.
typedef int (*PgnInitFn)(uint64_t master_version, const char *host_str,
                         PgnApiRecord *api);
#define PGN_INIT_SYMBOL "stspi_init"

// ---- Host session -------------------------------------------------------------

// Host log levels the plug-in hands to the session's callback.
enum {
  PGN_HOST_LOG_INFO = 1,
  PGN_HOST_LOG_WARN = 2,
  PGN_HOST_LOG_DEBUG = 3,
  PGN_HOST_LOG_ERROR = 4,
};

typedef void (*PgnHostLogFn)(void *arg, const char *text, int level);

// The host's record passed to every operation; the plug-in uses only the log
// callback and the argument handed to it.
typedef struct PgnSession {
  PgnHostLogFn log;
  void *log_arg;
} PgnSession;

// ---- Server ---------------------------------------------------------------------

enum { PGN_SERVER_CAP_WORDS = 65 };  // 2080 capability bits

// Server properties.
typedef struct PgnServerInfo {
  char server_name[512];
  uint32_t value[3];
  uint32_t capabilities[PGN_SERVER_CAP_WORDS];  // bit n: word n / 32, bit n % 32
  int32_t flags[8];                             // each 0 or 1
  char text[512];
} PgnServerInfo;

// ---- LSU ------------------------------------------------------------------------------

// What per-LSU operations receive: the server handle and the LSU name.
typedef struct PgnLsu {
  void *server_handle;
  char lsu_name[1024];
} PgnLsu;

#define PGN_LSU_INFO_FIELDS                                                     \
  char lsu_name[1024];                                                          \
  uint32_t value_a;                                                             \
  uint32_t value_b;                                                             \
  char text[1024];                                                              \
  char text2[2048];                                                             \
  uint32_t value_c;                                                             \
  uint32_t value_d;                                                             \
  uint64_t size_a;                                                              \
  uint64_t block_size; /* the plug-in supplies 262144 from a reply */           \
  uint64_t size_c;                                                              \
  char label[64];

// LSU information, internal (version 9) form.
typedef struct PgnLsuInfo {
  PGN_LSU_INFO_FIELDS
} PgnLsuInfo;

// LSU information, version 11 form: version word 9 first, two words after.
typedef struct PgnLsuInfoV11 {
  uint64_t version;  // 9
  PGN_LSU_INFO_FIELDS
  uint32_t v11_a;    // set to 0
  uint32_t v11_b;    // set to 0
} PgnLsuInfoV11;

enum { PGN_LSU_SIZE_COUNTERS = 5 };  // [0] capacity, [2] bytes in use

typedef struct PgnLsuProp {
  char server_name[512];
  PgnLsuInfo info;
  uint64_t sizes[PGN_LSU_SIZE_COUNTERS];
} PgnLsuProp;

typedef struct PgnLsuPropV11 {
  uint64_t version;  // 9
  char server_name[512];
  PgnLsuInfoV11 info;
  uint64_t sizes[PGN_LSU_SIZE_COUNTERS];
} PgnLsuPropV11;

// A replication partner of an LSU (v11).
typedef struct PgnLsuReplEntry {
  char server_name[512];
  char lsu_description[1024];
} PgnLsuReplEntry;

// ---- Images ---------------------------------------------------------------------------

#define PGN_IMAGE_DEF_FIELDS                                                    \
  char basename[1024];                                                          \
  char date[32];                                                                \
  char date2[32];                                                               \
  char text[1024];                                                              \
  uint32_t value_a;                                                             \
  uint32_t value_b;                                                             \
  char short_text[16];

// Image definition, internal (version 9) form.
typedef struct PgnImageDef {
  PGN_IMAGE_DEF_FIELDS
} PgnImageDef;

enum { PGN_IMAGE_DEF_V11_VERSION = 7 };

// Image definition, version 10/11 form: a version word, the version 9
// fields, then a tail whose fields carry meaning only when app_name is
// "NetBackup".
typedef struct PgnImageDefV11 {
  uint64_t version;  // 7
  PGN_IMAGE_DEF_FIELDS
  char app_name[64];
  char app_text[32];
  char tail_text1[512];
  uint32_t tail_a;
  uint32_t tail_b;
  uint32_t tail_c;
  int32_t tail_kind;
  uint32_t tail_d;
  uint32_t tail_e;
  char tail_text2[512];
  char tail_text3[1024];
  char reserved[2040];
} PgnImageDefV11;

// Image properties, internal (version 9) form.
typedef struct PgnImageInfo {
  PgnImageDef def;
  char text[512];
  char text2[1024];
  uint64_t size_a;
  uint64_t size_b;
  uint32_t status_flags;
  uint32_t value_b;  // not copied from replies
} PgnImageInfo;

// Image properties, version 10/11 form.
typedef struct PgnImageInfoV11 {
  uint64_t version;
  PgnImageDefV11 def;
  char text[512];
  char text2[1024];
  uint64_t size_a;
  uint64_t size_b;
  unsigned char block[4128];  // copied as it is
  uint32_t status_flags;
} PgnImageInfoV11;

// ---- Events -------------------------------------------------------------------------

enum {
  PGN_EVENT_PAYLOAD_DETACHED = 1,
  PGN_EVENT_PAYLOAD_INLINE = 2,
  PGN_EVENT_TYPE_IMAGE_DUP = 1,  // the one detached payload type
};

typedef struct PgnEvent {
  uint64_t first;      // as the server sends it
  uint64_t seqno;      // names the event in delete and payload requests
  char server_name[512];
  int32_t payload_kind;  // PGN_EVENT_PAYLOAD_*
  union {
    struct {
      uint64_t length;   // bytes
      int32_t type;      // PGN_EVENT_TYPE_IMAGE_DUP
      int32_t value;
    } detached;
    struct {
      int32_t type;
      char name[256];    // inline type 1
      uint64_t value64;
      int32_t value32;
    } inline_event;
  } payload;
} PgnEvent;

// Header of an image-duplication payload buffer; PgnImageInfoV11 entries,
// one per fragment, follow it.
typedef struct PgnEventPayloadHeader {
  char server_name[512];
  uint64_t fragments;
} PgnEventPayloadHeader;

// ---- Credentials, async copies, ioctl and event-channel arguments -------------

// The host's credential: the user name and the password, each NUL-terminated,
// one after the other in text; length counts the bytes used.
typedef struct PgnCredential {
  int32_t length;
  char text[1024];
} PgnCredential;

// Result of waiting for an asynchronous copy.
typedef struct PgnAsyncResult {
  uint64_t bytes;  // transferred
  int32_t error;   // STS code of the copy
} PgnAsyncResult;

// One LSU name handed back by a list.
typedef struct PgnLsuName {
  char name[1024];
} PgnLsuName;

enum {
  PGN_IOCTL_AUTOREP_REGISTER = 0x21cb21e,
  PGN_IOCTL_ADD_DETACHED_EVENT = 0x21cb21f,
};

// Arguments of PGN_IOCTL_AUTOREP_REGISTER.
typedef struct PgnIoctlAutorep {
  const char *text[5];
} PgnIoctlAutorep;

// Arguments of PGN_IOCTL_ADD_DETACHED_EVENT: the payload is an
// image-duplication payload buffer (header, then one entry per fragment).
typedef struct PgnIoctlDetachedEvent {
  int32_t payload_type;  // PGN_EVENT_TYPE_IMAGE_DUP
  void *payload;
  uint64_t *event_id;    // out
} PgnIoctlDetachedEvent;

// Signatures of the server, LSU and event slots.
typedef int (*PgnOpenServerFn)(PgnSession *session, const char *server_name,
                               const PgnCredential *cred, const char *unused, void **server);
typedef int (*PgnCloseServerFn)(void *server);
typedef int (*PgnGetServerPropFn)(void *server, PgnServerInfo *info);
typedef int (*PgnGetServerPropBynameFn)(PgnSession *session, const char *server_name,
                                        PgnServerInfo *info);
typedef int (*PgnIoctlFn)(void *server, int cmd, void *args);
typedef int (*PgnOpenLsuListFn)(void *server, const void *lsu_def, void **list);
typedef int (*PgnListLsuFn)(void *list, PgnLsuName *name);
typedef int (*PgnCloseLsuListFn)(void *list);
typedef int (*PgnGetLsuPropFn)(const PgnLsu *lsu, PgnLsuProp *prop);
typedef int (*PgnGetLsuPropV11Fn)(const PgnLsu *lsu, PgnLsuPropV11 *prop);
typedef int (*PgnLabelLsuFn)(const PgnLsu *lsu, const char *label);
typedef int (*PgnGetLsuReplPropFn)(const PgnLsu *lsu, uint32_t ntargets, PgnLsuReplEntry *targets,
                                   uint32_t nsources, PgnLsuReplEntry *sources);
typedef int (*PgnOpenEvchannelFn)(PgnSession *session, const char *server_name,
                                  const PgnCredential *cred, int server_flags, int push_a,
                                  int push_b, int flags, uint64_t seqno, void **channel);
typedef int (*PgnCloseEvchannelFn)(void **channel);
typedef int (*PgnGetEventFn)(void *channel, PgnEvent *event);
typedef int (*PgnDeleteEventFn)(void *server, const PgnEvent *event);
typedef int (*PgnGetEventPayloadFn)(void *server, void *payload, const PgnEvent *event);

// Signatures of the image slots.  The definition and information records
// are the version's own: PgnImageDef / PgnImageInfo with version 9,
// PgnImageDefV11 / PgnImageInfoV11 with versions 10 and 11.
typedef int (*PgnCreateImageFn)(const PgnLsu *lsu, const void *def, int flags, void **image);
typedef int (*PgnOpenImageFn)(const PgnLsu *lsu, const void *def, int mode, void **image);
typedef int (*PgnCloseImageFn)(void *image, int complete);
typedef int (*PgnDeleteImageFn)(const PgnLsu *lsu, const void *def);
typedef int (*PgnReadImageFn)(void *image, void *buf, uint64_t len, uint64_t offset,
                              uint64_t *done);
typedef int (*PgnWriteImageFn)(void *image, void *unused, const void *buf, uint64_t len,
                               uint64_t offset, uint64_t *done);
typedef int (*PgnGetImagePropFn)(void *image, void *info);
typedef int (*PgnGetImagePropBynameFn)(const PgnLsu *lsu, const void *def, void *info);
typedef int (*PgnOpenImageListFn)(const PgnLsu *lsu, int type, void **list);
typedef int (*PgnListImageFn)(void *list, void *def);
typedef int (*PgnCloseImageListFn)(void *list);
typedef int (*PgnCopyExtentFn)(void *target, uint64_t to_offset, void *source,
                               uint64_t from_offset, uint64_t length, int flags, uint64_t *copied);
typedef int (*PgnIncludeInImageFn)(void *target, uint64_t to_offset, void *source,
                                   uint64_t from_offset, uint64_t length, uint64_t *included);
typedef int (*PgnAsyncCopyImageFn)(const PgnLsu *to_lsu, const void *to_def, const PgnLsu *from_lsu,
                                   const void *from_def, void **op, const char *imageset,
                                   int eventflags);
typedef int (*PgnAsyncWaitFn)(PgnSession *session, void *op, int block, PgnAsyncResult *result);
typedef int (*PgnAsyncCancelFn)(PgnSession *session, void *op);

// Host open modes and the status flag of a complete image.
enum { PGN_O_READ = 1, PGN_O_WRITE = 2, PGN_IMAGE_COMPLETE = 0x4 };

#ifdef __cplusplus
static_assert(sizeof(PgnImageDef) == 2136, "image definition v9 is 2136 bytes");
static_assert(sizeof(PgnImageDefV11) == 6352, "image definition v10/v11 is 6352 bytes");
static_assert(sizeof(PgnImageInfoV11) == 12048, "image information v10/v11 is 12048 bytes");
static_assert(sizeof(PgnLsuInfoV11) == 4216, "LSU information v11 is 4216 bytes");
static_assert(sizeof(PgnLsuPropV11) == 4776, "LSU properties v11 is 4776 bytes");
static_assert(sizeof(PgnLsuReplEntry) == 1536, "replication entry is 1536 bytes");
static_assert(sizeof(PgnEventPayloadHeader) == 520, "payload header is 520 bytes");
static_assert(offsetof(PgnImageInfoV11, text) == 6360, "server name 6360 bytes into an entry");
#endif

// ---- STS status codes ---------------------------------------------------------

enum {
  STS_OK = 0,
  STS_EINVAL = 2060001,
  STS_ENOMEM = 2060002,
  STS_EBUSY = 2060005,
  STS_EEXIST = 2060006,
  STS_EVERSION = 2060008,
  STS_ECLAIM = 2060009,
  STS_EINIT = 2060010,
  STS_EAGAIN = 2060012,
  STS_ENOENT = 2060013,
  STS_EABORT = 2060014,
  STS_ENOTSUP = 2060016,
  STS_ESYSCALL = 2060017,
  STS_ENOFILE = 2060018,
  STS_ENET = 2060019,
  STS_ECONNLIMIT = 2060020,
  STS_EPROTO = 2060021,
  STS_ESOFTWARE = 2060022,
  STS_ESHUTDOWN = 2060023,
  STS_ESERVERNAME = 2060026,
  STS_EAUTH = 2060029,
  STS_ENOSPC = 2060031,
  STS_EACCES = 2060037,
  STS_ENODEV = 2060038,
  STS_EIMAGESTATE = 2060039,  // "illegal backup image state, ..."
  STS_ENOEVENT = 2060043,
  STS_ELAST = 2060061,  // end of the table, never a result
};

// The host's text of an STS code, or null for a code without one.
inline const char *pgnStsText(int code) {
  static const char *const texts[] = {
      "one or more invalid arguments",                          // 2060001
      "memory allocation",
      "too many async reads/writes queued",
      "too much async read/write data queued",
      "object is busy, cannot be closed",                       // 2060005
      "object already exists",
      "app version not <= master lib version",
      "plug-in version not match master version",
      "object not claimed by a plug-in",
      "not initialized",                                        // 2060010
      "offset invalid for object or context",
      "call should be repeated",
      "no more entries",
      "operation aborted",
      "invalid save as attributes of image",                    // 2060015
      "operation not supported",
      "system call failed",
      "file not found",
      "error occurred on network socket",
      "storage server connection limit exceeded",               // 2060020
      "network protocol error",
      "software error",
      "server is shut down",
      "interface to storage server invalid",
      "unauthorized client host",                               // 2060025
      "invalid server name",
      "start file invalid syntax",
      "network Domain Name Service error",
      "authorization failure",
      "attempted to overlap creation of related images",        // 2060030
      "out of space",
      "call should be repeated with same stat block",
      "SnapVault secondary is not licensed on NearStore",
      "SnapVault is not turned on on NearStore",
      "Host is not in the SnapVault access list on NearStore",  // 2060035
      "save as specified does not match previous image in backup set",
      "access not allowed",
      "no such device",
      "illegal backup image state, incremental with out full",
      "storage server version doesn't support operation",       // 2060040
      "attempted open for write on a complete image",
      "incremental with out full",
      "no events available",
      "warning error for delete files not completing successfully",
      "plugin busy",                                            // 2060045
      "plugin error",
      "storage server/plugin version mismatch",
      "dlopen",
      "dlsym",
      "Thread initialize conditional",                          // 2060050
      "NetBackup database error",
      "NetBackup critical database error",
      "LoadLibrary",
      "obtain the address of an exported function",
      "NetBackup critical database error",                      // 2060055
      "Stream Handler error",
      "OpenStorage Proxy Plugin Error",
      "OpenStorage Proxy Server Error",
      "plugin crashed and is no longer available within this process",
      "Invalid storage",                                        // 2060060
      "LARGEST ERROR CODE",                                     // 2060061, never returned
  };
  static_assert(sizeof(texts) / sizeof(texts[0]) == STS_ELAST - STS_EINVAL + 1,
                "one text per code");
  if (code == STS_OK) return "OK";
  if (code < STS_EINVAL || code >= STS_ELAST) return nullptr;
  return texts[code - STS_EINVAL];
}

#endif  // PLUGIN_STSPI_API_H
