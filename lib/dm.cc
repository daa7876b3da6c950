// Data-mover sessions: start-up with its open retries and the configuration
// exchange, tear-down, the request/reply exchanges that are not page
// transfers (open, close, sync, check, delete), the I/O message pool and the
// file-record pool.  The page transfers are in dm_file.cc.
#include "lib/dm.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "lib/lib_err.h"
#include "lib/lib_util.h"
#include "lib/xcomm_ssl.h"


namespace {

// Remote-operation slots 2..4 and the two empty ones.
int rmt_close(dm_client_t *dc, dm_file_t *df) { return dm_rmt_sync_or_close(dc, df, DM_CMD_CLOSE); }
int rmt_sync(dm_client_t *dc, dm_file_t *df) { return dm_rmt_sync_or_close(dc, df, DM_CMD_SYNC); }
int rmt_check(dm_client_t *dc, dm_file_t *df) { return dm_rmt_sync_or_close(dc, df, DM_CMD_CHECK); }
// Fills the two unused slots of the operations table, so that a call through them returns 0
// instead of jumping through the null pointer calloc left there.
int rmt_none(void) { return 0; }

// Service name: "port@host", or a dm_client service of the services database
// picked at random among those listed.
void make_service_name(dm_client_t *dc, const char *host, int port) {
  // An explicit port bypasses the services database: port 3095 and host "h" give "3095@h". The
  // bound of 254 keeps the text and its terminator inside the 255-byte field.
  if (port != 0) {
    snprintf(dc->service, 254, "%d@%s", port, host);
    return;
  }
  // k counts consecutive entries and the first gap ends the search: with dm_client and dm_client1
  // listed but not dm_client2, k is 2 even if dm_client3 exists.
  int k = 0;
  for (int i = 0; i < 99; i++) {
    char name[32];
    if (i == 0)
      snprintf(name, sizeof name, "dm_client");
    else
      snprintf(name, sizeof name, "dm_client%d", i);
    if (getservbyname(name, "tcp") == nullptr) break;
    k++;
  }
  srand((unsigned)time(nullptr));
  // r lies in 0..k-1, and 0 stands for the name without a number. The test for k == 0 avoids a
  // modulo by zero and falls back to plain "dm_client".
  int r = k == 0 ? 0 : rand() % k;
  if (r == 0)
    snprintf(dc->service, 254, "dm_client@%s", host);
  else
    snprintf(dc->service, 254, "dm_client%d@%s", r, host);
}

// Takes a request that an exchange gave up on off the transport: a request
// still pending has its connection shut down (which cancels it), then it is
// claimed from the completed list.  True when the caller owns it again.
bool claim_request(dm_client_t *dc, xcomm_msg_t *req) {
  xcomm_endp_t *endp = &dc->endp;
  ost_mutex_lock(&endp->lock);
  if (req->pmsg != nullptr && req->fd != nullptr) xcomm_fd_shutdown(endp, req->fd);
  // Read again after the shutdown, still under the endpoint lock, because cancelling is expected
  // to clear pmsg. If it is still set, the transport holds the request and the caller must not
  // release it.
  bool pending = req->pmsg != nullptr;
  ost_mutex_unlock(&endp->lock);
  if (pending) return false;
  xcomm_msg_t *m = req;
  // Polls without blocking for this one request: m goes in naming it and must come back unchanged
  // to count as claimed.
  if (xcomm_endp_wait(&dc->ctx, endp, &m, XCOMM_WAIT_NO_BLOCK, 0) == 0 && m == req) return true;
  // Not completed either: it never reached the transport's lists.
  return req->status != XCOMM_MSG_BUSY;
}

// A plain request of len bytes for an exchange; none when memory is short.
xcomm_msg_t *new_request(int len) {
  xcomm_msg_t *m = xcomm_new_msg(len);
  if (m != nullptr) m->hdr.type = XCOMM_MSG_REQ;
  return m;
}

// The reply of a finished exchange, decoded by its record's decoder (which
// checks the reply's length); DM_ERR_BADMSG for a missing or short reply.
template <class Rec>
int reply_of(dm_client_t *dc, xcomm_msg_t *req,
             int (*decode)(xcomm_endp_t *, const void *, size_t, Rec *), Rec *rec) {
  xcomm_msg_t *rsp = req->rmsg;
  if (rsp == nullptr || rsp->hdr.type != XCOMM_MSG_RSP) return DM_ERR_BADMSG;
  return decode(&dc->endp, rsp->sgl[0].iov_base, dm_msg_body_len(rsp), rec);
}

// Releases reply and request of an exchange.
void finish_exchange(xcomm_msg_t *req) {
  // The pointer is cleared before the request is released, so the request never carries a link to
  // a reply that has already been given back.
  if (req->rmsg != nullptr) {
    dm_msg_release(req->rmsg);
    req->rmsg = nullptr;
  }
  dm_msg_release(req);
}

// Sends req and waits for its reply, which decode turns into rec.  A
// failure releases the request; on success the caller reads the reply and
// then finishes the exchange.
template <class Rec>
int exchange(dm_client_t *dc, xcomm_msg_t *req,
             int (*decode)(xcomm_endp_t *, const void *, size_t, Rec *), Rec *rec) {
  int rc = dm_sync_rpc(dc, req);
  if (rc != 0) {
    // Only the request is left to release here: once a request was sent, dm_sync_rpc gives back
    // any reply itself before it returns a failure.
    dm_msg_release(req);
    return rc;
  }
  rc = reply_of(dc, req, decode, rec);
  // Here the exchange itself worked and the reply did not decode, so reply and request are both
  // still held and both go.
  if (rc != 0) finish_exchange(req);
  return rc;
}

// An exchange whose reply is a header alone: the transport's failure, a
// malformed reply, or the reply's status.  The request is released.
int header_exchange(dm_client_t *dc, xcomm_msg_t *req) {
  dm_hdr_t h;
  int rc = exchange(dc, req, dm_hdr_ntoh, &h);
  if (rc != 0) return rc;
  finish_exchange(req);
  // The service puts its status in the low length field, read as signed 16 bits: 0xFFFB becomes
  // -5. h is a decoded copy, so it outlives the reply released just above.
  return (int16_t)h.len_lo;
}

}  // namespace

