// The init mutex and the final terminate step on POSIX: a process mutex
// (none in the single-threaded build), and the last terminate closes the
// log.  The Windows form sits in platforms/win/pgnentry_win.cc.
#include "plugin/log.h"
#include "plugin/pgn_mutex.h"
#include "plugin/pgnentry.h"

namespace {
PgnMutex initMutex = PGN_MUTEX_INIT;
}  // namespace

int pgnInitLock() { return pgnMutexLock(&initMutex); }
int pgnInitUnlock() { return pgnMutexUnlock(&initMutex); }
void pgnFinalTerminate() { ostCloseLogFile(); }
