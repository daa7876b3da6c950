// The appliance's copy messages (see ost_copy_handlers.h).
#include "tools/appliance/ost_copy_handlers.h"
#include "tools/appliance/ost_dedup_handlers.h"

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/lib_err.h"
#include "tools/appliance/ost_image_handlers.h"
#include "tools/appliance/peer_client.h"
#include "tools/appliance/vd_service.h"

namespace {

const int kInvalid = OST_APPL_STATUS(1);
const int kBusy = OST_APPL_STATUS(5);
const int kNoEntry = OST_APPL_STATUS(13);
const int kAborted = OST_APPL_STATUS(14);
const int kIoFailed = OST_APPL_STATUS(17);
const int kNetwork = OST_APPL_STATUS(19);
const int kNoStream = 0x21E0000C;
// The plain copies move data in steps of at most 1 MiB, which bounds each handler's or worker's
// buffer. An asynchronous copy also looks for a cancel between steps.
const uint32_t kChunk = 1048576;

// Request texts may be null, and building a std::string from null is undefined, so null becomes
// the empty string here.
std::string str(const char *s) { return s ? s : ""; }

// Counts every copy-extent call of the process, not just the ones answered busy, and is never set
// back.
std::atomic<long> g_busy_answered{0};

// A data-mover failure of the peer as an appliance status.
int peer_status(int rc) { return rc == FILE_ERR_NOFILE ? kNoEntry : kNetwork; }

// An open file closed when it goes.
struct fd_guard {
  int fd;
  explicit fd_guard(int f) : fd(f) {}
  ~fd_guard() {
    if (fd >= 0) ::close(fd);
  }
  uint64_t size() const {
    struct stat st;
    // A failed fstat gives 0, which makes the range checks of the callers refuse any non-empty
    // range.
    return fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  }
};

// Reads len bytes at off in full; false on a short or failed read.
bool read_at(int fd, std::vector<char> &buf, uint64_t off, size_t len) {
  // buf must already hold len bytes; it is not resized here. The callers allocate kChunk and ask
  // for no more than that. End of file before len bytes counts as a failure, so a source that
  // shrank is noticed.
  size_t got = 0;
  while (got < len) {
    ssize_t r = pread(fd, buf.data() + got, len - got, static_cast<off_t>(off + got));
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

bool write_at(int fd, const char *buf, uint64_t off, size_t len) {
  size_t put = 0;
  while (put < len) {
    ssize_t w = pwrite(fd, buf + put, len - put, static_cast<off_t>(off + put));
    // A result of 0 is treated as a failure too, since retrying it could loop forever.
    if (w <= 0) return false;
    put += static_cast<size_t>(w);
  }
  return true;
}

// The definition behind a data-mover image file name "<base>_<date>.img":
// any split names the same records, the last "_" is taken.
bool def_of_file(const std::string &file, std::string *base, std::string *date) {
  // The length test comes first because size() - 4 would wrap around for a shorter name.
  // "a_b_123.img" gives base "a_b" and date "123"; "_123.img" is refused for its empty base. On
  // false the outputs are left untouched.
  if (file.size() < 5 || file.compare(file.size() - 4, 4, ".img") != 0) return false;
  const std::string name = file.substr(0, file.size() - 4);
  const size_t cut = name.rfind('_');
  if (cut == std::string::npos || cut == 0) return false;
  *base = name.substr(0, cut);
  *date = name.substr(cut + 1);
  return true;
}

std::mutex g_tally_lock;

// Counted for tests and operators in "<store>/replication.txt".
void tally(const appliance_opts &o, const std::string &tag, const std::string &theirs,
           const vd_sent &sent) {
  // Several copies can run at once on their own threads; holding the lock from open to close keeps
  // their lines whole and apart.
  std::lock_guard<std::mutex> l(g_tally_lock);
  FILE *f = fopen((o.store + "/replication.txt").c_str(), "a");
  // The tally is a side record: when it cannot be opened the line is lost and the copy goes on.
  if (f == nullptr) return;
  fprintf(f, "replicated %s as %s by %s link-bytes %llu data-bytes %llu\n", tag.c_str(),
          theirs.c_str(), sent.protocol.c_str(), (unsigned long long)sent.link_bytes,
          (unsigned long long)sent.data_bytes);
  fclose(f);
}

// Replicates every BLOB the pieces name to the peer's store (what: the
// copy, for the reason of a failure); theirs maps each tag to the peer's.
// Stops at *cancel.
int replicate_blobs(const appliance_opts &o, const std::string &what,
                    const std::vector<ost_dedup_extent> &pieces,
                    std::map<std::string, std::string> *theirs,
                    const std::atomic<bool> *cancel = nullptr) {
  for (const ost_dedup_extent &p : pieces) {
    // Several pieces may lie in the same BLOB. Pieces with tags A, B, A cause two replications,
    // and the third finds A in the map.
    if (theirs->count(p.tag) != 0) continue;
    // Looked at only between BLOBs, so a replication already under way is finished before a cancel
    // takes effect.
    if (cancel != nullptr && *cancel) return kAborted;
    std::string tag, why;
    vd_sent sent;
    int status = vd_service_replicate(o, p.tag, &tag, &sent, &why);
    if (status != 0) {
      fprintf(stderr, "ost-appliance: copy of %s to the peer: BLOB %s not replicated: %s\n",
              what.c_str(), p.tag.c_str(), why.c_str());
      // BLOBs replicated before the failure stay on the peer; nothing here takes them back.
      return status;
    }
    tally(o, p.tag, tag, sent);
    (*theirs)[p.tag] = tag;
  }
  return 0;
}

// The peer's image open under handle holds the replicated tags and records
// the pieces as its extents.
int record_on_peer(peer_images &peer, uint64_t handle, const std::vector<ost_dedup_extent> &pieces,
                   std::map<std::string, std::string> &theirs) {
  // The first failure sticks in st and turns the remaining steps of both loops into no-ops. All
  // tags are held before the first extent refers to one.
  int st = 0;
  for (const auto &t : theirs)
    if (st == 0) st = peer.hold_tag(handle, t.second);
  // theirs must have an entry for every piece's tag, as replicate_blobs leaves it on success;
  // operator[] would otherwise insert an empty tag and record that.
  for (const ost_dedup_extent &p : pieces)
    if (st == 0) st = peer.set_extent(handle, p.offset, p.length, p.tag_offset, theirs[p.tag]);
  return st;
}

// A copy-extent of a deduplicated source: every BLOB its pieces name is
// replicated to the peer's store first, then the peer's image (open there,
// being made) holds their tags and records the pieces as its extents.  An
// image the plug-in closes complete on the peer thus names only BLOBs its
// store has.
int copy_by_blobs(const appliance_opts &o, const std::string &lsu, const std::string &image_file,
                  const std::vector<ost_dedup_extent> &pieces) {
  std::string base, date;
  if (!def_of_file(image_file, &base, &date)) return kInvalid;
  std::map<std::string, std::string> theirs;  // our tag: the peer's
  // Done before the peer is even connected for the image, so a failed replication leaves the image
  // there unchanged.
  int st = replicate_blobs(o, lsu + "/" + image_file, pieces, &theirs);
  if (st != 0) return st;
  peer_images peer;
  st = peer.connect(o);
  ost_image_def d = {};
  // d only borrows the buffers of base and date, so both must outlive its use and stay unmodified.
  // The fields not set here remain null or zero.
  d.base_name = &base[0];
  d.date = &date[0];
  uint64_t handle = 0;
  if (st == 0) st = peer.open_for_write(lsu.c_str(), d, &handle);
  if (st != 0) return st;
  st = record_on_peer(peer, handle, pieces, theirs);
  // The handle is closed whether or not the recording worked, and without marking the image
  // complete. A recording error takes precedence over one from the close.
  int closed = peer.close_image(handle, false);
  return st != 0 ? st : closed;
}

// ---- asynchronous copies ----

// An image definition whose texts the copy owns.
struct owned_def {
  // The copy's thread runs on after the handler has returned, so it cannot rely on the texts of
  // the request.
  std::string base, date, date2, text, short_text;
  uint32_t value_a = 0, value_b = 0;
  explicit owned_def(const ost_image_def &d)
      : base(str(d.base_name)), date(str(d.date)), date2(str(d.date2)), text(str(d.text)),
        short_text(str(d.short_text)), value_a(d.value_a), value_b(d.value_b) {}
  ost_image_def def() const {
    // The pointers lead into this object's strings and are valid only while it lives unchanged.
    // The casts only satisfy the struct's non-const fields.
    return ost_image_def{const_cast<char *>(base.c_str()),  const_cast<char *>(date.c_str()),
                         const_cast<char *>(date2.c_str()), const_cast<char *>(text.c_str()),
                         value_a,                           value_b,
                         const_cast<char *>(short_text.c_str())};
  }
};

// One background copy. Its worker runs run() and writes bytes, error and done; the handlers on
// other threads read these and set cancel, which is why they are atomics. The object is owned by
// g_ops until take_op hands it to whoever ends it.
struct async_copy {
  // Borrowed, not copied: the options must outlive the worker.
  const appliance_opts *opts;
  ost_image_place source;
  std::string lsu;  // on the peer
  owned_def target;
  std::atomic<bool> cancel{false}, done{false};
  std::atomic<uint64_t> bytes{0};
  std::atomic<int> error{0};
  std::thread worker;
  async_copy(const appliance_opts *o, const ost_image_place &s, const std::string &l,
             const ost_image_def &t)
      : opts(o), source(s), lsu(l), target(t) {}
  ~async_copy() {
    // Destroying the object stops the copy and waits for its thread, which uses the members until
    // it ends. A std::thread destroyed while still joinable would terminate the process. Because
    // this can block, it should not happen under g_ops_lock.
    cancel = true;
    if (worker.joinable()) worker.join();
  }

  // Sleeps ms unless cancelled meanwhile.
  void pause(long ms) {
    // Sleeps in slices of 10 ms so that a cancel is noticed soon. The time is rounded up: 25 ms
    // takes three slices (25, 15 and 5 left), and 0 or less does not sleep.
    for (long left = ms; left > 0 && !cancel; left -= 10) usleep(10000);
  }

  // Removes the image from the peer (after a cancel that came too late).
  void remove_target() {
    peer_images peer;
    ost_image_def d = target.def();
    // Best effort: when the peer cannot be reached the image stays there, and no one is told.
    if (peer.connect(*opts) == 0) peer.remove(lsu.c_str(), d);
  }

  void run() {
    // error must be stored before done, since ost_on_async_wait takes error as final once it sees
    // done.
    error = copy();
    done = true;
  }

  // A deduplicated image: its BLOBs replicated, then the peer's image
  // made with a data file, their tags held and its extents recorded, and
  // closed complete only when all of that was done.
  int copy_blobs() {
    std::vector<ost_dedup_extent> pieces;
    uint64_t size = 0;
    int st = ost_dedup_image_pieces(*opts, source.path, &pieces, &size);
    std::map<std::string, std::string> theirs;
    const std::string name = target.base + "_" + target.date + ".img";
    if (st == 0) st = replicate_blobs(*opts, lsu + "/" + name, pieces, &theirs, &cancel);
    // Nothing has been created on the peer's side but BLOBs up to here, so there is no image to
    // remove yet.
    if (st != 0) return st;
    peer_images peer;
    if ((st = peer.connect(*opts)) != 0) return st;
    ost_image_def d = target.def();
    uint64_t handle = 0;
    if ((st = peer.create(lsu.c_str(), d, &handle)) != 0) return st;
    peer_file out;
    // The data file is opened and closed again without writing to it: the content is described by
    // the extents recorded next.
    int rc = out.open(*opts, source.server, lsu, name, true);
    int closed = out.close();
    if (rc == 0) rc = closed;
    st = rc != 0 ? peer_status(rc) : record_on_peer(peer, handle, pieces, theirs);
    // The last look at cancel. One that arrives later finds a complete image, which
    // ost_on_async_cancel then removes.
    if (st == 0 && cancel) st = kAborted;
    if (st == 0) {
      // Progress jumps from 0 to the full size here, as no bytes are counted while the BLOBs are
      // replicated.
      bytes = size;
      return peer.close_image(handle, true);
    }
    // The results of the clean-up are ignored so that the caller learns the error that caused it.
    peer.close_image(handle, false);
    peer.remove(lsu.c_str(), d);
    return st;
  }

  int copy() {
    if (ost_dedup_in_blobs(*opts, source.path)) return copy_blobs();
    fd_guard in(open(source.path.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.fd < 0) return kNoEntry;
    // Taken once: data appended later is not copied, and a file that shrinks meanwhile makes
    // read_at fail.
    const uint64_t size = in.size();
    peer_images peer;
    int st = peer.connect(*opts);
    if (st != 0) return st;
    ost_image_def d = target.def();
    uint64_t handle = 0;
    if ((st = peer.create(lsu.c_str(), d, &handle)) != 0) return st;
    peer_file out;
    int rc = out.open(*opts, source.server, lsu, target.base + "_" + target.date + ".img", true);
    std::vector<char> buf(kChunk);
    // A cancel leaves this loop with neither rc nor st set; the check after the close turns it
    // into kAborted.
    for (uint64_t off = 0; rc == 0 && off < size && !cancel;) {
      // The last step takes what is left: 2621440 bytes go as 1048576, 1048576 and 524288.
      size_t n = static_cast<size_t>(size - off < kChunk ? size - off : kChunk);
      if (!read_at(in.fd, buf, off, n)) {
        st = kIoFailed;
        break;
      }
      rc = out.write(buf.data(), off, static_cast<uint32_t>(n));
      if (rc != 0) break;
      off += n;
      bytes = off;
      pause(opts->copy_delay_ms);
    }
    int closed = out.close();
    // A failure reported only by the close counts like a failed write, unless an earlier error is
    // already known.
    if (rc == 0) rc = closed;
    // A local read error in st is kept; the peer's result is used only when there is none.
    if (st == 0 && rc != 0) st = peer_status(rc);
    if (st == 0 && cancel) st = kAborted;
    if (st == 0) return peer.close_image(handle, true);
    peer.close_image(handle, false);
    peer.remove(lsu.c_str(), d);
    return st;
  }
};

// Guards g_ops and g_next_op. Held only for short table work, never while joining a worker, so one
// slow copy does not block questions about the others.
std::mutex g_ops_lock;
std::map<std::string, std::unique_ptr<async_copy>> g_ops;
long g_next_op = 1;

// Takes the copy of id out of the table; null when unknown.
std::unique_ptr<async_copy> take_op(const std::string &id) {
  std::lock_guard<std::mutex> l(g_ops_lock);
  auto it = g_ops.find(id);
  if (it == g_ops.end()) return nullptr;
  // Ownership passes to the caller, so of two calls racing for the same id only one gets the copy.
  // The lock is gone when the caller destroys it and joins its thread.
  std::unique_ptr<async_copy> op = std::move(it->second);
  g_ops.erase(it);
  return op;
}

}  // namespace

// Copies a range of a local image into an image file on the peer, either by replicating BLOBs or
// by sending bytes. The outcome, failures included, goes into rep->status, while the return value
// stays 0.
int ost_on_copy_extent(ost_call *call) {
  auto *req = static_cast<ost_copy_extent_req *>(call->req);
  auto *rep = static_cast<ost_copy_extent_rep *>(call->rep);
  const appliance_opts &o = *call->opts;
  rep->bytes = 0;
  // fetch_add gives the count before this call: with busy_copies 2 the first two calls see 0 and 1
  // and are turned away, and the third sees 2 and goes on.
  if (g_busy_answered.fetch_add(1) < o.busy_copies) {
    rep->status = kNoStream;
    return 0;
  }
  if (o.peer.empty()) {
    rep->status = OST_APPL_UNSUPPORTED;
    return 0;
  }
  std::string server = str(req->target_server), lsu = str(req->target_base_name),
              image = str(req->target_date);
  ost_image_place src;
  if (!ost_images_safe_component(server, false) || !ost_images_safe_component(lsu, false) ||
      !ost_images_safe_component(image, false) || !ost_images_by_handle(o, req->src_handle, &src)) {
    rep->status = kInvalid;
    return 0;
  }
  std::vector<ost_dedup_extent> pieces;
  bool in_blobs = false;
  int st = ost_dedup_pieces(o, req->src_handle, req->src_offset, req->length, req->target_offset,
                            &pieces, &in_blobs);
  // Once the range lies in BLOBs the plain path must not be taken, even on an error in st: that
  // error is then the answer.
  if (in_blobs) {
    if (st == 0) st = copy_by_blobs(o, lsu, image, pieces);
    rep->status = st;
    rep->bytes = st == 0 ? req->length : 0;
    for (long left = o.copy_delay_ms; left > 0; left -= 10) usleep(10000);
    return 0;
  }
  fd_guard in(open(src.path.c_str(), O_RDONLY | O_CLOEXEC));
  // Subtracting after the offset was checked cannot wrap, whereas offset plus length could. With a
  // size of 100 and an offset of 60, a length of 50 is refused because only 40 bytes remain.
  if (in.fd < 0 || req->src_offset > in.size() || req->length > in.size() - req->src_offset) {
    rep->status = in.fd < 0 ? kNoEntry : kInvalid;
    return 0;
  }
  peer_file out;
  int rc = out.open(o, server, lsu, image, false);
  std::vector<char> buf(kChunk);
  uint64_t done = 0;
  while (rc == 0 && done < req->length) {
    size_t n = static_cast<size_t>(req->length - done < kChunk ? req->length - done : kChunk);
    if (!read_at(in.fd, buf, req->src_offset + done, n)) {
      rep->status = kIoFailed;
      return 0;
    }
    rc = out.write(buf.data(), req->target_offset + done, static_cast<uint32_t>(n));
    // Advances only after the peer took the chunk, so a failed write ends the loop with done at
    // the last good position.
    if (rc == 0) done += n;
  }
  int closed = out.close();
  if (rc == 0) rc = closed;
  rep->status = rc == 0 ? 0 : peer_status(rc);
  // A failure reports 0 bytes, although earlier chunks may already have been written to the peer's
  // file.
  rep->bytes = rc == 0 ? done : 0;
  return 0;
}

int ost_on_include_in_image(ost_call *call) {
  auto *req = static_cast<ost_include_in_image_req *>(call->req);
  auto *rep = static_cast<ost_include_in_image_rep *>(call->rep);
  const appliance_opts &o = *call->opts;
  rep->bytes = 0;
  ost_image_place src, dst;
  // Both handles must be known and lead to different files; an image cannot include a part of
  // itself.
  if (!ost_images_by_handle(o, req->src_handle, &src) ||
      !ost_images_by_handle(o, req->target_handle, &dst) || src.path == dst.path) {
    rep->status = kInvalid;
    return 0;
  }
  bool byExtents = false;
  // When byExtents comes back true this status is final. Otherwise the bytes are copied below and
  // the status is overwritten.
  rep->status = ost_dedup_include(o, req->src_handle, req->src_offset, req->target_handle,
                                  req->target_offset, req->length, &byExtents);
  if (byExtents) {
    rep->bytes = rep->status == 0 ? req->length : 0;
    return 0;
  }
  fd_guard in(open(src.path.c_str(), O_RDONLY | O_CLOEXEC));
  // Opened without O_CREAT: the target's data file must exist already, otherwise the answer is
  // kNoEntry.
  fd_guard out(open(dst.path.c_str(), O_WRONLY | O_CLOEXEC));
  if (in.fd < 0 || out.fd < 0) {
    rep->status = kNoEntry;
    return 0;
  }
  if (req->src_offset > in.size() || req->length > in.size() - req->src_offset) {
    rep->status = kInvalid;
    return 0;
  }
  std::vector<char> buf(kChunk);
  for (uint64_t done = 0; done < req->length;) {
    size_t n = static_cast<size_t>(req->length - done < kChunk ? req->length - done : kChunk);
    // Writing past the target's end extends it, so only the source range is checked. A failure
    // midway leaves the chunks already written in place and reports 0 bytes.
    if (!read_at(in.fd, buf, req->src_offset + done, n) ||
        !write_at(out.fd, buf.data(), req->target_offset + done, n)) {
      rep->status = kIoFailed;
      return 0;
    }
    done += n;
  }
  rep->status = 0;
  rep->bytes = req->length;
  return 0;
}

// Field order of the request: target LSU, "no target LSU" flag, target
// definition, source LSU, source definition, image set, event flags.
int ost_on_async_copy_image(ost_call *call) {
  auto *req = static_cast<ost_async_copy_image_req *>(call->req);
  auto *rep = static_cast<ost_status_text_rep *>(call->rep);
  const appliance_opts &o = *call->opts;
  // The field names run against their use: src.def holds the target's definition and dst.def the
  // source's.
  const ost_image_def &to = req->src.def, &from = req->dst.def;
  // With the flag set the request names no target LSU, and the source's LSU name is used on the
  // peer as well.
  std::string lsu = req->i32_a ? str(req->text_b) : str(req->text_a);
  ost_image_place src;
  if (o.peer.empty()) {
    rep->status = OST_APPL_UNSUPPORTED;
    return 0;
  }
  if (!ost_images_safe_component(lsu, false) ||
      !ost_images_safe_component(str(to.base_name), false) ||
      !ost_images_safe_component(str(to.date), true)) {
    rep->status = kInvalid;
    return 0;
  }
  if (!ost_images_by_name(o, req->text_b, from, &src)) {
    rep->status = kNoEntry;
    return 0;
  }
  if (!src.complete) {  // a copy of a partial image would pass for a whole one
    rep->status = kInvalid;
    return 0;
  }
  auto op = std::make_unique<async_copy>(call->opts, src, lsu, to);
  // Moving the unique_ptr into the table does not move the object, so raw stays valid for the
  // thread.
  async_copy *raw = op.get();
  std::string id;
  {
    // Held until the worker is started: otherwise a cancel or wait for this id could take the
    // entry out and destroy it while raw is still in use here.
    std::lock_guard<std::mutex> l(g_ops_lock);
    id = "copy-" + std::to_string(g_next_op++);
    g_ops[id] = std::move(op);
    raw->worker = std::thread([raw] { raw->run(); });
  }
  rep->status = 0;
  // id ends with this function, so the reply gets a heap copy of its own.
  rep->text = strdup(id.c_str());
  return 0;
}

// Despite its name this does not wait for a running copy: it answers at once with the progress so
// far, and the client asks again. rep->status tells whether the id is known, result.error how the
// copy itself stands.
int ost_on_async_wait(ost_call *call) {
  auto *req = static_cast<ost_async_wait_req *>(call->req);
  auto *rep = static_cast<ost_async_wait_rep *>(call->rep);
  std::string id = str(req->op_id);
  {
    std::lock_guard<std::mutex> l(g_ops_lock);
    auto it = g_ops.find(id);
    if (it == g_ops.end()) {
      rep->status = kNoEntry;
      return 0;
    }
    async_copy &op = *it->second;
    rep->status = 0;
    rep->result.bytes = op.bytes;
    if (!op.done) {
      rep->result.error = static_cast<uint32_t>(kBusy);
      return 0;
    }
    rep->result.error = static_cast<uint32_t>(op.error.load());
  }
  // The returned pointer is dropped at once, and its destructor joins the thread. The final result
  // is thus given once; a later wait for the id gets kNoEntry.
  take_op(id);  // ended: joined here, outside the table's lock
  return 0;
}

int ost_on_async_cancel(ost_call *call) {
  auto *req = static_cast<ost_async_op_req *>(call->req);
  auto *rep = static_cast<ost_status_reply *>(call->rep);
  // Taken out of the table first, so a wait arriving meanwhile gets kNoEntry instead of a copy
  // being torn down.
  std::unique_ptr<async_copy> op = take_op(str(req->op_id));
  if (!op) {
    rep->status = kNoEntry;
    return 0;
  }
  op->cancel = true;
  // May block until the step or BLOB under way is finished. Only after the join is error final and
  // can tell an aborted copy from a completed one.
  if (op->worker.joinable()) op->worker.join();
  if (op->error == 0) op->remove_target();  // it ended before the cancel came
  rep->status = 0;
  return 0;
}