// ------------------------------------------------------------ sessions --

dm_client_t *dm_session(const char *host, int port, void *cookie, dm_log_fn_t log_fn,
                        int debug_level, int reconnect, int small_cache, const char *cert_dir,
                        int tls, int use_poll, int *err) {
  if (err == nullptr || host == nullptr) {
    dm_log(nullptr, __FILE__, __LINE__, STDMSG_ERROR, "Invalid Arguments\n");
    if (err != nullptr) *err = DM_ERR_INVALID_ARGS;
    return nullptr;
  }
  *err = 0;
  stdmsg_init(nullptr, nullptr, dm_stdmsg_callback);
  // Later code relies on the zeroed memory: a stream count of 0 is raised to 1 in dm_client_init,
  // an empty cert_dir means no certificates, and a null pc means there is no cache to clean up.
  dm_client_t *dc = (dm_client_t *)calloc(1, sizeof(dm_client_t));
  if (dc == nullptr) {
    *err = DM_ERR_NOMEM;
    return nullptr;
  }
  ost_mutex_init(&dc->lock);
  ost_cond_init(&dc->condition, &dc->lock);
  // Must be set before dm_client_init, which sizes both the message pool and the endpoint from it.
  dc->oreqs = DM_OREQS;
  make_service_name(dc, host, port);
  dc->log_fn = log_fn;
  dm_set_log_fn(log_fn);
  dc->debug_level = debug_level;
  dc->ops.rmt_open = dm_rmt_open;
  dc->ops.rmt_close = rmt_close;
  dc->ops.rmt_sync = rmt_sync;
  dc->ops.rmt_check = rmt_check;
  dc->ops.rmt_delete = dm_rmt_delete;
  dc->ops.rmt_read = dm_rmt_read;
  dc->ops.rmt_write = dm_rmt_write;
  dc->ops.rmt_op8 = rmt_none;
  dc->ops.rmt_op9 = rmt_none;
  if (reconnect) dc->flags |= DMC_RECONNECT;
  if (use_poll) dc->flags |= DMC_POLL;
  int pg_cnt = pcache_page_cnt(small_cache ? DM_SMALL_PAGE_CNT : DM_PAGE_CNT);
  // Without a certificate directory the tls argument has no effect. With one, the certificates are
  // loaded even when tls is 0; DMC_TLS only decides whether the endpoint asks for TLS.
  if (cert_dir != nullptr) {
    if (tls) dc->flags |= DMC_TLS;
    bounded_strcpy(dc->cert_dir, cert_dir, sizeof dc->cert_dir);
  }
  *err = dm_client_init(dc, pg_cnt, DM_PAGE_SIZE);
  // dm_client_init has undone its own stages by now, so only what was made in this function is
  // left to undo.
  if (*err != 0) {
    ost_cond_destroy(&dc->condition);
    ost_mutex_destroy(&dc->lock);
    free(dc);
    return nullptr;
  }
  // With 128 pages of 262144 bytes this is 33554432, or 32 MiB.
  dc->cache_bytes = (uint32_t)pg_cnt * DM_PAGE_SIZE;
  // Set only after dm_client_init, which clears the field on entry. Log lines written during
  // start-up therefore carry a null cookie.
  dc->cookie = cookie;
  return dc;
}

void dm_shutdown(dm_client_t *dc) {
  if (dc == nullptr) return;
  // Must come before the lock is destroyed, because emptying the message pool takes it. The result
  // is not needed: failures were logged and the memory is freed in any case.
  dm_client_shutdown(dc);
  ost_cond_destroy(&dc->condition);
  ost_mutex_destroy(&dc->lock);
  free(dc);
}

