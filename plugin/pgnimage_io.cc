// Images: writes (with LSU space reservation on the share paths) and reads
// (data-mover pieces checked against their page digests) (see pgnimage.h).
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <time.h>

#include <string>

#include "lib/dm.h"
#include "lib/dm_opts.h"
#include "lib/lib_err.h"
#include "lib/md5.h"
#include "plugin/nasfile.h"
#include "plugin/ost_conf.h"
#include "plugin/pgnimage.h"
#include "plugin/pgnimage_int.h"
#include "plugin/pgnracache.h"
#include "plugin/pgnwrcache.h"
#include "plugin/pgnzavo.h"

// ---- write -------------------------------------------------------------------------

namespace {

// Asks the server to set aside n bytes for the image before a share write. The exchange is told
// not to log a refusal itself, so that the line here can name the request.
int reserveSpace(OstImageHandle *h, uint64_t n) {
  ost_reserve_lsuspace_req req{h->server_image_id, n};
  OstRequest<ost_status_reply> q(h->server->conn, OST_RESERVE_LSUSPACE);
  int status = 0;
  int sts = pgnImageExchange(q, h->server->conn, &req, "OST_RESERVE_LSUSPACE", false, &status);
  // status stays 0 when the send failed or no reply came. The exchange has logged those already,
  // so only an error the server answered with is logged here.
  if (sts != STS_OK && status != 0)
    OST_ERROR(h->host_session, "Received error(%d) from server for OST_RESERVE_LSUSPACE\n", sts);
  return sts;
}

// Reports n reserved bytes that were not written, by the same message as pgnSendWriteImage. A
// write that failed outright passes its whole length, a short one only the rest: 1000 reserved and
// 600 written gives 400.
int giveBack(OstImageHandle *h, uint64_t n) {
  return pgnSendWriteImage(h->server->conn, h->server_image_id, n);
}

}  // namespace

// A failure here concerns the space accounting, not the image's data. The code is returned so that
// the caller can choose: the write's error paths ignore it and keep their own error, while a short
// write takes it as its result.
int pgnSendWriteImage(OstConnection *conn, uint64_t serverImageId, uint64_t bytes) {
  ost_write_image_req req{serverImageId, bytes};
  OstRequest<ost_status_reply> q(conn, OST_WRITE_IMAGE);
  int sts = pgnImageExchange(q, conn, &req, "OST_WRITE_IMAGE");
  if (sts != STS_OK)
    OST_ERROR(conn ? static_cast<PgnSession *>(conn->tag) : nullptr,
              "LSU information might show incorrect used bytes\n");
  return sts;
}

