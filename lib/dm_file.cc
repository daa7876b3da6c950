// Data-mover files: open, paged writes and reads through the session's page
// cache, read-ahead, page digests, the reply processing that whichever call
// waits runs, and the upkeep of the shadow files (where they live and how
// they are opened is the platform's: dm_shadow.h).
//
// Pages and references: a write keeps one reference on its page until its
// reply is processed; a read reply keeps one while its data lands in the
// page (PCACHE_PENDING); a caller copying from or into a page holds one.
// The transport's hooks take page locks under the endpoint lock, so no page
// lock is held here while the transport is called.
#include "lib/dm.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include "lib/dm_opts.h"
#include "lib/dm_shadow.h"
#include "lib/lib_err.h"
#include "lib/lib_util.h"
#include "lib/md5.h"

namespace {

const int k_key = 1;
const int k_write_ra = 16;

void plock(pcache_entry_t *p) { ost_mutex_lock(&p->lock); }
void punlock(pcache_entry_t *p) { ost_mutex_unlock(&p->lock); }

bool digest_zero(const unsigned char d[MD5_DIGEST_LEN]) {
  for (int i = 0; i < MD5_DIGEST_LEN; i++)
    if (d[i] != 0) return false;
  return true;
}

int64_t elapsed_ns(const struct timespec &t0) {
  struct timespec t1;
  clock_gettime(CLOCK_MONOTONIC, &t1);
  return (int64_t)(t1.tv_sec - t0.tv_sec) * 1000000000LL + (t1.tv_nsec - t0.tv_nsec);
}

void add_time(int64_t *secs, int64_t *nsecs, int64_t ns) {
  *nsecs += ns;
  *secs += *nsecs / 1000000000LL;
  *nsecs %= 1000000000LL;
}

// The first failure of a file's writes; kept until the file is closed.
void note_write_error(dm_file_t *df, int err) {
  if (df->wr_err == 0) df->wr_err = err;
  if (file_io_get_error(df->f) == 0) file_io_set_error(df->f, err);
}

// The failure a new transfer of this file must report first.
int pending_error(const dm_file_t *df) {
  return df->wr_err != 0 ? df->wr_err : file_io_get_error(df->f);
}

// A read reply's page rides in the message's last scatter element, which is
// never handed to the transport (a reply uses at most two).
void stash_page(xcomm_msg_t *m, pcache_entry_t *pce) {
  m->sgl[XCOMM_MAX_SGL - 1].iov_base = pce;
  m->sgl[XCOMM_MAX_SGL - 1].iov_len = 0;
}
pcache_entry_t *stashed_page(xcomm_msg_t *m) {
  return (pcache_entry_t *)m->sgl[XCOMM_MAX_SGL - 1].iov_base;
}

// A read reply given up before all of its data arrived: the page holds part
// of it, so it is unbound as well as released.
void rd_reply_dropped(xcomm_endp_t *endp, xcomm_msg_t *rsp) {
  dm_client_t *dc = (dm_client_t *)endp->user_data;
  pcache_entry_t *pce = stashed_page(rsp);
  rsp->release_cb = nullptr;
  stash_page(rsp, nullptr);
  if (dc == nullptr || pce == nullptr) return;
  plock(pce);
  pcache_clear_state(dc->pc, pce, PCACHE_PENDING, 0);
  memset(pce->digest, 0, sizeof pce->digest);
  if (IS_PAGE_ACTIVE(pce)) pcache_free(dc->pc, pce);
  pcache_freepg(dc->pc, pce);
  punlock(pce);
}

// Settles the page of a finished write: its writer's reference is dropped;
// err (the reply's status, or a cancelled request) is kept in the file.
int settle_write(dm_client_t *dc, uint16_t slot, uint64_t off, int err) {
  static const char fn[] = "dm_rmt_write_done";
  if (slot >= DM_MAX_FILES) {
    DM_LOG(dc, STDMSG_ERROR, "%s: cmd=%d, id=%d invalid\n", fn, DM_CMD_WRITE, slot);
    return DM_ERR_BADFILE;
  }
  dm_file_t *df = &dc->files[slot];
  if (df->f == nullptr) {
    DM_LOG(dc, STDMSG_ERROR, "%s: badfile, cmd=%d, off=%llu failed\n", fn, DM_CMD_WRITE,
           (unsigned long long)off);
    return DM_ERR_BADFILE;
  }
  if (err != 0) {
    DM_LOG(dc, STDMSG_ERROR, "%s: cmd=%d, off=%llu failed [%d]\n", fn, DM_CMD_WRITE,
           (unsigned long long)off, err);
    note_write_error(df, err);
  }
  uint32_t P = dc->pc->pg_sz;
  int64_t po = (int64_t)(off / P * P);
  pcache_entry_t *pce = pcache_lookup_page(dc->pc, df->f, po, k_key, PCACHE_SYNC);
  if (pce == nullptr) {
    DM_LOG(dc, STDMSG_ERROR, "%s: no pce found for [%s] off[%llu]\n", fn, df->f->name,
           (unsigned long long)off);
    note_write_error(df, DM_ERR_NOPAGE);
    return 0;
  }
  if (dm_info_on)
    SM_INFO("%s: f[%s] off[%llu] sz[%d]\n", fn, df->f->name, (unsigned long long)off,
            (int)pce->usz);
  pcache_freepg(dc->pc, pce);  // the lookup's
  if (pce->refs > 0) pcache_freepg(dc->pc, pce);  // the writer's
  punlock(pce);
  return 0;
}

// A write request that finished without a reply the service stored: its
// page is settled and the loss kept in the file.
void write_lost(dm_client_t *dc, xcomm_msg_t *req, int err) {
  dm_hdr_t q;
  dm_hdr_ntoh(&dc->endp, dm_msg_hdr_area(req), DM_HDR_SIZE, &q);  // our own request
  if (q.cmd == DM_CMD_WRITE) settle_write(dc, q.fh[1], q.offset, err);
}

bool is_pool_write(dm_client_t *dc, xcomm_msg_t *m) {
  return m->user == dc && dm_msg_hdr_area(m)[0] == DM_CMD_WRITE;
}

void release_pair(xcomm_msg_t *req) {
  if (req->rmsg != nullptr) {
    dm_msg_release(req->rmsg);
    req->rmsg = nullptr;
  }
  dm_msg_release(req);
}

// Processes one finished request (reply or cancellation); 0 or negative.
int process_completed(dm_client_t *dc, xcomm_msg_t *m) {
  static const char fn[] = "dm_waitfor_io_msgs";
  xcomm_msg_t *rsp = m->rmsg;
  if (m->status == XCOMM_MSG_CANCELLED || rsp == nullptr) {
    if (stdmsg_verbose) SM_DEBUG("%s: msg %p cancelled, ingnore it\n", fn, (void *)m);
    if (is_pool_write(dc, m)) write_lost(dc, m, XCOMM_ERR_DROPPED);
    release_pair(m);
    return 0;
  }
  int rc = 0;
  dm_hdr_t h;
  memset(&h, 0, sizeof h);
  if (rsp->hdr.type != XCOMM_MSG_RSP ||
      dm_hdr_ntoh(&dc->endp, rsp->sgl[0].iov_base, dm_msg_body_len(rsp), &h) != 0) {
    rc = DM_ERR_BADMSG;
  } else {
    SM_TRACE("%s: cmd=%d, off=%llu\n", fn, h.cmd, (unsigned long long)h.offset);
    if (h.cmd == DM_CMD_WRITE) {
      dm_hdr_t q;
      dm_hdr_ntoh(&dc->endp, dm_msg_hdr_area(m), DM_HDR_SIZE, &q);
      // The reply must name the request's file and offset, or the wrong
      // page would be settled.
      if (m->user != dc || q.cmd != DM_CMD_WRITE || q.fh[1] != h.fh[1] || q.offset != h.offset)
        rc = DM_ERR_BADMSG;
      else
        rc = dm_rmt_write_done(dc, rsp);
    } else if (h.cmd == DM_CMD_READ) {
      rc = dm_rmt_read_done(dc, rsp);
    } else {
      rc = DM_ERR_BADMSG;
    }
  }
  if (rc < 0) {
    DM_LOG(dc, STDMSG_ERROR, "%s: cmd=%d, off=%llu failed [%d]\n", fn, h.cmd,
           (unsigned long long)h.offset, rc);
    // A write whose reply could not be matched is lost.
    if (is_pool_write(dc, m) && (h.cmd != DM_CMD_WRITE || rc == DM_ERR_BADMSG))
      write_lost(dc, m, rc);
  }
  release_pair(m);
  return rc;
}

// Takes a pool message, processing completions while there is none.
xcomm_msg_t *take_io_msg(dm_client_t *dc, int *rc, int severity) {
  xcomm_msg_t *m;
  while ((m = dm_new_io_msg(dc)) == nullptr) {
    int r = dm_waitfor_io_msgs(dc, 32);
    if (r < 0 && r != XCOMM_ERR_TIMEOUT) {
      DM_LOG(dc, severity, "%s: dm_waitfor_io_msgs rc[%d]\n", "dm_new_io_msg", r);
      *rc = r;
      return nullptr;
    }
  }
  return m;
}

// The DM header of a read or write of len bytes at off, in a pool message.
void put_io_hdr(dm_client_t *dc, const dm_file_t *df, xcomm_msg_t *m, int cmd, dmoff_t off,
                int len) {
  dm_io_req_t h;
  memset(&h, 0, sizeof h);
  h.cmd = (uint8_t)cmd;
  dm_hdr_set_len(&h, (uint32_t)len);
  h.fh[0] = df->fh[0];
  h.fh[1] = df->fh[1];
  h.offset = (uint64_t)off;
  dm_hdr_hton(&dc->endp, dm_msg_hdr_area(m), &h);
}

// Processes completions until the endpoint is idle; 0 or the failure.
int drain(dm_client_t *dc, const char *fn) {
  while (xcomm_endp_busy(&dc->endp)) {
    int r = dm_waitfor_io_msgs(dc, 1);
    if (r < 0 && r != XCOMM_ERR_TIMEOUT) {
      DM_LOG(dc, STDMSG_WARNING, "%s: dm_waitfor_io_msgs rc[%d]\n", fn, r);
      return r;
    }
  }
  return 0;
}

// The session of an open file; null (after the ERROR line) when the file,
// its shadow file or its session is missing.
dm_client_t *session_of(dm_file_t *df) {
  if (df == nullptr || df->f == nullptr) {
    DM_LOG(nullptr, STDMSG_ERROR, "Invalid Arguments df(%p), df->f(%p)\n", (void *)df,
           df != nullptr ? (void *)df->f : nullptr);
    return nullptr;
  }
  if (df->dc == nullptr) DM_LOG(nullptr, STDMSG_ERROR, "Invalid Arguments\n");
  return df->dc;
}

// Gives a record back after its file was closed or could not be opened.
void release_file(dm_file_t *df, int *rc) {
  dm_client_t *dc = df->dc;
  int r = pcache_flush_file(dc->pc, df->f, pcache_free, PCACHE_SYNC);
  if (r < 0 && *rc == 0) *rc = r;
  char path[DM_NAME_SZ];
  bounded_strcpy(path, df->f->name, sizeof path);
  r = file_io_close(df->f);
  if (r < 0 && *rc == 0) *rc = r;
  df->f = nullptr;
  dm_delete_shadow(path);
  dm_client_file_put(dc, df);
}

}  // namespace