namespace {

// One attempt at building and opening the endpoint.  XCOMM_ERR_CONN leaves
// the endpoint released for another attempt; other failures too.
int open_endpoint(dm_client_t *dc, int opts) {
  // Carries the caller's name, so that log lines from this helper read as part of dm_client_init.
  static const char fn[] = "dm_client_init";
  int rc = 0;
  for (int i = 0; i < dc->stream_cnt; i++) {
    if (i == 0) {
      rc = xcomm_endp_init(&dc->ctx, &dc->endp, dc->stream_names[0], dc->stream_cnt, dc->oreqs,
                           htons(DM_DEFAULT_PORT), opts);
      if (rc != 0) {
        DM_LOG(dc, STDMSG_ERROR, "%s: xcomm_endp_init failed - [%d]\n", fn, rc);
        // Leaves directly, without the shutdown and release at the end, since the endpoint was not
        // set up. A failure to add a later stream breaks out of the loop instead and does reach
        // them.
        return rc;
      }
      dc->endp.msgs_per_call = 1;
    } else {
      rc = xcomm_endp_add_stream(&dc->ctx, &dc->endp, dc->stream_names[i]);
      if (rc != 0) {
        DM_LOG(dc, STDMSG_ERROR, "%s: xcomm_endp_addstream[%s] failed - [%d]\n", fn,
               dc->stream_names[i], rc);
        break;
      }
    }
  }
  if (rc == 0) {
    // Installed before the open, so that the callbacks and the session pointer are in place by the
    // time a connection can deliver messages.
    dc->endp.xcomm_alloc_cb = dm_msg_alloc;
    dc->endp.xcomm_release_cb = dm_msg_release;
    dc->endp.user_data = dc;
    dc->endp.peek_sz = DM_PEEK_SIZE;
    if (dc->cert_dir[0] != '\0') {
      // A failure to load the certificates fails the whole attempt: rc skips the open below, so
      // the session does not go on without them.
      rc = xcomm_ssl_set_cert_paths(dc->cert_dir, &dc->endp);
      if (rc == 0) {
        if (dc->flags & DMC_TLS) dc->endp.flags |= XCOMM_ENDP_TLS_WANTED;
        dc->endp.verify_level = 1;
      }
    }
  }
  if (rc == 0) {
    dc->endp.reconnect_enabled = (dc->flags & DMC_RECONNECT) ? 1 : 0;
    rc = xcomm_endp_open(&dc->ctx, &dc->endp, dc->service);
    if (rc == 0) return 0;
  }
  // The endpoint is embedded in the session and the next attempt initialises the same storage
  // again, so it has to be fully torn down first.
  xcomm_endp_shutdown(&dc->ctx, &dc->endp);
  xcomm_endp_release(&dc->ctx, &dc->endp);
  return rc;
}

}  // namespace