// Works in a fixed order: checks, pending includes, space reservation, the data by the handle's
// transport, then the accounting. A short write can still return STS_OK, so the caller must
// compare *written with len.
int pgn_write_image(OstImageHandle *h, void *, const void *buf, uint64_t len, uint64_t off,
                    uint64_t *written) {
  static const char kFunc[] = "pgn_write_image";
  const double start = ostNowSeconds();
  PgnSession *s = pgnImageServerName(h);
  int sts = pgnCheckInitialized(kFunc, s);
  if (sts != STS_OK) return sts;
  // These early returns bypass exitWith, which reads *written and the handle and so needs the
  // pointers checked first.
  if (!h || !h->server || !buf || !written) return STS_EINVAL;
  OST_TRACE(s, "ENTER %s: ih=%p, sh=%p, imgname=%s, offset=%lld, len=%lld\n\n", kFunc,
            static_cast<void *>(h), static_cast<void *>(h->server), h->image_name, (long long)off,
            (long long)len);
  *written = 0;
  // Every return from here on passes through this, so that each ENTER line gets its EXIT line.
  // Codes that pgnExitIsQuiet accepts are logged as trace, other failures as errors.
  auto exitWith = [&](int code) {
    if (code == STS_OK || pgnExitIsQuiet(code))
      OST_TRACE(s, "EXIT %s: (%s:%d) ih=%p, bytesWritten=%lld\n", kFunc, getStsErrStr(code), code,
                static_cast<void *>(h), (long long)*written);
    else
      OST_ERROR(s, "EXIT %s: (%s:%d) ih=%p, bytesWritten=%lld\n", kFunc, getStsErrStr(code), code,
                static_cast<void *>(h), (long long)*written);
    return code;
  };
  // Bit 0 of open_mode marks a handle as writable. The read path tests the same bit the other way
  // round, so a handle is either written or read, not both.
  if (!(h->open_mode & 0x1)) {
    OST_ERROR(s, "write attempted on read-only image (%s)\n", h->image_name);
    return exitWith(STS_EINVAL);
  }
  // An empty write succeeds before anything is reserved, flushed or cleared, so a pending
  // OST_OP_LAST_INCLUDE still counts for the next write that has data.
  if (len == 0) {
    OST_DEBUG(s, "Length is zero\n");
    return exitWith(STS_OK);
  }
  // The limit holds for every transport: 2147483647 bytes pass, 2147483648 are refused. Nothing
  // has been written yet, so write_error is left alone.
  if (len > 0x7fffffffu) return exitWith(STS_EINVAL);  // the data mover counts in int32
  // A write that fails from here on may have left part of its data behind:
  // the image can no longer be closed complete.
  auto failed = [&](int code) {
    // The first error is kept; later failures do not replace it.
    if (code != STS_OK && h->write_error == 0) h->write_error = code;
    return exitWith(code);
  };
  if (pgnIsZavoKind(h->transport)) {
    // The deduplication path is set up by the first write that needs it. The trace below reads
    // zavo_state, so this has to come first.
    if (!h->zavo_state && (sts = ost_init_zavo_iopath(h)) != STS_OK) return failed(sts);
    OST_TRACE(s, "ZAVO current_image_offset=%lld, current_blob_offset=%lld\n",
              (long long)h->zavo_state->image_offset, (long long)h->zavo_state->blob_offset);
  }
  // Remembered before the bit is cleared below, because the extent count further down still needs
  // it.
  const bool afterInclude = h->op_bits & OST_OP_LAST_INCLUDE;
  // Includes still pending into this image go first, so that bytes land in
  // the order the host asked for them.
  h->op_bits &= ~static_cast<uint32_t>(OST_OP_LAST_INCLUDE);
  if (h->opsynth.partner && h->opsynth.role == OST_OPSYNTH_TARGET) {
    sts = ostSynthFlushImage(h);
    if (sts != STS_OK) return exitWith(sts);
  }
  const uint32_t t = h->transport;
  // Space is reserved before any byte goes out, so a refusal leaves the file untouched. From here
  // on, bytes that do not get written have to be reported through giveBack.
  if (t == OST_TRANSPORT_NAS || t == OST_TRANSPORT_DM_NAS) {
    sts = reserveSpace(h, len);
    if (sts != STS_OK) return failed(sts);
  }
  long long got = 0;
  if (pgnIsZavoKind(t)) {
    OST_TRACE(s, "lsu reserve space size is %llu\n", (unsigned long long)len);
    sts = pgnzavo_reserve_lsu(h, len, 1);
    // Only a lack of space is tried again, with the last argument 0 in place of 1. Any other error
    // ends the write at once.
    if (sts == STS_ENOSPC) sts = pgnzavo_reserve_lsu(h, len, 0);
    if (sts != STS_OK) return failed(sts);
    // Counts runs of data, not calls: a run starts at offset 0 or with the first write after an
    // include. Writes at 0 and 4096, then one at 8192 with the include bit set, make two.
    if (off == 0 || afterInclude) h->data_extents++;
    uint64_t w = 0;
    if (h->write_cache) {
      // The cache returns a status but no byte count, so success is taken as the full length.
      sts = wrCacheWrite(h->write_cache, buf, off, len);
      if (sts == STS_OK) w = len;
    } else {
      sts = pgnzavo_write(h, buf, len, off, &w);
    }
    if (sts != STS_OK) {
      OST_ERROR(s, "Write to image failed. STS Error: %d\n", sts);
      return failed(sts);
    }
    got = static_cast<long long>(w);
  } else if (t == OST_TRANSPORT_DM || t == OST_TRANSPORT_DM_NAS) {
    if (!h->dm_file) return failed(STS_EINVAL);
    if (t == OST_TRANSPORT_DM) {
      // dm_error is sticky on the plain data-mover transport: once a check has failed or a write
      // came up short, every later write fails here without reaching the file.
      if (h->dm_error != 0) return failed(libErrToStsErr(h->dm_error));
      time_t now = time(nullptr);
      // The check runs at most once per OST_DM_CHECK_SECS, not for each write. The time is stored
      // before the result is looked at, so a failed check also counts as done.
      if (now - h->last_dm_check >= OST_DM_CHECK_SECS) {
        int rc = dm_check(h->dm_file);
        h->last_dm_check = now;
        if (rc != 0) {
          OST_ERROR(s, "dm_check(%p) returned %d\n", static_cast<void *>(h->dm_file), rc);
          h->dm_error = rc;
          return failed(libErrToStsErr(rc));
        }
      }
    }
    // The cast cannot lose bits, because len was limited to 0x7fffffff above.
    int rc = dm_write(h->dm_file, buf, off, static_cast<int32_t>(len));
    if (rc < 0) {
      sts = libErrToStsErr(rc);
      OST_ERROR(s, "Write to image failed.  dm_error: %d, STS Error: %d\n", rc, sts);
      if (ostSettings.IO_PATH == OST_IO_PATH_DM_NAS) giveBack(h, len);
      return failed(sts);
    }
    got = rc;
  } else {
    if (ostNasSeek(h->nas_fd, off) != 0) {
      // errno is copied first, since the logging and the message sent by giveBack may change it.
      int e = errno;
      OST_ERROR(s, "Seek to %lld failed:%s\n", (long long)off, strerror(e));
      giveBack(h, len);
      return failed(errnoToStsErr(e));
    }
    int64_t w = ostNasWrite(h->nas_fd, buf, len);
    if (w < 0) {
      int e = errno;
      sts = errnoToStsErr(e);
      OST_ERROR(s, "Write to image failed.  ost_ret: %d, STS Error: %d  error:%s\n", e, sts,
                strerror(e));
      giveBack(h, len);
      return failed(sts);
    }
    got = w;
  }
  *written = static_cast<uint64_t>(got);
  if (*written == len) {
    // The clock started on entry, so the time includes flushing pending includes and reserving
    // space.
    double e = ostNowSeconds() - start;
    h->write_seconds += e;
    h->loxen_seconds += e;
    h->bytes_written += *written;
    sts = STS_OK;
  } else {
    // A short write here is taken as a full disk. Setting dm_error makes the following writes fail
    // too, so no data lands after the gap.
    if (t == OST_TRANSPORT_DM) {
      sts = STS_ENOSPC;
      h->dm_error = DM_ERR_NOSPC;
    } else {
      // The unwritten rest is reported and only the written part counted. If the report succeeds,
      // sts is STS_OK and the call returns success with *written below len.
      sts = giveBack(h, len - *written);
      h->bytes_written += *written;
    }
    OST_ERROR(s,
              "Write is only partially successful. Requested: %lld, actual written: %lld, return "
              "value: %d\n",
              (long long)len, (long long)*written, sts);
    if (sts != STS_OK) return failed(sts);
  }
  // last_stats_log is shared with pgn_read_image, so the handle logs its totals at most once per
  // interval.
  if (ostGetLogLevel() == OST_LOG_DEBUG && time(nullptr) - h->last_stats_log >= OST_STATS_LOG_SECS) {
    h->last_stats_log = time(nullptr);
    OST_DEBUG(s, "%s: ih=%p, total bytes written = %lld\n", kFunc, static_cast<void *>(h),
              (long long)h->bytes_written);
  }
  return exitWith(sts);
}

