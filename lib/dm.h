// Data-mover client: sessions with the appliance's data-mover service and
// the remote image files read and written through them in 256 KiB pages.
//
// A session (dm_client_t) owns one xcomm client endpoint, a pool of 512 I/O
// messages, 32 file records and a page cache.  A file (dm_file_t) is one
// remote file open in a session, backed by a local shadow file under
// "/tmp/dm/shadow/" (Windows: "dm\shadow" in the user's temporary folder)
// whose pages live in the session's cache.
//
// Callers may rely on:
// - every operation returns 0 / a count or a negative library code
//   (lib/lib_err.h) or the service's status; no thread is started, replies
//   are processed in whichever call waits;
// - one thread at a time uses a session and its files (REQUIRES: external
//   synchronisation);
// - writes are asynchronous: a failed or lost write (error status, no space,
//   connection given up) is kept in the file and returned by a later
//   dm_write and, at the latest, by dm_close / dm_synchronize / dm_check;
//   success is never reported for a write the service did not store;
// - dm_read hands back only bytes the service sent for this read (status and
//   length of every reply are checked); with page digests on, a page changed
//   in the cache fails the read with DM_ERR_NOPAGE, and the digest handed out
//   is the MD5 of the bytes returned;
// - remote names are relative paths: components separated by '/', none
//   empty, "." or ".."; other names are refused with DM_ERR_INVALID_ARGS.
#ifndef ORVIK_LIB_DM_H
#define ORVIK_LIB_DM_H

#include <stdint.h>
#include <sys/stat.h>

#include "lib/dm_msgs.h"
#include "lib/file_io.h"
#include "lib/pcache.h"
#include "lib/pthread_locks.h"
#include "lib/stdmsg.h"
#include "lib/xcomm.h"

typedef int64_t dmoff_t;

// Session flags.
#define DMC_RECONNECT 1
#define DMC_TLS 2
#define DMC_POLL 4

// File flags.
#define DM_FILE_WRITING 0x10

#define DM_MAX_FILES 32
#define DM_MAX_STREAMS 8
#define DM_OREQS 256                  // pending-request slots of the endpoint
#define DM_POOL_MSGS (2 * DM_OREQS)   // pooled I/O messages
#define DM_PAGE_SIZE 262144
#define DM_PAGE_CNT 128
#define DM_SMALL_PAGE_CNT 4
#define DM_DEFAULT_PORT 3095
#define DM_OPEN_TRIES 20
#define DM_NAME_SZ 255
#define DM_MAX_READ 0x7effff          // largest dm_read length
#define DM_MAX_OFFSET (1ULL << 46)    // offset + length of a write
#define DM_SHADOW_DIR "/tmp/dm/shadow"
#define DM_WAIT_SECS 30               // per wait pass of dm_waitfor_io_msgs

struct dm_client;

typedef struct dm_file {
  file_io_t *f;            // shadow file; null while the record is free
  uint16_t fh[2];          // handle from the open reply
  struct dm_file *next;    // free list
  struct dm_file **prevp;
  uint16_t slot;           // 0..31
  uint16_t flags;          // DM_FILE_WRITING
  dm_stats_t stats;        // stats.sz: remote size at open
  struct dm_client *dc;    // set by a successful open
  dmoff_t cl_ra_start;     // page the reader has reached
  dmoff_t cl_ra_end;       // end of what read-ahead requested
  int32_t ra_started;
  int64_t rsv_left;        // bytes left of the space reserved on the server
  int32_t ra_factor;
  // First write the service did not store (reply status, cancelled request,
  // missing page).  Unlike the shadow file's error field, which every read
  // clears, it stays until the file is closed.
  int32_t wr_err;
  // End of what the shadow file may hold: its size at open, raised past
  // every page this open dirties.  A page at or beyond it is all zeros there,
  // so a write to it loads nothing.
  dmoff_t shadow_end;
} dm_file_t;

// The remote operations the file layer calls (slots 1..9).
typedef struct dm_rmt_ops {
  int (*rmt_open)(struct dm_client *dc, const char *name, dm_file_t *df, int flags);
  int (*rmt_close)(struct dm_client *dc, dm_file_t *df);
  int (*rmt_sync)(struct dm_client *dc, dm_file_t *df);
  int (*rmt_check)(struct dm_client *dc, dm_file_t *df);
  int (*rmt_delete)(struct dm_client *dc, const char *name);
  int (*rmt_read)(struct dm_client *dc, dm_file_t *df, dmoff_t off, void *unused, int len);
  int (*rmt_write)(struct dm_client *dc, dm_file_t *df, dmoff_t off, void *buf, int len,
                   int sync);
  int (*rmt_op8)(void);
  int (*rmt_op9)(void);
} dm_rmt_ops_t;

typedef struct dm_client {
  ost_mutex_t lock;  // the two free lists and their counts
  ost_cond_t condition;
  int32_t stream_cnt;
  int32_t oreqs;
  int32_t free_msg_cnt;
  int32_t free_file_cnt;
  xcomm_ctx_t ctx;
  xcomm_endp_t endp;
  dm_file_t files[DM_MAX_FILES];
  dm_file_t *file_head;
  dm_file_t **file_tailp;
  // Free I/O messages: a FIFO ring over the pool.
  xcomm_msg_t *io_ring[DM_POOL_MSGS];
  int32_t io_head;
  int32_t io_tail;
  int32_t pool_cnt;  // messages the pool owns (on the ring or lent out)
  pcache_t *pc;
  uint32_t pref_bsz;
  uint32_t pref_compress;
  uint32_t pref_dedup;
  uint8_t pref_reserved[2];
  uint16_t pref_reserve_mb;
  dm_rmt_ops_t ops;
  char stream_names[DM_MAX_STREAMS][DM_NAME_SZ];
  char service[DM_NAME_SZ];
  uint32_t cache_bytes;
  dm_log_fn_t log_fn;
  void *cookie;
  int32_t debug_level;
  uint64_t bytes_written;
  uint64_t bytes_read;
  int64_t wr_secs, wr_nsecs;
  int64_t rd_secs, rd_nsecs;
  uint32_t flags;  // DMC_*
  char cert_dir[256];
} dm_client_t;