// ---------------------------------------------------------------- names --

int dm_check_name(const char *name) {
  if (name == nullptr || name[0] == '\0') return DM_ERR_INVALID_ARGS;
  const char *p = name;
  for (;;) {
    const char *e = p;
    while (*e != '\0' && *e != '/' && *e != '\\') e++;
    size_t n = (size_t)(e - p);
    if (n == 0 || (n == 1 && p[0] == '.') || (n == 2 && p[0] == '.' && p[1] == '.'))
      return DM_ERR_INVALID_ARGS;
    if (*e == '\0') return 0;
    p = e + 1;
  }
}

// ---------------------------------------------------------------- open --

dm_file_t *dm_open(dm_client_t *dc, const char *name, int flags, int *err) {
  static const char fn[] = "dm_open";
  if (dc == nullptr || err == nullptr) {
    DM_LOG(dc, STDMSG_ERROR, "Invalid Arguments dc(%p), errp(%p)\n", (void *)dc, (void *)err);
    if (err != nullptr) *err = DM_ERR_INVALID_ARGS;
    return nullptr;
  }
  if (dm_check_name(name) != 0) {
    DM_LOG(dc, STDMSG_ERROR, "%s: invalid file name\n", fn);
    *err = DM_ERR_INVALID_ARGS;
    return nullptr;
  }
  char path[DM_NAME_SZ - 1];
  if (!dm_shadow_path(name, path, sizeof path)) {
    DM_LOG(dc, STDMSG_ERROR, "%s: file name too long: %s\n", fn, name);
    *err = DM_ERR_INVALID_LEN;
    return nullptr;
  }
  dm_file_t *df = dm_client_file_get(dc);
  if (df == nullptr) {
    DM_LOG(dc, STDMSG_WARNING, "%s: dm_client_file_get failed\n", fn);
    *err = DM_ERR_NOFILES;
    return nullptr;
  }
  df->ra_factor = get_dm_read_ahead_value();
  int rc = 0;
  file_io_t *f = nullptr;
  if (!dm_shadow_dir_ok()) {
    rc = FILE_ERR_OPEN;
    errno = EPERM;
  } else {
    dm_mkpath(path);
    f = dm_open_shadow(path, &rc);
  }
  if (f == nullptr) {
    int e = errno;
    DM_LOG(dc, STDMSG_WARNING, "%s: file_io_open (%s) failed [%d] errno=%d:%s\n", fn, path, rc, e,
           strerror(e));
    dm_client_file_put(dc, df);
    *err = rc;
    return nullptr;
  }
  df->f = f;
  df->shadow_end = (dmoff_t)f->st.st_size;  // before the open reply puts the remote size there
  *err = dc->ops.rmt_open(dc, name, df, flags);
  if (*err == 0) {
    df->dc = dc;
    if (stdmsg_verbose) SM_DEBUG("%s: dc = %p, file name = %s\n", fn, (void *)dc, name);
    return df;
  }
  int e = errno;
  file_io_close(f);
  dm_client_file_put(dc, df);
  if (strstr(name, "/BEOST_S") == nullptr)
    DM_LOG(dc, STDMSG_WARNING, "%s: dm_rmt_open failed for %s, dm_error:%s, errno=%d\n", fn, path,
           lib_err_name(*err), e);
  return nullptr;
}

