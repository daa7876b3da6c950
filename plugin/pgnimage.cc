// Images: names, flags and the small helpers the image modules share, and
// the conversions between the internal and the host's v10/v11 records
// (see pgnimage.h).  Create and open are in pgnimage_open.cc, reads and
// writes in pgnimage_io.cc, close in pgnimage_close.cc, properties, lists
// and delete in pgnimage_prop.cc.
#include "plugin/pgnimage.h"

#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>

#include "lib/lib_util.h"
#include "plugin/nasfile.h"
#include "plugin/pgnalert.h"
#include "plugin/pgnimage_int.h"
#include "plugin/pgnracache.h"
#include "plugin/pgnwrcache.h"
#include "plugin/pgnzavo.h"
#include "plugin/ost_conf.h"

namespace {

// A name component fit for a path: terminated within its field, no "/" and
// no "..".  Empty is allowed only where the caller says so.
bool componentValid(const char *s, size_t field, bool mayBeEmpty) {
  // The search for the NUL stays within the field, so an unterminated field is refused before
  // strchr and strstr could run past its end.
  const void *nul = memchr(s, '\0', field);
  if (!nul) return false;
  if (!mayBeEmpty && s[0] == '\0') return false;
  // Both slash kinds are refused, and ".." anywhere in the name, so "a..b" fails just as ".."
  // does.
  return strchr(s, '/') == nullptr && strchr(s, '\\') == nullptr && strstr(s, "..") == nullptr;
}

}  // namespace

// ---- shared by the image modules -------------------------------------------------

std::string pgnImageNasPath(const OstServerHandle *sh, const char *lsu, const PgnImageDef *d) {
  // Joins the names unchecked, so callers need pgnImageNamesValid first. Base name "b" with date
  // "1" gives the leaf "b_1.img".
  return ostNasPath(sh->server_name, sh->host, lsu,
                    (std::string(d->basename) + "_" + d->date + ".img").c_str());
}

// The data mover's name for the same image: server "s", host "h", LSU "l", base name "b" and date
// "1" give "s_h/l/b_1.img".
std::string pgnImageDmName(const OstServerHandle *sh, const char *lsu, const PgnImageDef *d) {
  return std::string(sh->server_name) + "_" + sh->host + "/" + lsu + "/" + d->basename + "_" +
         d->date + ".img";
}

// Arrives at the same string as pgnImageDmName from the handle alone, because image_name already
// holds the base name, date and ".img".
std::string pgnImageReopenName(const OstImageHandle *h) {
  const OstServerHandle *sh = h->server;
  return std::string(sh->server_name) + "_" + sh->host + "/" + h->lsu_name + "/" + h->image_name;
}

// Releases what is still attached, so it also serves a handle that is only partly set up. nas_fd
// must be -1 when there is no file, since 0 counts as an open descriptor. The server's refcnt, the
// open-handle count and dm_file are left alone; pgn_close_image deals with those itself.
void pgnImageFree(OstImageHandle *h) {
  if (!h) return;
  if (h->nas_fd >= 0) ostNasClose(h->nas_fd);
  if (h->write_cache) wrCacheFree(h->write_cache);
  if (h->read_cache) raCacheFree(h->read_cache);
  // Only a close that could not run its deduplication step leaves a state.
  if (h->zavo_state) {
    pgnzavo_disconnect(h, h->host_session);
    pgnzavo_finalize(h);
  }
  free(h);
}

namespace {

OstImageHandle *cellImage(void *cell) { return *static_cast<OstImageHandle **>(cell); }

// The caches take an untyped context pointer for their callbacks; this heap cell carries the image
// handle there, and cellImage takes it out again. Null when memory runs out.
void *newCell(OstImageHandle *h) {
  auto **cell = static_cast<OstImageHandle **>(malloc(sizeof(OstImageHandle *)));
  if (cell) *cell = h;
  return cell;
}

}  // namespace

// Passes cached data to the adapter, split where the current BLOB ends. With max_blob_size 100,
// blob_offset 90 and n 30, it writes 10 bytes at off and then 20 at off + 10. There is one split
// at most, so the whole remainder goes out in a single call.
int pgnZavoWriteCallback(const void *data, uint64_t off, uint64_t n, void *cell) {
  OstImageHandle *h = cellImage(cell);
  const ZavoImageState *st = h->zavo_state;
  const unsigned char *p = static_cast<const unsigned char *>(data);
  uint64_t w = 0;
  // The first part fills the current BLOB, so the adapter starts the next.
  if (st->blob_offset + n > st->max_blob_size) {
    const uint64_t first = st->max_blob_size - st->blob_offset;
    int sts = pgnzavo_write(h, p, first, off, &w);
    if (sts != STS_OK) return sts;
    // A short count under an OK status is still a failure: going on would leave a gap in the
    // image's data.
    if (w != first) return STS_ESOFTWARE;
    p += first;
    off += first;
    n -= first;
  }
  int sts = pgnzavo_write(h, p, n, off, &w);
  if (sts != STS_OK) return sts;
  return w == n ? STS_OK : STS_ESOFTWARE;
}