// Builds the transport context, file records, message pool, endpoint, agreed preferences and page
// cache in that order. The caller must already have initialised the lock and set oreqs, service
// and flags. On failure the stages built so far are undone, but the session's memory and lock stay
// with the caller.
int dm_client_init(dm_client_t *dc, int pg_cnt, int pg_sz) {
  static const char fn[] = "dm_client_init";
  if (dc == nullptr) return DM_ERR_INVALID_ARGS;
  // These switches are global, not per session, and are only ever turned on here: level 7 sets the
  // first, level 8 and above set all four, for other sessions too.
  if (dc->debug_level > 6) stdmsg_verbose = 1;
  if (dc->debug_level > 7) {
    dm_info_on = 1;
    xcomm_debug_on = 1;
    stdmsg_trace_level = 1;
  }
  dc->cookie = nullptr;
  // With no streams the loop in open_endpoint would not run, and an endpoint that was never
  // initialised would be opened.
  if (dc->stream_cnt == 0) dc->stream_cnt = 1;
  int rc = xcomm_ctx_init(&dc->ctx);
  if (rc != 0) {
    DM_LOG(dc, STDMSG_ERROR, "%s: xcomm_ctx_init failed - [%d]\n", fn, rc);
    return rc;
  }
  dm_client_files_init(dc, DM_MAX_FILES);
  rc = dm_msg_init(dc);
  if (rc != 0) {
    DM_LOG(dc, STDMSG_ERROR, "%s: dm_msg_init failed: - [%d].\n", fn, rc);
    // The pool may be partly filled when dm_msg_init fails. No endpoint exists yet to hold
    // messages, so the pool can go before the context.
    dm_msg_cleanup(dc);
    xcomm_ctx_shutdown(&dc->ctx);
    return rc;
  }
  int opts = (dc->flags & DMC_POLL) ? XCOMM_ENDP_F_POLL : 0;
  int tries = 0;
  for (; tries < DM_OPEN_TRIES; tries++) {
    rc = open_endpoint(dc, opts);
    if (rc == 0) {
      SM_INFO("%s: xcomm_endp_open[%s] successful\n", fn, dc->service);
      break;
    }
    // Only a connection failure is worth another try, up to 20 with a second's sleep after each.
    // Any other error ends the loop at once; the extra increment makes tries count attempts, so a
    // failure on the first one is logged as tries=1.
    if (rc != XCOMM_ERR_CONN) {
      tries++;
      break;
    }
    SM_INFO("%s: xcomm_endp_open[%s] failed - [%d], try=%d\n", fn, dc->service, rc, tries);
    sleep(1);
  }
  if (rc == 0) {
    dm_prefs_t prefs = {DM_PAGE_SIZE, 1, 1, {0, 0}, 0};
    rc = dm_rmt_config(dc, &prefs);
    // dm_rmt_config stored the service's block size in the session. It must cover at least a whole
    // cache page: an answer of 131072 against pages of 262144 ends start-up with DM_ERR_PAGESZ.
    if (rc == 0 && dc->pref_bsz < (uint32_t)pg_sz) rc = DM_ERR_PAGESZ;
    if (rc == 0) {
      dc->pc = pcache_init(nullptr, (uint32_t)pg_sz, pg_cnt, pg_cnt / 4, &rc);
      if (dc->pc == nullptr) {
        DM_LOG(dc, STDMSG_ERROR, "%s: pcache_init failed: - [%d].\n", fn, rc);
      } else {
        rc = 0;
        SM_INFO("%s: initialized pcache with %d pages\n", fn, pg_cnt);
        return 0;
      }
    }
  } else {
    DM_LOG(dc, STDMSG_ERROR, "%s: xcomm_endp_open[%s] failed - [%d], tries=%d\n", fn,
           dc->service, rc, tries);
  }
  // The transport hands back the pool messages it holds before the pool goes.
  xcomm_ctx_shutdown(&dc->ctx);
  dm_msg_cleanup(dc);
  return rc;
}

int dm_client_shutdown(dm_client_t *dc) {
  static const char fn[] = "dm_client_shutdown";
  // Past this check the result is 0 whatever happens: each failing step is logged and the next one
  // still runs. The log calls pass a null session, so these lines carry no cookie.
  if (dc == nullptr) return DM_ERR_INVALID_ARGS;
  // The endpoint goes first: it hands back the pool messages it still holds.
  int rc = xcomm_ctx_shutdown(&dc->ctx);
  if (rc != 0) DM_LOG(nullptr, STDMSG_WARNING, "%s: xcomm_ctx_shutdown failed - [%d]\n", fn, rc);
  rc = dm_msg_cleanup(dc);
  if (rc != 0) DM_LOG(nullptr, STDMSG_WARNING, "%s: dm_msg_cleanup failed - [%d]\n", fn, rc);
  if (dc->pc != nullptr) {
    rc = pcache_cleanup(dc->pc, 1);
    if (rc < 0)
      DM_LOG(nullptr, STDMSG_WARNING, "%s: pcache_cleanup failed - [%d]\n", fn, rc);
    else
      dc->pc = nullptr;
  }
  // Joins whole seconds and nanoseconds: 2 s and 500000000 ns give 2.5. For 10485760 bytes written
  // in that time the line below reports 10240 KB and 4096.0 KB/sec; a time of zero prints 0.0
  // instead of dividing.
  double wsecs = (double)dc->wr_secs + (double)dc->wr_nsecs / 1e9;
  if (dc->bytes_written != 0)
    DM_LOG(nullptr, STDMSG_WARNING, "%s: KB written=%llu, KB/sec=%.1f\n", fn,
           (unsigned long long)(dc->bytes_written >> 10),
           wsecs > 0 ? (double)(float)((float)dc->bytes_written / (float)wsecs / 1024.0f) : 0.0);
  if (dc->bytes_read != 0)
    DM_LOG(nullptr, STDMSG_WARNING, "%s: KB read=%llu, KB/sec=%.1f\n", fn,
           (unsigned long long)(dc->bytes_read >> 10),
           dc->rd_secs > 0
               ? (double)(float)((float)dc->bytes_read / (float)dc->rd_secs / 1024.0f)
               : 0.0);
  return 0;
}

// ------------------------------------------------------------ exchanges --

int dm_async_rpc(dm_client_t *dc, xcomm_msg_t *req) {
  if (dc == nullptr || req == nullptr) return DM_ERR_INVALID_ARGS;
  // Needed for pooled messages, whose header dm_new_io_msg has zeroed.
  req->hdr.type = XCOMM_MSG_REQ;
  for (;;) {
    int rc = xcomm_send_msg(&dc->ctx, &dc->endp, req, 0);
    // Busy means the transport cannot take another request yet. No thread processes replies in the
    // background, so this loop has to wait for some itself before it tries again. A timeout of
    // that wait is not an error; the send is simply repeated.
    if (rc != XCOMM_ERR_BUSY) return rc;
    rc = dm_waitfor_io_msgs(dc, 32);
    if (rc < 0 && rc != XCOMM_ERR_TIMEOUT) {
      DM_LOG(dc, STDMSG_WARNING, "%s: dm_waitfor_io_msgs rc[%d]\n", "dm_async_rpc", rc);
      return rc;
    }
  }
}