int dm_stat(dm_file_t *df, struct stat *st) {
  if (df == nullptr || df->f == nullptr || st == nullptr) {
    DM_LOG(df != nullptr ? df->dc : nullptr, STDMSG_ERROR, "Invalid Arguments\n");
    return DM_ERR_INVALID_ARGS;
  }
  *st = df->f->st;
  return 0;
}

// --------------------------------------------------------------- writes --

int dm_write(dm_file_t *df, const void *buf, uint64_t off, int32_t len) {
  static const char fn[] = "dm_write";
  if (df == nullptr) {
    DM_LOG(nullptr, STDMSG_ERROR, "%s: NULL file handle\n", fn);
    return DM_ERR_INVALID_ARGS;
  }
  dm_client_t *dc = df->dc;
  if (dc == nullptr || df->f == nullptr) {
    DM_LOG(nullptr, STDMSG_ERROR, "%s: NULL client handle\n", fn);
    return DM_ERR_INVALID_ARGS;
  }
  if (buf == nullptr && len > 0) return DM_ERR_INVALID_ARGS;
  if (len < 0) return DM_ERR_INVALID_LEN;
  if (off > DM_MAX_OFFSET || off + (uint64_t)len > DM_MAX_OFFSET) {
    DM_LOG(dc, STDMSG_ERROR, "%s: , Invalid Offset: off=%llu\n", fn, (unsigned long long)off);
    return DM_ERR_INVALID_LEN;
  }
  struct timespec t0;
  clock_gettime(CLOCK_MONOTONIC, &t0);
  int rc;
  if ((df->flags & DM_FILE_WRITING) && dc->pref_reserve_mb != 0) {
    if (df->rsv_left < len) {
      rc = dm_write_ex(df, buf, off, len, 1);
      if (rc >= 0) df->rsv_left += (int64_t)dc->pref_reserve_mb * 1048576 - len;
    } else {
      rc = dm_write_ex(df, buf, off, len, 0);
      if (rc >= 0) df->rsv_left -= len;
    }
  } else {
    rc = dm_write_ex(df, buf, off, len, 0);
  }
  if (rc < 0)
    DM_LOG(dc, STDMSG_ERROR, "%s: off=%llu, len=%d failed [rc=%d]\n", fn, (unsigned long long)off,
           len, rc);
  // A no-space answer to an earlier write is reported here and stays in the
  // file for the close.
  if ((rc >= 0 || rc == DM_ERR_NOSPC) &&
      (df->wr_err == DM_ERR_NOSPC || file_io_get_error(df->f) == DM_ERR_NOSPC))
    rc = DM_ERR_NOSPC;
  if (rc > 0) {
    dc->bytes_written += (uint64_t)rc;
    add_time(&dc->wr_secs, &dc->wr_nsecs, elapsed_ns(t0));
  }
  return rc;
}

