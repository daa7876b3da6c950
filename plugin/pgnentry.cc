// Plug-in entry, initialisation counts, claim and terminate (see pgnentry.h).
#include "plugin/pgnentry.h"

#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <atomic>

#include "lib/dm_opts.h"
#include "lib/stdmsg.h"
#include "plugin/ost_conf.h"
#include "plugin/pgnapi.h"
#include "plugin/pgnzavo.h"

// Brings the plug-in up on the first initialisation and takes it down on the last. stspi_init
// passes to stspi_init_helper, which counts the call, opens the log and reads the settings if the
// call is the first, then selects the API version the host asked for. pgn_terminate and
// stspi_terminate_v9 give one count back; the last one goes through when no handle is open,
// finalises the zavo API if it was started and runs the final terminate step. The two counts and
// the zavo flag change under the init mutex, which the functions here take themselves.
const char pgnPrefix[] = "Orvik";
const char pgnVendorVersion[] = "3.1.1.2936 Orvik plugin (Redhat)";
const char pgnPrefixLabel[] = "Orvik OST plugin";

namespace {

// Written under the init mutex; read without it by the "is initialised" checks.
std::atomic<int32_t> initCount{0};
// Anything but 0 here holds back the last terminate.
std::atomic<int32_t> openHandleCount{0};
bool zavoApiStarted = false;  // under the init mutex

// The variable is ORVIK_PLUGIN_LOG. The word "disable", in any letter case, switches the log off;
// when unset or set to something else, such as "0", the log stays on.
bool logSwitchedOff() {
  char var[64];
  pgnEnvVarName(var, sizeof var, "%s_PLUGIN_LOG");
  const char *v = getenv(var);
  return v && strcasecmp(v, "disable") == 0;
}

// "%s=%u", or the text for a value the data mover leaves to the system.
void logKeepAliveOpt(const char *name, int opt) {
  int32_t v = 0;
  dm_get_opts(opt, &v, sizeof v);
  // Negative values must be caught before the cast: -1 would print as 4294967295.
  if (v < 0)
    OST_INFO(nullptr, "%s=current OS setting\n", name);
  else
    OST_INFO(nullptr, "%s=%u\n", name, static_cast<unsigned>(v));
}

void logSettings() {
  const OstSettings &s = ostSettings;
  OST_INFO(nullptr, "%s initialized.\n", pgnVendorVersion);
  OST_INFO(nullptr, "IO_PATH=%s\n", ioPathName(s.IO_PATH));
  OST_INFO(nullptr, "OPDUP_TIMEOUT=%u secs\n", s.OPDUP_TIMEOUT);
  OST_INFO(nullptr, "OPDUP_MBYTES=%u\n", s.OPDUP_MBYTES);
  OST_INFO(nullptr, "RECONNECT_ALLOWED=%u\n", s.RECONNECT_ALLOWED);
  OST_INFO(nullptr, "USE_POLL=%u\n", s.USE_POLL);
  OST_INFO(nullptr, "ADMIN_ALERT_TIME=%u\n", s.ADMIN_ALERT_TIME);
  OST_INFO(nullptr, "ADMIN_ALERT_LIMIT=%u\n", s.ADMIN_ALERT_LIMIT);
  OST_INFO(nullptr, "LOG_LIMIT=%u\n", s.LOG_LIMIT);
  OST_INFO(nullptr, "LOG_FILE_LIMIT=%u\n", s.LOG_FILE_LIMIT);
  OST_INFO(nullptr, "LOXEN_WRITE_CACHE_SIZE=%u\n", s.LOXEN_WRITE_CACHE_SIZE);
  OST_INFO(nullptr, "LOXEN_READ_CACHE_SIZE=%u\n", s.LOXEN_READ_CACHE_SIZE);
  OST_INFO(nullptr, "LOXEN_SERVER_READ_BUFFERED=%u\n",
           static_cast<unsigned>(s.LOXEN_SERVER_READ_BUFFERED));
  OST_INFO(nullptr, "DATA_CONNECTION_BUSY_TIMEOUT=%u\n", s.DATA_CONNECTION_BUSY_TIMEOUT);
  OST_INFO(nullptr, "LOXEN_ENCRYPTION=%u\n", s.LOXEN_ENCRYPTION);
  OST_INFO(nullptr, "ENCRYPTION_REQUIRED=%u\n", s.ENCRYPTION_REQUIRED);

  int32_t v = 0;
  dm_get_opts(DM_OPT_RCVBUF, &v, sizeof v);
  OST_INFO(nullptr, "TCP_RCVBUF=%u\n", static_cast<unsigned>(v));
  dm_get_opts(DM_OPT_SNDBUF, &v, sizeof v);
  OST_INFO(nullptr, "TCP_SNDBUF=%u\n", static_cast<unsigned>(v));
  dm_get_opts(DM_OPT_NODELAY, &v, sizeof v);
  OST_INFO(nullptr, "TCP_NODELAY=%s\n", v < 0 ? "(OS default)" : v ? "ENABLED" : "DISABLED");
  logKeepAliveOpt("TCP_KEEPIDLE", DM_OPT_KEEPIDLE);
  logKeepAliveOpt("TCP_KEEPCNT", DM_OPT_KEEPCNT);
  logKeepAliveOpt("TCP_KEEPINTVL", DM_OPT_KEEPINTVL);
  OST_INFO(nullptr, "DMC_READ_AHEAD_SIZE_MB=%d\n", get_dm_read_ahead_value());
  OST_INFO(nullptr, "LEGACY_BACKUP_OPT=%u\n", s.LEGACY_BACKUP_OPT);
}

}  // namespace

