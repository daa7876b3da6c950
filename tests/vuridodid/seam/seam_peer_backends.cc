// The test peers' back ends of the seam's contract suite.
#include "vuridodid/seam/seam_backends.h"

#include "tools/store/vd_store.h"

void seam_peer_backends(std::vector<seam_backend_t> *all) {
  all->push_back({"simple", &vd_store_ops, nullptr, nullptr,
                  SEAM_LACKS_STREAM_SEQUENCE_TAGS | SEAM_LACKS_VERIFY});
}