// ---- read --------------------------------------------------------------------------

namespace {

// dm_read in pieces the data mover accepts, each checked against its page
// digest when those are on.  Bytes read, or a negative library code (with
// *digestBad set for a digest mismatch).
long long dmReadAll(OstImageHandle *h, unsigned char *buf, uint64_t off, uint64_t len,
                    bool *digestBad) {
  *digestBad = false;
  const bool digests = get_comp_data_chksums() != 0;
  uint64_t total = 0;
  while (total < len) {
    // Takes the smaller of the rest and DM_MAX_READ: a length of DM_MAX_READ + 10 needs two reads,
    // the second of 10 bytes.
    uint64_t piece = len - total < DM_MAX_READ ? len - total : DM_MAX_READ;
    unsigned char digest[MD5_DIGEST_LEN] = {0};
    int rc = dm_read(h->dm_file, buf + total, static_cast<dmoff_t>(off + total),
                     static_cast<int32_t>(piece), digest);
    // An error in a later piece discards the count of the earlier ones; the caller sees only the
    // negative code.
    if (rc < 0) return rc;
    if (digests && rc > 0) {
      unsigned char mine[MD5_DIGEST_LEN];
      // The digest covers the rc bytes that came back, not the piece asked for, so a short last
      // piece still compares correctly.
      md5_digest(buf + total, rc, mine);
      char mineHex[MD5_HEX_LEN], theirs[MD5_HEX_LEN];
      md5_to_hex(mine, mineHex);
      md5_to_hex(digest, theirs);
      OST_DEBUG(h->host_session, "data digest = %s\n", mineHex);
      if (memcmp(mine, digest, sizeof mine) != 0) {
        OST_ERROR(h->host_session,
                  "data digest did not match: image name = %s, offset = %lld, bytes read = %lld, "
                  "length = %llu, exp_digest = %s, rec_digest = %s\n",
                  h->image_name, (long long)(off + total), (long long)rc,
                  (unsigned long long)piece, mineHex, theirs);
        *digestBad = true;
        // The count covers only the pieces that matched before this one. Without *digestBad the
        // caller would take it for an ordinary short read.
        return total;
      }
    }
    total += static_cast<uint64_t>(rc);
    // A short piece means the data has ended. The break also keeps a read of 0 bytes from looping
    // forever.
    if (static_cast<uint64_t>(rc) < piece) break;
  }
  return static_cast<long long>(total);
}

}  // namespace

