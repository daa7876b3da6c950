// The seam's contract suite on Windows: the simple store is a POSIX-only
// test peer, so the engine is the only back end.
#include "vuridodid/seam/seam_backends.h"

void seam_peer_backends(std::vector<seam_backend_t> *) {}