// Session log lines carry the session's cookie.
inline void *dm_client_cookie(const dm_client_t *dc) { return dc != nullptr ? dc->cookie : nullptr; }
#define DM_LOG(dc, sev, ...) \
  dm_log(dm_client_cookie(dc), __FILE__, __LINE__, sev, __VA_ARGS__)

// Preferences exchanged at session start (the config body).
typedef struct dm_prefs {
  uint32_t pref_bsz;
  uint32_t pref_compress;
  uint32_t pref_dedup;
  uint8_t reserved[2];
  uint16_t pref_reserve_mb;
} dm_prefs_t;

// ---- sessions ----
// port 0 looks the service up ("dm_client", "dm_client1", ...; default port
// 3095).  cert_dir null: no TLS.  *err gets 0 or a negative code.
dm_client_t *dm_session(const char *host, int port, void *cookie, dm_log_fn_t log_fn,
                        int debug_level, int reconnect, int small_cache, const char *cert_dir,
                        int tls, int use_poll, int *err);
// Tears the session down; files still open are not closed.
void dm_shutdown(dm_client_t *dc);
int dm_client_init(dm_client_t *dc, int pg_cnt, int pg_sz);
int dm_client_shutdown(dm_client_t *dc);

// ---- exchanges ----
int dm_async_rpc(dm_client_t *dc, xcomm_msg_t *req);
int dm_sync_rpc(dm_client_t *dc, xcomm_msg_t *req);
int dm_rmt_config(dm_client_t *dc, dm_prefs_t *prefs);
int dm_rmt_open(dm_client_t *dc, const char *name, dm_file_t *df, int flags);
int dm_rmt_sync_or_close(dm_client_t *dc, dm_file_t *df, int cmd);
int dm_rmt_delete(dm_client_t *dc, const char *name);

// ---- message pool and file records ----
int dm_msg_init(dm_client_t *dc);
int dm_msg_cleanup(dm_client_t *dc);
xcomm_msg_t *dm_new_io_msg(dm_client_t *dc);
int dm_put_io_msg(dm_client_t *dc, xcomm_msg_t *msg);
int dm_msg_release(xcomm_msg_t *msg);
int dm_client_files_init(dm_client_t *dc, int cnt);
dm_file_t *dm_client_file_get(dm_client_t *dc);
int dm_client_file_put(dm_client_t *dc, dm_file_t *df);
// The 16-byte DM header area of a pooled message.
uint8_t *dm_msg_hdr_area(xcomm_msg_t *msg);

// ---- files ----
dm_file_t *dm_open(dm_client_t *dc, const char *name, int flags, int *err);
int dm_stat(dm_file_t *df, struct stat *st);
int dm_write(dm_file_t *df, const void *buf, uint64_t off, int32_t len);
int dm_write_sync(dm_file_t *df, const void *buf, uint64_t off, int32_t len);
int dm_write_ex(dm_file_t *df, const void *buf, uint64_t off, int32_t len, int sync);
int dm_read(dm_file_t *df, void *buf, dmoff_t off, int32_t len, unsigned char *digest);
int dm_read_ra(dm_client_t *dc, dm_file_t *df, dmoff_t off, int32_t len);
// Bytes read-ahead may request beyond the page a read starts in: less than
// half a cache of page_cnt pages (at least one page), so that pages which
// arrive early are never the ones the cache gives up next.
int64_t dm_ra_window(int page_cnt, uint32_t page_sz);
pcache_entry_t *dm_poll_for_page(dm_client_t *dc, file_io_t *f, dmoff_t po, int key, int flags);
int dm_rmt_read(dm_client_t *dc, dm_file_t *df, dmoff_t off, void *unused, int len);
int dm_rmt_write(dm_client_t *dc, dm_file_t *df, dmoff_t off, void *buf, int len, int sync);
int dm_check(dm_file_t *df);
int dm_synchronize(dm_file_t *df);
int dm_close(dm_file_t *df);
int dm_delete(dm_client_t *dc, const char *name);

// ---- replies ----
xcomm_msg_t *dm_msg_alloc(xcomm_endp_t *endp, xcomm_fd_t *fd, const uint8_t *peeked);
xcomm_msg_t *dm_io_rd_msg(dm_client_t *dc, const xcomm_hdr_t *xh, const dm_hdr_t *dh,
                          uint32_t size);
xcomm_msg_t *dm_io_wr_msg(dm_client_t *dc, const xcomm_hdr_t *xh, const dm_hdr_t *dh,
                          uint32_t size);
void dm_release_rd_page(xcomm_endp_t *endp, xcomm_msg_t *req);
int dm_waitfor_io_msgs(dm_client_t *dc, int cnt);
int dm_rmt_write_done(dm_client_t *dc, xcomm_msg_t *rsp);
int dm_rmt_read_done(dm_client_t *dc, xcomm_msg_t *rsp);

// ---- shadow files ----
// 0 when name is a relative path of non-empty components other than "."
// and ".." (separators '/' and '\\'), else DM_ERR_INVALID_ARGS.
int dm_check_name(const char *name);
int dm_delete_shadow(const char *path);
int dm_mkpath(const char *path);
void dm_rmdir_shadow(const char *path);

#endif