// On 0, req->rmsg is non-null and the caller owns both messages. On failure no reply is left from
// the wait, and the caller still owns the request and must release it.
int dm_sync_rpc(dm_client_t *dc, xcomm_msg_t *req) {
  int rc = dm_async_rpc(dc, req);
  if (rc != 0) return rc;
  // Small requests after a run of acknowledgements would otherwise wait for
  // the service's delayed TCP acknowledgement (about 40 ms) before leaving.
  xcomm_endp_push(&dc->endp);
  xcomm_msg_t *m = req;
  rc = xcomm_endp_wait(&dc->ctx, &dc->endp, &m, nullptr, 1);
  if (rc != 0) {
    // The request may still be the transport's: take it back before the
    // caller releases it.
    if (!claim_request(dc, req)) {
      fprintf(stderr, "dm_sync_rpc: request %p still held by the transport\n", (void *)req);
      // Returning would let the caller release memory the transport may still use, so the process
      // ends here instead.
      abort();
    }
    // A reply can have been attached although the wait failed; it is given back so that the caller
    // has only the request to deal with.
    if (req->rmsg != nullptr) {
      dm_msg_release(req->rmsg);
      req->rmsg = nullptr;
    }
    return rc;
  }
  // The wait can succeed for a request that was cancelled rather than answered. Both cases become
  // XCOMM_ERR_DROPPED, which lets callers use rmsg after a 0 without testing it.
  if (req->status == XCOMM_MSG_CANCELLED || req->rmsg == nullptr) {
    DM_LOG(dc, STDMSG_ERROR, "%s: req %p cancelled\n", "dm_sync_rpc", (void *)req);
    if (req->rmsg != nullptr) {
      dm_msg_release(req->rmsg);
      req->rmsg = nullptr;
    }
    return XCOMM_ERR_DROPPED;
  }
  return 0;
}

int dm_rmt_config(dm_client_t *dc, dm_prefs_t *prefs) {
  static const char fn[] = "dm_rmt_config";
  if (dc == nullptr || prefs == nullptr) return DM_ERR_INVALID_ARGS;
  xcomm_msg_t *req = new_request(DM_CONFIG_REQ_SIZE);
  if (req == nullptr) return DM_ERR_NOMEM;
  dm_config_req_t c;
  memset(&c, 0, sizeof c);
  c.hdr.cmd = DM_CMD_CONFIG;
  c.pref_bsz = prefs->pref_bsz;
  c.pref_compress = prefs->pref_compress;
  c.pref_dedup = prefs->pref_dedup;
  c.reserved1 = prefs->reserved[0];
  c.reserved2 = prefs->reserved[1];
  c.pref_reserve_mb = prefs->pref_reserve_mb;
  dm_config_hton(&dc->endp, req->sgl[0].iov_base, &c);
  int rc = dm_sync_rpc(dc, req);
  if (rc != 0) {
    dm_msg_release(req);
    return rc;
  }
  // The reply is the request's record, no longer.
  xcomm_msg_t *rsp = req->rmsg;
  // Stricter than reply_of, which leaves the length to the decoder: the body size must match
  // exactly, which is why this function does not go through exchange. The decoder overwrites c, so
  // from here on c holds the service's answer.
  if (rsp->hdr.type != XCOMM_MSG_RSP || xcomm_hdr_body_size(&rsp->hdr) != DM_CONFIG_REQ_SIZE ||
      dm_config_ntoh(&dc->endp, rsp->sgl[0].iov_base, dm_msg_body_len(rsp), &c) != 0) {
    DM_LOG(dc, STDMSG_ERROR, "%s: dm_config_req failed - [%d]\n", fn, DM_ERR_BADMSG);
    finish_exchange(req);
    return DM_ERR_BADMSG;
  }
  // The answer is copied to the caller and the session before the status is looked at, so both
  // hold the service's values even when the call then fails.
  prefs->pref_bsz = c.pref_bsz;
  prefs->pref_compress = c.pref_compress;
  prefs->pref_dedup = c.pref_dedup;
  prefs->reserved[0] = c.reserved1;
  prefs->reserved[1] = c.reserved2;
  prefs->pref_reserve_mb = c.pref_reserve_mb;
  dc->pref_bsz = c.pref_bsz;
  dc->pref_compress = c.pref_compress;
  dc->pref_dedup = c.pref_dedup;
  dc->pref_reserved[0] = c.reserved1;
  dc->pref_reserved[1] = c.reserved2;
  dc->pref_reserve_mb = c.pref_reserve_mb;
  int16_t status = (int16_t)c.hdr.len_lo;
  finish_exchange(req);
  if (status != 0) {
    DM_LOG(dc, STDMSG_ERROR, "%s: dm_config_req failed - [%d]\n", fn, status);
    // The service's own status appears only in the log; the caller sees DM_ERR_BADMSG for any
    // refusal.
    return DM_ERR_BADMSG;
  }
  SM_INFO("%s: dm_config_req ok: pref_bsz[%d], pref_compress[%d], pref_dedup[%d], "
          "pref_reserve_mb[%u]\n",
          fn, (int)c.pref_bsz, (int)c.pref_compress, (int)c.pref_dedup,
          (unsigned)c.pref_reserve_mb);
  return 0;
}

