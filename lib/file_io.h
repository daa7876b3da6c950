// Local file I/O beneath the page cache and the data mover's shadow files.
//
// A file_io_t is one open regular file or block device, with an optional
// anonymous side file ("<name>.swp"), an optional header mirrored in memory
// from the first bytes of the file, positioned synchronous reads and writes,
// and submission of POSIX asynchronous transfers (file_iosubmit, used by the
// page cache with its own control blocks).  A general pool of asynchronous
// control blocks with a completion callback (file_aio_*) is also here.
//
// Callers may rely on:
// - every failure is a negative FILE_ERR_* code (lib/lib_err.h); transfer
//   failures also land in the file's error field, and a full disk is told
//   apart as FILE_ERR_NOSPC;
// - positioned writes write everything or fail (short writes are resumed);
// - write-back failures that the page cache could not report to anyone yet are
//   kept in the file (file_io_take_wb_err) and, at the latest, returned by
//   file_io_close: a lost write is never silent.
// A file_io_t carries no lock: the page cache serialises its use per page;
// the error fields and the in-flight counter are accessed atomically.
#ifndef ORVIK_LIB_FILE_IO_H
#define ORVIK_LIB_FILE_IO_H

#include <aio.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>

#include "lib/lib_err.h"
#include "lib/pthread_locks.h"

#define FILE_IO_MAGIC_IN_USE 0xfeedfaceu
#define FILE_IO_MAGIC_CLOSED 0xdeadbeefu
#define FILE_IO_NAME_SZ 255  // at most 254 characters and a NUL

// Transfer types: low bits select the operation, the rest are modifiers.
#define FILE_IO_WRITE 0x00
#define FILE_IO_READ  0x01
#define FILE_IO_OPMASK 0x0f
#define FILE_IO_ANON  0x10  // use the anonymous side file
#define FILE_IO_SYNC  0x20  // transfer in the calling thread

// POSIX asynchronous I/O settings of the process (aio_init).
#define FILE_IO_AIO_THREADS 8
#define FILE_IO_AIO_NUM 256
#define FILE_IO_AIO_IDLE_SECS 3600

struct pcache_entry;

typedef struct file_io {
  int32_t fd;
  int32_t anon_fd;      // -1 until the side file is opened
  int32_t oflags;       // as passed to open
  int32_t pg_cnt;       // pages bound in the page cache (kept by pcache)
  int32_t hdr_sz;       // header bytes at the start of the file
  uint64_t aio_pend_cnt;  // requests in flight through an aio pool (atomic)
  uint64_t ino;         // identity of the file in the page cache
  int32_t open_no;      // process-wide open sequence number
  struct pcache_entry *pg_head;  // the file's pages (kept by pcache)
  struct pcache_entry *pg_tail;
  int32_t error;        // last FILE_ERR code of a failed transfer, 0 after open
  char name[FILE_IO_NAME_SZ];
  struct stat st;       // taken at open
  uint32_t magic;
  int32_t wb_err;       // first write-back failure not reported to the owner yet
  uint8_t name_md5[16];  // MD5 of the name (Windows form; zero on POSIX)
  unsigned char *hdr;   // hdr_sz bytes, allocated with the object
} file_io_t;

// Opens name (cut to 254 characters) with oflags and mode 0700.  On failure
// returns null and *rc is FILE_ERR_NOMEM, _OPEN, _STAT or _NOTFILE (only
// regular files and block devices are accepted).  With hdr_sz > 0 the header
// is read from the file (a short file leaves the rest zero).
file_io_t *file_io_open(const char *fname, int hdr_sz, int oflags, int *rc);
// Opens "<name>.swp" (cut to 253 characters) into the anonymous descriptor.
int file_io_anon_open(file_io_t *f);
int file_io_sync(file_io_t *f);
// Writes the header back (read-write or created files with a header), closes
// both descriptors and frees f.  Returns the header write's failure, else an
// unreported write-back failure, else the result of close.
int file_io_close(file_io_t *f);
int file_io_delete(const char *path);
int file_io_rdhdr(file_io_t *f);
int file_io_wrhdr(file_io_t *f);
// Positioned transfers of the whole size (reads stop early only at end of
// file): bytes transferred or FILE_ERR_IO / FILE_ERR_NOSPC.
int file_io_rd(file_io_t *f, void *buf, int64_t off, int sz);
int file_io_wrt(file_io_t *f, const void *buf, int64_t off, int sz);
// A page-cache transfer with the caller's control block: under FILE_IO_SYNC
// in this thread (bytes or negative); otherwise started (0) or FILE_ERR_IO.
// Where requests are carried out at submission (Windows) the result is
// that of the transfer, kept in the control block too: a 0 there is
// completed by the sweeps like a started request.
int file_iosubmit(struct aiocb64 *cb, file_io_t *f, int type, void *buf,
                  int64_t off, int sz);

