// The data-mover service (port 3095): remote image files under
// "<store>/dm/", opened, read, written, synchronised, checked, closed and
// deleted by data-mover clients over xcomm, one request and one response per
// exchange.  Answers carry the library's negative codes as 16-bit statuses.
//
// Space accounting: the sizes of all stored files count against
// --quota-mb (0: no limit); a write that would pass it is refused with
// DM_ERR_NOSPC and stores nothing.  With a quota the configuration answer
// grants 16 MiB reservations, so clients wait for one reply per 16 MiB.
// --dm-bsz sets the block size answered (to test clients that refuse it).
// Every message is checked against its size before it is decoded.  Data
// messages use the server loop's reusable buffers, never one allocation each.
// Reads of the store run on a thread of their own, in arrival order, while
// the loop receives the next requests and sends the answers; everything
// else waits for the reads before it and is done in the loop.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "lib/dm.h"
#include "lib/dm_msgs.h"
#include "lib/stdmsg.h"
#include "lib/writeback.h"
#include "tools/appliance/appliance.h"

int dm_service_port(const appliance_opts &opts) { return opts.dm_port; }

namespace {

const uint16_t k_reserve_mb = 16;
const int k_max_open = 4096;

struct dm_worker;

struct open_file {
  int fd;
  std::string path;
};

struct dm_store {
  std::string root;
  uint64_t used = 0;
  uint64_t quota = 0;  // bytes, 0 = none
  uint32_t bsz = DM_PAGE_SIZE;
  std::map<uint16_t, open_file> files;
  uint16_t next_handle = 1;
  const appliance_opts *opts = nullptr;
  dm_worker *worker = nullptr;  // the store's thread; none: work in the loop's
};

uint64_t g_walk_total;
int add_size(const char *, const struct stat *st, int type, struct FTW *) {
  if (type == FTW_F && S_ISREG(st->st_mode)) g_walk_total += (uint64_t)st->st_size;
  return 0;
}

int errno_status(int e) {
  switch (e) {
    case ENOENT:
    case ENOTDIR:
      return FILE_ERR_NOFILE;
    case ENOSPC:
    case EDQUOT:
      return DM_ERR_NOSPC;
    case EACCES:
    case EPERM:
    case ELOOP:
      return DM_ERR_PERM;
    case ENOMEM:
      return DM_ERR_NOMEM;
    default:
      return DM_ERR_UNKNOWN;
  }
}

// The NUL-terminated name that ends a message at off, or null when it is not
// terminated exactly at the end, holds a NUL inside, or is not a relative
// path of plain components.
const char *name_at(const uint8_t *msg, uint32_t len, uint32_t off) {
  if (len <= off) return nullptr;
  const char *name = (const char *)msg + off;
  size_t n = len - off;
  if (name[n - 1] != '\0' || strlen(name) != n - 1) return nullptr;
  return dm_check_name(name) == 0 ? name : nullptr;
}

int make_parents(const std::string &root, const std::string &path) {
  for (size_t i = root.size() + 1; i < path.size(); i++) {
    if (path[i] != '/') continue;
    if (mkdir(path.substr(0, i).c_str(), 0755) != 0 && errno != EEXIST) return errno_status(errno);
  }
  return 0;
}

void remove_empty_parents(const std::string &root, std::string path) {
  for (;;) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash <= root.size()) return;
    path.resize(slash);
    if (rmdir(path.c_str()) != 0) return;
  }
}