int dm_rmt_open(dm_client_t *dc, const char *name, dm_file_t *df, int flags) {
  static const char fn[] = "dm_rmt_open";
  if (dc == nullptr || name == nullptr || df == nullptr || df->f == nullptr) {
    DM_LOG(dc, STDMSG_ERROR, "Invalid Arguments dmc(%p), fname(%p), df(%p), df->f(%p)\n",
           (void *)dc, (const void *)name, (void *)df, df != nullptr ? (void *)df->f : nullptr);
    return DM_ERR_INVALID_ARGS;
  }
  size_t nlen = strnlen(name, DM_OPEN_NAME_MAX);
  // The flag follows the create and sync bits, not the access mode: O_RDWR alone leaves it clear.
  if ((flags & O_CREAT) || (flags & O_SYNC) || (flags & O_DSYNC)) df->flags |= DM_FILE_WRITING;
  // File records are reused and dm_client_file_get does not reset the read-ahead fields, so
  // positions from an earlier file would otherwise carry over.
  df->cl_ra_start = df->cl_ra_end = 0;
  df->ra_started = 0;
  df->stats.uid = (uint32_t)df->f->st.st_uid;
  df->stats.gid = (uint32_t)df->f->st.st_gid;
  xcomm_msg_t *req = new_request((int)(DM_OPEN_REQ_SIZE + nlen + 1));
  if (req == nullptr) return DM_ERR_NOMEM;
  dm_open_req_t o;
  memset(&o, 0, sizeof o);
  o.hdr.cmd = DM_CMD_OPEN;
  // The request offers the local slot number in the second handle field; the reply's handle
  // replaces both fields on success.
  o.hdr.fh[1] = df->slot;
  o.stats = df->stats;
  o.flags = dm_open_flags(flags);
  uint8_t *buf = (uint8_t *)req->sgl[0].iov_base;
  dm_open_hton(&dc->endp, buf, &o);
  // Copies nlen bytes without a terminator, because a name cut at DM_OPEN_NAME_MAX has none at
  // that place; the next line adds it.
  memcpy(buf + DM_OPEN_REQ_SIZE, name, nlen);
  buf[DM_OPEN_REQ_SIZE + nlen] = '\0';
  int rc = exchange(dc, req, dm_open_ntoh, &o);
  if (rc == 0) {
    int16_t status = (int16_t)o.hdr.len_lo;
    if (status == 0) {
      df->fh[0] = o.hdr.fh[0];
      df->fh[1] = o.hdr.fh[1];
      df->stats = o.stats;
      // From here the local stat data shows the remote file's size rather than that of the shadow
      // file.
      df->f->st.st_size = (off_t)o.stats.sz;
      SM_TRACE("%s: dm_open_req[%s] ok\n", fn, df->f->name);
    } else {
      // A failed open of a file whose shadow path contains this text is not logged; the status is
      // still returned.
      if (strstr(df->f->name, "/BEOST_S") == nullptr)
        DM_LOG(dc, STDMSG_WARNING, "%s: dm_open_req[%s] failed - [%d]\n", fn, df->f->name, status);
      rc = status;
    }
    finish_exchange(req);
  } else {
    DM_LOG(dc, STDMSG_WARNING, "%s: dm_open_req[%s] failed - [%d]\n", fn, df->f->name, rc);
  }
  return rc;
}

