// Host record <-> message record conversions (see ost_copy.h).
#include "plugin/ost_copy.h"

#include <stdlib.h>
#include <string.h>

#include "lib/lib_util.h"

namespace {

// Copies records field by field between message records, whose strings are heap pointers, and host
// records, whose strings are fixed arrays. Most functions serve both directions: they check the
// direction, then let copyStr and copyNum move single fields, with templates for the fields that
// two record versions share. A copy that fails midway keeps what it has already stored, including
// strings allocated in the message record. The ostAlloc functions prepare message strings in
// advance, and the ostFree functions release them and null the pointers. The last functions
// convert host records between versions.
bool validDirection(int d) { return d == OST_COPY_TO_MSG || d == OST_COPY_TO_HOST; }

// One string field in the chosen direction.  A message string is a buffer of
// the host field's size; a missing one is allocated here.
bool copyStr(char **msg, char *host, size_t size, int direction) {
  // This direction cannot fail: a missing message string arrives as an empty one.
  if (direction == OST_COPY_TO_HOST) {
    bounded_strcpy(host, *msg ? *msg : "", size);
    return true;
  }
  // An existing buffer is reused without a look at its length, so it must hold at least size
  // bytes.
  if (!*msg) *msg = static_cast<char *>(calloc(1, size));
  if (!*msg) return false;
  bounded_strcpy(*msg, host, size);
  return true;
}

template <class M, class H>
void copyNum(M &msg, H &host, int direction) {
  if (direction == OST_COPY_TO_HOST)
    host = static_cast<H>(msg);
  else
    msg = static_cast<M>(host);
}

// As free accepts null, a partly filled record can be released too, and the cleared pointer makes
// a second release harmless.
void freeStr(char **s) {
  free(*s);
  *s = nullptr;
}

// Allocates each (pointer, size) pair as a cleared buffer; all or nothing.
struct StrSlot {
  char **p;
  size_t size;
};
// Old pointer values are overwritten without being freed, so the record must not own strings in
// these slots when this is called.
template <size_t N>
int allocSlots(const StrSlot (&slots)[N]) {
  for (size_t i = 0; i < N; i++) {
    *slots[i].p = static_cast<char *>(calloc(1, slots[i].size));
    if (!*slots[i].p) {
      // If slot 2 fails, slots 0 and 1 are freed; slot 2 is already null and later slots are
      // untouched.
      for (size_t j = 0; j < i; j++) freeStr(slots[j].p);
      return -1;
    }
  }
  return 0;
}
// Looks at the pointers only, which is why the callers below pass 0 as the size.
template <size_t N>
void freeSlots(const StrSlot (&slots)[N]) {
  for (const StrSlot &s : slots) freeStr(s.p);
}

// The ten bytes include the terminating zero, so a longer name with the same beginning does not
// match. The comparison may read all ten, so even a shorter name needs a buffer that large.
bool isNetBackup(const char *name) { return name && memcmp(name, "NetBackup", 10) == 0; }

// Fields shared by the v9 and v11 LSU information.
template <class H>
bool copyLsuFields(ost_lsu_info *m, H *h, int d) {
  // Stops at the first string that cannot be allocated, before any number is copied.
  if (!copyStr(&m->name, h->lsu_name, sizeof h->lsu_name, d) ||
      !copyStr(&m->text, h->text, sizeof h->text, d) ||
      !copyStr(&m->text2048, h->text2, sizeof h->text2, d) ||
      !copyStr(&m->label, h->label, sizeof h->label, d))
    return false;
  copyNum(m->u32_a, h->value_a, d);
  copyNum(m->u32_b, h->value_b, d);
  copyNum(m->u32_c, h->value_c, d);
  copyNum(m->u32_d, h->value_d, d);
  copyNum(m->u64_a, h->size_a, d);
  // The host gets a constant and the message's u64_b is ignored, so a block size does not survive
  // a round trip.
  if (d == OST_COPY_TO_HOST)
    h->block_size = OST_LSU_HOST_BLOCK_SIZE;
  else
    m->u64_b = h->block_size;
  copyNum(m->u64_c, h->size_c, d);
  return true;
}

// Fields shared by the v9 and v11 image definitions.
template <class H>
bool copyImageFields(ost_image_def *m, H *h, int d) {
  if (!copyStr(&m->base_name, h->basename, sizeof h->basename, d) ||
      !copyStr(&m->date, h->date, sizeof h->date, d) ||
      !copyStr(&m->date2, h->date2, sizeof h->date2, d) ||
      !copyStr(&m->text, h->text, sizeof h->text, d) ||
      !copyStr(&m->short_text, h->short_text, sizeof h->short_text, d))
    return false;
  copyNum(m->value_a, h->value_a, d);
  copyNum(m->value_b, h->value_b, d);
  return true;
}

}  // namespace

