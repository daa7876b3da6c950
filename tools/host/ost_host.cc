// ost-host: a stand-in for the backup host.  Loads a plug-in build with
// dlopen, calls stspi_init with a master API version and drives the entry
// table it receives, one subcommand after another:
//
//   ost-host [--lib PATH] [--master N] [--config FILE] [--log] [--user NAME]
//            [--password TEXT] CMD [ARGS] [CMD [ARGS]]...
//
// Every subcommand prints one result line "NAME: CODE (TEXT)"; the first
// failed call ends the run with exit status 1.  Commands other than init
// initialise the plug-in first when that has not happened yet.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tools/host/host_dl.h"
#include "plugin/stspi_api.h"

#ifndef OST_HOST_PLUGIN_DIR
#define OST_HOST_PLUGIN_DIR "."
#endif

namespace {

struct Host {
  void *dl = nullptr;
  PgnInitFn init = nullptr;
  uint64_t master = PGN_API_V11;
  bool initialised = false;
  PgnApiRecord api = {};
  PgnSession session = {};  // handed to every operation that takes one
  PgnCredential cred = {};  // from --user and --password
  std::string date = "20000101";   // --date: the date of every image named
  size_t bufferBytes = 262144;      // --buffer-kib: the host's read and write size
  bool optionalGiven = false;       // the running command got its optional argument
  // The asynchronous copy under way: its operation and the two servers it
  // was started on, kept open until wait or cancel ends it.
  void *asyncOp = nullptr;
  void *asyncServers[2] = {nullptr, nullptr};
};

const char *stsText(int sts) {
  const char *t = pgnStsText(sts);
  return t ? t : "Unknown Error";
}

int report(const char *name, int sts) {
  printf("%s: %d (%s)\n", name, sts, stsText(sts));
  return sts;
}

size_t tableSlots(uint64_t version) {
  switch (version) {
    case PGN_API_V9: return PGN_API_V9_SLOTS;
    case PGN_API_V10: return PGN_API_V10_SLOTS;
    case PGN_API_V11: return PGN_API_V11_SLOTS;
    default: return 0;
  }
}

// The function in a slot of the chosen table, or null when the slot is
// empty or beyond the table.
template <class Fn>
Fn slot(const Host &h, int index) {
  if (!h.initialised || !h.api.entry_table) return nullptr;
  if (index < 0 || static_cast<size_t>(index) >= tableSlots(h.api.operating_version))
    return nullptr;
  return reinterpret_cast<Fn>(h.api.entry_table[index]);
}

// The bytes a deduplicating image's BLOBs put on the wire, from the line
// the plug-in logs when it closes such an image; counted afresh for each
// backup of a call.
struct WireBytes {
  bool seen = false;
  unsigned long long virtual_tx = 0, actual_tx = 0;
};
WireBytes g_wire;
bool g_printHostLog = false;

void noteWireBytes(const char *text) {
  const char *p = strstr(text, ", link bytes virtual_tx=");
  unsigned long long v = 0, a = 0;
  if (strncmp(text, "Image Name: ", 12) != 0 || !p ||
      sscanf(p, ", link bytes virtual_tx=%llu, actual_tx=%llu", &v, &a) != 2)
    return;
  g_wire.seen = true;
  g_wire.virtual_tx += v;
  g_wire.actual_tx += a;
}

void printHostLog(void *, const char *text, int level) {
  noteWireBytes(text);
  if (!g_printHostLog) return;
  const char *name = level == PGN_HOST_LOG_ERROR   ? "ERROR"
                     : level == PGN_HOST_LOG_WARN  ? "WARN"
                     : level == PGN_HOST_LOG_INFO  ? "INFO"
                     : level == PGN_HOST_LOG_DEBUG ? "DEBUG"
                                                   : "?";
  size_t n = strlen(text);
  printf("host log %s: %s%s", name, text, n && text[n - 1] == '\n' ? "" : "\n");
}

void printRecord(const Host &h) {
  const PgnApiRecord &a = h.api;
  size_t slots = tableSlots(a.operating_version), filled = 0;
  for (size_t i = 0; a.entry_table && i < slots; ++i)
    if (a.entry_table[i]) ++filled;
  printf("PGN Operating Version             = %llu\n", (unsigned long long)a.operating_version);
  printf("PGN Major Build Version           = %llu\n", (unsigned long long)a.major_build_version);
  printf("PGN Minor Build Version           = %llu\n", (unsigned long long)a.minor_build_version);
  printf("PGN Flags                         = 0x%08X\n", (unsigned)a.flags);
  printf("PGN NPFX                          = %d\n", a.npfx);
  printf("PGN Version of API Table returned = %llu\n", (unsigned long long)a.table_version);
  printf("PGN Vendor Version                = %s\n", a.vendor_version);
  printf("PGN Vendor Prefix                 = %s\n", a.vendor_prefix);
  printf("PGN Vendor Prefix Label           = %s\n", a.prefix_label);
  printf("entry table                       = %zu slots, %zu filled\n", slots, filled);
}

int doInit(Host &h) {
  PgnApiRecord api = {};
  int sts = h.init(h.master, "", &api);
  if (sts == STS_OK) {
    h.api = api;
    h.initialised = true;
  }
  return sts;
}

// ---- commands ----------------------------------------------------------------

int cmdInit(Host &h, char **) {
  int sts = report("init", doInit(h));
  if (sts == STS_OK) printRecord(h);
  return sts;
}

int cmdClaim(Host &h, char **args) {
  auto claim = slot<PgnClaimFn>(h, PGN_SLOT_CLAIM);
  return report("claim", claim ? claim(args[0]) : STS_ENOTSUP);
}

int cmdTerminate(Host &h, char **) {
  auto terminate = slot<PgnTerminateFn>(h, PGN_SLOT_TERMINATE);
  return report("terminate", terminate ? terminate() : STS_ENOTSUP);
}

// ---- storage servers, LSUs and events ----------------------------------------------

// Keeps the user name and the password, each NUL-terminated, one after the other.
bool setCredential(Host &h, const std::string &user, const std::string &password) {
  if (user.size() + password.size() + 2 > sizeof h.cred.text) return false;
  memset(&h.cred, 0, sizeof h.cred);
  memcpy(h.cred.text, user.c_str(), user.size() + 1);
  memcpy(h.cred.text + user.size() + 1, password.c_str(), password.size() + 1);
  h.cred.length = static_cast<int32_t>(user.size() + password.size() + 2);
  return true;
}

// Prints "NAME: CODE (TEXT)" with an optional tail on success.
int reportWith(const char *name, int sts, const std::string &tail) {
  if (sts == STS_OK && !tail.empty())
    printf("%s: %d (%s) %s\n", name, sts, stsText(sts), tail.c_str());
  else
    report(name, sts);
  return sts;
}

// An open server for one command; closed when the command is done.
struct OpenServer {
  const Host &h;
  void *server = nullptr;
  int sts = STS_ENOTSUP;
  OpenServer(const Host &host, const char *name) : h(host) {
    auto open = slot<PgnOpenServerFn>(h, PGN_SLOT_OPEN_SERVER);
    if (open) sts = open(const_cast<PgnSession *>(&h.session), name, &h.cred, "", &server);
  }
  // The close result, unless something failed before.
  int close(int before) {
    auto closeFn = slot<PgnCloseServerFn>(h, PGN_SLOT_CLOSE_SERVER);
    int rc = server && closeFn ? closeFn(server) : STS_OK;
    server = nullptr;
    return before != STS_OK ? before : rc;
  }
  ~OpenServer() { close(STS_OK); }
};

int cmdServerInfo(Host &h, char **args) {
  OpenServer s(h, args[0]);
  if (s.sts != STS_OK) return report("server-info", s.sts);
  auto prop = slot<PgnGetServerPropFn>(h, PGN_SLOT_GET_SERVER_PROP);
  PgnServerInfo info = {};
  int sts = prop ? prop(s.server, &info) : STS_ENOTSUP;
  sts = s.close(sts);
  char tail[1200];
  snprintf(tail, sizeof tail, "server=%s values=%u,%u,%u cap0=0x%08x cap11=0x%08x text=%s",
           info.server_name, info.value[0], info.value[1], info.value[2], info.capabilities[0],
           info.capabilities[11], info.text);
  return reportWith("server-info", sts, tail);
}

// One LSU: properties in the table's form and, on v11, its replication partners.
int describeLsu(const Host &h, void *server, const char *name, std::string *out) {
  PgnLsu lsu = {};
  lsu.server_handle = server;
  snprintf(lsu.lsu_name, sizeof lsu.lsu_name, "%s", name);
  uint64_t capacity = 0, used = 0;
  std::string label;
  int sts;
  if (h.api.operating_version == PGN_API_V11) {
    auto fn = slot<PgnGetLsuPropV11Fn>(h, PGN_SLOT_GET_LSU_PROP_BYNAME);
    static PgnLsuPropV11 p;
    memset(&p, 0, sizeof p);
    sts = fn ? fn(&lsu, &p) : STS_ENOTSUP;
    capacity = p.sizes[0], used = p.sizes[2], label = p.info.label;
  } else {
    auto fn = slot<PgnGetLsuPropFn>(h, PGN_SLOT_GET_LSU_PROP_BYNAME);
    static PgnLsuProp p;
    memset(&p, 0, sizeof p);
    sts = fn ? fn(&lsu, &p) : STS_ENOTSUP;
    capacity = p.sizes[0], used = p.sizes[2], label = p.info.label;
  }
  if (sts != STS_OK) return sts;
  char buf[256];
  snprintf(buf, sizeof buf, "capacity=%llu used=%llu", (unsigned long long)capacity,
           (unsigned long long)used);
  *out += std::string(name) + " " + buf + " label=" + label;
  auto repl = slot<PgnGetLsuReplPropFn>(h, PGN_SLOT_GET_LSU_REPLICATION_PROP);
  if (!repl) return STS_OK;
  static PgnLsuReplEntry targets[8], sources[8];
  memset(targets, 0, sizeof targets);
  memset(sources, 0, sizeof sources);
  sts = repl(&lsu, 8, targets, 8, sources);
  if (sts != STS_OK) return sts;
  for (auto side : {std::make_pair(" targets=", targets), std::make_pair(" sources=", sources)}) {
    *out += side.first;
    for (int i = 0; i < 8 && side.second[i].server_name[0]; i++)
      *out += std::string(i ? "," : "") + side.second[i].server_name + "/" +
              side.second[i].lsu_description;
  }
  return STS_OK;
}

int cmdLsus(Host &h, char **args) {
  OpenServer s(h, args[0]);
  if (s.sts != STS_OK) return report("lsus", s.sts);
  auto open = slot<PgnOpenLsuListFn>(h, PGN_SLOT_OPEN_LSU_LIST);
  auto list = slot<PgnListLsuFn>(h, PGN_SLOT_LIST_LSU);
  auto closeList = slot<PgnCloseLsuListFn>(h, PGN_SLOT_CLOSE_LSU_LIST);
  void *lh = nullptr;
  int sts = open && list && closeList ? open(s.server, nullptr, &lh) : STS_ENOTSUP;
  std::string tail;
  int n = 0;
  while (sts == STS_OK) {
    PgnLsuName name = {};
    sts = list(lh, &name);
    if (sts != STS_OK) break;
    tail += n++ ? "; " : "";
    sts = describeLsu(h, s.server, name.name, &tail);
  }
  if (sts == STS_ENOENT) sts = STS_OK;
  if (lh) {
    int rc = closeList(lh);
    if (sts == STS_OK) sts = rc;
  }
  sts = s.close(sts);
  return reportWith("lsus", sts, std::to_string(n) + " lsus" + (n ? ": " : "") + tail);
}

int cmdLabel(Host &h, char **args) {
  OpenServer s(h, args[0]);
  if (s.sts != STS_OK) return report("label", s.sts);
  auto label = slot<PgnLabelLsuFn>(h, PGN_SLOT_LABEL_LSU);
  PgnLsu lsu = {};
  lsu.server_handle = s.server;
  snprintf(lsu.lsu_name, sizeof lsu.lsu_name, "%s", args[1]);
  int sts = label ? label(&lsu, args[2]) : STS_ENOTSUP;
  return report("label", s.close(sts));
}

// Pulls every event: detached payloads are fetched, every event is deleted.
int cmdEvents(Host &h, char **args) {
  auto open = slot<PgnOpenEvchannelFn>(h, PGN_SLOT_OPEN_EVCHANNEL);
  auto closeCh = slot<PgnCloseEvchannelFn>(h, PGN_SLOT_CLOSE_EVCHANNEL);
  auto get = slot<PgnGetEventFn>(h, PGN_SLOT_GET_EVENT);
  auto del = slot<PgnDeleteEventFn>(h, PGN_SLOT_DELETE_EVENT);
  auto payloadFn = slot<PgnGetEventPayloadFn>(h, PGN_SLOT_GET_EVENT_PAYLOAD);
  if (!open || !closeCh || !get || !del || !payloadFn) return report("events", STS_ENOTSUP);
  // Deletes go over a server connection of their own, as the host does.
  OpenServer s(h, args[0]);
  if (s.sts != STS_OK) return report("events", s.sts);
  void *ch = nullptr;
  int sts = open(&h.session, args[0], &h.cred, 0, 0, 0, 0, 0, &ch);
  if (sts != STS_OK) return report("events", s.close(sts));
  std::string tail;
  int n = 0;
  for (;;) {
    PgnEvent ev;
    sts = get(ch, &ev);
    if (sts != STS_OK) break;
    char buf[600];
    if (ev.payload_kind == PGN_EVENT_PAYLOAD_DETACHED) {
      std::vector<char> payload(ev.payload.detached.length);
      sts = payloadFn(s.server, payload.data(), &ev);
      if (sts != STS_OK) break;
      const PgnEventPayloadHeader *hdr =
          reinterpret_cast<const PgnEventPayloadHeader *>(payload.data());
      snprintf(buf, sizeof buf, "seq=%llu dup fragments=%llu", (unsigned long long)ev.seqno,
               (unsigned long long)hdr->fragments);
      std::string names;
      for (uint64_t i = 0; i < hdr->fragments; i++) {
        const PgnImageInfoV11 *e = reinterpret_cast<const PgnImageInfoV11 *>(
            payload.data() + sizeof *hdr + i * sizeof(PgnImageInfoV11));
        names += std::string(i ? "," : "") + e->def.basename;
      }
      tail += std::string(n ? "; " : "") + buf + " [" + names + "]";
    } else {
      snprintf(buf, sizeof buf, "seq=%llu inline type=%d name=%s value=%llu/%d",
               (unsigned long long)ev.seqno, ev.payload.inline_event.type,
               ev.payload.inline_event.name, (unsigned long long)ev.payload.inline_event.value64,
               ev.payload.inline_event.value32);
      tail += std::string(n ? "; " : "") + buf;
    }
    n++;
    sts = del(s.server, &ev);
    if (sts != STS_OK) break;
  }
  if (sts == STS_ENOEVENT) sts = STS_OK;
  int rc = closeCh(&ch);
  if (sts == STS_OK) sts = rc;
  sts = s.close(sts);
  return reportWith("events", sts, std::to_string(n) + " events" + (n ? ": " : "") + tail);
}

// Adds a detached image-duplication event of N fragments.
int cmdAddEvent(Host &h, char **args) {
  char *end = nullptr;
  unsigned long long n = strtoull(args[1], &end, 10);
  if (!end || *end || n == 0 || n > 1024) return report("add-event", STS_EINVAL);
  OpenServer s(h, args[0]);
  if (s.sts != STS_OK) return report("add-event", s.sts);
  auto ioctl = slot<PgnIoctlFn>(h, PGN_SLOT_IOCTL);
  std::vector<char> payload(sizeof(PgnEventPayloadHeader) + n * sizeof(PgnImageInfoV11));
  PgnEventPayloadHeader *hdr = reinterpret_cast<PgnEventPayloadHeader *>(payload.data());
  snprintf(hdr->server_name, sizeof hdr->server_name, "%s", args[0]);
  hdr->fragments = n;
  for (unsigned long long i = 0; i < n; i++) {
    PgnImageInfoV11 *e = reinterpret_cast<PgnImageInfoV11 *>(payload.data() + sizeof *hdr +
                                                             i * sizeof(PgnImageInfoV11));
    snprintf(e->def.basename, sizeof e->def.basename, "added-%llu", i);
  }
  uint64_t id = 0;
  PgnIoctlDetachedEvent a = {PGN_EVENT_TYPE_IMAGE_DUP, payload.data(), &id};
  int sts = ioctl ? ioctl(s.server, PGN_IOCTL_ADD_DETACHED_EVENT, &a) : STS_ENOTSUP;
  sts = s.close(sts);
  return reportWith("add-event", sts, "event=" + std::to_string(id));
}

// ---- images ---------------------------------------------------------------------------

double monoSeconds() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// An image named on the command line, in both record forms; the host hands
// the plug-in the one of the version it speaks.
struct ImageName {
  PgnLsu lsu = {};
  PgnImageDef v9 = {};
  PgnImageDefV11 v11 = {};
  bool ok = false;
  ImageName(const Host &h, void *server, const char *lsuName, const char *base) {
    lsu.server_handle = server;
    ok = strlen(lsuName) < sizeof lsu.lsu_name && strlen(base) < sizeof v9.basename &&
         h.date.size() < sizeof v9.date;
    snprintf(lsu.lsu_name, sizeof lsu.lsu_name, "%s", lsuName);
    snprintf(v9.basename, sizeof v9.basename, "%s", base);
    snprintf(v9.date, sizeof v9.date, "%s", h.date.c_str());
    v11.version = PGN_IMAGE_DEF_V11_VERSION;
    memcpy(v11.basename, v9.basename, sizeof v9.basename);
    memcpy(v11.date, v9.date, sizeof v9.date);
  }
  const void *def(const Host &h) const {
    return h.api.operating_version == PGN_API_V9 ? static_cast<const void *>(&v9) : &v11;
  }
};

// Prints "NAME: CODE (TEXT) bytes=N seconds=S MiB/s=R", to out.
int reportTransfer(FILE *out, const char *name, int sts, uint64_t bytes, double secs) {
  fprintf(out, "%s: %d (%s) bytes=%llu seconds=%.3f MiB/s=%.1f\n", name, sts, stsText(sts),
          (unsigned long long)bytes, secs, secs > 0 ? bytes / 1048576.0 / secs : 0.0);
  fflush(out);
  return sts;
}

// Fills buf from fd as far as it goes; bytes read, or -1.
ssize_t readFull(int fd, char *buf, size_t len) {
  size_t got = 0;
  while (got < len) {
    ssize_t r = read(fd, buf + got, len - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return static_cast<ssize_t>(got);
}

// Restored bytes go out in pieces of this size whatever the host's buffer:
// a MiB-sized write into a new file gets large page-cache pages, which
// here cost two to five times as much to fill as pieces this size do.
const size_t kWritePiece = 128 * 1024;

bool writeFull(int fd, const char *buf, size_t len) {
  while (len > 0) {
    ssize_t w = write(fd, buf, std::min(len, kWritePiece));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    buf += w;
    len -= static_cast<size_t>(w);
  }
  return true;
}

// A ring of buffers of whole host buffers, handed between a command's
// thread and a helper thread: the helper reads a backup's source into one,
// or writes a restore's bytes out of one, while the command works on
// another. Four, not two: the helper runs a few slots ahead, so that a slow
// read or a plug-in call waiting on its server stops neither side.  A host
// takes in its client's data, and hands restored data on, while it talks to
// the plug-in: the source's read and the destination's write are not the
// plug-in's cost.  The plug-in still sees calls of the host's buffer size.
class SlotRing {
 public:
  struct Slot {
    std::unique_ptr<char[]> bytes;  // not zero-filled: each use fills it first
    size_t size = 0;
    ssize_t got = 0;  // bytes held; -1 after a failed read or write
    int err = 0;      // errno of that failure
    bool full = false;
    bool last = false;  // nothing follows this one
  };

  explicit SlotRing(size_t bufferBytes) {
    size_t size = std::max<size_t>(1, kSlotBytes / bufferBytes) * bufferBytes;
    for (Slot &s : slots_) {
      s.bytes.reset(new char[size]);
      s.size = size;
    }
  }
  // Stops and waits for the helper if nobody joined it yet.
  ~SlotRing() {
    if (!helper_.joinable()) return;
    stop();
    helper_.join();
  }
  SlotRing(const SlotRing &) = delete;
  SlotRing &operator=(const SlotRing &) = delete;

  // The helper thread; it may use the ring only, which outlives it.
  template <class F>
  void start(F run) {
    helper_ = std::thread(run);
  }
  void join() { helper_.join(); }

  static const size_t kSlots = 4;
  Slot &at(size_t i) { return slots_[i % kSlots]; }
  // Waits until slot i is full (or empty); false once stop() was called.
  bool await(size_t i, bool full) {
    std::unique_lock<std::mutex> g(mu_);
    cv_.wait(g, [&] { return stop_ || at(i).full == full; });
    return !stop_;
  }
  void mark(size_t i, bool full) {
    {
      std::lock_guard<std::mutex> g(mu_);
      at(i).full = full;
    }
    cv_.notify_all();
  }
  void stop() {
    {
      std::lock_guard<std::mutex> g(mu_);
      stop_ = true;
    }
    cv_.notify_all();
  }

 private:
  static const size_t kSlotBytes = 4u << 20;
  Slot slots_[kSlots];
  bool stop_ = false;
  std::mutex mu_;
  std::condition_variable cv_;
  std::thread helper_;
};

// A backup's source, read ahead of the writes.
class SourceReader {
 public:
  SourceReader(int fd, size_t bufferBytes) : ring_(bufferBytes), piece_(bufferBytes) {
    ring_.start([this, fd] { run(fd); });
  }

  // The next host buffer's bytes: their length (0 at the source's end, -1
  // after a failed read, with errno as the read left it).  Valid until the
  // following call.
  ssize_t next(const char **data) {
    if (at_ > 0 && at_ == static_cast<size_t>(ring_.at(taken_).got)) {
      // The slot's bytes are all written: the reader may refill it.
      if (ring_.at(taken_).last) return 0;
      ring_.mark(taken_++, false);
      at_ = 0;
    }
    SlotRing::Slot &s = ring_.at(taken_);
    if (at_ == 0) ring_.await(taken_, true);
    if (s.got < 0) {
      errno = s.err;
      return -1;
    }
    size_t n = std::min(piece_, static_cast<size_t>(s.got) - at_);
    *data = s.bytes.get() + at_;
    at_ += n;
    return static_cast<ssize_t>(n);
  }

 private:
  void run(int fd) {
    for (size_t i = 0; ring_.await(i, false); i++) {
      SlotRing::Slot &s = ring_.at(i);
      s.got = readFull(fd, s.bytes.get(), s.size);
      s.err = errno;
      bool last = s.got < static_cast<ssize_t>(s.size);  // the end, or a failure
      s.last = last;
      ring_.mark(i, true);  // the command's from here on
      if (last) return;
    }
  }

  SlotRing ring_;
  size_t piece_;
  size_t taken_ = 0;  // slots handed to the command so far
  size_t at_ = 0;     // where the command is in the current slot
};

// A restore's destination, written behind the reads.
class SinkWriter {
 public:
  SinkWriter(int fd, size_t bufferBytes) : ring_(bufferBytes), piece_(bufferBytes) {
    ring_.start([this, fd] { run(fd); });
  }

  // Where the next host buffer's bytes go, len bytes of room; null when an
  // earlier write failed (errno set; finish() then reports it too).
  char *space(size_t *len) {
    SlotRing::Slot &s = ring_.at(filled_);
    if (at_ == 0) {
      ring_.await(filled_, false);
      if (s.got < 0) {
        // The writer stopped at its failure.
        err_ = s.err;
        errno = err_;
        return nullptr;
      }
      s.got = 0;
    }
    *len = std::min(piece_, s.size - at_);
    return s.bytes.get() + at_;
  }
  // got bytes landed where space() said.  A short read hands the slot on
  // at once: the next read starts a new one.
  void put(size_t got, size_t asked) {
    at_ += got;
    if (at_ == ring_.at(filled_).size || got < asked) handOn(false);
  }
  // Hands on what is left and waits for every write; false when one failed
  // (errno set).
  bool finish() {
    if (err_ == 0) handOn(true);
    ring_.join();
    for (size_t i = 0; i < SlotRing::kSlots && err_ == 0; i++)
      if (ring_.at(i).got < 0) err_ = ring_.at(i).err;
    errno = err_;
    return err_ == 0;
  }

 private:
  void handOn(bool last) {
    SlotRing::Slot &s = ring_.at(filled_);
    s.got = static_cast<ssize_t>(at_);
    s.last = last;
    ring_.mark(filled_++, true);
    at_ = 0;
  }
  void run(int fd) {
    for (size_t i = 0; ring_.await(i, true); i++) {
      SlotRing::Slot &s = ring_.at(i);
      bool last = s.last;
      if (s.got > 0 && !writeFull(fd, s.bytes.get(), static_cast<size_t>(s.got))) {
        s.err = errno;
        s.got = -1;
        last = true;  // nothing more is written after a failure
      }
      ring_.mark(i, false);
      if (last) return;
    }
  }

  SlotRing ring_;
  size_t piece_;
  size_t filled_ = 0;  // slots handed to the writer so far
  size_t at_ = 0;      // bytes in the current slot
  int err_ = 0;        // errno of a failed write
};

int cmdBackup(Host &h, char **args) {
  const char *file = h.optionalGiven ? args[3] : nullptr;
  int fd = file ? hostOpenInput(file) : 0;
  if (fd < 0) {
    fprintf(stderr, "ost-host: %s: %s\n", file, strerror(errno));
    return report("backup", STS_EINVAL);
  }
  double t0 = monoSeconds();
  uint64_t total = 0;
  g_wire = WireBytes();  // this image's own, not the call's so far
  OpenServer s(h, args[0]);
  int sts = s.sts;
  auto create = slot<PgnCreateImageFn>(h, PGN_SLOT_CREATE_IMAGE);
  auto writeFn = slot<PgnWriteImageFn>(h, PGN_SLOT_WRITE_IMAGE);
  auto closeFn = slot<PgnCloseImageFn>(h, PGN_SLOT_CLOSE_IMAGE);
  ImageName n(h, s.server, args[1], args[2]);
  void *image = nullptr;
  if (sts == STS_OK) sts = create && writeFn && closeFn ? STS_OK : STS_ENOTSUP;
  if (sts == STS_OK) sts = n.ok ? create(&n.lsu, n.def(h), 0, &image) : STS_EINVAL;
  if (sts == STS_OK) {
    // Stopped (here, at the block's end) before its source is closed.
    SourceReader source(fd, h.bufferBytes);
    while (sts == STS_OK) {
      const char *data = nullptr;
      ssize_t got = source.next(&data);
      if (got < 0) {
        fprintf(stderr, "ost-host: read: %s\n", strerror(errno));
        sts = STS_ESYSCALL;
        break;
      }
      if (got == 0) break;
      // The plug-in may take less than offered; the rest goes again.
      for (size_t done = 0; sts == STS_OK && done < static_cast<size_t>(got);) {
        uint64_t w = 0;
        sts = writeFn(image, nullptr, data + done, static_cast<uint64_t>(got) - done, total, &w);
        if (sts == STS_OK && w == 0) sts = STS_ESOFTWARE;
        done += w;
        total += w;
      }
    }
  }
  if (image) {
    int rc = closeFn(image, sts == STS_OK ? 1 : 0);
    if (sts == STS_OK) sts = rc;
  }
  sts = s.close(sts);
  if (file) close(fd);
  reportTransfer(stdout, "backup", sts, total, monoSeconds() - t0);
  // On the deduplicating paths: what the host handed over against what the
  // link carried.
  if (g_wire.seen && sts == STS_OK) {
    if (g_wire.actual_tx)
      printf("backup wire: handed=%llu sent=%llu ratio=%.2f\n", (unsigned long long)total,
             g_wire.actual_tx, static_cast<double>(total) / g_wire.actual_tx);
    else
      printf("backup wire: handed=%llu sent=0 ratio=inf\n", (unsigned long long)total);
    fflush(stdout);
  }
  return sts;
}

int cmdRestore(Host &h, char **args) {
  const char *file = h.optionalGiven ? args[3] : nullptr;
  int fd = file ? hostOpenOutput(file) : 1;
  // Without a file the data goes to standard output and the result line
  // to standard error.
  FILE *out = file ? stdout : stderr;
  if (fd < 0) {
    fprintf(stderr, "ost-host: %s: %s\n", file, strerror(errno));
    return report("restore", STS_EINVAL);
  }
  double t0 = monoSeconds();
  uint64_t total = 0;
  OpenServer s(h, args[0]);
  int sts = s.sts;
  auto openFn = slot<PgnOpenImageFn>(h, PGN_SLOT_OPEN_IMAGE);
  auto readFn = slot<PgnReadImageFn>(h, PGN_SLOT_READ_IMAGE);
  auto closeFn = slot<PgnCloseImageFn>(h, PGN_SLOT_CLOSE_IMAGE);
  ImageName n(h, s.server, args[1], args[2]);
  void *image = nullptr;
  if (sts == STS_OK) sts = openFn && readFn && closeFn ? STS_OK : STS_ENOTSUP;
  if (sts == STS_OK) sts = n.ok ? openFn(&n.lsu, n.def(h), PGN_O_READ, &image) : STS_EINVAL;
  if (sts == STS_OK) {
    // Stopped (here, at the block's end) before its destination is closed.
    SinkWriter sink(fd, h.bufferBytes);
    bool wrote = true;
    while (sts == STS_OK) {
      size_t room = 0;
      char *at = sink.space(&room);
      if (at == nullptr) {
        wrote = false;
        break;
      }
      uint64_t got = 0;
      sts = readFn(image, at, room, total, &got);
      if (sts != STS_OK || got == 0) break;
      sink.put(static_cast<size_t>(got), room);
      total += got;
    }
    if (!wrote || !sink.finish()) {
      fprintf(stderr, "ost-host: write: %s\n", strerror(errno));
      if (sts == STS_OK) sts = STS_ESYSCALL;
    }
  }
  if (image) {
    int rc = closeFn(image, 0);
    if (sts == STS_OK) sts = rc;
  }
  sts = s.close(sts);
  if (file && close(fd) != 0 && sts == STS_OK) sts = STS_ESYSCALL;
  return reportTransfer(out, "restore", sts, total, monoSeconds() - t0);
}

int cmdImages(Host &h, char **args) {
  double t0 = monoSeconds();
  OpenServer s(h, args[0]);
  int sts = s.sts;
  auto openList = slot<PgnOpenImageListFn>(h, PGN_SLOT_OPEN_IMAGE_LIST);
  auto list = slot<PgnListImageFn>(h, PGN_SLOT_LIST_IMAGE);
  auto closeList = slot<PgnCloseImageListFn>(h, PGN_SLOT_CLOSE_IMAGE_LIST);
  ImageName n(h, s.server, args[1], "x");
  void *lh = nullptr;
  if (sts == STS_OK) sts = openList && list && closeList ? STS_OK : STS_ENOTSUP;
  if (sts == STS_OK) sts = openList(&n.lsu, 0, &lh);
  int count = 0;
  while (sts == STS_OK) {
    PgnImageDefV11 def = {};
    sts = list(lh, &def);
    if (sts != STS_OK) break;
    const PgnImageDef *d9 = reinterpret_cast<const PgnImageDef *>(&def);
    const char *base = h.api.operating_version == PGN_API_V9 ? d9->basename : def.basename;
    const char *date = h.api.operating_version == PGN_API_V9 ? d9->date : def.date;
    printf("image: %s %s\n", base, date);
    count++;
  }
  if (sts == STS_ENOENT) sts = STS_OK;
  if (lh) {
    int rc = closeList(lh);
    if (sts == STS_OK) sts = rc;
  }
  sts = s.close(sts);
  printf("images: %d (%s) count=%d seconds=%.3f\n", sts, stsText(sts), count,
         monoSeconds() - t0);
  return sts;
}

int cmdImageInfo(Host &h, char **args) {
  double t0 = monoSeconds();
  OpenServer s(h, args[0]);
  int sts = s.sts;
  auto prop = slot<PgnGetImagePropBynameFn>(h, PGN_SLOT_GET_IMAGE_PROP_BYNAME);
  ImageName n(h, s.server, args[1], args[2]);
  PgnImageInfoV11 v11 = {};
  PgnImageInfo v9 = {};
  bool old = h.api.operating_version == PGN_API_V9;
  if (sts == STS_OK) sts = prop ? STS_OK : STS_ENOTSUP;
  if (sts == STS_OK)
    sts = n.ok ? prop(&n.lsu, n.def(h), old ? static_cast<void *>(&v9) : &v11) : STS_EINVAL;
  sts = s.close(sts);
  uint64_t size = old ? v9.size_a : v11.size_a;
  uint32_t flags = old ? v9.status_flags : v11.status_flags;
  const bool complete = (flags & PGN_IMAGE_COMPLETE) != 0;
  if (sts == STS_OK)
    printf("image-info: %d (%s) bytes=%llu complete=%d seconds=%.3f%s\n", sts, stsText(sts),
           (unsigned long long)size, complete ? 1 : 0, monoSeconds() - t0,
           complete ? "" : " (its backup never completed: it cannot be restored)");
  else
    report("image-info", sts);
  return sts;
}

int cmdDelete(Host &h, char **args) {
  double t0 = monoSeconds();
  OpenServer s(h, args[0]);
  int sts = s.sts;
  auto del = slot<PgnDeleteImageFn>(h, PGN_SLOT_DELETE_IMAGE);
  ImageName n(h, s.server, args[1], args[2]);
  if (sts == STS_OK) sts = del ? (n.ok ? del(&n.lsu, n.def(h)) : STS_EINVAL) : STS_ENOTSUP;
  sts = s.close(sts);
  printf("delete: %d (%s) seconds=%.3f\n", sts, stsText(sts), monoSeconds() - t0);
  return sts;
}

// ---- copies between servers and synthetic images ----------------------------------

// The size of an image, from its properties.
int imageSize(const Host &h, const ImageName &n, uint64_t *size) {
  auto prop = slot<PgnGetImagePropBynameFn>(h, PGN_SLOT_GET_IMAGE_PROP_BYNAME);
  if (!prop) return STS_ENOTSUP;
  PgnImageInfoV11 v11 = {};
  PgnImageInfo v9 = {};
  bool old = h.api.operating_version == PGN_API_V9;
  int sts = prop(&n.lsu, n.def(h), old ? static_cast<void *>(&v9) : &v11);
  *size = old ? v9.size_a : v11.size_a;
  return sts;
}

// Closes an image if there is one; the first failure wins.
int closeImage(const Host &h, void *image, int complete, int before) {
  auto closeFn = slot<PgnCloseImageFn>(h, PGN_SLOT_CLOSE_IMAGE);
  if (!image || !closeFn) return before;
  int rc = closeFn(image, complete);
  return before != STS_OK ? before : rc;
}

// Copies IMAGE from one server to another through copy-extent calls of the
// host buffer's size; the plug-in accumulates them.
int cmdDup(Host &h, char **args) {
  double t0 = monoSeconds();
  OpenServer src(h, args[0]), dst(h, args[1]);
  int sts = src.sts != STS_OK ? src.sts : dst.sts;
  auto openFn = slot<PgnOpenImageFn>(h, PGN_SLOT_OPEN_IMAGE);
  auto create = slot<PgnCreateImageFn>(h, PGN_SLOT_CREATE_IMAGE);
  auto copy = slot<PgnCopyExtentFn>(h, PGN_SLOT_COPY_EXTENT);
  ImageName from(h, src.server, args[2], args[3]), to(h, dst.server, args[2], args[3]);
  if (sts == STS_OK) sts = openFn && create && copy ? STS_OK : STS_ENOTSUP;
  if (sts == STS_OK && !(from.ok && to.ok)) sts = STS_EINVAL;
  uint64_t size = 0, total = 0;
  void *s = nullptr, *t = nullptr;
  if (sts == STS_OK) sts = imageSize(h, from, &size);
  if (sts == STS_OK) sts = openFn(&from.lsu, from.def(h), PGN_O_READ, &s);
  if (sts == STS_OK) sts = create(&to.lsu, to.def(h), 0, &t);
  while (sts == STS_OK && total < size) {
    uint64_t piece = std::min<uint64_t>(h.bufferBytes, size - total), got = 0;
    sts = copy(t, total, s, total, piece, 0, &got);
    if (sts == STS_OK && got == 0) sts = STS_ESOFTWARE;
    total += got;
  }
  // The copy first, complete as far as the host knows: its close sends what
  // is still accumulated, and must not leave it complete if that fails.
  sts = closeImage(h, t, sts == STS_OK ? 1 : 0, sts);
  sts = closeImage(h, s, 0, sts);
  sts = dst.close(src.close(sts));
  return reportTransfer(stdout, "dup", sts, total, monoSeconds() - t0);
}

// Closes the copy's servers; the operation record is the plug-in's once the
// copy ended or was cancelled.
void endAsync(Host &h) {
  auto closeFn = slot<PgnCloseServerFn>(h, PGN_SLOT_CLOSE_SERVER);
  for (void *&server : h.asyncServers) {
    if (server && closeFn) closeFn(server);
    server = nullptr;
  }
  h.asyncOp = nullptr;
}

// Hands the copy of IMAGE to the source server; wait or cancel ends it.
int cmdAsyncCopy(Host &h, char **args) {
  if (h.asyncOp) return report("async-copy", STS_EBUSY);
  auto open = slot<PgnOpenServerFn>(h, PGN_SLOT_OPEN_SERVER);
  auto start = slot<PgnAsyncCopyImageFn>(h, PGN_SLOT_ASYNC_COPY_IMAGE);
  if (!open || !start) return report("async-copy", STS_ENOTSUP);
  int sts = STS_OK;
  for (int i = 0; i < 2 && sts == STS_OK; i++)
    sts = open(&h.session, args[i], &h.cred, "", &h.asyncServers[i]);
  ImageName from(h, h.asyncServers[0], args[2], args[3]),
      to(h, h.asyncServers[1], args[2], args[3]);
  if (sts == STS_OK) sts = from.ok && to.ok ? STS_OK : STS_EINVAL;
  if (sts == STS_OK) sts = start(&to.lsu, &to.v11, &from.lsu, &from.v11, &h.asyncOp, "", 0);
  if (sts != STS_OK) endAsync(h);
  return report("async-copy", sts);
}

// Follows the copy until it ends, printing its progress.
int cmdWait(Host &h, char **) {
  auto wait = slot<PgnAsyncWaitFn>(h, PGN_SLOT_ASYNC_WAIT);
  if (!h.asyncOp || !wait) return report("wait", h.asyncOp ? STS_ENOTSUP : STS_EINVAL);
  PgnAsyncResult r = {};
  uint64_t shown = UINT64_MAX;
  int sts;
  for (;;) {
    sts = wait(&h.session, h.asyncOp, 0, &r);
    if (sts != STS_OK || r.error != STS_EBUSY) break;
    if (r.bytes != shown) printf("wait: copying bytes=%llu\n", (unsigned long long)r.bytes);
    shown = r.bytes;
    usleep(100000);
  }
  endAsync(h);
  if (sts == STS_OK) sts = r.error;
  printf("wait: %d (%s) bytes=%llu\n", sts, stsText(sts), (unsigned long long)r.bytes);
  return sts;
}

int cmdCancel(Host &h, char **) {
  auto cancel = slot<PgnAsyncCancelFn>(h, PGN_SLOT_ASYNC_CANCEL);
  if (!h.asyncOp || !cancel) return report("cancel", h.asyncOp ? STS_ENOTSUP : STS_EINVAL);
  int sts = cancel(&h.session, h.asyncOp);
  if (sts == STS_OK) endAsync(h);
  return report("cancel", sts);
}

// One piece of a synthetic image: a range of an older image, or the bytes
// of a local file.
struct SynthPiece {
  std::string image, file;
  uint64_t offset = 0, length = 0;
};

// "IMAGE:OFFSET:LENGTH" or "file=PATH", comma-separated.
bool parsePieces(const char *text, std::vector<SynthPiece> *out) {
  std::string all = text;
  size_t at = 0;
  while (at <= all.size()) {
    size_t comma = all.find(',', at);
    std::string item = all.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    SynthPiece p;
    if (item.compare(0, 5, "file=") == 0) {
      p.file = item.substr(5);
      if (p.file.empty()) return false;
    } else {
      size_t c1 = item.find(':'), c2 = c1 == std::string::npos ? c1 : item.find(':', c1 + 1);
      if (c2 == std::string::npos || c1 == 0) return false;
      p.image = item.substr(0, c1);
      char *end = nullptr;
      std::string off = item.substr(c1 + 1, c2 - c1 - 1), len = item.substr(c2 + 1);
      p.offset = strtoull(off.c_str(), &end, 10);
      if (off.empty() || *end) return false;
      p.length = strtoull(len.c_str(), &end, 10);
      if (len.empty() || *end) return false;
    }
    out->push_back(p);
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  return !out->empty();
}

// Builds NEW_IMAGE from PIECES in order: ranges of older images
// are included by the server in pieces of the host buffer's size, file
// bytes are written.
int cmdSynth(Host &h, char **args) {
  double t0 = monoSeconds();
  std::vector<SynthPiece> pieces;
  if (!parsePieces(args[3], &pieces)) {
    fprintf(stderr, "ost-host: bad synth pieces '%s'\n", args[3]);
    return report("synth", STS_EINVAL);
  }
  OpenServer srv(h, args[0]);
  int sts = srv.sts;
  auto openFn = slot<PgnOpenImageFn>(h, PGN_SLOT_OPEN_IMAGE);
  auto create = slot<PgnCreateImageFn>(h, PGN_SLOT_CREATE_IMAGE);
  auto writeFn = slot<PgnWriteImageFn>(h, PGN_SLOT_WRITE_IMAGE);
  auto include = slot<PgnIncludeInImageFn>(h, PGN_SLOT_INCLUDE_IN_IMAGE);
  if (sts == STS_OK) sts = openFn && create && writeFn && include ? STS_OK : STS_ENOTSUP;
  ImageName target(h, srv.server, args[1], args[2]);
  void *t = nullptr;
  if (sts == STS_OK) sts = target.ok ? create(&target.lsu, target.def(h), 0, &t) : STS_EINVAL;
  std::vector<std::pair<std::string, void *>> sources;  // opened once each
  uint64_t at = 0, included = 0, written = 0;
  std::vector<char> buf(h.bufferBytes);
  for (const SynthPiece &p : pieces) {
    if (sts != STS_OK) break;
    if (!p.file.empty()) {
      int fd = hostOpenInput(p.file.c_str());
      if (fd < 0) {
        fprintf(stderr, "ost-host: %s: %s\n", p.file.c_str(), strerror(errno));
        sts = STS_EINVAL;
        break;
      }
      for (;;) {
        ssize_t got = readFull(fd, buf.data(), buf.size());
        if (got <= 0) {
          if (got < 0) sts = STS_ESYSCALL;
          break;
        }
        uint64_t w = 0;
        sts = writeFn(t, nullptr, buf.data(), static_cast<uint64_t>(got), at, &w);
        if (sts == STS_OK && w != static_cast<uint64_t>(got)) sts = STS_ESOFTWARE;
        if (sts != STS_OK) break;
        at += w;
        written += w;
      }
      close(fd);
      continue;
    }
    void *s = nullptr;
    for (auto &src : sources)
      if (src.first == p.image) s = src.second;
    if (!s) {
      ImageName n(h, srv.server, args[1], p.image.c_str());
      sts = n.ok ? openFn(&n.lsu, n.def(h), PGN_O_READ, &s) : STS_EINVAL;
      if (sts != STS_OK) break;
      sources.emplace_back(p.image, s);
    }
    for (uint64_t done = 0; sts == STS_OK && done < p.length;) {
      uint64_t piece = std::min<uint64_t>(h.bufferBytes, p.length - done), got = 0;
      sts = include(t, at, s, p.offset + done, piece, &got);
      if (sts == STS_OK && got != piece) sts = STS_ESOFTWARE;
      done += got;
      at += got;
      included += got;
    }
  }
  // The new image first: its close sends the includes still pending.
  sts = closeImage(h, t, sts == STS_OK ? 1 : 0, sts);
  for (auto &src : sources) sts = closeImage(h, src.second, 0, sts);
  sts = srv.close(sts);
  double secs = monoSeconds() - t0;
  if (sts == STS_OK)
    printf("synth: %d (%s) bytes=%llu included=%llu written=%llu seconds=%.3f\n", sts,
           stsText(sts), (unsigned long long)at, (unsigned long long)included,
           (unsigned long long)written, secs);
  else
    report("synth", sts);
  return sts;
}

struct Command {
  const char *name;
  int nargs;
  const char *usage;
  int (*run)(Host &h, char **args);
  int optional = 0;  // 1: one more argument may follow (not a command name)
};

const Command kCommands[] = {
    {"init", 0, "init                initialise; print the chosen version and the API record",
     cmdInit},
    {"claim", 1, "claim NAME          claim a server name", cmdClaim},
    {"terminate", 0, "terminate           drop one initialisation", cmdTerminate},
    {"server-info", 1, "server-info SERVER  open SERVER (Orvik:NAME:HOST), print its properties",
     cmdServerInfo},
    {"lsus", 1, "lsus SERVER         list the LSUs with properties and replication partners",
     cmdLsus},
    {"label", 3, "label SERVER LSU TEXT  label an LSU", cmdLabel},
    {"events", 1, "events SERVER       pull every event, fetch detached payloads, delete",
     cmdEvents},
    {"add-event", 2, "add-event SERVER N  add a detached image-duplication event of N fragments",
     cmdAddEvent},
    {"backup", 3, "backup SERVER LSU IMAGE [FILE]  write FILE (or standard input) as IMAGE",
     cmdBackup, 1},
    {"restore", 3, "restore SERVER LSU IMAGE [FILE]  read IMAGE into FILE (or standard output)",
     cmdRestore, 1},
    {"images", 2, "images SERVER LSU   list the images of an LSU", cmdImages},
    {"image-info", 3, "image-info SERVER LSU IMAGE  print an image's size and state",
     cmdImageInfo},
    {"delete", 3, "delete SERVER LSU IMAGE  delete an image", cmdDelete},
    {"dup", 4, "dup SRC_SERVER DST_SERVER LSU IMAGE  copy IMAGE server to server by copy-extent",
     cmdDup},
    {"async-copy", 4,
     "async-copy SRC_SERVER DST_SERVER LSU IMAGE  start the server's own copy of IMAGE",
     cmdAsyncCopy},
    {"wait", 0, "wait                follow the asynchronous copy to its end", cmdWait},
    {"cancel", 0, "cancel              cancel the asynchronous copy", cmdCancel},
    {"synth", 4,
     "synth SERVER LSU NEW_IMAGE PIECES  build NEW_IMAGE from PIECES: IMAGE:OFFSET:LENGTH ranges "
     "of older images and file=PATH data, comma-separated",
     cmdSynth},
};

const Command *findCommand(const char *name) {
  for (const Command &c : kCommands)
    if (strcmp(c.name, name) == 0) return &c;
  return nullptr;
}

// 1 when the command's optional argument is at argv[at].
int takesOptional(const Command *c, int at, int argc, char **argv) {
  return c->optional && at < argc && !findCommand(argv[at]) ? 1 : 0;
}

void usage(FILE *out) {
  fprintf(out,
          "usage: ost-host [--lib PATH] [--master N] [--config FILE] [--log] CMD [ARGS]...\n"
          "  --lib PATH     plug-in build to load (default: the multi-threaded build)\n"
          "  --master N     master API version handed to stspi_init (default 11)\n"
          "  --config FILE  configuration file for the plug-in (ORVIK_PLUGIN_CONFIG)\n"
          "  --log          print what the plug-in sends to the host's log\n"
          "  --user NAME    user name handed to the plug-in when opening a server\n"
          "  --password TEXT  password handed with it\n"
          "  --buffer-kib N  size of the host's image writes and reads (default 256)\n"
          "  --date TEXT    date of the images named (default 20000101)\n"
          "commands:\n");
  for (const Command &c : kCommands) fprintf(out, "  %s\n", c.usage);
}

}  // namespace

int main(int argc, char **argv) {
  Host h;
  std::string lib = hostDefaultLib(OST_HOST_PLUGIN_DIR);
  bool hostLog = false;
  std::string user, password;
  int i = 1;
  for (; i < argc && strncmp(argv[i], "--", 2) == 0; ++i) {
    const char *opt = argv[i];
    bool hasValue = i + 1 < argc;
    if (strcmp(opt, "--lib") == 0 && hasValue) {
      lib = argv[++i];
    } else if (strcmp(opt, "--master") == 0 && hasValue) {
      char *end = nullptr;
      h.master = strtoull(argv[++i], &end, 10);
      if (!end || *end) {
        fprintf(stderr, "ost-host: bad master version '%s'\n", argv[i]);
        return 2;
      }
    } else if (strcmp(opt, "--config") == 0 && hasValue) {
      hostSetEnv("ORVIK_PLUGIN_CONFIG", hostConfigPath(argv[++i]).c_str());
    } else if (strcmp(opt, "--log") == 0) {
      hostLog = true;
    } else if (strcmp(opt, "--user") == 0 && hasValue) {
      user = argv[++i];
    } else if (strcmp(opt, "--password") == 0 && hasValue) {
      password = argv[++i];
    } else if (strcmp(opt, "--buffer-kib") == 0 && hasValue) {
      char *end = nullptr;
      unsigned long long kib = strtoull(argv[++i], &end, 10);
      if (!end || *end || kib == 0 || kib > 1048576) {
        fprintf(stderr, "ost-host: bad buffer size '%s'\n", argv[i]);
        return 2;
      }
      h.bufferBytes = static_cast<size_t>(kib) * 1024;
    } else if (strcmp(opt, "--date") == 0 && hasValue) {
      h.date = argv[++i];
    } else if (strcmp(opt, "--help") == 0) {
      usage(stdout);
      return 0;
    } else {
      fprintf(stderr, "ost-host: unknown or incomplete option '%s'\n", opt);
      usage(stderr);
      return 2;
    }
  }
  if (i >= argc) {
    usage(stderr);
    return 2;
  }
  // Check the whole command line before anything runs.
  for (int j = i; j < argc;) {
    const Command *c = findCommand(argv[j]);
    if (!c || j + c->nargs >= argc) {
      fprintf(stderr, "ost-host: %s '%s'\n", c ? "missing argument for" : "unknown command",
              argv[j]);
      usage(stderr);
      return 2;
    }
    j += 1 + c->nargs + takesOptional(c, j + 1 + c->nargs, argc, argv);
  }
  if (!setCredential(h, user, password)) {
    fprintf(stderr, "ost-host: user name and password too long\n");
    return 2;
  }
  hostStdioInit();
  g_printHostLog = hostLog;
  h.session.log = printHostLog;

  std::string err;
  h.dl = hostLoadLibrary(lib.c_str(), &err);
  if (!h.dl) {
    fprintf(stderr, "ost-host: %s\n", err.c_str());
    return 2;
  }
  h.init = reinterpret_cast<PgnInitFn>(hostFindSymbol(h.dl, PGN_INIT_SYMBOL, &err));
  if (!h.init) {
    fprintf(stderr, "ost-host: %s\n", err.c_str());
    return 2;
  }

  while (i < argc) {
    const Command *c = findCommand(argv[i]);
    if (c->run != cmdInit && !h.initialised) {
      int sts = doInit(h);
      if (sts != STS_OK) {
        report("init", sts);
        return 1;
      }
    }
    int extra = takesOptional(c, i + 1 + c->nargs, argc, argv);
    h.optionalGiven = extra != 0;
    if (c->run(h, argv + i + 1) != STS_OK) return 1;
    i += 1 + c->nargs + extra;
  }
  return 0;
}