// Close, sync and check differ only in the command byte: each sends a bare header with the file's
// handle and gets a bare header back.
int dm_rmt_sync_or_close(dm_client_t *dc, dm_file_t *df, int cmd) {
  static const char fn[] = "dm_rmt_sync_or_close";
  if (dc == nullptr || df == nullptr || df->f == nullptr) {
    DM_LOG(dc, STDMSG_ERROR, "Invalid Arguments\n");
    return DM_ERR_INVALID_ARGS;
  }
  xcomm_msg_t *req = new_request(DM_HDR_SIZE);
  if (req == nullptr) return DM_ERR_NOMEM;
  dm_close_req_t c;
  memset(&c, 0, sizeof c);
  c.cmd = (uint8_t)cmd;
  c.fh[0] = df->fh[0];
  c.fh[1] = df->fh[1];
  dm_hdr_hton(&dc->endp, req->sgl[0].iov_base, &c);
  int rc = header_exchange(dc, req);
  if (rc != 0) {
    DM_LOG(dc, STDMSG_WARNING, "%s: dm_close_req failed - [%d]\n", fn, rc);
    return rc;
  }
  // A write the service did not store fails the close, sync or check that
  // follows it, no space included: a lost write is never a success.
  int err = df->wr_err != 0 ? df->wr_err : file_io_get_error(df->f);
  // Looked at only after the exchange, since waiting for its reply can also process replies to
  // earlier writes, and those may record an error. The write error kept in the record wins over
  // the shadow file's own.
  if (err != 0) {
    DM_LOG(dc, STDMSG_WARNING, "%s: file error found - [%d]\n", fn, err);
    return err;
  }
  if (dm_info_on) SM_INFO("%s: dm_close_req ok\n", fn);
  return 0;
}

int dm_rmt_delete(dm_client_t *dc, const char *name) {
  static const char fn[] = "dm_rmt_delete";
  if (dc == nullptr || name == nullptr) {
    DM_LOG(dc, STDMSG_ERROR, "Invalid Arguments\n");
    return DM_ERR_INVALID_ARGS;
  }
  size_t nlen = strlen(name);
  // Checked while the length is still a size_t, before it is narrowed to int for the request.
  if (nlen + 1 + DM_HDR_SIZE > XCOMM_MAX_BODY) return DM_ERR_INVALID_LEN;
  xcomm_msg_t *req = new_request((int)(DM_HDR_SIZE + nlen + 1));
  if (req == nullptr) return DM_ERR_NOMEM;
  dm_delete_req_t d;
  memset(&d, 0, sizeof d);
  d.cmd = DM_CMD_DELETE;
  uint8_t *buf = (uint8_t *)req->sgl[0].iov_base;
  dm_hdr_hton(&dc->endp, buf, &d);
  memcpy(buf + DM_HDR_SIZE, name, nlen + 1);
  int rc = header_exchange(dc, req);
  if (rc == 0) {
    if (dm_info_on) SM_INFO("%s: dm_delete_req[%s] ok\n", fn, name);
  } else {
    DM_LOG(dc, STDMSG_WARNING, "%s: dm_delete_req[%s] failed - [%d]\n", fn, name, rc);
  }
  return rc;
}

// ------------------------------------------------------- message pool --

uint8_t *dm_msg_hdr_area(xcomm_msg_t *msg) { return (uint8_t *)(msg + 1); }

int dm_msg_init(dm_client_t *dc) {
  if (dc == nullptr) return DM_ERR_INVALID_ARGS;
  int n = 2 * dc->oreqs;
  // The ring has DM_POOL_MSGS places, and one message more would make dm_put_io_msg abort. With
  // 256 request slots n is exactly 512.
  if (n > DM_POOL_MSGS) n = DM_POOL_MSGS;
  for (int i = 0; i < n; i++) {
    xcomm_msg_t *m = xcomm_new_msg(DM_HDR_SIZE);
    // Messages made so far stay on the ring, where dm_msg_cleanup finds them.
    if (m == nullptr) return DM_ERR_NOMEM;
    // This link marks the message as pooled: dm_msg_release follows it to the ring it belongs to.
    m->user = dc;
    dc->pool_cnt++;
    dm_put_io_msg(dc, m);
  }
  return 0;
}

int dm_msg_cleanup(dm_client_t *dc) {
  if (dc == nullptr) return DM_ERR_INVALID_ARGS;
  ost_mutex_lock(&dc->lock);
  // Frees only what is on the ring. Messages still lent out are not reached, which is why the
  // transport has to hand its own back first.
  while (dc->free_msg_cnt > 0) {
    xcomm_msg_t *m = dc->io_ring[dc->io_head];
    dc->io_head = (dc->io_head + 1) % DM_POOL_MSGS;
    dc->free_msg_cnt--;
    dc->pool_cnt--;
    m->user = nullptr;
    // Goes straight to the transport's release: for a pooled message dm_msg_release would put it
    // back on the ring and take the lock already held here.
    xcomm_release_msg(m);
  }
  dc->io_head = dc->io_tail = 0;
  ost_mutex_unlock(&dc->lock);
  return 0;
}