// Opens the image's file again in the session the server handle already has; it neither starts a
// session nor creates the file. h->dm_file is overwritten without being closed, so the caller must
// be finished with the old one.
int ost_dm_reopen(OstServerHandle *sh, OstImageHandle *h) {
  PgnSession *s = pgnServerName(sh);
  if (!sh || !h || !sh->dm_session) return STS_EINVAL;
  std::string name = pgnImageReopenName(h);
  int err = 0;
  h->dm_file = dm_open(sh->dm_session, name.c_str(), ostDmOpenFlags(O_RDWR | O_SYNC), &err);
  if (h->dm_file) return STS_OK;
  OST_ERROR(s, "Failed to open DM file (%s) [%d]\n", name.c_str(), err);
  int sts = libErrToStsErr(err);
  PGN_LOG_EXIT(s, "ost_dm_reopen", sts, "\n");
  return sts;
}

// Wraps pgn_read_image_ex with the deduplication set-up, the periodic statistics and an exit line
// at the fitting log level.
int pgn_read_image(OstImageHandle *h, void *buf, uint64_t len, uint64_t off, uint64_t *bytesRead) {
  static const char kFunc[] = "pgn_read_image";
  PgnSession *s = pgnImageServerName(h);
  // Cleared ahead of the checks, so that a call refused by them also reports 0 bytes.
  if (bytesRead) *bytesRead = 0;
  int sts = pgnCheckInitialized(kFunc, s);
  if (sts != STS_OK) return sts;
  if (!h || !h->server || !buf || !bytesRead) return STS_EINVAL;
  OST_TRACE(s, "ENTER %s: ih=%p, sh=%p, offset=%lld, len=%lld\n", kFunc, static_cast<void *>(h),
            static_cast<void *>(h->server), (long long)off, (long long)len);
  if (pgnIsZavoKind(h->transport) && !h->zavo_state) sts = ost_init_zavo_iopath(h);
  // A failed set-up skips the read but not the exit line below.
  if (sts == STS_OK) sts = pgn_read_image_ex(h, buf, len, off, bytesRead);
  if (ostGetLogLevel() == OST_LOG_DEBUG && time(nullptr) - h->last_stats_log >= OST_STATS_LOG_SECS) {
    h->last_stats_log = time(nullptr);
    OST_DEBUG(s, "%s: ih=%p, total bytes read=%lld\n", kFunc, static_cast<void *>(h),
              (long long)h->bytes_read);
  }
  if (sts == STS_OK || pgnExitIsQuiet(sts))
    OST_TRACE(s, "EXIT %s: (%s:%d) ih=%p, bytesRead=%lld\n", kFunc, getStsErrStr(sts), sts,
              static_cast<void *>(h), (long long)*bytesRead);
  else
    OST_ERROR(s, "EXIT %s: (%s:%d) ih=%p, bytesRead=%lld\n", kFunc, getStsErrStr(sts), sts,
              static_cast<void *>(h), (long long)*bytesRead);
  return sts;
}

