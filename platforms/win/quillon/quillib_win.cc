// Windows start-up: Winsock is stage 1, before the library's own stages, and
// its clean-up is the last step of every stop.
#include <winsock2.h>

#include "lib_quillon_c/core/quillib_sys.h"
#include "platforms/win/quillon/miscsys_win.h"

namespace {

// A failed start cleans up itself (ms_socket_startup), so a failure here
// leaves nothing to undo.
bool sockets_init() { return ms_socket_startup() == 0; }
void sockets_finalise() { WSACleanup(); }

const quillib_stage_t kWindowsStages[] = {
    {1, sockets_init, true, sockets_finalise},
};

}  // namespace

const quillib_stage_t *quillib_sys_stages(size_t *count) {
  *count = sizeof kWindowsStages / sizeof kWindowsStages[0];
  return kWindowsStages;
}