bool regular_file(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

uint64_t file_size(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 ? (uint64_t)st.st_size : 0;
}

open_file *find(dm_store *s, const dm_hdr_t &h) {
  auto it = s->files.find(h.fh[0]);
  return it == s->files.end() ? nullptr : &it->second;
}

void set_status(dm_hdr_t *h, int status) { h->len_lo = (uint16_t)(int16_t)status; }

// ---- the commands; each fills the reply header and says how many body
// bytes follow it in out (which has room for them) ----

int do_open(dm_store *s, const uint8_t *msg, uint32_t len, dm_open_req_t *rep) {
  dm_open_req_t req;
  // The record and at least the name's terminator.
  if (len == DM_OPEN_REQ_SIZE || dm_open_ntoh(nullptr, msg, len, &req) != 0) return DM_ERR_BADMSG;
  *rep = req;
  rep->flags = 0;
  rep->reserved = 0;
  const char *name = name_at(msg, len, DM_OPEN_REQ_SIZE);
  if (name == nullptr) return DM_ERR_INVALID_ARGS;
  if ((int)s->files.size() >= k_max_open) return DM_ERR_NOFILES;
  std::string path = s->root + "/" + name;
  int oflags = O_NOFOLLOW;
  if (req.flags & DM_OPEN_RDONLY)
    oflags |= O_RDONLY;
  else
    oflags |= O_RDWR;
  if (req.flags & DM_OPEN_CREAT) {
    oflags |= O_CREAT;
    int rc = make_parents(s->root, path);
    if (rc != 0) return rc;
  }
  uint64_t old = 0;
  struct stat st;
  if (stat(path.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) return DM_ERR_PERM;
    old = (uint64_t)st.st_size;
  }
  if (req.flags & DM_OPEN_TRUNC) oflags |= O_TRUNC;
  int fd = open(path.c_str(), oflags, 0644);
  // A store turned read-only still serves reads: a file that is there opens
  // for reading, and a write to it fails then.
  if (fd < 0 && errno == EROFS && !(req.flags & DM_OPEN_TRUNC) && regular_file(path))
    fd = open(path.c_str(), O_NOFOLLOW | O_RDONLY);
  if (fd < 0) return errno_status(errno);
  if (req.flags & DM_OPEN_TRUNC) s->used -= old < s->used ? old : s->used;
  uint16_t h = s->next_handle;
  while (h == 0 || s->files.count(h) != 0) h++;
  s->next_handle = (uint16_t)(h + 1);
  s->files[h] = open_file{fd, path};
  rep->hdr.fh[0] = h;
  rep->stats.sz = file_size(fd);
  return 0;
}

int do_close_sync_check(dm_store *s, const dm_hdr_t &h) {
  open_file *f = find(s, h);
  if (f == nullptr) return DM_ERR_BADFILE;
  if (h.cmd == DM_CMD_SYNC && fsync(f->fd) != 0) return errno_status(errno);
  if (h.cmd == DM_CMD_CLOSE) {
    int rc = close(f->fd) == 0 ? 0 : errno_status(errno);
    s->files.erase(h.fh[0]);
    return rc;
  }
  return 0;
}

int do_write(dm_store *s, const dm_hdr_t &h, const uint8_t *data, uint32_t n) {
  open_file *f = find(s, h);
  if (f == nullptr) return DM_ERR_BADFILE;
  if (dm_hdr_get_len(&h) != n) return DM_ERR_BADMSG;
  if (h.offset > DM_MAX_OFFSET || h.offset + n > DM_MAX_OFFSET) return DM_ERR_INVALID_LEN;
  uint64_t size = file_size(f->fd);
  uint64_t grow = h.offset + n > size ? h.offset + n - size : 0;
  if (s->quota != 0 && s->used + grow > s->quota) return DM_ERR_NOSPC;
  for (uint32_t done = 0; done < n;) {
    ssize_t w = pwrite(f->fd, data + done, n - done, (off_t)(h.offset + done));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return errno_status(w < 0 ? errno : ENOSPC);
    done += (uint32_t)w;
  }
  writeback_written(f->fd, h.offset, n);  // a sync then waits for the last window only
  s->used += grow;
  return 0;
}

// Reads up to n bytes at h.offset into out; *got receives the count.
int do_read(dm_store *s, const dm_hdr_t &h, uint8_t *out, uint32_t n, uint32_t *got) {
  *got = 0;
  open_file *f = find(s, h);
  if (f == nullptr) return DM_ERR_BADFILE;
  if (h.offset > DM_MAX_OFFSET) return DM_ERR_INVALID_LEN;
  // A deduplicated image's bytes are in its BLOBs, not in its file.
  int dedupStatus = 0;
  if (s->opts && dm_service_read_hook &&
      dm_service_read_hook(*s->opts, f->path, h.offset, out, n, got, &dedupStatus))
    return dedupStatus == 0 ? 0 : DM_ERR_UNKNOWN;
  while (*got < n) {
    ssize_t r = pread(f->fd, out + *got, n - *got, (off_t)(h.offset + *got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return errno_status(errno);
    if (r == 0) break;
    *got += (uint32_t)r;
  }
  return 0;
}

int do_delete(dm_store *s, const uint8_t *msg, uint32_t len) {
  const char *name = name_at(msg, len, DM_HDR_SIZE);
  if (name == nullptr) return DM_ERR_INVALID_ARGS;
  std::string path = s->root + "/" + name;
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return errno_status(errno);
  if (!S_ISREG(st.st_mode)) return DM_ERR_PERM;
  if (unlink(path.c_str()) != 0) return errno_status(errno);
  uint64_t sz = (uint64_t)st.st_size;
  s->used -= sz < s->used ? sz : s->used;
  remove_empty_parents(s->root, path);
  return 0;
}

void answer(xcomm_server *srv, xcomm_msg_t *in, xcomm_msg_t *out) {
  out->hdr.type = XCOMM_MSG_RSP;
  int rc = xcomm_server_reply(srv, in, out);
  if (rc != 0) {
    SM_WARNING("dm service: reply failed - %s\n", lib_err_name(rc));
    xcomm_server_release(srv, out);
  }
}

// One request on its way through the service.  The loop's thread takes it
// in and makes its reply message (the pool and the transport are that
// thread's), the store's work fills the reply, and the loop's thread
// sends it.
struct dm_job {
  xcomm_msg_t *in = nullptr;
  xcomm_msg_t *out = nullptr;
  dm_hdr_t h{};
  uint32_t len = 0;
  const uint8_t *msg = nullptr;
  int status = 0;
  bool closed = false;  // its connection went away: nobody to answer
};

// The reply message a request needs; null when memory is short.
xcomm_msg_t *reply_for(xcomm_server *srv, const dm_hdr_t &h) {
  switch (h.cmd) {
    case DM_CMD_CONFIG:
      return xcomm_new_msg(DM_CONFIG_REQ_SIZE);
    case DM_CMD_OPEN:
      return xcomm_new_msg(DM_OPEN_REQ_SIZE);
    case DM_CMD_READ: {
      uint32_t want = dm_hdr_get_len(&h);
      if (want > XCOMM_MAX_BODY - DM_HDR_SIZE) want = XCOMM_MAX_BODY - DM_HDR_SIZE;
      // Only the header and the bytes read go out: the body is not cleared.
      return xcomm_server_msg(srv, DM_HDR_SIZE + want);
    }
    default:
      return xcomm_new_msg(DM_HDR_SIZE);
  }
}

// Takes a request in: false (the message released) when it is not one.
bool take_in(xcomm_server *srv, xcomm_msg_t *in, dm_job *j) {
  j->in = in;
  j->len = (uint32_t)dm_msg_body_len(in);
  j->msg = in->sgl_ents > 0 ? (const uint8_t *)in->sgl[0].iov_base : nullptr;
  if (in->hdr.type != XCOMM_MSG_REQ || dm_hdr_ntoh(&srv->endp, j->msg, j->len, &j->h) != 0) {
    SM_WARNING("dm service: dropping a message of type %d and %u bytes\n", in->hdr.type, j->len);
    xcomm_server_release(srv, in);
    return false;
  }
  j->out = reply_for(srv, j->h);
  return true;
}

// The store's part: carries the request out and fills its reply.  Touches
// the store and the two messages only.
void carry_out(dm_store *s, xcomm_endp_t *endp, dm_job *j) {
  const dm_hdr_t &h = j->h;
  const uint8_t *msg = j->msg;
  uint32_t len = j->len;
  dm_hdr_t rh = h;
  rh.len_hi = 0;
  rh.len_lo = 0;
  xcomm_msg_t *out = j->out;
  int status = 0;
  switch (h.cmd) {
    case DM_CMD_CONFIG: {
      if (out == nullptr) break;
      dm_config_req_t c;
      memset(&c, 0, sizeof c);
      if (len == DM_CONFIG_REQ_SIZE && dm_config_ntoh(endp, msg, len, &c) == 0) {
        c.pref_bsz = s->bsz;
        c.pref_reserve_mb = s->quota != 0 ? k_reserve_mb : 0;
      } else {
        set_status(&c.hdr, DM_ERR_BADMSG);
      }
      c.hdr.cmd = DM_CMD_CONFIG;
      c.hdr.len_hi = 0;
      dm_config_hton(endp, out->sgl[0].iov_base, &c);
      break;
    }
    case DM_CMD_OPEN: {
      if (out == nullptr) break;
      dm_open_req_t rep;
      memset(&rep, 0, sizeof rep);
      rep.hdr = rh;
      status = do_open(s, msg, len, &rep);
      rep.hdr.cmd = DM_CMD_OPEN;
      rep.hdr.len_hi = 0;
      set_status(&rep.hdr, status);
      dm_open_hton(endp, out->sgl[0].iov_base, &rep);
      break;
    }
    case DM_CMD_READ: {
      if (out == nullptr) break;
      uint32_t want = (uint32_t)out->sgl[0].iov_len - DM_HDR_SIZE;
      uint32_t got = 0;
      status = len == DM_HDR_SIZE ? do_read(s, h, (uint8_t *)out->sgl[0].iov_base + DM_HDR_SIZE,
                                            want, &got)
                                  : DM_ERR_BADMSG;
      out->sgl[0].iov_len = DM_HDR_SIZE + got;
      dm_hdr_set_len(&rh, got);
      set_status(&rh, status);
      dm_hdr_hton(endp, out->sgl[0].iov_base, &rh);
      break;
    }
    case DM_CMD_WRITE:
      status = do_write(s, h, msg + DM_HDR_SIZE, len - DM_HDR_SIZE);
      break;
    case DM_CMD_CLOSE:
    case DM_CMD_SYNC:
    case DM_CMD_CHECK:
      status = len == DM_HDR_SIZE ? do_close_sync_check(s, h) : DM_ERR_BADMSG;
      break;
    case DM_CMD_DELETE:
      status = do_delete(s, msg, len);
      break;
    default:
      status = DM_ERR_BADMSG;
      break;
  }
  if (out != nullptr && h.cmd != DM_CMD_CONFIG && h.cmd != DM_CMD_OPEN && h.cmd != DM_CMD_READ) {
    set_status(&rh, status);
    dm_hdr_hton(endp, out->sgl[0].iov_base, &rh);
  }
  j->status = status;
}

// The loop's part after the store's: the reply goes out, the request's
// buffer comes back.
void send_out(xcomm_server *srv, dm_job *j) {
  if (j->status != 0)
    SM_NOTICE("dm service: cmd %d handle %u off %llu -> %s\n", j->h.cmd, (unsigned)j->h.fh[0],
              (unsigned long long)j->h.offset, lib_err_name(j->status));
  if (j->out == nullptr)
    SM_WARNING("dm service: no memory for the reply of cmd %d\n", j->h.cmd);
  else if (j->closed)
    xcomm_server_release(srv, j->out);
  else
    answer(srv, j->in, j->out);
  xcomm_server_release(srv, j->in);
}

// The store's thread: requests handed to it are carried out one at a time
// in the order they arrived, while the loop's thread receives the next ones
// and sends the answers.  A few requests at most are out at once, which
// bounds the buffers they hold.
struct dm_worker {
  static const size_t k_max_out = 8;
  dm_store *s = nullptr;
  xcomm_endp_t *endp = nullptr;
  std::mutex mu;
  std::condition_variable work, finished;
  std::deque<dm_job *> todo, done;
  // Their sizes, for the short looks before a sleep.
  std::atomic<size_t> todo_cnt{0}, done_cnt{0};
  // Who sleeps: a wake-up is sent only to a thread that does.
  bool worker_sleeps = false, loop_sleeps = false;
  // Taken in and not yet answered, in arrival order, which is also the
  // order they finish in (loop's thread only).
  std::deque<dm_job *> out;
  bool quit = false;
  std::thread th;

  // Looks for up to 50 us before the caller sleeps: at tens of thousands
  // of requests a second the next one usually comes within that, and a
  // sleep and wake-up cost more (tens of microseconds on a virtual machine).
  static void look_a_little(const std::atomic<size_t> &cnt) {
    auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(50);
    while (cnt.load(std::memory_order_acquire) == 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::yield();
  }
  void run() {
    for (;;) {
      look_a_little(todo_cnt);
      std::unique_lock<std::mutex> l(mu);
      while (todo.empty() && !quit) {
        worker_sleeps = true;
        work.wait(l);
        worker_sleeps = false;
      }
      if (todo.empty()) return;
      dm_job *j = todo.front();
      todo.pop_front();
      todo_cnt--;
      l.unlock();
      carry_out(s, endp, j);
      l.lock();
      done.push_back(j);
      done_cnt++;
      bool wake = loop_sleeps;
      l.unlock();
      if (wake) finished.notify_one();
    }
  }
  void start(dm_store *store, xcomm_endp_t *e) {
    s = store;
    endp = e;
    th = std::thread([this] { run(); });
  }
  void stop() {
    if (!th.joinable()) return;
    {
      std::lock_guard<std::mutex> g(mu);
      quit = true;
    }
    work.notify_one();
    th.join();
  }
  void hand(dm_job *j) {
    out.push_back(j);
    bool wake;
    {
      std::lock_guard<std::mutex> g(mu);
      todo.push_back(j);
      todo_cnt++;
      wake = worker_sleeps;
    }
    if (wake) work.notify_one();
  }
  // Answers what is finished; with block, first waits a little for one.
  bool settle(xcomm_server *srv, bool block) {
    if (out.empty()) return false;
    block = block && done_cnt.load(std::memory_order_acquire) == 0;
    if (block) look_a_little(done_cnt);
    std::deque<dm_job *> ready;
    {
      std::unique_lock<std::mutex> l(mu);
      if (block && done.empty()) {
        loop_sleeps = true;
        finished.wait_for(l, std::chrono::milliseconds(10), [this] { return !done.empty(); });
        loop_sleeps = false;
      }
      ready.swap(done);
      done_cnt = 0;
    }
    for (dm_job *j : ready) {
      out.pop_front();
      send_out(srv, j);
      delete j;
    }
    return !out.empty();
  }
  void forget(xcomm_fd_t *fd) {
    for (dm_job *j : out)
      if (j->in->fd == fd) j->closed = true;
  }
};

dm_worker *worker_of(xcomm_server *srv) { return static_cast<dm_store *>(srv->user)->worker; }

void on_dm_msg(xcomm_server *srv, xcomm_msg_t *in) {
  dm_worker *w = worker_of(srv);
  dm_job j;
  if (!take_in(srv, in, &j)) return;
  // Reads go to the store's thread, so that the next page is read while
  // this one is sent; anything else waits for the reads before it and is
  // done here (a write's copy into the store costs less than handing it
  // over and back).
  if (w != nullptr && j.h.cmd == DM_CMD_READ) {
    w->hand(new dm_job(j));
    while (w->out.size() >= dm_worker::k_max_out) w->settle(srv, true);
    return;
  }
  if (w != nullptr)
    while (w->settle(srv, true)) {
    }
  carry_out(static_cast<dm_store *>(srv->user), &srv->endp, &j);
  send_out(srv, &j);
}

bool settle_dm(xcomm_server *srv, bool block) { return worker_of(srv)->settle(srv, block); }
void forget_dm(xcomm_server *srv, xcomm_fd_t *fd) { worker_of(srv)->forget(fd); }

}  // namespace

dm_service_read_fn dm_service_read_hook = nullptr;

int dm_service_run(const appliance_opts &opts, int port, const std::atomic<bool> *stop) {
  dm_store store;
  store.root = opts.store + "/dm";
  store.opts = &opts;
  store.quota = (uint64_t)opts.quota_mb * 1048576;
  store.bsz = opts.dm_bsz;
  if (mkdir(store.root.c_str(), 0755) != 0 && errno != EEXIST) return DM_ERR_PERM;
  g_walk_total = 0;
  nftw(store.root.c_str(), add_size, 16, FTW_PHYS);
  store.used = g_walk_total;
  xcomm_server srv;
  srv.opts = &opts;
  srv.on_msg = on_dm_msg;
  srv.user = &store;
  // Data messages carry at most a page: their buffers are kept for reuse.
  srv.big_body = DM_HDR_SIZE + (store.bsz > DM_PAGE_SIZE ? store.bsz : DM_PAGE_SIZE);
  // The store's work runs beside the receiving, except where the server
  // cuts links on purpose: there each answer leaves before the next
  // request is read, as the cut counts them.
  dm_worker worker;
  if (opts.drop_after == 0) {
    worker.start(&store, &srv.endp);
    store.worker = &worker;
    srv.settle = settle_dm;
    srv.on_close = forget_dm;
  }
  int rc = xcomm_server_run(&srv, port, stop);
  worker.stop();
  for (auto &f : store.files) close(f.second.fd);
  return rc;
}
