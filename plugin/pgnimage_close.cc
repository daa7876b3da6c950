// Images: close, with the complete flag and the image's statistics
// (see pgnimage.h).
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include "lib/dm.h"
#include "lib/lib_err.h"
#include "plugin/nasfile.h"
#include "plugin/ost_conf.h"
#include "plugin/pgnimage.h"
#include "plugin/pgnimage_int.h"
#include "plugin/pgnracache.h"
#include "plugin/pgnwrcache.h"
#include "plugin/pgnzavo.h"

// ---- close -------------------------------------------------------------------------

namespace {

// Flushes the write cache, ends the adapter's BLOB and connection and logs
// the time spent in each zavo2 call.  The first failure, or 0.
int closeZavo(OstImageHandle *h, PgnSession *s) {
  int cacheErr = 0;
  if (h->write_cache) {
    cacheErr = wrCacheFlush(h->write_cache);
    wrCacheFree(h->write_cache);
    h->write_cache = nullptr;
  }
  if (h->read_cache) {
    raCacheFree(h->read_cache);
    h->read_cache = nullptr;
  }
  // With a cache flush failed the BLOB misses bytes: it is ended all the
  // same (its store must go), but the image is not complete.
  int sts = pgnzavo_disconnect(h, s);
  const ZavoImageState *st = h->zavo_state;
  OST_INFO(s, "Image Name: %s\n", h->image_name);
  double total = 0;
  for (int i = 0; i < ZS_SLOTS; i++) {
    OST_INFO(s, "zavo2_%s_time = %.6f, calls count = %u\n", pgnZavoSlotName(i),
             st->call_stats[i].total_seconds, st->call_stats[i].count);
    total += st->call_stats[i].total_seconds;
  }
  OST_INFO(s, "total_time of zavo2 APIs = %.6f\n", total);
  if (h->open_mode & 0x1)
    OST_INFO(s, "Image Name: %s, link bytes virtual_tx=%llu, actual_tx=%llu, virtual_rx=%llu, "
             "actual_rx=%llu\n", h->image_name, (unsigned long long)h->link_totals[0],
             (unsigned long long)h->link_totals[2], (unsigned long long)h->link_totals[1],
             (unsigned long long)h->link_totals[3]);
  pgnzavo_finalize(h);
  return cacheErr ? cacheErr : sts;
}

}  // namespace