int dm_write_sync(dm_file_t *df, const void *buf, uint64_t off, int32_t len) {
  return dm_write_ex(df, buf, off, len, 1);
}

int dm_write_ex(dm_file_t *df, const void *buf, uint64_t off, int32_t len, int sync) {
  static const char fn[] = "dm_write_ex";
  if (df == nullptr || df->dc == nullptr || df->f == nullptr || len < 0 ||
      (buf == nullptr && len > 0)) {
    DM_LOG(df != nullptr ? df->dc : nullptr, STDMSG_ERROR, "Invalid Arguments\n");
    return DM_ERR_INVALID_ARGS;
  }
  dm_client_t *dc = df->dc;
  pcache_t *pc = dc->pc;
  const uint32_t P = pc->pg_sz;
  const uint8_t *src = (const uint8_t *)buf;
  int32_t done = 0;
  while (done < len) {
    while (pc->free_cnt.load() == 0) {
      int r = dm_waitfor_io_msgs(dc, 1);
      if (r < 0 && r != XCOMM_ERR_TIMEOUT) {
        DM_LOG(dc, STDMSG_WARNING, "%s: dm_waitfor_io_msgs rc[%d]\n", fn, r);
        return r;
      }
    }
    uint64_t at = off + (uint64_t)done;
    int64_t po = (int64_t)(at / P * P);
    uint32_t in = (uint32_t)(at - (uint64_t)po);
    uint32_t k = (uint32_t)(len - done);
    if (k > P - in) k = P - in;
    // A page this write covers whole, or one the shadow file holds nothing
    // of, is not read from the shadow file first.
    bool empty = po >= df->shadow_end;
    int flags = PCACHE_SYNC | ((in == 0 && k == P) || empty ? PCACHE_NOLOAD : 0);
    pcache_entry_t *pce = pcache_get_page_ra(pc, df->f, po, k_write_ra, flags);
    if (pce == nullptr) {
      DM_LOG(dc, STDMSG_ERROR, "%s: page allocation failed\n", fn);
      return -12;
    }
    // Only the first usz bytes of a page are its file's; a page taken without
    // a load holds its last owner's bytes beyond them.  The gap before this
    // write becomes the zeros the file has there (nothing reads past usz).
    if (pce->usz < in) memset(pce->buf + pce->usz, 0, in - pce->usz);
    memcpy(pce->buf + in, src + done, k);
    if (pce->usz < in + k) pce->usz = in + k;
    if (df->shadow_end < po + (dmoff_t)P) df->shadow_end = po + (dmoff_t)P;
    // Written bytes have no arrival digest: the page is not checked on read.
    memset(pce->digest, 0, sizeof pce->digest);
    pcache_dirty(pc, pce, df);
    bool full = pce->usz == P && in + k == P;
    unsigned char *data = pce->buf + in;
    punlock(pce);
    int rc = dc->ops.rmt_write(dc, df, (dmoff_t)at, data, (int)k, sync);
    if (rc < 0) {
      plock(pce);
      pcache_freepg(pc, pce);
      punlock(pce);
      DM_LOG(dc, STDMSG_ERROR, "%s: remote write failed [%d]\n", fn, rc);
      return rc;
    }
    // A full page goes to the shadow file now, so that reusing it later
    // needs no write; a write-back failure reported here is kept.
    if (full) {
      int r = pcache_put_page(pc, pce, 0);
      if (r < 0) note_write_error(df, r);
    }
    if (dm_info_on)
      SM_INFO("%s: wrote f[%s] off[%lld] sz[%d]\n", fn, df->f->name, (long long)off,
              (int)pce->usz);
    done += (int32_t)k;
  }
  return len;
}

int dm_rmt_write(dm_client_t *dc, dm_file_t *df, dmoff_t off, void *buf, int len, int sync) {
  if (dc == nullptr || df == nullptr || df->f == nullptr) return DM_ERR_INVALID_ARGS;
  int rc = 0;
  xcomm_msg_t *m = take_io_msg(dc, &rc, STDMSG_WARNING);
  if (m == nullptr) return rc;
  int err = pending_error(df);
  if (err != 0) {
    dm_put_io_msg(dc, m);
    return err;
  }
  put_io_hdr(dc, df, m, DM_CMD_WRITE, off, len);
  m->sgl[1].iov_base = buf;
  m->sgl[1].iov_len = (size_t)len;
  m->sgl_ents = 2;
  m->status = 0;
  if (!sync) {
    rc = dm_async_rpc(dc, m);
    if (rc != 0) dm_put_io_msg(dc, m);
    return rc;
  }
  rc = dm_sync_rpc(dc, m);
  if (rc != 0) {
    dm_put_io_msg(dc, m);
    return rc;
  }
  rc = process_completed(dc, m);
  if (rc >= 0 && pending_error(df) != 0) rc = pending_error(df);
  return rc;
}

int dm_rmt_write_done(dm_client_t *dc, xcomm_msg_t *rsp) {
  dm_hdr_t h;
  if (dc == nullptr || rsp == nullptr ||
      dm_hdr_ntoh(&dc->endp, rsp->sgl[0].iov_base, dm_msg_body_len(rsp), &h) != 0)
    return DM_ERR_INVALID_ARGS;
  if (h.cmd != DM_CMD_WRITE) return DM_ERR_BADMSG;
  return settle_write(dc, h.fh[1], h.offset, (int16_t)h.len_lo);
}

// ---------------------------------------------------------------- reads --