void pgnEnvVarName(char *out, size_t size, const char *fmt) {
  char stem[16];
  snprintf(stem, sizeof stem, "%s", pgnPrefix);
  // toupper is defined for unsigned char values and EOF, so a char that may be negative has to be
  // cast first.
  for (char *c = stem; *c; ++c) *c = static_cast<char>(toupper(static_cast<unsigned char>(*c)));
  snprintf(out, size, fmt, stem);
}

bool pgnIsInitialized() { return initCount.load() > 0; }
int pgnInitCount() { return initCount.load(); }
int pgnOpenHandleCount() { return openHandleCount.load(); }

// STS_ENOEVENT is among these because pgn_get_event returns it whenever a poll finds nothing;
// logged as an ERROR it would flood the log.
bool pgnExitIsQuiet(int sts) {
  return sts == STS_OK || sts == STS_ENOENT || sts == STS_ENOFILE || sts == STS_ENOEVENT;
}

int pgnCheckInitialized(const char *func, PgnSession *session) {
  if (pgnIsInitialized()) return STS_OK;
  OST_ERROR(session, "%s: %s is not initialized\n", func, pgnVendorVersion);
  return STS_EINIT;
}

int stspi_init(uint64_t masterVersion, const char *hostString, PgnApiRecord *api) {
  // Refused before the count is touched, so this failure needs no terminate to balance it.
  if (!api) return STS_EINVAL;
  return stspi_init_helper(masterVersion, hostString, api);
}

int stspi_init_helper(uint64_t masterVersion, const char *hostString, PgnApiRecord *api) {
  if (pgnInitLock() != 0) return STS_ESOFTWARE;
  // The old value 0 marks the first caller. The lock is held until the setup below is done, so a
  // second caller cannot go on before the log and settings are ready.
  int32_t old = initCount.fetch_add(1);
  if (old == 0) {
    if (!logSwitchedOff() && !ostOpenLogFile()) {
      // errno is saved first because the unlock and the terminate can overwrite it. The lock is
      // released before stspi_terminate_v9, which takes it itself and gives back the count added
      // above.
      int err = errno;
      pgnInitUnlock();
      stspi_terminate_v9();
      return errnoToStsErr(err);
    }
    // Lines of the data mover and the message interface go to this log.
    dm_set_log_fn(ostLogCallback);
    ost_mi_set_log_fn(ostLogCallback);
    ost_setup_conf(hostString);
    logSettings();
  }
  pgnInitUnlock();

  // Runs for each caller, since each brings its own version and record. A refusal drops this
  // caller's count alone: with two earlier initialisations it goes from 3 back to 2 and the log
  // stays open.
  int sts = pgnSelectApiVersion(masterVersion, api);
  if (sts != STS_OK) stspi_terminate_v9();
  return sts;
}

// Cuts the name at its first colon and compares the leading characters with the prefix, letter
// case included. "Orvik:host1" and "Orvik2:host1" are claimed, "orvik:host1" gives STS_ECLAIM.
int pgn_claim(const char *serverName) {
  int sts = pgnCheckInitialized("pgn_claim", nullptr);
  if (sts != STS_OK) return sts;
  OST_DEBUG(nullptr, "ENTER %s: serverName=%s\n", "pgn_claim", serverName);
  char first[512];
  snprintf(first, sizeof first, "%s", serverName);
  first[strcspn(first, ":")] = '\0';
  if (strncmp(first, pgnPrefix, strlen(pgnPrefix)) == 0) {
    OST_DEBUG(nullptr, "Plugin Prefix %s claimed.\n", first);
    PGN_LOG_EXIT(nullptr, "pgn_claim", STS_OK, "serverName=%s\n", serverName);
    return STS_OK;
  }
  OST_DEBUG(nullptr, "Plugin Prefix %s not claimed. Exiting.\n", first);
  return STS_ECLAIM;
}