int ostCopyServerName(char **msg, char host[512], int direction) {
  if (!validDirection(direction)) return -1;
  // The size is spelled out because an array parameter is a pointer, and sizeof would give the
  // pointer's size.
  return copyStr(msg, host, 512, direction) ? 0 : -1;
}

int ostCopyServerInfo(ost_server_info *m, PgnServerInfo *h, int d) {
  if (!validDirection(d)) return -1;
  if (!copyStr(&m->server_name, h->server_name, sizeof h->server_name, d) ||
      !copyStr(&m->text, h->text, sizeof h->text, d))
    return -1;
  copyNum(m->u32_a, h->value[0], d);
  copyNum(m->u32_b, h->value[1], d);
  copyNum(m->u32_c, h->value[2], d);
  for (int i = 0; i < OST_CAPABILITY_WORDS; i++) copyNum(m->capabilities[i], h->capabilities[i], d);
  // Any value but 1 turns into 0 in both directions; a flag of 2 arrives as 0.
  for (int i = 0; i < OST_SERVER_FLAGS; i++) {
    if (d == OST_COPY_TO_HOST)
      h->flags[i] = m->flags[i] == 1 ? 1 : 0;
    else
      m->flags[i] = h->flags[i] == 1 ? 1 : 0;
  }
  return 0;
}

int ostCopyLsuInfo(ost_lsu_info *m, PgnLsuInfo *h, int d) {
  if (!validDirection(d)) return -1;
  return copyLsuFields(m, h, d) ? 0 : -1;
}

int ostCopyLsuInfoV11(ost_lsu_info_v11 *m, PgnLsuInfoV11 *h, int d) {
  if (!validDirection(d)) return -1;
  if (!copyLsuFields(&m->info, h, d)) return -1;
  // Stamped for the host only; towards the message the version is not copied.
  if (d == OST_COPY_TO_HOST) h->version = 9;
  copyNum(m->u32_e, h->v11_a, d);
  copyNum(m->u32_f, h->v11_b, d);
  return 0;
}

int ostCopyImageDef(ost_image_def *m, PgnImageDef *h, int d) {
  if (!validDirection(d)) return -1;
  return copyImageFields(m, h, d) ? 0 : -1;
}

// Works towards the host only, since the message record is const; the other direction returns -1.
int ostCopyImageInfo(const ost_image_info *m, PgnImageInfo *h, int d) {
  if (d != OST_COPY_TO_HOST) return -1;
  // A shallow copy that shares its strings with *m. Copying to the host neither allocates nor
  // writes message strings, so nothing has to be freed here.
  ost_image_info src = *m;  // the copiers take non-const message records
  if (!copyImageFields(&src.def, &h->def, d)) return -1;
  bounded_strcpy(h->text, m->text512 ? m->text512 : "", sizeof h->text);
  bounded_strcpy(h->text2, m->text1024 ? m->text1024 : "", sizeof h->text2);
  h->size_a = m->u64_a;
  h->size_b = m->u64_b;
  h->status_flags = m->u32_a;
  return 0;
}