// Unlike the write callback, a short read is no error here; the caller learns the length from got.
int pgnZavoReadCallback(void *buf, uint64_t off, uint64_t n, void *cell, uint64_t *got) {
  OstImageHandle *h = cellImage(cell);
  int sts = pgnzavo_read(h, h->host_session, buf, n, off, got);
  if (sts != STS_OK)
    OST_ERROR(h->host_session, "pgnzavo_read failed, offset=%llu, length=%llu, rc=%d\n",
              (unsigned long long)off, (unsigned long long)n, sts);
  else
    OST_TRACE(h->host_session,
              "pgnzavo_read complete, offset=%llu, length=%llu, bytes_read=%llu\n",
              (unsigned long long)off, (unsigned long long)n, (unsigned long long)*got);
  return sts;
}

int pgnWriteCacheInit(OstImageHandle *h) {
  void *cell = newCell(h);
  if (!cell) return STS_ENOMEM;
  int sts = wrCacheCreate(ostSettings.LOXEN_WRITE_CACHE_SIZE, pgnZavoWriteCallback, cell,
                          &h->write_cache);
  // The cell is freed here only when no cache was made that could use it.
  if (sts != STS_OK) free(cell);
  return sts;
}

int pgn_read_ahead_cache_init(OstImageHandle *h) {
  void *cell = newCell(h);
  if (!cell) return STS_ENOMEM;
  OST_DEBUG(h->host_session, "%s: initialize using cache size %llu\n", "pgn_read_ahead_cache_init",
            (unsigned long long)ostSettings.LOXEN_READ_CACHE_SIZE);
  int sts = raCacheCreate(ostSettings.LOXEN_READ_CACHE_SIZE, pgnZavoReadCallback, cell,
                          &h->read_cache);
  if (sts != STS_OK) free(cell);
  return sts;
}

// The caches come last because their callbacks work through the adapter state and session set up
// before them. A failing step returns at once and undoes nothing; what is already attached to the
// handle stays for pgnImageFree.
int ost_init_zavo_iopath(OstImageHandle *h) {
  int sts = pgnZavoApiInit();
  if (sts != STS_OK) return sts;
  sts = pgnzavo_initialize(h, h->server->server_config);
  if (sts != STS_OK) return sts;
  sts = pgnzavo_connect_new_session(h);
  if (sts != STS_OK) return sts;
  // Bit 0x1 decides which cache an image gets, so it never gets both here: OST_IMG_MODE_CREATED
  // (0xC1) has it set, OST_IMG_MODE_READ (0) has not. A cache size of 0 turns that cache off, and
  // the call still succeeds.
  if (ostSettings.LOXEN_WRITE_CACHE_SIZE != 0 && (h->open_mode & 0x1)) {
    sts = pgnWriteCacheInit(h);
    if (sts != STS_OK) return sts;
  }
  if (ostSettings.LOXEN_READ_CACHE_SIZE != 0 && !(h->open_mode & 0x1))
    return pgn_read_ahead_cache_init(h);
  return STS_OK;
}

// Accepts a null lsu or d, so that calls refused for missing arguments can log their exit too.
void pgnImageLogExit(PgnSession *s, const char *func, int sts, const PgnLsu *lsu,
                     const PgnImageDef *d) {
  PGN_LOG_EXIT(s, func, sts, "lsu=%s, sh=%p, basename=%s, date=%s\n", lsu ? lsu->lsu_name : "",
               lsu ? lsu->server_handle : nullptr, d ? d->basename : "", d ? d->date : "");
}

// ---- names, flags and small helpers ------------------------------------------------

bool pgnImageNamesValid(const char *lsu, const PgnImageDef *def) {
  if (!lsu || !def) return false;
  // The LSU name comes as a bare pointer, so its limit is given as 1024, the size of lsu_name in
  // the image handle. Only the date may be empty.
  return componentValid(lsu, 1024, false) &&
         componentValid(def->basename, sizeof def->basename, false) &&
         componentValid(def->date, sizeof def->date, true);
}

// Null gives null, which lets pgn_close_image ask for the session before it has checked its
// handle.
PgnSession *pgnImageServerName(const OstImageHandle *h) {
  return h ? pgnServerName(h->server) : nullptr;
}

PgnSession *pgnImageListServerName(const OstImageListHandle *list) {
  return list ? pgnServerName(list->server) : nullptr;
}

void BackupExecImageDateFixup(PgnSession *tag, PgnImageDef *dst, const PgnImageDef *src) {
  // The fix is made in the copy, so the caller's src stays as it was. The two records must not
  // overlap.
  memcpy(dst, src, sizeof *dst);
  // Only the prefix counts, so "BEOST_1" matches too. Its file then ends in "_0000000000.img"
  // instead of "_.img".
  if (strncmp(dst->basename, "BEOST", 5) == 0 && dst->date[0] == '\0') {
    bounded_strcpy(dst->date, "0000000000", sizeof dst->date);
    OST_WARN(tag, "%s: BackupExec: img_date field is empty\n", "BackupExecImageDateFixup");
  }
}