// The check reads the count without the lock, and stspi_terminate_v9 tests it again under the
// lock. If two threads race for the last count, the later one finds 0 and gets STS_EBUSY.
int pgn_terminate() {
  int sts = pgnCheckInitialized("pgn_terminate", nullptr);
  if (sts != STS_OK) return sts;
  OST_DEBUG(nullptr, "ENTER %s: \n", "pgn_terminate");
  return stspi_terminate_v9();
}

int stspi_terminate_v9() {
  int rc = pgnInitLock();
  if (rc != 0) {
    OST_ERROR(nullptr, "pthread lock failed:%s\n", strerror(rc));
    return STS_ESOFTWARE;
  }
  int32_t count = initCount.load();
  // Open handles are not looked at here, because other initialisations still keep the plug-in up.
  if (count > 1) {
    initCount.store(count - 1);
    pgnInitUnlock();
    return STS_OK;
  }
  if (count != 1 || openHandleCount.load() != 0) {
    OST_ERROR(nullptr, "stspi_terminate_v9: %d handles are open\n", openHandleCount.load());
    pgnInitUnlock();
    return STS_EBUSY;
  }
  initCount.store(0);
  // The API's start is counted whatever IO_PATH says now: the zavo server
  // path starts it on the data-mover path too, and a started API that is
  // not finalised keeps the library's threads and memory.
  if (zavoApiStarted) {
    // The flag is cleared on success alone; after a failed finalise it stays set, so
    // pgnZavoApiInit will not start the API a second time.
    if (zavoApiFinalize() == STS_OK) zavoApiStarted = false;
  }
  // Logged before pgnFinalTerminate, which closes the log on POSIX.
  OST_DEBUG(nullptr, "Final stspi_terminate\n");
  pgnFinalTerminate();
  pgnInitUnlock();
  return STS_OK;
}

// A failed start leaves the flag unset, so the next call tries again.
int pgnZavoApiInit() {
  if (pgnInitLock() != 0) return STS_ESOFTWARE;
  int sts = STS_OK;
  if (!zavoApiStarted) {
    sts = zavoApiInitialize("ZAVO_OST");
    if (sts == STS_OK) {
      zavoApiStarted = true;
      const OstSettings &s = ostSettings;
      OST_INFO(nullptr, "LOXEN_WRITE_CACHE_SIZE=%llu\n", (unsigned long long)s.LOXEN_WRITE_CACHE_SIZE);
      OST_INFO(nullptr, "LOXEN_READ_CACHE_SIZE=%llu\n", (unsigned long long)s.LOXEN_READ_CACHE_SIZE);
      if (s.LOXEN_SERVER_READ_BUFFERED < 0)
        OST_INFO(nullptr, "LOXEN_SERVER_READ_BUFFERED=(ZAVO default)\n");
      else
        OST_INFO(nullptr, "LOXEN_SERVER_READ_BUFFERED=%llu\n",
                 (unsigned long long)s.LOXEN_SERVER_READ_BUFFERED);
      OST_INFO(nullptr, "ZAVO API Initialized.\n");
    }
  }
  pgnInitUnlock();
  return sts;
}

bool pgnZavoApiIsStarted() { return zavoApiStarted; }

// Shares the lock with stspi_terminate_v9, so the count cannot change between its test for open
// handles and the teardown. There is no status to return, hence the assert on a lock failure.
void inc_OSTHandleCount() {
  if (pgnInitLock() != 0) OST_ASSERT_FAIL("inc_OSTHandleCount: lock");
  openHandleCount.fetch_add(1);
  if (pgnInitUnlock() != 0) OST_ASSERT_FAIL("inc_OSTHandleCount: unlock");
}

void dec_OSTHandleCount() {
  if (pgnInitLock() != 0) OST_ASSERT_FAIL("dec_OSTHandleCount: lock");
  // An extra close leaves 0. A count of -1 would also be non-zero to stspi_terminate_v9, which
  // would then refuse the last terminate.
  if (openHandleCount.load() > 0) openHandleCount.fetch_sub(1);
  if (pgnInitUnlock() != 0) OST_ASSERT_FAIL("dec_OSTHandleCount: unlock");
}