int ostCopyImageDefV10(ost_image_def_v11 *m, PgnImageDefV11 *h, int d) {
  if (!validDirection(d)) return -1;
  if (!copyImageFields(&m->def, h, d) ||
      !copyStr(&m->app_name, h->app_name, sizeof h->app_name, d) ||
      !copyStr(&m->app_text, h->app_text, sizeof h->app_text, d))
    return -1;
  if (d == OST_COPY_TO_HOST) h->version = PGN_IMAGE_DEF_V11_VERSION;
  // Tests the side just written, where app_name is set by now. For other applications the tail
  // fields are left as they were, so a caller that reads them must have cleared the destination.
  if (!isNetBackup(d == OST_COPY_TO_HOST ? h->app_name : m->app_name)) return 0;
  if (!copyStr(&m->tail_text1, h->tail_text1, sizeof h->tail_text1, d) ||
      !copyStr(&m->tail_text2, h->tail_text2, sizeof h->tail_text2, d) ||
      !copyStr(&m->tail_text3, h->tail_text3, sizeof h->tail_text3, d))
    return -1;
  copyNum(m->tail_u1, h->tail_a, d);
  copyNum(m->tail_u2, h->tail_b, d);
  copyNum(m->tail_u3, h->tail_c, d);
  copyNum(m->tail_enum, h->tail_kind, d);
  copyNum(m->tail_u4, h->tail_d, d);
  copyNum(m->tail_u5, h->tail_e, d);
  return 0;
}

int ostCopyImageInfoV10(ost_image_record *m, PgnImageInfoV11 *h, int d) {
  if (!validDirection(d)) return -1;
  if (ostCopyImageDefV10(&m->def, &h->def, d) != 0 ||
      !copyStr(&m->text_a, h->text, sizeof h->text, d) ||
      !copyStr(&m->text_b, h->text2, sizeof h->text2, d))
    return -1;
  copyNum(m->lead, h->version, d);
  copyNum(m->u64_a, h->size_a, d);
  copyNum(m->u64_b, h->size_b, d);
  copyNum(m->u32_a, h->status_flags, d);
  return 0;
}

// Towards the host only. A V9 caller gets the capability words unchanged; for other versions only
// the listed bits are passed on. Those are ORed in and nothing is cleared, so h->capabilities must
// be zeroed beforehand.
void pgnCopyServerProp(const ost_server_info *m, PgnServerInfo *h, int op_version) {
  static const int kBits[] = {40,  50,  70,  80,  100, 120, 130, 140, 150, 160, 170,
                              190, 200, 210, 220, 230, 240, 250, 260, 270, 360, 350,
                              460, 180, 480, 481, 500, 20,  600, 410, 330, 390, 380};
  bounded_strcpy(h->server_name, m->server_name ? m->server_name : "", sizeof h->server_name);
  h->value[0] = m->u32_a;
  h->value[1] = m->u32_b;
  h->value[2] = m->u32_c;
  for (int i = 0; i < OST_SERVER_FLAGS; i++) h->flags[i] = m->flags[i] == 1 ? 1 : 0;
  bounded_strcpy(h->text, m->text ? m->text : "", sizeof h->text);
  if (op_version == PGN_API_V9) {
    memcpy(h->capabilities, m->capabilities, sizeof h->capabilities);
    return;
  }
  for (int bit : kBits) {
    // Bit 40 is bit 8 of word 1, mask 256; the highest entry, 600, is bit 24 of word 18.
    uint32_t mask = 1u << (bit % 32);
    if (m->capabilities[bit / 32] & mask) h->capabilities[bit / 32] |= mask;
  }
}

// copyStr later reuses these buffers unchecked, so no size here may be smaller than the matching
// host field.
int ostAllocImageDefStrings(ost_image_def *d) {
  return allocSlots({StrSlot{&d->base_name, 1024}, {&d->date, 32}, {&d->date2, 32},
                     {&d->text, 1024}, {&d->short_text, 16}});
}

