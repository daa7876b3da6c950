// Windows numbers of the data-mover library's log lines: the calling
// thread's id where POSIX prints the process id, and no pthread id.
#include <windows.h>

#include "lib/lib_util.h"

long ost_process_id(void) { return (long)GetCurrentThreadId(); }

void *ost_thread_id(void) { return nullptr; }