// Reads through the deduplication path, the data mover or the share. If the handle has no open
// file, the last two open one for this call alone. A short read is a success, so the caller must
// look at *bytesRead.
int pgn_read_image_ex(OstImageHandle *h, void *buf, uint64_t len, uint64_t off,
                      uint64_t *bytesRead) {
  static const char kFunc[] = "pgn_read_image_ex";
  const double start = ostNowSeconds();
  PgnSession *s = pgnImageServerName(h);
  int sts = pgnCheckInitialized(kFunc, s);
  if (sts != STS_OK) return sts;
  if (!h || !h->server || !buf || !bytesRead) return STS_EINVAL;
  OST_TRACE(s, "ENTER %s: ih=%p, sh=%p, offset=%lld, len=%lld\n", kFunc, static_cast<void *>(h),
            static_cast<void *>(h->server), (long long)off, (long long)len);
  *bytesRead = 0;
  if (h->open_mode & 0x1) {
    OST_ERROR(s, "read attempted on write-only image (%s)\n", h->image_name);
    return STS_EINVAL;
  }
  const bool zavo = pgnIsZavoKind(h->transport);
  // Repeated here for callers that do not come through pgn_read_image; after that function's own
  // set-up it does nothing.
  if (zavo && !h->zavo_state && (sts = ost_init_zavo_iopath(h)) != STS_OK) return sts;
  // Only a read starting exactly at the end is answered here, with STS_OK and 0 bytes. One
  // starting beyond it goes on to the transport.
  if (!zavo && off == h->image_size) {
    OST_DEBUG(s, "stsp_read_image_v9 bailing out early - no data\n");
    return STS_OK;
  }
  // Any nonzero remainder counts as unaligned. This only chooses the warning; the read goes ahead
  // with the offset and length as given.
  bool offOdd = off % OST_STS_BLOCK_SIZE, lenOdd = len % OST_STS_BLOCK_SIZE;
  if (offOdd && lenOdd)
    OST_WARN(s, "%s: image:%s, <offset=%lld and len=%lld> unaligned to STS_BLOCK_SIZE\n", kFunc,
             h->image_name, (long long)off, (long long)len);
  else if (offOdd)
    OST_WARN(s, "%s: image:%s, offset=%lld unaligned to STS_BLOCK_SIZE, len=%lld\n", kFunc,
             h->image_name, (long long)off, (long long)len);
  else if (lenOdd)
    OST_WARN(s, "%s: image:%s, len=%lld unaligned to STS_BLOCK_SIZE, offset=%lld\n", kFunc,
             h->image_name, (long long)len, (long long)off);

  long long got = 0;
  if (zavo) {
    uint64_t r = 0;
    sts = h->read_cache ? read_ahead_cache_read(h->read_cache, buf, off, len, &r)
                        : pgnzavo_read(h, s, buf, len, off, &r);
    if (sts != STS_OK) return sts;
    got = static_cast<long long>(r);
  } else if (h->transport == OST_TRANSPORT_DM || h->transport == OST_TRANSPORT_DM_NAS) {
    // Records that this call opened the file, so that a file the handle already held is not closed
    // below.
    bool opened = false;
    if (!h->dm_file) {
      std::string name = pgnImageReopenName(h);
      int err = 0;
      // Without a session the open is skipped and handled as a failed one.
      h->dm_file = h->server->dm_session
                       ? dm_open(h->server->dm_session, name.c_str(), ostDmOpenFlags(O_RDWR), &err)
                       : nullptr;
      if (!h->dm_file) {
        if (strstr(name.c_str(), "/BEOST_S"))
          OST_DEBUG(s, "Failed to open DM file %s with O_RDWR\n", name.c_str());
        else
          OST_ERROR(s, "Failed to open DM file %s with O_RDWR\n", name.c_str());
        return STS_ESOFTWARE;
      }
      OST_DEBUG(s, "Opened DM file %s\n", name.c_str());
      opened = true;
    }
    bool digestBad = false;
    got = dmReadAll(h, static_cast<unsigned char *>(buf), off, len, &digestBad);
    if (opened) {
      int rc = dm_close(h->dm_file);
      // Cleared at once, so that the next read opens the file anew and does not use a closed one.
      h->dm_file = nullptr;
      if (rc != 0) {
        OST_ERROR(s, "dm_close(%s) returned %s\n", h->image_name, lib_err_name(rc));
        // If both the read and the close failed, the read's error is returned. If only the close
        // failed, the count is still handed over, together with STS_ESYSCALL.
        if (got < 0) {
          OST_ERROR(s, "read(offset=%lld, len=%lld) = %d\n, %s(%d)", (long long)off,
                    (long long)len, -1, lib_err_name((int)got), (int)got);
          return libErrToStsErr(static_cast<int>(got));
        }
        *bytesRead = static_cast<uint64_t>(got);
        return STS_ESYSCALL;
      }
    }
    if (got < 0) {
      OST_ERROR(s, "read(offset=%lld, len=%lld) = %d, %s(%d)\n", (long long)off, (long long)len,
                -1, lib_err_name((int)got), (int)got);
      return libErrToStsErr(static_cast<int>(got));
    }
    // *bytesRead stays 0 here, even though buf may hold earlier pieces that matched.
    if (digestBad) return STS_ESOFTWARE;
  } else {
    // A share file opened here stays in the local fd and h->nas_fd is not changed, so each such
    // read opens and closes its own.
    int fd = h->nas_fd;
    bool opened = false;
    if (fd < 0) {
      const OstServerHandle *sh = h->server;
      std::string path = ostNasPath(sh->server_name, sh->host, h->lsu_name, h->image_name);
      fd = ostNasOpen(path.c_str(), OST_NAS_READ);
      if (fd < 0) {
        OST_ERROR(s, "Failed to open image(%s) file:%s\n", path.c_str(), strerror(errno));
        return STS_EINVAL;
      }
      OST_DEBUG(s, "Successfully opened image file %s\n", path.c_str());
      opened = true;
    }
    int64_t r = -1;
    int e = 0;
    if (ostNasSeek(fd, off) != 0) {
      e = errno;
      OST_ERROR(s, "seek failed with %s\n", strerror(e));
      if (opened) ostNasClose(fd);
      return errnoToStsErr(e);
    }
    r = ostNasRead(fd, buf, len);
    // Saved before the close, which may overwrite errno.
    e = errno;
    if (opened) ostNasClose(fd);
    if (r < 0) {
      OST_ERROR(s, "read(offset=%lld, len=%lld) = %d\n, %s(%d)\n", (long long)off, (long long)len,
                -1, strerror(e), e);
      return STS_ESOFTWARE;
    }
    got = r;
  }
  *bytesRead = static_cast<uint64_t>(got);
  // Only reads that succeed get this far, so failed ones add neither time nor bytes to the
  // handle's totals.
  h->read_seconds += ostNowSeconds() - start;
  h->bytes_read += *bytesRead;
  if (*bytesRead < len)
    OST_DEBUG(s, "bytes read is less than requested. req bytes = %lld, returned bytes = %lld\n",
              (long long)len, (long long)*bytesRead);
  return STS_OK;
}