int pgn_close_image(OstImageHandle *h, int c) {
  static const char kFunc[] = "pgn_close_image";
  const double callStart = ostNowSeconds();
  PgnSession *s = pgnImageServerName(h);
  int sts = pgnCheckInitialized(kFunc, s);
  if (sts != STS_OK) return sts;
  if (!h) return STS_EINVAL;
  OST_DEBUG(s, "ENTER %s: ih=%p, completeFlag=0x%x\n", kFunc, static_cast<void *>(h), c);
  if (!h->server) return STS_EINVAL;
  OstServerHandle *sh = h->server;
  OST_DEBUG(s, "%s: %s\n", kFunc, h->image_name);
  const bool writable = h->open_mode & 0x1;

  // 2. Durability.  dmErr: the data mover lost or refused data; fileErr: the
  // NAS file could not be made durable (both in their own currencies).
  int dmErr = 0, fileErr = 0;
  if (h->dm_file && writable) {
    int rc = dm_synchronize(h->dm_file);
    if (rc != 0) {
      OST_ERROR(s, "dm_synchronize(%p) returned %s\n", static_cast<void *>(h->dm_file),
                lib_err_name(rc));
      h->dm_file = nullptr;  // the data mover has released it
      dmErr = rc;
    }
  }
  if (h->nas_fd >= 0 && writable && ostNasSync(h->nas_fd) != 0) {
    fileErr = errno;
    OST_ERROR(s, "Sync of image file failed:%s\n", strerror(fileErr));
  }

  // 3, 4. Pending optimized duplication and synthetics.
  int pending = 0;
  if (h->opdup_flags & 0x2) {
    OST_ERROR(s, "opdup flags = 0x%x, previous flush of source failed, abort target\n",
              h->opdup_flags);
    pending = STS_EABORT;
  }
  if (h->opdup_partner) {
    if (!(h->opdup_flags & 0x2)) {
      int rc = pgn_flush_accumulated_source(h->partner_type == 2 ? h : h->opdup_partner, 0);
      if (rc != STS_OK) {
        OST_ERROR(s, "Failed to flush pending copy requests, error=%d\n", rc);
        pending = rc;
      }
    }
    h->opdup_partner->opdup_partner = nullptr;
    h->opdup_partner->partner_type = 0;
  }
  if (h->opsynth.failed == 1) {
    OST_ERROR(s, "Previous flush of opsynth extents failed on this image %s. Aborting ...\n",
              h->image_name);
    pending = STS_EABORT;
    ostSynthUnlink(&h->opsynth);
  } else if (h->opsynth.partner) {
    OST_DEBUG(s, "%s: calling opsynth_flush; img_handle=%p\n", kFunc,
              h->opsynth.role == OST_OPSYNTH_SOURCE ? static_cast<void *>(h)
                                                    : h->opsynth.partner->owner);
    int rc = ostSynthFlushImage(h);
    if (rc != STS_OK && pending == 0) pending = rc;
  }

  // 5. The deduplication path: the last BLOB ends (tag held, extent
  // recorded) before the appliance hears whether the image is complete.
  int zavoErr = 0;
  if (pgnIsZavoKind(h->transport) && h->zavo_state) zavoErr = closeZavo(h, s);

  // 6. The remote file.
  if (h->dm_file) {
    int rc = dm_close(h->dm_file);
    h->dm_file = nullptr;
    if (rc != 0) {
      OST_ERROR(s, "dm_close(%s) returned %s\n", h->image_name, lib_err_name(rc));
      if (dmErr == 0) dmErr = rc;
    }
  }
  // The NAS file is closed before the appliance hears of the image, so that
  // a failing close (data the share did not take) still counts.
  if (h->nas_fd >= 0) {
    if (ostNasClose(h->nas_fd) != 0 && writable && fileErr == 0) {
      fileErr = errno;
      OST_ERROR(s, "Close of image file failed:%s\n", strerror(fileErr));
    }
    h->nas_fd = -1;
  }
  if (dmErr == 0 && h->dm_error != 0 && writable) dmErr = h->dm_error;

  // 7. The complete flag: nothing that did not reach the appliance is
  // reported complete.
  int dataErr = dmErr ? libErrToStsErr(dmErr) : fileErr ? errnoToStsErr(fileErr) : 0;
  if (dataErr == 0 && writable && h->write_error) dataErr = h->write_error;
  if (dataErr == 0 && zavoErr) dataErr = zavoErr;
  if (dataErr || (pending && writable)) {
    // A copy or include that did not all arrive leaves the image short too.
    if (c) OST_ERROR(s, "Image %s is not complete: its data did not all reach the server\n",
                     h->image_name);
    c = 0;
  } else if (c && ostSettings.LEGACY_BACKUP_OPT && h->open_mode == OST_IMG_MODE_CREATED &&
             (sh->flags & (OST_SH_FLAG_IMAGE_CREATED | OST_SH_FLAG_OPSYNTH)) ==
                 OST_SH_FLAG_IMAGE_CREATED &&
             !strstr(h->image_name, "_HDR_")) {
    double left =
        static_cast<double>(ostSettings.LEGACY_BACKUP_OPT) - (ostNowSeconds() - callStart);
    if (left > 0) usleep(static_cast<useconds_t>(left * 1e6));
  }

  // 8. Tell the appliance.
  int closeSts = pgn_close_image_mi(sh, h->server_image_id, c);

  // 9. Statistics and the handle.
  if (!dataErr) {
    double e = ostNowSeconds() - h->start_time;
    if (h->bytes_read) {
      unsigned long long kb = h->bytes_read >> 10;
      OST_INFO(s, "Image Name: %s, KB read=%llu, KB/sec=%.1f plugin time=%.1f%%\n", h->image_name,
               kb, e > 0 ? kb / e : 0.0, e > 0 ? h->read_seconds / e * 100 : 100.0);
    }
    if (h->bytes_written) {
      double own = ostNowSeconds() - callStart;
      h->write_seconds += own;
      h->loxen_seconds += own;
      unsigned long long kb = h->bytes_written >> 10;
      if (h->bytes_included) {
        unsigned long long all = (h->bytes_written + h->bytes_included) >> 10;
        OST_INFO(s,
                 "Image Name: %s, KB ingested=%llu, KB/sec=%.1f, plugin time=%.1f%%, KB "
                 "synthesized=%llu, KB written=%llu, synth plugin time=%.1f, write Plugin "
                 "time=%.1f, optimization %.1f%%\n",
                 h->image_name, all, e > 0 ? all / e : 0.0,
                 e > 0 ? (h->write_seconds + h->include_seconds) / e * 100 : 0.0,
                 (unsigned long long)(h->bytes_included >> 10), kb, h->include_seconds,
                 h->write_seconds,
                 static_cast<double>(h->bytes_included) /
                     static_cast<double>(h->bytes_written + h->bytes_included) * 100);
      } else {
        OST_INFO(s, "Image Name: %s, KB written=%llu, KB/sec=%.1f, plugin time=%.1f%%\n",
                 h->image_name, kb, e > 0 ? kb / e : 0.0,
                 e > 0 ? h->write_seconds / e * 100 : 100.0);
      }
    }
  }
  OstImageHandle *partner = h->partner_type == 2 ? h->opdup_partner : nullptr;
  pgnImageFree(h);
  dec_OSTHandleCount();

  // 10, 11. The result and the server reference.
  int result = dataErr ? dataErr : pending ? pending : closeSts;
  if (result != STS_OK && partner) {
    partner->opdup_flags |= 0x2;
    OST_WARN(s, "%s: marking %s for close failure\n", kFunc, partner->image_name);
  }
  if (sh->refcnt <= 0) {
    OST_ERROR(s, "storage server handle (%p) refcnt=%d\n", static_cast<void *>(sh), sh->refcnt);
    result = STS_ESOFTWARE;
  } else {
    sh->refcnt--;
  }
  PGN_LOG_EXIT(s, kFunc, result, "ih=%p\n", static_cast<void *>(nullptr));
  return result;
}
