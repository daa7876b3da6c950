// Shared memory on Windows: named file mappings that another process made;
// a segment is opened and mapped whole, never created or removed here.
#include "lib_quillon_c/core/shared_memory.h"

#include <winsock2.h>
#include <windows.h>

#include "lib_quillon_c/core/mem_thin.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "platforms/win/quillon/shared_memory_win.h"

error_stack_t *rs_shared_memory_view_size(shared_memory_t *m, uint64_t *size) {
  MEMORY_BASIC_INFORMATION info;
  // RegionSize runs from the view's base over the pages that share its attributes, so it is a
  // multiple of the page size: with 4096-byte pages, a 5000-byte segment reads as 8192.
  if (VirtualQuery(m->address, &info, sizeof info) == 0)
    return es_from_errno("Error getting %s size.", rope_str(&m->name));
  *size = info.RegionSize;
  return nullptr;
}

error_stack_t *rs_shared_memory_create(const char *base_name, uint64_t size, uint32_t mode,
                                       rope_t *name) {
  return es_new(ES_CODE_GENERIC, "Windows shared memory segments are opened, not created.");
}

bool rs_shared_memory_kind_opens(uint32_t kind) { return kind == SHARED_MEMORY_WINDOWS; }

error_stack_t *rs_shared_memory_open(const rope_t *name, uint32_t kind, int protection,
                                     shared_memory_t **object) {
  *object = nullptr;
  if (protection != SHARED_MEMORY_READ && protection != SHARED_MEMORY_READ_WRITE) {
    RS_FAIL("Invalid attach mode flags.");
    return es_new(ES_CODE_EINVAL, "Invalid attach mode flags.");
  }
  if (!rs_shared_memory_kind_opens(kind)) {
    RS_FAIL("Invalid shared memory type %s.", rs_shared_memory_kind_text(kind));
    return es_new(ES_CODE_EINVAL, "Invalid shared memory type.");
  }
  // The same mask opens and maps, since a view cannot ask for more access than its mapping handle
  // grants.
  DWORD access = protection == SHARED_MEMORY_READ ? FILE_MAP_READ : FILE_MAP_ALL_ACCESS;
  HANDLE mapping = OpenFileMappingA(access, FALSE, rope_str(name));
  if (mapping == nullptr) return es_from_errno("Error opening shared memory segment.");
  // Offset 0 and length 0 map the segment from its start to its end.
  void *view = MapViewOfFile(mapping, access, 0, 0, 0);
  // Saved before CloseHandle can change it, and put back before the error is built.
  DWORD e = GetLastError();
  CloseHandle(mapping);  // the view keeps the mapping
  if (view == nullptr) {
    SetLastError(e);
    error_stack_t *es = es_from_errno("Error mapping shared memory segment \"%s\".", rope_str(name));
    return es;
  }
  shared_memory_t *m = static_cast<shared_memory_t *>(mem_calloc(sizeof(shared_memory_t)));
  m->magic1 = SHARED_MEMORY_MAGIC1;
  m->descriptor = -1;
  rope_init_bytes(&m->name, rope_str(name), rope_length(name));
  m->address = view;
  // The Win32 access mask is kept here, not the protection argument.
  m->open_flags = int(access);
  m->kind = SHARED_MEMORY_WINDOWS;
  m->magic2 = SHARED_MEMORY_MAGIC2;
  // The size is read from the view, so address must be set by now. On failure the view and the
  // record are both undone and *object stays null.
  error_stack_t *es = rs_shared_memory_view_size(m, &m->size);
  if (es != nullptr) {
    UnmapViewOfFile(view);
    rs_shared_memory_free_record(m);
    return es;
  }
  *object = m;
  return nullptr;
}

error_stack_t *rs_shared_memory_unmap(shared_memory_t *m) {
  rs_shared_memory_check(m);
  if (m->address == nullptr) RS_FAIL("Shared memory segment is not mapped.");
  error_stack_t *e = nullptr;
  if (m->address != nullptr && !UnmapViewOfFile(m->address))
    e = es_from_errno("Error unmapping %s segment.", rs_shared_memory_kind_text(m->kind));
  // Cleared even when the unmap failed, so a second call trips the assertion above instead of
  // unmapping an old address.
  m->address = nullptr;
  m->size = 0;
  return e;
}

// The segment goes when its last view does.
error_stack_t *rs_shared_memory_remove(shared_memory_t *m) {
  rs_shared_memory_check(m);
  return nullptr;
}

void rs_shared_memory_destroy(shared_memory_t *m) {
  // This function makes no unmap call; rs_shared_memory_unmap comes first, just as the failure
  // path of open unmaps before it frees the record.
  rs_shared_memory_check(m);
  rs_shared_memory_free_record(m);
}
