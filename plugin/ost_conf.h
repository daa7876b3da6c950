// The plug-in's configuration file: KEY=value lines read once, during the
// first initialisation, into the process-wide settings below.  The socket
// options and the two data-mover switches are handed on to the data-mover
// options at once and not kept here.
//
// Callers may rely on: settings are written only while the first
// initialisation holds the init mutex (and IO_PATH once more by the server
// version negotiation, a plain store); afterwards they are read without locks.
#ifndef PLUGIN_OST_CONF_H
#define PLUGIN_OST_CONF_H

#include <stdint.h>

#include "plugin/util.h"

enum {
  OST_IO_PATH_DM = 1,
  OST_IO_PATH_NAS = 2,
  OST_IO_PATH_DM_NAS = 3,
  OST_IO_PATH_LOXEN = 4,
};

// One 32-bit value per key, named by its key.
struct OstSettings {
  int32_t IO_PATH;
  uint32_t OPDUP_TIMEOUT;               // seconds
  uint32_t OPDUP_MBYTES;                // MiB
  uint32_t LOG_LIMIT;                   // bytes per log file
  uint32_t LOG_FILE_LIMIT;              // highest log file number
  uint32_t LOXEN_WRITE_CACHE_SIZE;      // bytes (given in MiB)
  uint32_t LOXEN_READ_CACHE_SIZE;       // bytes (given in MiB)
  int32_t LOXEN_SERVER_READ_BUFFERED;   // -1: the library's default, else 0 or 1
  uint32_t DATA_CONNECTION_BUSY_TIMEOUT;  // seconds
  uint32_t LOXEN_ENCRYPTION;            // 0 or 1
  uint32_t ENCRYPTION_REQUIRED;         // 0 or 1
  uint32_t RECONNECT_ALLOWED;           // seconds
  uint32_t USE_POLL;                    // 0 or 1
  uint32_t ADMIN_ALERT_TIME;            // seconds
  uint32_t ADMIN_ALERT_LIMIT;
  uint32_t LEGACY_BACKUP_OPT;           // seconds
  uint32_t WYXCOPY_TERNIX_23;           // 0 or 1, read by nothing
};

extern OstSettings ostSettings;
extern const OstSettings ostSettingsDefaults;

// Finds the configuration file and reads it; never fails the caller (an
// unreadable file only logs a warning).  The argument is not used.
PGN_EXPORT int ost_setup_conf(const char *unused);

// The file's path: "%s_PLUGIN_CONFIG" when it holds an absolute path,
// else "/usr/Orvik/OrvikPlugin.conf".  Returns a static buffer.
const char *ostConfigPath();

// 0 when read, 1 when the file cannot be opened or a read failed.
int ost_read_conf_file(const char *path);

// Applies one line.  A number that does not fit the 32 bits it is kept or
// handed on in (LOG_FILE_LIMIT: one less, as the rotation counts
// LOG_FILE_LIMIT + 1 files) is a bad value: ERROR line, and a setting takes
// its default while a data-mover option is not handed on.
void ost_parse_line(const char *line);

const char *ioPathName(int io_path);

#endif  // PLUGIN_OST_CONF_H