char *pgnFlagsToText(uint32_t flags, char *buf) {
  static const struct {
    uint32_t bit;
    const char *name;
  } kFlags[] = {
      {OST_IMG_FLAG_HYBRID, "OST_IMG_FLAG_HYBRID"},
      {OST_IMG_FLAG_ENCRYPTION, "OST_IMG_FLAG_ENCRYPTION"},
      {OST_IMG_FLAG_ENCRYPTION_AES_128_BIT, "OST_IMG_FLAG_ENCRYPTION_AES_128_BIT"},
      {OST_IMG_FLAG_ENCRYPTION_AES_256_BIT, "OST_IMG_FLAG_ENCRYPTION_AES_256_BIT"},
      {OST_IMG_FLAG_ENCRYPTION_TLS_AES_256_BIT, "OST_IMG_FLAG_ENCRYPTION_TLS_AES_256_BIT"},
      {OST_IMG_FLAG_CHARGEBACK, "OST_IMG_FLAG_CHARGEBACK"},
      {OST_IMG_FLAG_DM_ENCRYPTION, "OST_IMG_FLAG_DM_ENCRYPTION"},
      {OST_IMG_FLAG_DM_FALLBACK, "OST_IMG_FLAG_DM_FALLBACK"},
  };
  const size_t size = 1024;
  buf[0] = '\0';
  if (flags == 0) {
    bounded_strcpy(buf, "NONE", size);
    return buf;
  }
  size_t len = 0;
  for (const auto &f : kFlags) {
    if (!(flags & f.bit)) continue;
    int n = snprintf(buf + len, size - len, "%s%s", len ? " | " : "", f.name);
    // snprintf returns the length it wanted, not what fitted. Capping len at size - 1 keeps size -
    // len from wrapping to a huge value in the next call.
    if (n > 0) len = len + static_cast<size_t>(n) < size ? len + static_cast<size_t>(n) : size - 1;
    // Clearing the named bits leaves the unnamed ones for the last step: 0x11 becomes
    // "OST_IMG_FLAG_HYBRID | UNKNOWN (0x10)".
    flags &= ~f.bit;
  }
  if (flags) snprintf(buf + len, size - len, "%sUNKNOWN (0x%x)", len ? " | " : "", flags);
  return buf;
}

void process_admin_alert(uint32_t seconds, OstImageHandle *h, const char *text, int kind) {
  if (!h) return;
  pgnServerAdminAlert(h->server, h->server_image_id, seconds, text, kind);
}

// ---- record conversions ----------------------------------------------------------------

namespace {

// The fields both image definition forms share.
template <class Out, class In>
void copyDefFields(Out *out, const In &in) {
  // Each text is bounded by the size of the destination's field, as the two record types need not
  // have equal field sizes.
  bounded_strcpy(out->basename, in.basename, sizeof out->basename);
  bounded_strcpy(out->date, in.date, sizeof out->date);
  bounded_strcpy(out->date2, in.date2, sizeof out->date2);
  bounded_strcpy(out->text, in.text, sizeof out->text);
  out->value_a = in.value_a;
  out->value_b = in.value_b;
  bounded_strcpy(out->short_text, in.short_text, sizeof out->short_text);
}

}  // namespace

void pgnImageDefToV10(const PgnImageDef *in, PgnImageDefV11 *out) {
  // Clearing first means that fields without a counterpart in the internal record reach the host
  // as zeros, not as stale memory.
  memset(out, 0, sizeof *out);
  copyDefFields(out, *in);
  out->version = PGN_IMAGE_DEF_V11_VERSION;
}

// The version of the incoming record is not looked at, and the internal form does not receive it.
void pgnImageDefFromV10(const PgnImageDefV11 *in, PgnImageDef *out) {
  PgnImageDefV11 copy = *in;  // in and out may not overlap, but be safe
  memset(out, 0, sizeof *out);
  copyDefFields(out, copy);
}

void pgnImagePropToV10(const PgnImageInfo *in, PgnImageInfoV11 *out) {
  memset(out, 0, sizeof *out);
  // The nested definition gets its version from this call, so it must come after the memset, which
  // would erase it.
  pgnImageDefToV10(&in->def, &out->def);
  bounded_strcpy(out->text, in->text, sizeof out->text);
  bounded_strcpy(out->text2, in->text2, sizeof out->text2);
  out->size_a = in->size_a;
  out->size_b = in->size_b;
  out->status_flags = in->status_flags;
}

// This is the wall clock, which can be set back, so a difference of two results may be zero or
// negative. pgn_close_image therefore tests the elapsed time before dividing by it.
double ostNowSeconds() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}