xcomm_msg_t *dm_new_io_msg(dm_client_t *dc) {
  if (dc == nullptr) return nullptr;
  ost_mutex_lock(&dc->lock);
  xcomm_msg_t *m = nullptr;
  // The count tells empty from full, as head and tail are equal in both cases. An empty pool gives
  // null at once: nothing waits or allocates, so callers must handle it.
  if (dc->free_msg_cnt > 0) {
    m = dc->io_ring[dc->io_head];
    dc->io_head = (dc->io_head + 1) % DM_POOL_MSGS;
    dc->free_msg_cnt--;
  }
  ost_mutex_unlock(&dc->lock);
  if (m == nullptr) return nullptr;
  // The lock is no longer needed, as the message now belongs to this caller alone. Every field a
  // former use may have changed is reset, or an old reply, callback or connection would leak into
  // the next request.
  memset(&m->hdr, 0, sizeof m->hdr);
  m->complete_cb = nullptr;
  m->release_cb = nullptr;
  m->fd = nullptr;
  m->rmsg = nullptr;
  m->retries = 0;
  m->pmsg = nullptr;
  m->flag = 0;
  m->status = XCOMM_MSG_DONE;
  m->bytes_processed = 0;
  m->total_bytes = 0;
  m->user = dc;
  memset(m->sgl, 0, sizeof m->sgl);
  // Points the first segment back at the message's own header area and drops any others, so a
  // former use's buffers are not sent or filled again.
  m->sgl[0].iov_base = dm_msg_hdr_area(m);
  m->sgl[0].iov_len = DM_HDR_SIZE;
  m->sgl_ents = 1;
  memset(dm_msg_hdr_area(m), 0, DM_HDR_SIZE);
  return m;
}

int dm_put_io_msg(dm_client_t *dc, xcomm_msg_t *msg) {
  if (dc == nullptr || msg == nullptr) return DM_ERR_INVALID_ARGS;
  ost_mutex_lock(&dc->lock);
  if (dc->free_msg_cnt >= DM_POOL_MSGS) {
    ost_mutex_unlock(&dc->lock);
    abort();  // more messages than the pool ever made: a double release
  }
  dc->io_ring[dc->io_tail] = msg;
  // The index wraps at the end of the ring: after place 511 comes 0. Adding at the tail and taking
  // from the head makes a released message the last to be reused.
  dc->io_tail = (dc->io_tail + 1) % DM_POOL_MSGS;
  dc->free_msg_cnt++;
  ost_mutex_unlock(&dc->lock);
  return 0;
}

int dm_msg_release(xcomm_msg_t *msg) {
  if (msg == nullptr) return DM_ERR_INVALID_ARGS;
  dm_client_t *dc = (dm_client_t *)msg->user;
  // Pooled messages return to their ring. Acknowledgements and messages without a session go to
  // the transport's release instead, with the link to the session cut first.
  if (dc != nullptr && msg->hdr.type != XCOMM_MSG_ACK) return dm_put_io_msg(dc, msg);
  msg->user = nullptr;
  return xcomm_release_msg(msg);
}

// --------------------------------------------------------- file records --

int dm_client_files_init(dm_client_t *dc, int cnt) {
  if (cnt > DM_MAX_FILES) cnt = DM_MAX_FILES;
  dc->file_head = nullptr;
  // file_tailp holds the address of the link to fill next: the head while the list is empty,
  // otherwise the last record's next field. Appending therefore needs no special case for an empty
  // list.
  dc->file_tailp = &dc->file_head;
  dc->free_file_cnt = 0;
  for (int i = 0; i < cnt; i++) {
    dm_file_t *df = &dc->files[i];
    memset(df, 0, sizeof *df);
    df->slot = (uint16_t)i;
    df->prevp = dc->file_tailp;
    *dc->file_tailp = df;
    dc->file_tailp = &df->next;
    dc->free_file_cnt++;
  }
  return 0;
}

dm_file_t *dm_client_file_get(dm_client_t *dc) {
  if (dc == nullptr) return nullptr;
  ost_mutex_lock(&dc->lock);
  dm_file_t *df = dc->file_head;
  if (df != nullptr) {
    dc->file_head = df->next;
    // If a record remains, it becomes the head and its back link must follow. If none does, the
    // tail must return to the head, or the next put would link its record into the one just lent
    // out.
    if (df->next != nullptr)
      df->next->prevp = &dc->file_head;
    else
      dc->file_tailp = &dc->file_head;
    df->next = nullptr;
    df->prevp = nullptr;
    dc->free_file_cnt--;
    // Clears what must not pass from one file to the next, above all a write error; dm_rmt_open
    // resets the read-ahead fields.
    df->rsv_left = 0;
    df->flags = 0;
    df->wr_err = 0;
    df->shadow_end = 0;
  }
  ost_mutex_unlock(&dc->lock);
  return df;
}

int dm_client_file_put(dm_client_t *dc, dm_file_t *df) {
  if (dc == nullptr || df == nullptr) return DM_ERR_INVALID_ARGS;
  ost_mutex_lock(&dc->lock);
  // A null f marks the record as free. The record must not be on the list already, since its links
  // are overwritten here.
  df->f = nullptr;
  df->dc = nullptr;
  df->next = nullptr;
  df->prevp = dc->file_tailp;
  *dc->file_tailp = df;
  dc->file_tailp = &df->next;
  dc->free_file_cnt++;
  ost_mutex_unlock(&dc->lock);
  return 0;
}
