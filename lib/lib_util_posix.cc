// POSIX numbers of the data-mover library's log lines.
#include <pthread.h>
#include <unistd.h>

#include "lib/lib_util.h"

long ost_process_id(void) { return (long)getpid(); }

void *ost_thread_id(void) { return (void *)pthread_self(); }
