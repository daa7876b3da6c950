// The plug-in's configuration file (see ost_conf.h).
#include "plugin/ost_conf.h"

#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "lib/dm_opts.h"
#include "plugin/log.h"
#include "plugin/pgnentry.h"

const OstSettings ostSettingsDefaults = {
    /*IO_PATH*/ OST_IO_PATH_LOXEN,
    /*OPDUP_TIMEOUT*/ 43200,
    /*OPDUP_MBYTES*/ 1024,
    /*LOG_LIMIT*/ 104857600,
    /*LOG_FILE_LIMIT*/ 10,
    /*LOXEN_WRITE_CACHE_SIZE*/ 0,
    /*LOXEN_READ_CACHE_SIZE*/ 0,
    /*LOXEN_SERVER_READ_BUFFERED*/ -1,
    /*DATA_CONNECTION_BUSY_TIMEOUT*/ 300,
    /*LOXEN_ENCRYPTION*/ 1,
    /*ENCRYPTION_REQUIRED*/ 0,
    /*RECONNECT_ALLOWED*/ 60,
    /*USE_POLL*/ 0,
    /*ADMIN_ALERT_TIME*/ 300,
    /*ADMIN_ALERT_LIMIT*/ 1,
    /*LEGACY_BACKUP_OPT*/ 10,
    /*WYXCOPY_TERNIX_23*/ 0,
};

OstSettings ostSettings = ostSettingsDefaults;