void ostFreeImageDefStrings(ost_image_def *d) {
  freeSlots({StrSlot{&d->base_name, 0}, {&d->date, 0}, {&d->date2, 0}, {&d->text, 0},
             {&d->short_text, 0}});
}

int ostAllocImageDefV10Strings(ost_image_def_v11 *d) {
  if (ostAllocImageDefStrings(&d->def) != 0) return -1;
  if (allocSlots({StrSlot{&d->app_name, 64}, {&d->app_text, 32}, {&d->tail_text1, 512},
                  {&d->tail_text2, 512}, {&d->tail_text3, 1024}}) != 0) {
    // allocSlots has undone its own group by now; the strings of the inner definition are still to
    // be released.
    ostFreeImageDefStrings(&d->def);
    return -1;
  }
  return 0;
}

void ostFreeImageDefV10Strings(ost_image_def_v11 *d) {
  ostFreeImageDefStrings(&d->def);
  freeSlots({StrSlot{&d->app_name, 0}, {&d->app_text, 0}, {&d->tail_text1, 0},
             {&d->tail_text2, 0}, {&d->tail_text3, 0}});
}

int ostAllocImageRecordStrings(ost_image_record *r) {
  if (ostAllocImageDefV10Strings(&r->def) != 0) return -1;
  // On failure the whole chain is undone, so the caller has nothing to free.
  if (allocSlots({StrSlot{&r->text_a, 512}, {&r->text_b, 1024}}) != 0) {
    ostFreeImageDefV10Strings(&r->def);
    return -1;
  }
  return 0;
}

void ostFreeImageRecordStrings(ost_image_record *r) {
  ostFreeImageDefV10Strings(&r->def);
  freeSlots({StrSlot{&r->text_a, 0}, {&r->text_b, 0}});
}

int ostAllocLsuInfoStrings(ost_lsu_info *i) {
  return allocSlots(
      {StrSlot{&i->name, 1024}, {&i->text, 1024}, {&i->text2048, 2048}, {&i->label, 64}});
}

void ostFreeLsuInfoStrings(ost_lsu_info *i) {
  freeSlots({StrSlot{&i->name, 0}, {&i->text, 0}, {&i->text2048, 0}, {&i->label, 0}});
}

namespace {
template <class A, class B>
void copyLsuHostFields(const A *in, B *out) {
  // The lengths come from the destination, so the source arrays must be at least as large.
  memcpy(out->lsu_name, in->lsu_name, sizeof out->lsu_name);
  out->value_a = in->value_a;
  out->value_b = in->value_b;
  memcpy(out->text, in->text, sizeof out->text);
  memcpy(out->text2, in->text2, sizeof out->text2);
  out->value_c = in->value_c;
  out->value_d = in->value_d;
  out->size_a = in->size_a;
  out->block_size = in->block_size;
  out->size_c = in->size_c;
  memcpy(out->label, in->label, sizeof out->label);
}
}  // namespace

// The newer record's version, v11_a and v11_b are dropped.
void pgnLsuInfoV11ToV9(const PgnLsuInfoV11 *in, PgnLsuInfo *out) {
  memset(out, 0, sizeof *out);
  copyLsuHostFields(in, out);
}

void pgnLsuPropV9ToV11(const PgnLsuProp *in, PgnLsuPropV11 *out) {
  // Must come before the copies; fields without a source in the older record stay 0.
  memset(out, 0, sizeof *out);
  out->version = 9;
  memcpy(out->server_name, in->server_name, sizeof out->server_name);
  // The nested record carries a version of its own, which copyLsuHostFields does not set.
  out->info.version = 9;
  copyLsuHostFields(&in->info, &out->info);
  memcpy(out->sizes, in->sizes, sizeof out->sizes);
}