int dm_read(dm_file_t *df, void *buf, dmoff_t off, int32_t len, unsigned char *digest) {
  static const char fn[] = "dm_read";
  if (df == nullptr || df->f == nullptr) {
    DM_LOG(nullptr, STDMSG_ERROR, "Invalid Arguments\n");
    return DM_ERR_INVALID_ARGS;
  }
  dm_client_t *dc = df->dc;
  if (dc == nullptr || dc->pc == nullptr) {
    DM_LOG(dc, STDMSG_ERROR, "Invalid Arguments dc(%p), dc->pc(%p)\n", (void *)dc,
           dc != nullptr ? (void *)dc->pc : nullptr);
    return DM_ERR_INVALID_ARGS;
  }
  if (len > DM_MAX_READ || len < 0 || off < 0 || (buf == nullptr && len > 0))
    return DM_ERR_INVALID_LEN;
  if ((uint64_t)off >= df->stats.sz) return 0;
  if ((uint64_t)off + (uint64_t)len > df->stats.sz) len = (int32_t)(df->stats.sz - (uint64_t)off);
  struct timespec t0;
  clock_gettime(CLOCK_MONOTONIC, &t0);
  pcache_t *pc = dc->pc;
  const uint32_t P = pc->pg_sz;
  const bool digests = get_comp_data_chksums() != 0;
  uint8_t *dst = (uint8_t *)buf;
  int rc = 0;
  if (df->ra_factor != 0) {
    rc = dm_read_ra(dc, df, off, len);
    if (rc > 0) rc = 0;
  }
  int32_t copied = 0;
  while (rc == 0 && copied < len) {
    dmoff_t at = off + copied;
    dmoff_t po = at / P * P;
    pcache_entry_t *pce = dm_poll_for_page(dc, df->f, po, k_key, PCACHE_SYNC);
    if (pce == nullptr) {
      rc = dc->ops.rmt_read(dc, df, po, nullptr, (int)P);
      if (rc < 0) break;
      xcomm_endp_push(&dc->endp);  // waited for at once
      // What was asked for here is not asked for again by read-ahead.
      if (df->ra_started && po >= df->cl_ra_start && po >= df->cl_ra_end &&
          po - df->cl_ra_end <= (dmoff_t)P) {
        dmoff_t end = po + (dmoff_t)P;
        df->cl_ra_end = end < (dmoff_t)df->stats.sz ? end : (dmoff_t)df->stats.sz;
      }
      pce = dm_poll_for_page(dc, df->f, po, k_key, PCACHE_SYNC);
      if (pce == nullptr) {
        // A refused reply leaves its failure in the file.
        rc = file_io_get_error(df->f);
        if (rc == 0) rc = DM_ERR_NOPAGE;
        break;
      }
    }
    uint32_t in = (uint32_t)(at - po);
    uint32_t k = (uint32_t)(len - copied);
    if (k > P - in) k = P - in;
    if (in + k > pce->usz) {
      // The service sent less than this part of the file: never hand out
      // bytes that did not arrive.
      DM_LOG(dc, STDMSG_ERROR, "%s: page off=%lld holds %u bytes, %u needed\n", fn,
             (long long)po, (unsigned)pce->usz, (unsigned)(in + k));
      rc = DM_ERR_NOPAGE;
    } else if (digests && !digest_zero(pce->digest)) {
      unsigned char d[MD5_DIGEST_LEN];
      md5_digest(pce->buf, (int32_t)P, d);
      char exp_hex[MD5_HEX_LEN], got_hex[MD5_HEX_LEN];
      md5_to_hex(pce->digest, exp_hex);
      md5_to_hex(d, got_hex);
      if (memcmp(d, pce->digest, MD5_DIGEST_LEN) != 0) {
        DM_LOG(dc, STDMSG_NOTICE,
               "%s: md5 digest did not match: file_name = %s, offset = %llu, exp_digest = %s, "
               "rec_digest = %s\n",
               fn, df->f->name, (unsigned long long)in, exp_hex, got_hex);
        rc = DM_ERR_NOPAGE;
      } else if (stdmsg_verbose) {
        SM_DEBUG("%s: file_name = %s, offset = %llu, data digest = %s\n", fn, df->f->name,
                 (unsigned long long)in, got_hex);
      }
    }
    if (rc == 0) {
      memcpy(dst + copied, pce->buf + in, k);
      copied += (int32_t)k;
    }
    pcache_freepg(pc, pce);
    df->cl_ra_start = (off + copied) / P * P;
    punlock(pce);
  }
  if (rc < 0) {
    DM_LOG(dc, STDMSG_ERROR, "%s: off=%llu, len=%d failed [%d]\n", fn, (unsigned long long)off,
           len, rc);
    return rc;
  }
  if (digests && digest != nullptr) md5_digest(buf, len, digest);
  dc->bytes_read += (uint64_t)len;
  add_time(&dc->rd_secs, &dc->rd_nsecs, elapsed_ns(t0));
  return len;
}

int64_t dm_ra_window(int page_cnt, uint32_t page_sz) {
  int64_t pages = (page_cnt - 1) / 2;
  return (pages < 1 ? 1 : pages) * (int64_t)page_sz;
}

