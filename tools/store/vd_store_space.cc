// vd_store_space: freeing the blocklets no BLOB reaches any more: a FREE
// entry in the log for each, then its bytes punched out of its pack.
#include "tools/store/vd_store_internal.h"

#include "lib_quillon_c/core/errstack.h"

namespace vds {

error_stack_t *space_free_unreached(shared_t *sh) {
  std::vector<index_entry_t> frees;
  std::vector<place_t> freed;
  for (const auto &p : sh->places) {
    if (!p.second.durable || p.second.references > 0 || p.second.pins != 0) continue;
    frees.push_back(index_entry_of(kFree, p.first));
    freed.push_back(p.second);
  }
  error_stack_t *e = index_append(sh, frees);
  if (e != nullptr) return e;
  for (const place_t &p : freed) {
    pack_t *pack = nullptr;
    e = pack_get(sh, p.pack, &pack);
    if (e == nullptr) files_punch(pack->append, p.offset, p.length);  // space only: the log already says it is free
    es_free(e);
  }
  return nullptr;
}

}  // namespace vds