namespace {

const long long kAny = -1;  // marks "no bound" in the key table below

// How a key's number is checked and stored.
enum Action {
  kStore,         // into its setting, when within [lo, hi]
  kStoreOrDefault,  // like kStore; a refused value is reported and the default set
  kBool,          // into its setting as 0/1
  kCacheMiB,      // MiB into bytes, capped at 30 MiB; negative refused
  kLevelName,     // the plug-in log level, by name
  kSockOpt,       // the data-mover socket option `opt`
  kKeepAlive,     // like kSockOpt, refused values are reported
  kChecksums,     // page digests, when >= 1
  kReadAhead,     // read-ahead factor, 0 to 32
  kIgnored,       // accepted, without effect (keys of the Windows build)
};

struct Key {
  const char *name;
  Action action;
  long long lo, hi;  // accepted range; kAny = unbounded on that side
  int32_t OstSettings::*i32;
  uint32_t OstSettings::*u32;
  int opt;
};

#define S32(field) &OstSettings::field, nullptr, 0
#define U32(field) nullptr, &OstSettings::field, 0
#define OPT(n) nullptr, nullptr, n
#define NONE nullptr, nullptr, 0

// Compared in this order, each over the known key's length.
const Key kKeys[] = {
    {"DEBUG_LEVEL", kLevelName, kAny, kAny, NONE},
    {"OPDUP_TIMEOUT", kStore, 0, kAny, U32(OPDUP_TIMEOUT)},
    {"IO_PATH", kStore, 1, 4, S32(IO_PATH)},
    // 0 would never flush (or divide by zero); 4096 MiB no longer fits 32 bits.
    {"OPDUP_MBYTES", kStoreOrDefault, 1, 4095, U32(OPDUP_MBYTES)},
    {"LOG_LIMIT", kStore, 32768, 2147483647LL, U32(LOG_LIMIT)},
    {"LOG_FILE_LIMIT", kStore, 1, kAny, U32(LOG_FILE_LIMIT)},
    {"LOXEN_WRITE_CACHE_SIZE", kCacheMiB, 0, kAny, U32(LOXEN_WRITE_CACHE_SIZE)},
    {"LOXEN_READ_CACHE_SIZE", kCacheMiB, 0, kAny, U32(LOXEN_READ_CACHE_SIZE)},
    {"LOXEN_SERVER_READ_BUFFERED", kBool, kAny, kAny, S32(LOXEN_SERVER_READ_BUFFERED)},
    {"COMP_DATA_CHECKSUMS", kChecksums, 1, kAny, NONE},
    {"DATA_CONNECTION_BUSY_TIMEOUT", kStore, 0, kAny, U32(DATA_CONNECTION_BUSY_TIMEOUT)},
    {"LOXEN_ENCRYPTION", kStore, 0, 1, U32(LOXEN_ENCRYPTION)},
    {"ENCRYPTION_REQUIRED", kStore, 0, 1, U32(ENCRYPTION_REQUIRED)},
    {"TCP_RCVBUF", kSockOpt, kAny, kAny, OPT(DM_OPT_RCVBUF)},
    {"TCP_SNDBUF", kSockOpt, kAny, kAny, OPT(DM_OPT_SNDBUF)},
    {"DMC_READ_AHEAD_SIZE_MB", kReadAhead, 0, 32, NONE},
    {"RECONNECT_ALLOWED", kStore, kAny, kAny, U32(RECONNECT_ALLOWED)},
    {"TCP_NODELAY", kSockOpt, kAny, kAny, OPT(DM_OPT_NODELAY)},
    {"USE_POLL", kBool, kAny, kAny, U32(USE_POLL)},
    {"WYXCOPY_TERNIX_23", kBool, kAny, kAny, U32(WYXCOPY_TERNIX_23)},
    {"ADMIN_ALERT_TIME", kStore, kAny, kAny, U32(ADMIN_ALERT_TIME)},
    {"LEGACY_BACKUP_OPT", kStore, kAny, kAny, U32(LEGACY_BACKUP_OPT)},
    {"ADMIN_ALERT_LIMIT", kStore, kAny, kAny, U32(ADMIN_ALERT_LIMIT)},
    {"TCP_KEEPIDLE", kKeepAlive, 1, 276446, OPT(DM_OPT_KEEPIDLE)},
    {"TCP_KEEPCNT", kKeepAlive, 1, 1215752191LL, OPT(DM_OPT_KEEPCNT)},
    {"TCP_KEEPINTVL", kKeepAlive, 1, 276446, OPT(DM_OPT_KEEPINTVL)},
    {"LOG_LEVEL", kIgnored, kAny, kAny, NONE},
    {"LOG_PATH", kIgnored, kAny, kAny, NONE},
    {"LOG_NAME", kIgnored, kAny, kAny, NONE},
    {"LOG_TIMEOUT", kIgnored, kAny, kAny, NONE},
    {"WSA_MAJOR_VERSION", kIgnored, kAny, kAny, NONE},
    {"WSA_MINOR_VERSION", kIgnored, kAny, kAny, NONE},
    {"MNT_TIMEOUT", kIgnored, kAny, kAny, NONE},
};

bool isBlank(char c) { return c == ' ' || c == '\t'; }

bool inRange(const Key &k, long long v) {
  return (k.lo == kAny || v >= k.lo) && (k.hi == kAny || v <= k.hi);
}

void storeSetting(const Key &k, long long v) {
  if (k.i32) ostSettings.*k.i32 = static_cast<int32_t>(v);
  if (k.u32) ostSettings.*k.u32 = static_cast<uint32_t>(v);
}

// LOG_FILE_LIMIT + 1 is the log rotation's file count, itself 32-bit.
const long long kLogFileLimitMax = 4294967294LL;

// Whether v fits the 32-bit place the key's number goes to (its setting, or
// the int32_t handed to the data mover).  The number is read as 64-bit, so
// a key's own range alone would let a value wrap when stored.
bool fitsDestination(const Key &k, long long v) {
  switch (k.action) {
    case kStore:
    case kStoreOrDefault:
      if (k.u32)
        return v >= 0 && v <= (k.u32 == &OstSettings::LOG_FILE_LIMIT ? kLogFileLimitMax
                                                                      : (long long)UINT32_MAX);
      return v >= INT32_MIN && v <= INT32_MAX;
    case kSockOpt:
    case kChecksums:
      return v >= INT32_MIN && v <= INT32_MAX;
    default:
      return true;
  }
}

void storeDefault(const Key &k) {
  OST_ERROR(nullptr, "%s: %s has invalid value, using the default.\n", "ost_parse_line", k.name);
  storeSetting(k, k.u32 ? ostSettingsDefaults.*k.u32 : ostSettingsDefaults.*k.i32);
}

void refuse(const Key &k) {
  OST_ERROR(nullptr, "%s: %s has invalid value, ignoring.\n", "ost_parse_line", k.name);
}

void applyKey(const Key &k, const char *value) {
  // Leading-number rule: trailing text ignored, no number reads as 0.
  long long v = strtoll(value, nullptr, 10);
  if (!fitsDestination(k, v)) {
    if (k.i32 || k.u32)
      storeDefault(k);
    else
      refuse(k);
    return;
  }
  switch (k.action) {
    case kStore:
      if (inRange(k, v)) storeSetting(k, v);
      break;
    case kStoreOrDefault:
      if (inRange(k, v))
        storeSetting(k, v);
      else
        storeDefault(k);
      break;
    case kBool:
      storeSetting(k, v != 0 ? 1 : 0);
      break;
    case kCacheMiB:
      if (v >= 0) storeSetting(k, v > 30 ? 31457280LL : v * 1048576LL);
      break;
    case kLevelName:
      ostSetLogLevel(ostLogLevelFromName(value));
      break;
    case kKeepAlive:
      if (!inRange(k, v)) {
        refuse(k);
        break;
      }
      // fall through
    case kSockOpt: {
      int32_t val = static_cast<int32_t>(v);
      dm_set_opts(k.opt, &val, sizeof val);
      break;
    }
    case kChecksums:
      if (inRange(k, v)) set_comp_data_chksums(static_cast<int32_t>(v));
      break;
    case kReadAhead:
      if (inRange(k, v)) set_dm_client_read_ahead(static_cast<int32_t>(v));
      break;
    case kIgnored:
      break;
  }
}

}  // namespace