int dm_read_ra(dm_client_t *dc, dm_file_t *df, dmoff_t off, int32_t len) {
  if (dc == nullptr || df == nullptr || df->f == nullptr) return DM_ERR_INVALID_ARGS;
  const uint32_t P = dc->pc->pg_sz;
  const int64_t K = (int64_t)dc->pc->page_cnt * P;
  dmoff_t s = off - off % P;
  uint32_t w = ((uint32_t)len + P) / P * P;
  if (df->cl_ra_end > df->cl_ra_start && df->cl_ra_end - df->cl_ra_start > K &&
      df->cl_ra_start <= s && s + (dmoff_t)w <= df->cl_ra_end)
    return 1;
  dmoff_t start;
  int64_t amount;
  if (df->ra_started) {
    amount = w;
    start = df->cl_ra_end;
    if (s < df->cl_ra_start || s > df->cl_ra_end) start = s;
  } else {
    df->cl_ra_end = s;
    start = s;
    amount = (int64_t)w * df->ra_factor;
    df->ra_started = 1;
  }
  const dmoff_t sz = (dmoff_t)df->stats.sz;
  if (start + amount > sz) amount = sz > start ? sz - start : 0;
  // Never ask for more than the cache can hold ahead of the reader, however
  // large the read: pages that arrive early go to the free list behind the
  // ones already read only while less than half the cache lies ahead.
  const dmoff_t limit = s + dm_ra_window(dc->pc->page_cnt, P);
  if (start + amount > limit) amount = limit > start ? limit - start : 0;
  int64_t done = 0;
  while (done < amount) {
    dmoff_t at = start + done;
    int64_t piece = amount - done;
    if (piece > (int64_t)(P - at % P)) piece = P - at % P;
    int rc = dc->ops.rmt_read(dc, df, at, nullptr, (int)piece);
    if (rc < 0) return rc;
    done += piece;
  }
  // The reader waits for these soon: none may sit behind Nagle.
  if (amount > 0) xcomm_endp_push(&dc->endp);
  df->cl_ra_end = start + amount;
  return 1;
}

pcache_entry_t *dm_poll_for_page(dm_client_t *dc, file_io_t *f, dmoff_t po, int key, int flags) {
  static const char fn[] = "dm_poll_for_page";
  bool idle = false;
  for (;;) {
    pcache_entry_t *pce = pcache_lookup_page(dc->pc, f, po, key, flags);
    if (pce != nullptr) {
      if (!IS_PAGE_PENDING(pce)) return pce;
      pcache_freepg(dc->pc, pce);
      punlock(pce);
      if (idle) {
        DM_LOG(dc, STDMSG_WARNING, "%s: unexpected pce state, offset=%llu\n", fn,
               (unsigned long long)po);
        return nullptr;
      }
    } else if (idle) {
      return nullptr;
    }
    if (xcomm_endp_busy(&dc->endp)) {
      int r = dm_waitfor_io_msgs(dc, 1);
      if (r < 0 && r != XCOMM_ERR_TIMEOUT) {
        DM_LOG(dc, STDMSG_WARNING, "%s: dm_waitfor_io_msgs rc[%d]\n", fn, r);
        return nullptr;
      }
    } else {
      idle = true;
    }
  }
}

int dm_rmt_read(dm_client_t *dc, dm_file_t *df, dmoff_t off, void *, int len) {
  if (dc == nullptr || df == nullptr || df->f == nullptr) return DM_ERR_INVALID_ARGS;
  file_io_set_error(df->f, 0);
  int rc = 0;
  xcomm_msg_t *m = take_io_msg(dc, &rc, STDMSG_ERROR);
  if (m == nullptr) return rc;
  int err = file_io_get_error(df->f);
  if (err != 0) {
    dm_put_io_msg(dc, m);
    return err;
  }
  put_io_hdr(dc, df, m, DM_CMD_READ, off, len);
  SM_TRACE("%s: filename = %s, pce offset=%llu\n", "dm_rmt_read", df->f->name,
           (unsigned long long)off);
  rc = dm_async_rpc(dc, m);
  if (rc != 0) {
    dm_put_io_msg(dc, m);
    return rc;
  }
  return file_io_get_error(df->f);
}

int dm_rmt_read_done(dm_client_t *dc, xcomm_msg_t *rsp) {
  dm_hdr_t h;
  if (dm_hdr_ntoh(&dc->endp, rsp->sgl[0].iov_base, dm_msg_body_len(rsp), &h) != 0)
    return DM_ERR_BADMSG;
  if (h.fh[1] >= DM_MAX_FILES) return DM_ERR_BADFILE;
  if (dc->files[h.fh[1]].f == nullptr) {
    DM_LOG(dc, STDMSG_ERROR, "%s: badfile, cmd=%d, off=%llu failed\n", "dm_rmt_read_done", h.cmd,
           (unsigned long long)h.offset);
    return DM_ERR_BADFILE;
  }
  return 0;
}

// ------------------------------------------------------ arriving messages --

xcomm_msg_t *dm_msg_alloc(xcomm_endp_t *endp, xcomm_fd_t *fd, const uint8_t *peeked) {
  static const char fn[] = "dm_msg_alloc";
  if (endp == nullptr || fd == nullptr || peeked == nullptr) {
    DM_LOG(nullptr, STDMSG_ERROR, "Invalid Arguments endp(%p), fd(%p), mhdr(%p)\n",
           (void *)endp, (void *)fd, (const void *)peeked);
    return nullptr;
  }
  dm_client_t *dc = (dm_client_t *)endp->user_data;
  if (dc == nullptr) {
    DM_LOG(nullptr, STDMSG_ERROR, "Invalid Arguments\n");
    return nullptr;
  }
  xcomm_hdr_t xh;
  xcomm_hdr_ntoh(endp, peeked, &xh);
  uint32_t size = xcomm_hdr_body_size(&xh);
  if (xh.type == XCOMM_MSG_ACK) return xcomm_new_msg((int)size);
  // The peek holds the xcomm header and as much of the body as fits.
  const size_t room = DM_PEEK_SIZE - XCOMM_HDR_SIZE;
  dm_hdr_t dh;
  if (dm_hdr_ntoh(endp, peeked + XCOMM_HDR_SIZE, size < room ? size : room, &dh) != 0) {
    DM_LOG(dc, STDMSG_ERROR, "%s: Invalid Size\n", fn);
    return nullptr;
  }
  SM_TRACE("%s: cmd=%d, off=%llu\n", fn, dh.cmd, (unsigned long long)dh.offset);
  switch (dh.cmd) {
    case DM_CMD_CONFIG:
    case DM_CMD_OPEN:
    case DM_CMD_CLOSE:
    case 5:
    case 6:
    case DM_CMD_DELETE:
    case DM_CMD_SYNC:
    case DM_CMD_CHECK:
      return xcomm_new_msg((int)size);
    case DM_CMD_WRITE:
      return dm_io_wr_msg(dc, &xh, &dh, size);
    case DM_CMD_READ:
      return dm_io_rd_msg(dc, &xh, &dh, size);
    default:
      DM_LOG(dc, STDMSG_WARNING, "%s: bad msg[%d]\n", fn, dh.cmd);
      return nullptr;
  }
}

