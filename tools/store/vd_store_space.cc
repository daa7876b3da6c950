// vd_store_space: giving pack space back. Freed places join their pack's
// free runs (adjacent ones merged), and the blocks wholly inside a run are
// punched out, so the block two freed neighbours straddle goes too. Bytes
// no log names (a store that never finished) are given back at once when
// this process wrote them, or at an open alone, which cuts each pack to the
// end its log names; with nothing live in the log, a process alone empties
// the log and cuts the packs. Only a process alone with the directory (the
// open lock) cuts: another one may be appending bytes it has not logged.
#include "tools/store/vd_store_internal.h"

#include <sys/file.h>

#include <algorithm>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/io/file.h"

namespace vds {

namespace {

// Under the log lock (so nobody else tries at once): this process has the
// directory alone, and holds the open lock exclusively until share().
bool alone(shared_t *sh) { return files_flock_try(sh->open_lock, LOCK_EX); }

// Also after a failed try: converting a flock gives up the old one first.
void share(shared_t *sh) { files_flock(sh->open_lock, LOCK_SH); }

// The runs of a pack from `from` on are gone (the pack was cut there).
void forget_runs(shared_t *sh, uint32_t pack, uint64_t from) {
  runs_t &runs = sh->free[pack];
  auto it = runs.lower_bound(from);
  if (it != runs.begin() && std::prev(it)->second > from) std::prev(it)->second = from;
  runs.erase(it, runs.end());
}

// Pack n cut to `end` if it is longer (space only: a failure leaves it).
void cut_pack(shared_t *sh, uint32_t n, uint64_t end) {
  pack_t *pack = nullptr;
  uint64_t size = 0;
  error_stack_t *e = pack_get(sh, n, &pack);
  if (e == nullptr) e = file_length(pack->append, &size);
  if (e == nullptr && size > end) e = file_reduce(pack->append, size - end);
  es_free(e);
  forget_runs(sh, n, end);
}

// Alone, with nothing live in the log: it is emptied and each pack cut to
// the end of the bytes this process's stores under way wrote (space only:
// a failure leaves the rest as it is).
void trim(shared_t *sh) {
  if (sh->index_damaged) return;  // what the damage hid may be live
  std::map<uint32_t, uint64_t> ends;
  for (const auto &p : sh->places) {
    if (p.second.durable) return;
    uint64_t &end = ends[p.second.pack];
    end = std::max(end, p.second.offset + p.second.length);
  }
  if (sh->index_read != 0) {
    error_stack_t *e = index_clear(sh);
    if (e != nullptr) {
      es_free(e);
      return;
    }
  }
  for (uint32_t n : packs_on_disk(sh)) cut_pack(sh, n, ends[n]);
  sh->logged_end.clear();
}

bool anything_logged(const shared_t *sh) {
  for (const auto &p : sh->places)
    if (p.second.durable) return true;
  return false;
}

}  // namespace

void space_mark_free(shared_t *sh, const stretch_t &s) {
  if (s.from >= s.to) return;
  runs_t &runs = sh->free[s.pack];
  uint64_t from = s.from, to = s.to;
  auto it = runs.upper_bound(from);
  if (it != runs.begin() && std::prev(it)->second >= from) --it;
  while (it != runs.end() && it->first <= to) {
    from = std::min(from, it->first);
    to = std::max(to, it->second);
    it = runs.erase(it);
  }
  runs[from] = to;
}

void space_give_back(shared_t *sh, std::vector<stretch_t> stretches) {
  const uint64_t b = sh->block;
  // Each stretch widened to the blocks it touches, as far as its run goes;
  // then only whole blocks.
  std::vector<stretch_t> holes;
  for (const stretch_t &s : stretches) {
    const runs_t &runs = sh->free[s.pack];
    auto it = runs.upper_bound(s.from);
    if (it == runs.begin()) continue;
    --it;
    if (it->second < s.to) continue;  // not free: nothing to give back
    uint64_t from = std::max(it->first, s.from / b * b), to = std::min(it->second, (s.to + b - 1) / b * b);
    from = (from + b - 1) / b * b;
    to = to / b * b;
    if (from < to) holes.push_back({s.pack, from, to});
  }
  std::sort(holes.begin(), holes.end(), [](const stretch_t &x, const stretch_t &y) {
    return x.pack != y.pack ? x.pack < y.pack : x.from < y.from;
  });
  for (size_t i = 0; i < holes.size();) {
    stretch_t h = holes[i++];
    while (i < holes.size() && holes[i].pack == h.pack && holes[i].from <= h.to) h.to = std::max(h.to, holes[i++].to);
    pack_t *pack = nullptr;
    error_stack_t *e = pack_get(sh, h.pack, &pack);
    if (e == nullptr) files_punch(pack->append, h.from, h.to - h.from);
    es_free(e);
  }
}

error_stack_t *space_free_unreached(shared_t *sh) {
  std::vector<index_entry_t> frees;
  std::vector<stretch_t> freed;
  for (const auto &p : sh->places) {
    if (!p.second.durable || p.second.references > 0 || p.second.pins != 0) continue;
    frees.push_back(index_entry_of(kFree, p.first));
    freed.push_back({p.second.pack, p.second.offset, p.second.offset + p.second.length});
  }
  error_stack_t *e = index_append(sh, frees);  // marks them free as it applies them
  if (e != nullptr) return e;
  space_give_back(sh, std::move(freed));  // the log already says they are free
  if (anything_logged(sh)) return nullptr;
  if (alone(sh)) trim(sh);
  share(sh);
  return nullptr;
}

void space_open(shared_t *sh) {
  if (alone(sh)) {
    if (!sh->index_damaged) {  // what the damage hid may lie at the end
      for (uint32_t n : packs_on_disk(sh)) {
        auto end = sh->logged_end.find(n);
        cut_pack(sh, n, end != sh->logged_end.end() ? end->second : 0);
      }
    }
    const std::string tmp = sh->dir + "/tmp";
    for (const std::string &name : files_list_or_none(tmp))
      if (name.compare(0, 7, "stream-") == 0) es_free(files_remove(tmp + "/" + name));
    if (!anything_logged(sh)) trim(sh);
  }
  share(sh);
}

}  // namespace vds