const char *ioPathName(int io_path) {
  switch (io_path) {
    case OST_IO_PATH_DM: return "DM";
    case OST_IO_PATH_NAS: return "NAS";
    case OST_IO_PATH_DM_NAS: return "DM-NAS";
    case OST_IO_PATH_LOXEN: return "LOXEN";
    default: return "Unknown";
  }
}

void ost_parse_line(const char *line) {
  char buf[128];
  snprintf(buf, sizeof buf, "%s", line ? line : "");
  char *p = buf;
  while (isBlank(*p)) ++p;
  if (!*p) return;
  char *eq = strchr(p, '=');
  if (!eq) return;
  *eq = '\0';
  const char *key = p;
  char *value = eq + 1;
  while (isBlank(*value)) ++value;
  value[strcspn(value, " \t\r\n")] = '\0';

  for (const Key &k : kKeys) {
    if (strncmp(key, k.name, strlen(k.name)) == 0) {
      applyKey(k, value);
      return;
    }
  }
  // The key as written, without the line's end.
  char shown[128];
  snprintf(shown, sizeof shown, "%s", key);
  shown[strcspn(shown, "\r\n")] = '\0';
  OST_ERROR(nullptr, "%s: Invalid option: %s\n", "ost_parse_line", shown);
}

int ost_read_conf_file(const char *path) {
  FILE *f = fopen(path, "r");
  if (!f) return 1;
  char line[128];
  for (;;) {
    memset(line, 0, sizeof line);
    // At most 126 characters; a longer line comes in pieces.
    if (!fgets(line, 127, f)) break;
    if (line[0] == ';' || line[0] == '#') continue;
    ost_parse_line(line);
  }
  int failed = ferror(f) ? 1 : 0;
  fclose(f);
  return failed;
}
