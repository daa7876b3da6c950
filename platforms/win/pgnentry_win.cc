// The plug-in entry's platform part on Windows: the init mutex is the entry
// handle of the named mutex "Global/mutex/stspi/init" (shared by every
// process that loads the DLL, taken without a time limit), and the last
// terminate clears the ini record and the paths instead of closing the log,
// so that a later stspi_init reads the configuration again.  The DLL is the
// locked build: the host sees that in the exported word stspi_ismt.
#include <errno.h>

#include "platforms/win/sys_win.h"
#include "plugin/pgnentry.h"

extern "C" {
int stspi_ismt = 1;
}

int pgnInitLock() { return _sys_lock_mutex(sysEntryMutex, -1) == 0 ? 0 : errno; }

int pgnInitUnlock() { return ReleaseMutex(sysEntryMutex) ? 0 : EPERM; }

void pgnFinalTerminate() { sys_clear_configuration(); }