xcomm_msg_t *dm_io_wr_msg(dm_client_t *dc, const xcomm_hdr_t *xh, const dm_hdr_t *, uint32_t size) {
  // A write reply is the header alone: a pooled message holds it without
  // allocating.  Anything else gets a buffer of its own size.
  xcomm_msg_t *m = nullptr;
  if (xh->type == XCOMM_MSG_RSP && size == DM_HDR_SIZE) m = dm_new_io_msg(dc);
  if (m == nullptr) m = xcomm_new_msg((int)size);
  SM_TRACE("%s: msg=%p\n", "dm_io_wr_msg", (void *)m);
  return m;
}

xcomm_msg_t *dm_io_rd_msg(dm_client_t *dc, const xcomm_hdr_t *xh, const dm_hdr_t *dh,
                          uint32_t size) {
  static const char fn[] = "dm_io_rd_msg";
  if (xh->type != XCOMM_MSG_RSP) return xcomm_new_msg((int)size);
  xcomm_msg_t *m = dm_new_io_msg(dc);
  if (m == nullptr) return nullptr;
  uint16_t slot = dh->fh[1];
  dm_file_t *df = slot < DM_MAX_FILES ? &dc->files[slot] : nullptr;
  if (df == nullptr) {
    dm_put_io_msg(dc, m);
    return nullptr;
  }
  if (df->f == nullptr) {
    DM_LOG(dc, STDMSG_ERROR, "Invalid Arguments df(%p), df->f(%p)\n", (void *)df, (void *)df->f);
    dm_put_io_msg(dc, m);
    return nullptr;
  }
  if (xh->rpc_id >= dc->endp.oreqs) {
    DM_LOG(dc, STDMSG_ERROR, "rpc_id(%u) >= max_pend(%u)\n", (unsigned)xh->rpc_id,
           (unsigned)dc->endp.oreqs);
    dm_put_io_msg(dc, m);
    return nullptr;
  }
  xcomm_msg_t *req = dc->endp.pmsgs[xh->rpc_id].msg;
  if (req == nullptr || req->status != XCOMM_MSG_BUSY) {
    DM_LOG(dc, STDMSG_ERROR, "rpc_id(%u) not pending!\n", (unsigned)xh->rpc_id);
    dm_put_io_msg(dc, m);
    return nullptr;
  }
  // The reply must answer this read: status 0, the same file and offset,
  // and every byte asked for up to the file's size, no more.
  const uint32_t data = size - DM_HDR_SIZE;
  dm_hdr_t q;
  dm_hdr_ntoh(&dc->endp, dm_msg_hdr_area(req), DM_HDR_SIZE, &q);  // our own request
  uint32_t asked = dm_hdr_get_len(&q);
  uint64_t expect = q.offset < df->stats.sz ? df->stats.sz - q.offset : 0;
  if (expect > asked) expect = asked;
  int bad = 0;
  int16_t status = (int16_t)dh->len_lo;
  if (q.cmd != DM_CMD_READ || q.fh[1] != slot || dh->offset != q.offset)
    bad = DM_ERR_BADMSG;
  else if (status != 0)
    bad = status;
  else if (data > asked || data < expect)
    bad = DM_ERR_BADMSG;
  if (bad != 0) {
    DM_LOG(dc, STDMSG_ERROR, "%s: f[%s] off[%llu] read of %u bytes answered with %u, status %d\n",
           fn, df->f->name, (unsigned long long)dh->offset, (unsigned)asked, (unsigned)data,
           (int)status);
    if (file_io_get_error(df->f) == 0) file_io_set_error(df->f, bad);
    dm_put_io_msg(dc, m);
    return xcomm_new_msg((int)size);  // received and dropped
  }
  const uint32_t P = dc->pc->pg_sz;
  int64_t po = (int64_t)(dh->offset / P * P);
  uint32_t in = (uint32_t)(dh->offset - (uint64_t)po);
  // A reply that fills the whole page needs nothing of the shadow file.
  int flags = PCACHE_SYNC | (in == 0 && data == P ? PCACHE_NOLOAD : 0);
  pcache_entry_t *pce = pcache_get_page(dc->pc, df->f, po, P, flags);
  if (pce == nullptr) {
    dm_put_io_msg(dc, m);
    return nullptr;
  }
  if ((uint64_t)in + data > P) {
    DM_LOG(dc, STDMSG_ERROR, "pce->usz: %d pg_sz: %d\n", (int)(in + data), (int)P);
    pcache_freepg(dc->pc, pce);
    punlock(pce);
    dm_put_io_msg(dc, m);
    return nullptr;
  }
  pcache_set_state(dc->pc, pce, PCACHE_PENDING, 0);
  memset(pce->digest, 0, sizeof pce->digest);
  m->sgl[0].iov_base = dm_msg_hdr_area(m);
  m->sgl[0].iov_len = DM_HDR_SIZE;
  m->sgl_ents = 1;
  if (data > 0) {
    m->sgl[1].iov_base = pce->buf + in;
    m->sgl[1].iov_len = data;
    m->sgl_ents = 2;
  }
  if (pce->usz < in + data) pce->usz = in + data;
  stash_page(m, pce);
  m->release_cb = rd_reply_dropped;
  req->complete_cb = dm_release_rd_page;
  punlock(pce);
  return m;
}