// Error field and write-back failures, safe from any thread.
int file_io_get_error(const file_io_t *f);
void file_io_set_error(file_io_t *f, int err);
// Remembers err as an unreported write-back failure unless one is kept already.
void file_io_note_wb_err(file_io_t *f, int err);
// Returns the kept write-back failure (0 if none) and forgets it.
int file_io_take_wb_err(file_io_t *f);

// Page buffers of the page cache, aligned for direct transfers and zero-filled
// (by the system where it can, so an untouched page costs neither a pass over
// it nor resident memory).  sz is the size given to file_io_alloc_buf.
void *file_io_alloc_buf(size_t sz);
void file_io_free_buf(void *p, size_t sz);
// A cache's pages in one zero-filled block, aligned as file_io_alloc_buf's
// and where the system has them backed by large pages, so that the first
// touch of a fresh cache costs a few faults instead of one per small page.
// Null when memory is short; sz is the size given to file_io_alloc_block.
void *file_io_alloc_block(size_t sz);
void file_io_free_block(void *p, size_t sz);

// Sets the process's asynchronous-I/O parameters (8 threads, 256 requests,
// 3600 s idle).  Called by pcache_init and file_aio_init.
void file_io_aio_config(void);

// General aio pool.
#define FILE_AIO_FREE    0x01
#define FILE_AIO_PENDING 0x02

struct file_aio_pool;

typedef struct file_aio {
  struct aiocb64 cb;
  file_io_t *f;
  struct file_aio *next;
  struct file_aio *prev;
  int32_t state;
  int32_t result;  // bytes or FILE_ERR code, kept when the pool completes it
} file_aio_t;

typedef void (*file_aio_done_fn)(struct file_aio_pool *pool, file_aio_t *aio, int err);

typedef struct file_aio_pool {
  ost_mutex_t lock;
  file_aio_t *aios;
  int32_t aio_cnt;
  file_aio_done_fn io_is_done;
  file_aio_t *free_head, *free_tail;
  int32_t aio_free_cnt;
  file_aio_t *pend_head, *pend_tail;
  uint64_t pend_cnt;  // atomic
  uint64_t async_rds, sync_rds, async_wrts, sync_wrts, aio_errors, aio_waits,
      aio_empty_waits, aio_done, io_pp, io_t;  // counters (atomic)
} file_aio_pool_t;

file_aio_pool_t *file_aio_init(int cnt, file_aio_done_fn io_is_done);
int file_aio_cleanup(file_aio_pool_t *cb);
void file_aio_sync(file_aio_pool_t *cb, file_io_t *f);
file_aio_t *file_get_aio(file_aio_pool_t *cb, file_io_t *f);
int file_release_aio(file_aio_pool_t *cb, file_aio_t *aiop);
void file_pend_aio(file_aio_pool_t *cb, file_aio_t *aiop);
void file_unpend_aio(file_aio_pool_t *cb, file_aio_t *aiop);
void file_aio_setup(file_aio_t *aiop, int type, void *buf, int64_t off, int sz);
int file_aio_submit(file_aio_pool_t *cb, file_aio_t *aiop, int type, void *buf,
                    int64_t off, int sz);
int file_aio_wait_done(file_aio_pool_t *cb, int max);
int file_aio_chk_done(file_aio_pool_t *cb, int max);
int file_iodone(file_aio_pool_t *cb, file_aio_t *aiop);
void file_io_dump_stats(file_aio_pool_t *cb);

#endif
