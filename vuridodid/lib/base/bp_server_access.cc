// The server access's two operations (see bp_server_access.h).
#include "vuridodid/lib/base/bp_server_access.h"


#include <map>
#include <mutex>
#include <string>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/core/shared_memory.h"
#include "lib_quillon_c/text/rope.h"

// Keeps one mapping per shared-memory segment name and counts its users. The three
// bp_server_access_* calls forward to whatever ops table and context the access holds;
// bp_segment_registry_ops with a registry_t as context is such a pair. A map first checks the
// kind, then under the registry's mutex either raises the count of an existing entry or opens the
// segment with a count of 1. A release only lowers the count, so a segment at zero stays mapped
// for the next map of its name. Unmapping happens in a remove, which needs a count of zero, or
// when the registry is destroyed.
error_stack_t *bp_segment_kind_check(uint32_t kind) {
  if (rs_shared_memory_kind_opens(kind)) return nullptr;
  return es_new(ES_CODE_NOT_SUPPORTED,
                "Shared memory segments of type %u are not available on this system.", kind);
}

error_stack_t *bp_server_access_map_segment(bp_server_access_t *access, const rope_t *name,
                                            uint32_t kind, shared_memory_t **segment) {
  *segment = nullptr;
  if (access == nullptr || access->ops == nullptr || access->ops->map_segment == nullptr) {
    RS_FAIL("Server access has no segment mapping.");
    return nullptr;
  }
  return access->ops->map_segment(access->context, name, kind, segment);
}

void bp_server_access_release_segment(bp_server_access_t *access, const rope_t *name) {
  if (access == nullptr || access->ops == nullptr || access->ops->release_segment == nullptr) {
    RS_FAIL("Server access has no segment mapping.");
    return;
  }
  access->ops->release_segment(access->context, name);
}

error_stack_t *bp_server_access_remove_segment(bp_server_access_t *access, const rope_t *name) {
  // An absent remove operation is answered with an error, not an assertion as in the other two
  // calls, so an access may go without one.
  if (access == nullptr || access->ops == nullptr || access->ops->remove_segment == nullptr)
    return es_new(ES_CODE_NOT_SUPPORTED, "This server access keeps no segment registry.");
  return access->ops->remove_segment(access->context, name);
}

// ---- the segment registry ------------------------------------------------------------

namespace {

struct entry_t {
  shared_memory_t *segment;
  // Maps not yet released. Zero is a valid state, mapped but unused, and the one in which
  // registry_remove accepts the entry.
  uint64_t references;
};

struct registry_t {
  std::mutex mutex;
  std::map<std::string, entry_t> segments;
};

error_stack_t *registry_map(void *context, const rope_t *name, uint32_t kind,
                            shared_memory_t **segment) {
  auto *r = static_cast<registry_t *>(context);
  *segment = nullptr;
  if (error_stack_t *e = bp_segment_kind_check(kind)) return e;
  std::string key = rope_str(name);
  // Held across the open as well: two threads mapping the same new name could otherwise both miss
  // in the find, open it twice, and lose one mapping when the second insert overwrites the first.
  std::lock_guard<std::mutex> lock(r->mutex);
  auto it = r->segments.find(key);
  if (it != r->segments.end()) {
    // A mapping is shared only under the kind it was opened with; a mismatch leaves the count as
    // it was.
    if (rs_shared_memory_kind(it->second.segment) != kind)
      return es_new(ES_CODE_INVALID_ARGUMENT, "The shared memory segment \"%s\" is mapped with another type.",
                    key.c_str());
    // One more reference would wrap the count to 0 and make a segment in use look removable.
    if (it->second.references == UINT64_MAX)
      return es_new(ES_CODE_VD_LIMIT, "Too many shared memory segments mapped.");
    it->second.references++;
    *segment = it->second.segment;
    return nullptr;
  }
  shared_memory_t *s = nullptr;
  error_stack_t *e = rs_shared_memory_open(name, kind, SHARED_MEMORY_READ_WRITE, &s);
  if (e != nullptr) {
    es_set_code(e, ES_CODE_INVALID_ARGUMENT);  // a name the client gave that does not open
    return e;
  }
  // Inserted only after a successful open, so a failed name leaves no entry. Two maps and one
  // release leave a count of 1, and a remove is then refused as busy.
  r->segments[key] = entry_t{s, 1};
  *segment = s;
  return nullptr;
}

void registry_release(void *context, const rope_t *name) {
  auto *r = static_cast<registry_t *>(context);
  std::lock_guard<std::mutex> lock(r->mutex);
  auto it = r->segments.find(rope_str(name));
  RS_ASSERT(it != r->segments.end() && it->second.references > 0, "Segment released more often than mapped.");
  if (it != r->segments.end() && it->second.references > 0) it->second.references--;
}

void unmap(shared_memory_t *segment) {
  // The unmap's error is freed here because neither caller passes it on.
  es_free(rs_shared_memory_unmap(segment));
  rs_shared_memory_destroy(segment);
}

error_stack_t *registry_remove(void *context, const rope_t *name) {
  auto *r = static_cast<registry_t *>(context);
  std::lock_guard<std::mutex> lock(r->mutex);
  auto it = r->segments.find(rope_str(name));
  if (it == r->segments.end())
    return es_new(ES_CODE_ENOENT, "The shared memory segment \"%s\" can not be found.", rope_str(name));
  if (it->second.references > 0)
    return es_new(ES_CODE_VD_BUSY, "The shared memory segment \"%s\" is currently in use.", rope_str(name));
  // The entry holds the registry's pointer to the segment, so the unmap has to come before the
  // erase.
  unmap(it->second.segment);
  r->segments.erase(it);
  return nullptr;
}

}  // namespace

const bp_server_access_ops_t bp_segment_registry_ops = {registry_map, registry_release, registry_remove};

void *bp_segment_registry_create(void) { return new registry_t; }

void bp_segment_registry_destroy(void *registry) {
  auto *r = static_cast<registry_t *>(registry);
  if (r == nullptr) return;
  // Ignores the counts and takes no lock: by now no buffer may use a segment and no other thread
  // may call in.
  for (auto &item : r->segments) unmap(item.second.segment);
  delete r;
}

uint64_t bp_segment_registry_references(void *registry, const char *name) {
  auto *r = static_cast<registry_t *>(registry);
  std::lock_guard<std::mutex> lock(r->mutex);
  auto it = r->segments.find(name);
  // Zero means either an unknown name or a segment that is mapped but unreferenced.
  return it == r->segments.end() ? 0 : it->second.references;
}
