// POSIX-only thread services: once-only initialisation on a pthread once
// control.
#pragma once

#include <pthread.h>

#include "lib_quillon_c/core/rs_thread.h"

void rs_thread_once(pthread_once_t *control, void (*function)(void));
