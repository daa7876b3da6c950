// The plug-in's door for the host: the exported stspi_init, the process-wide
// initialisation count and open-handle count under the init mutex, the claim
// of a server name and the terminate call.  Also the conventions every pgn_
// operation follows (the "not initialized" answer and the EXIT line).
//
// Callers may rely on: every count change happens under the init mutex
// (none in the single-threaded build); pgnIsInitialized reads without it.
#ifndef PLUGIN_PGNENTRY_H
#define PLUGIN_PGNENTRY_H

#include <stddef.h>
#include <stdint.h>

#include "plugin/log.h"
#include "plugin/util.h"
#include "plugin/stspi_api.h"

// Identity strings.
extern const char pgnPrefix[];         // "Orvik", the server-name prefix
extern const char pgnVendorVersion[];  // "3.1.1.2936 Orvik plugin (Redhat)"
extern const char pgnPrefixLabel[];    // "Orvik OST plugin"

// The host's entry point.  A null API record gives 2060001.
extern "C" PGN_EXPORT int stspi_init(uint64_t masterVersion, const char *hostString,
                                     PgnApiRecord *api);
int stspi_init_helper(uint64_t masterVersion, const char *hostString, PgnApiRecord *api);

int pgn_claim(const char *serverName);
int pgn_terminate();
// Drops one initialisation; the last one (with no handle open) closes the log.
int stspi_terminate_v9();
// Starts the zavo2 API once per process, before the first deduplication
// I/O; 0 when it is (or already was) up.  The last terminate finalises it.
int pgnZavoApiInit();
bool pgnZavoApiIsStarted();

// Each open of a host-visible handle counts up, each close down (never below 0).
void inc_OSTHandleCount();
void dec_OSTHandleCount();

bool pgnIsInitialized();
int pgnInitCount();
int pgnOpenHandleCount();

// The first step of every pgn_ operation: 0 when initialised, else the
// ERROR line "%s: %s is not initialized" and 2060010.
int pgnCheckInitialized(const char *func, PgnSession *session);

// The EXIT line's level: DEBUG for these codes, ERROR for others.
bool pgnExitIsQuiet(int sts);

// "EXIT %s: (%s:%d) " with the function, status text and code, then the
// caller's own format and arguments.
#define PGN_LOG_EXIT(session, func, sts, fmt, ...)                                       \
  do {                                                                                   \
    int pgn_exit_sts_ = (sts);                                                           \
    if (pgnExitIsQuiet(pgn_exit_sts_))                                                   \
      OST_DEBUG(session, "EXIT %s: (%s:%d) " fmt, func, getStsErrStr(pgn_exit_sts_),     \
                pgn_exit_sts_, ##__VA_ARGS__);                                           \
    else                                                                                 \
      OST_ERROR(session, "EXIT %s: (%s:%d) " fmt, func, getStsErrStr(pgn_exit_sts_),     \
                pgn_exit_sts_, ##__VA_ARGS__);                                           \
  } while (0)

// The platform's part (pgnentry_posix.cc; Windows: the named init mutex of
// the platform layer).  Lock and unlock give 0 or an errno value; the final
// terminate step runs under the lock once the last initialisation is gone.
int pgnInitLock();
int pgnInitUnlock();
void pgnFinalTerminate();

// Builds an environment variable name from a format with one %s, which
// receives the prefix upper-cased ("%s_PLUGIN_LOG" gives "ORVIK_PLUGIN_LOG").
void pgnEnvVarName(char *out, size_t size, const char *fmt);

#endif  // PLUGIN_PGNENTRY_H