void dm_release_rd_page(xcomm_endp_t *endp, xcomm_msg_t *req) {
  static const char fn[] = "dm_release_rd_page";
  xcomm_msg_t *rsp = req->rmsg;
  if (rsp == nullptr) return;
  dm_client_t *dc = (dm_client_t *)endp->user_data;
  if (dc == nullptr || rsp->user != dc) {
    DM_LOG(dc, STDMSG_ERROR, "Invalid Arguments rsp(%p), rsp->ctx(%p)\n", (void *)rsp,
           (void *)dc);
    return;
  }
  req->complete_cb = nullptr;
  pcache_entry_t *pce = stashed_page(rsp);
  stash_page(rsp, nullptr);
  rsp->release_cb = nullptr;
  if (pce == nullptr) return;
  plock(pce);
  pcache_clear_state(dc->pc, pce, PCACHE_PENDING, 0);
  if (get_comp_data_chksums() != 0) {
    md5_digest(pce->buf, (int32_t)dc->pc->pg_sz, pce->digest);
    if (stdmsg_verbose) {
      char hex[MD5_HEX_LEN];
      md5_to_hex(pce->digest, hex);
      SM_DEBUG("%s: filename = %s, pce offset = %llu, digest = %s\n", fn,
               pce->f != nullptr ? pce->f->name : "", (unsigned long long)pce->off, hex);
    }
  }
  pcache_freepg(dc->pc, pce);
  punlock(pce);
  rsp->flag |= XCOMM_MSG_FLAG_RELEASED;
}

int dm_waitfor_io_msgs(dm_client_t *dc, int cnt) {
  if (dc == nullptr) return DM_ERR_INVALID_ARGS;
  int rc = 0;
  for (int i = 0; i < cnt; i++) {
    xcomm_msg_t *m = nullptr;
    struct timeval tv = {DM_WAIT_SECS, 0};
    rc = xcomm_endp_wait(&dc->ctx, &dc->endp, &m, &tv, 1);
    if (rc != 0) return rc;
    if (m == nullptr) continue;
    char buf[256];
    SM_TRACE("%s: %s\n", "dm_waitfor_io_msgs", xcomm_format_msg(m, buf, sizeof buf));
    rc = process_completed(dc, m);
    if (rc < 0) break;
  }
  return rc;
}

// --------------------------------------------------- check, sync, close --

int dm_check(dm_file_t *df) {
  static const char fn[] = "dm_check";
  if (df == nullptr || df->f == nullptr) {
    DM_LOG(nullptr, STDMSG_ERROR, "%s: Invalid Arguments df(%p), df->f(%p)\n", fn, (void *)df,
           df != nullptr ? (void *)df->f : nullptr);
    return DM_ERR_INVALID_ARGS;
  }
  dm_client_t *dc = df->dc;
  if (dc == nullptr) {
    DM_LOG(nullptr, STDMSG_ERROR, "%s: NULL file handle\n", fn);
    return DM_ERR_INVALID_ARGS;
  }
  // Replies to earlier writes first, so that their failures count.
  int rc = drain(dc, fn);
  if (rc != 0) return rc;
  return dc->ops.rmt_check(dc, df);
}

int dm_synchronize(dm_file_t *df) {
  dm_client_t *dc = session_of(df);
  if (dc == nullptr) return DM_ERR_INVALID_ARGS;
  int rc = drain(dc, "dm_synchronize");
  if (rc == 0) rc = dc->ops.rmt_sync(dc, df);
  if (rc == 0) return 0;
  release_file(df, &rc);
  return rc;
}

int dm_close(dm_file_t *df) {
  dm_client_t *dc = session_of(df);
  if (dc == nullptr) return df != nullptr && df->f != nullptr ? DM_ERR_BADFILE : DM_ERR_INVALID_ARGS;
  int rc = drain(dc, "dm_close");
  int r = dc->ops.rmt_close(dc, df);
  if (r != 0 && rc >= 0) rc = r;
  release_file(df, &rc);
  return rc;
}

int dm_delete(dm_client_t *dc, const char *name) {
  if (dc == nullptr || name == nullptr) {
    DM_LOG(dc, STDMSG_ERROR, "Invalid Arguments\n");
    return DM_ERR_INVALID_ARGS;
  }
  if (dm_check_name(name) != 0) return DM_ERR_INVALID_ARGS;
  char path[DM_NAME_SZ - 1];
  if (dm_shadow_path(name, path, sizeof path)) dm_delete_shadow(path);
  return dc->ops.rmt_delete(dc, name);
}

// --------------------------------------------------------- shadow files --

int dm_delete_shadow(const char *path) {
  if (path == nullptr) return DM_ERR_INVALID_ARGS;
  char p[DM_NAME_SZ];
  bounded_strcpy(p, path, sizeof p);
  if (stdmsg_verbose) SM_DEBUG("Deleting shadow file '%s'...\n", p);
  int rc = dm_shadow_discard(p);
  dm_rmdir_shadow(p);
  return rc;
}

int dm_mkpath(const char *path) {
  if (path == nullptr) return -1;
  char p[DM_NAME_SZ];
  bounded_strcpy(p, path, sizeof p);
  for (size_t i = 1; p[i] != '\0'; i++) {
    if (p[i] != '/' && p[i] != '\\') continue;
    char c = p[i];
    p[i] = '\0';
    bool ok = dm_shadow_mkdir(p);
    p[i] = c;
    if (!ok) return -1;
  }
  return 0;
}
