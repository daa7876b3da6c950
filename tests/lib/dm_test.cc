// Data-mover client: session start-up and its failures, argument and name
// checks, the shadow files' modes and refusals, the no-space path (never
// reported as success), digest mismatches, and replies from a faulty service
// (error status, short data, wrong offset) that must fail the read instead of
// handing back stale page bytes.  Root: a private mount namespace.
#include <sys/wait.h>

#include <filesystem>
#include <iterator>

#include "lib/dm_shadow.h"
#include "tests/lib/dm_test_util.h"
#include "tests/support/needs.h"

namespace {

const int P = DM_PAGE_SIZE;

class DmTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!dmtest::private_shadow_root(&root_)) ORVIK_MISSING("needs root for a mount namespace");
    int one = 1;
    dm_set_opts(DM_OPT_NODELAY, &one, 4);
    setenv("DMC_PAGE_CNT", "16", 1);
    set_comp_data_chksums(0);
    set_dm_client_read_ahead(16);
    dmtest::log_lines::clear();
  }
  void TearDown() override {
    unsetenv("DMC_PAGE_CNT");
    set_comp_data_chksums(0);
    set_dm_client_read_ahead(16);
  }
  std::string shadow(const std::string &name) {
    return "/tmp/dm/shadow/" + std::to_string((unsigned long)getpid()) + name;
  }
  std::string root_;
};

TEST_F(DmTest, SessionStartAndRefusals) {
  int err = 1;
  // Nothing listens: refused at the first attempt.
  std::string addr = xtest::loopback_addr();
  int closed = xtest::free_port(addr);
  EXPECT_EQ(dm_session(addr.c_str(), closed, nullptr, nullptr, 0, 1, 1, nullptr, 0, 0, &err),
            nullptr);
  EXPECT_EQ(err, XCOMM_ERR_REFUSED);
  EXPECT_EQ(dm_session(addr.c_str(), closed, nullptr, nullptr, 0, 1, 1, nullptr, 0, 0, nullptr),
            nullptr);
  // A block size below the page size.
  {
    dmtest::dm_server small(0, 0, 131072);
    EXPECT_EQ(dmtest::session(small, &err), nullptr);
    EXPECT_EQ(err, DM_ERR_PAGESZ);
  }
  // Port 0: the service name without a services entry, on the default port.
  dmtest::dm_server dflt(0, 0, DM_PAGE_SIZE, DM_DEFAULT_PORT);
  dm_client_t *dc = dm_session(addr.c_str(), 0, nullptr, dmtest::log_lines::fn, 0, 1, 1, nullptr,
                               0, 0, &err);
  ASSERT_NE(dc, nullptr) << lib_err_name(err);
  EXPECT_EQ(std::string(dc->service), "dm_client@" + addr);
  EXPECT_EQ(dc->pref_bsz, (uint32_t)P);
  EXPECT_EQ(dc->pc->page_cnt, 16);
  EXPECT_EQ(dc->free_msg_cnt, DM_POOL_MSGS);
  EXPECT_EQ(dc->free_file_cnt, DM_MAX_FILES);
  dm_shutdown(dc);
}

TEST_F(DmTest, ArgumentsNamesAndLimits) {
  dmtest::dm_server srv;
  int err = 0;
  dm_client_t *dc = dmtest::session(srv, &err);
  ASSERT_NE(dc, nullptr);
  const char *bad[] = {"", "/abs", "a//b", "../x", "a/../b", "a/..", ".", "a/./b", "a/", "a\\..\\b"};
  for (const char *n : bad) {
    EXPECT_EQ(dm_open(dc, n, O_RDWR | O_CREAT, &err), nullptr) << n;
    EXPECT_EQ(err, DM_ERR_INVALID_ARGS) << n;
    EXPECT_EQ(dm_delete(dc, n), DM_ERR_INVALID_ARGS) << n;
  }
  EXPECT_EQ(dm_open(dc, std::string(300, 'x').c_str(), O_RDWR | O_CREAT, &err), nullptr);
  EXPECT_EQ(err, DM_ERR_INVALID_LEN);
  EXPECT_EQ(dm_open(nullptr, "x", 0, &err), nullptr);
  EXPECT_EQ(err, DM_ERR_INVALID_ARGS);
  EXPECT_EQ(dm_open(dc, "x", 0, nullptr), nullptr);
  // A file the service does not have.
  EXPECT_EQ(dm_open(dc, "no/such", O_RDONLY, &err), nullptr);
  EXPECT_EQ(err, FILE_ERR_NOFILE);
  EXPECT_EQ(dm_delete(dc, "no/such"), FILE_ERR_NOFILE);

  dm_file_t *df = dm_open(dc, "lim/f", O_RDWR | O_CREAT | O_TRUNC, &err);
  ASSERT_NE(df, nullptr);
  std::vector<uint8_t> b(30, 7);
  EXPECT_EQ(dm_write(df, b.data(), DM_MAX_OFFSET - 10, 20), DM_ERR_INVALID_LEN);
  EXPECT_EQ(dm_write(df, b.data(), 0, -1), DM_ERR_INVALID_LEN);
  EXPECT_EQ(dm_write(nullptr, b.data(), 0, 1), DM_ERR_INVALID_ARGS);
  EXPECT_EQ(dm_write(df, b.data(), 100, 10), 10);
  EXPECT_EQ(dm_read(df, b.data(), 0, 8323072, nullptr), DM_ERR_INVALID_LEN);
  EXPECT_EQ(dm_synchronize(df), 0);
  EXPECT_EQ(dm_check(df), 0);
  EXPECT_EQ(dm_close(df), 0);
  std::vector<uint8_t> want(110, 0);
  memset(want.data() + 100, 7, 10);
  EXPECT_EQ(dmtest::slurp(srv.stored("lim/f")), want);
  // 32 records per session.
  std::vector<dm_file_t *> open;
  for (int i = 0; i < DM_MAX_FILES; i++) {
    open.push_back(dm_open(dc, ("many/" + std::to_string(i)).c_str(), O_RDWR | O_CREAT, &err));
    ASSERT_NE(open.back(), nullptr) << i;
  }
  EXPECT_EQ(dm_open(dc, "many/x", O_RDWR | O_CREAT, &err), nullptr);
  EXPECT_EQ(err, DM_ERR_NOFILES);
  for (dm_file_t *f : open) EXPECT_EQ(dm_close(f), 0);
  // Delete removes the remote file.
  EXPECT_EQ(dm_delete(dc, "lim/f"), 0);
  EXPECT_NE(access(srv.stored("lim/f").c_str(), F_OK), 0);
  dm_shutdown(dc);
}

TEST_F(DmTest, ShadowFilesArePrivate) {
  dmtest::dm_server srv;
  int err = 0;
  dm_client_t *dc = dmtest::session(srv, &err);
  ASSERT_NE(dc, nullptr);
  dm_file_t *df = dm_open(dc, "sh/a/img", O_RDWR | O_CREAT, &err);
  ASSERT_NE(df, nullptr);
  struct stat st;
  ASSERT_EQ(lstat(shadow("sh/a/img").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  for (const char *d : {"/tmp/dm", "/tmp/dm/shadow"}) {
    ASSERT_EQ(lstat(d, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << d;
  }
  EXPECT_EQ(dm_close(df), 0);
  // Shadow file and its directories are gone; the shadow root stays.
  EXPECT_NE(access(shadow("sh/a/img").c_str(), F_OK), 0);
  EXPECT_NE(access(shadow("sh").c_str(), F_OK), 0);
  EXPECT_EQ(access("/tmp/dm/shadow", F_OK), 0);

  // A link planted where a shadow file goes is never followed.
  std::string target = root_ + "/target";
  ASSERT_EQ(symlink(target.c_str(), shadow("planted").c_str()), 0);
  EXPECT_EQ(dm_open(dc, "planted", O_RDWR | O_CREAT, &err), nullptr);
  EXPECT_NE(err, 0);
  EXPECT_NE(access(target.c_str(), F_OK), 0);
  unlink(shadow("planted").c_str());
  // A shadow root that is a link, or open to others, is not used as it is.
  ASSERT_EQ(chmod("/tmp/dm/shadow", 0777), 0);
  df = dm_open(dc, "mode", O_RDWR | O_CREAT, &err);
  ASSERT_NE(df, nullptr);
  ASSERT_EQ(lstat("/tmp/dm/shadow", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(dm_close(df), 0);
  std::string elsewhere = dmtest::make_temp_dir("elsewhere");
  ASSERT_EQ(rename("/tmp/dm/shadow", "/tmp/dm/old_shadow"), 0);
  ASSERT_EQ(symlink(elsewhere.c_str(), "/tmp/dm/shadow"), 0);
  EXPECT_EQ(dm_open(dc, "linked", O_RDWR | O_CREAT, &err), nullptr);
  EXPECT_EQ(err, FILE_ERR_OPEN);
  unlink("/tmp/dm/shadow");
  rmdir(elsewhere.c_str());
  ASSERT_EQ(rename("/tmp/dm/old_shadow", "/tmp/dm/shadow"), 0);
  dm_shutdown(dc);
}

size_t count_entries(const char *dir) {
  std::error_code ec;
  return (size_t)std::distance(std::filesystem::directory_iterator(dir, ec),
                               std::filesystem::directory_iterator());
}

// A closed file's shadow leaves its name before the close returns (the
// same name opened again starts afresh) and is deleted soon after; nothing
// of it stays in the shadow root.
TEST_F(DmTest, ClosedShadowFilesAreRemoved) {
  dmtest::dm_server srv;
  int err = 0;
  dm_client_t *dc = dmtest::session(srv, &err);
  ASSERT_NE(dc, nullptr);
  std::vector<uint8_t> data = dmtest::pattern(20 * (size_t)P + 7, 3);  // more than the cache holds
  EXPECT_EQ(dmtest::write_all(dc, "gone/img", data, {P}), 0);
  EXPECT_NE(access(shadow("gone/img").c_str(), F_OK), 0);
  int rc = 0;
  EXPECT_EQ(dmtest::read_all(dc, "gone/img", P, &rc), data);
  EXPECT_EQ(rc, 0);
  dm_shadow_settle();
  EXPECT_EQ(count_entries("/tmp/dm/shadow"), 0u);
  EXPECT_EQ(dm_shadow_discard(shadow("never").c_str()), FILE_ERR_DELETE);

  // A child forked while the parent's deleting thread may run gets one of
  // its own and never waits for the parent's.
  const std::string parent = shadow("parent"), child = shadow("child");
  std::ofstream(parent) << "p";
  std::ofstream(child) << "c";
  EXPECT_EQ(dm_shadow_discard(parent.c_str()), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    alarm(20);
    int r = dm_shadow_discard(child.c_str());
    dm_shadow_settle();
    _exit(r == 0 && access(child.c_str(), F_OK) != 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  dm_shadow_settle();
  EXPECT_EQ(count_entries("/tmp/dm/shadow"), 0u);
  dm_shutdown(dc);
}

// Over quota: the write that finds the service's no-space answer, every
// later write and the close fail with DM_ERR_NOSPC; the stored file is short.
TEST_F(DmTest, NoSpaceFailsTheClose) {
  for (bool sync_first : {false, true}) {
    SCOPED_TRACE(sync_first ? "sync" : "close");
    dmtest::dm_server srv(0, 1);
    int err = 0;
    dm_client_t *dc = dmtest::session(srv, &err);
    ASSERT_NE(dc, nullptr);
    EXPECT_EQ(dc->pref_reserve_mb, 16);
    dm_file_t *df = dm_open(dc, "q/img", O_RDWR | O_CREAT | O_TRUNC, &err);
    ASSERT_NE(df, nullptr);
    std::vector<uint8_t> b = dmtest::pattern(P, 5);
    int first_fail = -1;
    for (int i = 0; i < 12; i++) {
      int w = dm_write(df, b.data(), (uint64_t)i * P, P);
      if (w < 0) {
        EXPECT_EQ(w, DM_ERR_NOSPC);
        if (first_fail < 0) first_fail = i;
      } else {
        EXPECT_LT(first_fail, 0) << "a write after the failure succeeded";
      }
    }
    if (sync_first) {
      EXPECT_EQ(dm_synchronize(df), DM_ERR_NOSPC);  // and the file is released
      EXPECT_EQ(dm_close(df), DM_ERR_INVALID_ARGS);
    } else {
      EXPECT_EQ(dm_close(df), DM_ERR_NOSPC);
    }
    EXPECT_LE(dmtest::slurp(srv.stored("q/img")).size(), 1048576u);
    EXPECT_EQ(dc->free_file_cnt, DM_MAX_FILES);
    dm_shutdown(dc);
  }
}

// Reads a file of whole pages plus a tail: pages written or received whole
// are never read from the shadow file first (only the tail page is), and
// the bytes come back as they were written.
TEST_F(DmTest, WholePagesAreNotLoadedFromTheShadowFile) {
  dmtest::dm_server srv;
  int err = 0;
  dm_client_t *dc = dmtest::session(srv, &err);
  ASSERT_NE(dc, nullptr) << lib_err_name(err);
  std::vector<uint8_t> data = dmtest::pattern(3 * (size_t)P + 100, 11);
  pcache_perf_t before, after;
  pcache_get_perf(dc->pc, &before);
  // One call over three whole pages and a tail, then whole pages in pieces.
  EXPECT_EQ(dmtest::write_all(dc, "w/one", data, {(int)data.size()}), 0);
  pcache_get_perf(dc->pc, &after);
  EXPECT_EQ(after.reads - before.reads, 0u);  // the tail page is past the shadow file's end
  EXPECT_EQ(dmtest::write_all(dc, "w/pieces", data, {P / 4}), 0);
  pcache_get_perf(dc->pc, &before);
  EXPECT_EQ(before.reads - after.reads, 0u);  // so is each page's first quarter
  for (const char *name : {"w/one", "w/pieces"}) {
    EXPECT_EQ(dmtest::slurp(srv.stored(name)), data) << name;
    pcache_get_perf(dc->pc, &before);
    int rc = 0;
    EXPECT_EQ(dmtest::read_all(dc, name, P, &rc), data) << name;
    EXPECT_EQ(rc, 0);
    pcache_get_perf(dc->pc, &after);
    EXPECT_EQ(after.reads - before.reads, 1u) << name;  // the tail page's reply
  }
  dm_shutdown(dc);
}

// Partial writes into reused page buffers: whatever a buffer held before,
// every byte a page claims (its first usz), the shadow file and the stored
// file read as the writes made them, zeros in the gaps.  Pages the shadow
// file holds nothing of are not loaded; a page given up to the shadow file
// and written again in part is.
TEST_F(DmTest, PartialPagesHoldNoStaleBytes) {
  dmtest::dm_server srv;
  int err = 0;
  dm_client_t *dc = dmtest::session(srv, &err);  // 16 pages
  ASSERT_NE(dc, nullptr) << lib_err_name(err);
  struct piece {
    size_t off, len;
  };
  const size_t p = (size_t)P;
  struct {
    const char *name;
    std::vector<piece> writes;
    uint64_t loads;
  } cases[] = {
      {"quarters in order", {{0, p / 4}, {p / 4, p / 4}, {p / 2, p / 4}, {3 * p / 4, p / 4}}, 0},
      {"middle of a new page", {{p / 2, 100}}, 0},
      {"second half first", {{p + p / 2, p / 2}, {p, 1000}}, 0},
      {"gap inside a page", {{0, 100}, {5000, 100}}, 0},
      {"hole of whole pages", {{10, 10}, {3 * p - 7, 20}}, 0},
      {"one byte at a page end", {{p - 1, 1}}, 0},
      {"whole pages", {{0, 2 * p}}, 0},
      // 20 pages through 16: the first ones are given up to the shadow file.
      {"rewritten after eviction", {{0, 20 * p}, {50, 100}, {p + 3, p - 6}}, 2},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Every buffer of the cache holds another file's bytes first.
    ASSERT_EQ(dmtest::write_all(dc, "stale", std::vector<uint8_t>(16 * p, 0xEE), {P}), 0);
    size_t size = 0;
    for (const piece &w : c.writes) size = std::max(size, w.off + w.len);
    std::vector<uint8_t> model(size, 0);
    pcache_perf_t before, after;
    pcache_get_perf(dc->pc, &before);
    dm_file_t *df = dm_open(dc, "case", O_RDWR | O_CREAT | O_TRUNC, &err);
    ASSERT_NE(df, nullptr) << lib_err_name(err);
    uint64_t seed = 1;
    for (const piece &w : c.writes) {
      std::vector<uint8_t> bytes = dmtest::pattern(w.len, seed++);
      ASSERT_EQ(dm_write(df, bytes.data(), w.off, (int32_t)w.len), (int)w.len);
      std::copy(bytes.begin(), bytes.end(), model.begin() + (long)w.off);
    }
    pcache_get_perf(dc->pc, &after);
    EXPECT_EQ(after.reads - before.reads, c.loads);
    for (size_t po = 0; po < size; po += p) {
      pcache_entry_t *pce = pcache_lookup_page(dc->pc, df->f, (int64_t)po, 1, PCACHE_SYNC);
      if (pce == nullptr) continue;  // given up to the shadow file
      ASSERT_LE(po + pce->usz, size) << "page " << po / p;
      EXPECT_TRUE(std::equal(pce->buf, pce->buf + pce->usz, model.begin() + (long)po))
          << "page " << po / p;
      pcache_freepg(dc->pc, pce);
      ost_mutex_unlock(&pce->lock);
    }
    ASSERT_GE(pcache_flush_file(dc->pc, df->f, nullptr, PCACHE_SYNC), 0);
    std::vector<uint8_t> shadow_bytes = dmtest::slurp(df->f->name);
    EXPECT_EQ(shadow_bytes.size(), size);
    EXPECT_TRUE(std::equal(shadow_bytes.begin(), shadow_bytes.end(), model.begin()));
    EXPECT_EQ(dm_close(df), 0);
    EXPECT_EQ(dmtest::slurp(srv.stored("case")), model);
  }
  dm_shutdown(dc);
}

// Read requests the session sends, with the offset the reader was at.
struct ra_request {
  dmoff_t reader, off;
  int len;
};
std::vector<ra_request> g_requests;
dmoff_t g_reader;
int recording_read(dm_client_t *dc, dm_file_t *df, dmoff_t off, void *unused, int len) {
  g_requests.push_back({g_reader, off, len});
  return dm_rmt_read(dc, df, off, unused, len);
}

// Whatever the host's read size, read-ahead keeps what it asks for within
// the window the cache holds (less than half of it ahead of the read), so
// no page is given up before it is read and none is asked for twice.
TEST_F(DmTest, ReadAheadNeverOutrunsTheCache) {
  EXPECT_EQ(dm_ra_window(16, P), 7 * (int64_t)P);
  EXPECT_EQ(dm_ra_window(128, P), 63 * (int64_t)P);
  EXPECT_EQ(dm_ra_window(4, P), 1 * (int64_t)P);
  dmtest::dm_server srv;
  int err = 0;
  dm_client_t *dc = dmtest::session(srv, &err);  // 16 pages (DMC_PAGE_CNT)
  ASSERT_NE(dc, nullptr) << lib_err_name(err);
  const size_t size = 40 * (size_t)P + 1234;
  std::vector<uint8_t> data = dmtest::pattern(size, 12);
  ASSERT_EQ(dmtest::write_all(dc, "ra/f", data, {P}), 0);
  for (int chunk : {4096, 1 << 20, DM_MAX_READ}) {
    SCOPED_TRACE("reads of " + std::to_string(chunk));
    g_requests.clear();
    dm_file_t *df = dm_open(dc, "ra/f", O_RDONLY, &err);
    ASSERT_NE(df, nullptr);
    dc->ops.rmt_read = recording_read;
    std::vector<uint8_t> out(size), buf((size_t)chunk);
    size_t off = 0;
    for (;;) {
      g_reader = (dmoff_t)off;
      int r = dm_read(df, buf.data(), (dmoff_t)off, chunk, nullptr);
      ASSERT_GE(r, 0) << lib_err_name(r);
      if (r == 0) break;
      memcpy(out.data() + off, buf.data(), (size_t)r);
      off += (size_t)r;
    }
    dc->ops.rmt_read = dm_rmt_read;
    EXPECT_EQ(dm_close(df), 0);
    EXPECT_EQ(out, data);
    std::vector<int> asked(41, 0);
    for (auto &q : g_requests) {
      dmoff_t page = q.reader / P * P;
      bool in_read = q.off >= q.reader && q.off < q.reader + chunk;
      EXPECT_TRUE(in_read || q.off + q.len <= page + dm_ra_window(16, P))
          << "request at " << q.off << " while reading at " << q.reader;
      asked[(size_t)(q.off / P)]++;
    }
    for (int i = 0; i <= 40; i++) EXPECT_EQ(asked[(size_t)i], 1) << "page " << i;
  }
  dm_shutdown(dc);
}

// The service takes its data messages, arriving writes and read replies
// alike, from buffers it reuses: far fewer are made than pages move, and
// what was written comes back unchanged (over many sizes and offsets).
TEST_F(DmTest, ServiceReusesItsMessageBuffers) {
  dmtest::dm_server srv;
  int err = 0;
  dm_client_t *dc = dmtest::session(srv, &err);
  ASSERT_NE(dc, nullptr) << lib_err_name(err);
  const size_t size = 64 * (size_t)P + 777;
  std::vector<uint8_t> data = dmtest::pattern(size, 13);
  ASSERT_EQ(dmtest::write_all(dc, "pool/a", data, {P, 100000, 3 * P + 5}), 0);
  EXPECT_EQ(dmtest::slurp(srv.stored("pool/a")), data);
  for (int chunk : {P, 1 << 20, 4096 * 3}) {
    int rc = 0;
    EXPECT_EQ(dmtest::read_all(dc, "pool/a", chunk, &rc), data) << chunk;
    EXPECT_EQ(rc, 0);
  }
  // Some 200 writes and 200 read replies of data went through.
  EXPECT_GT(srv.msgs_made.load(), 0);
  EXPECT_LT(srv.msgs_made.load(), 64);
  dm_shutdown(dc);
}

// Clients whose links break while the service still reads ahead for
// them: the service drops those answers, and the sessions after them
// (which may take over their connection records) get their own answers
// only and store and read back their bytes unchanged.
TEST_F(DmTest, LinksBreakingWithReadsInFlight) {
  dmtest::dm_server srv;
  const size_t size = 16 * (size_t)P;
  std::vector<uint8_t> data = dmtest::pattern(size, 21);
  int err = 0;
  dm_client_t *first = dmtest::session(srv, &err);
  ASSERT_NE(first, nullptr) << lib_err_name(err);
  ASSERT_EQ(dmtest::write_all(first, "left/img", data, {P}), 0);
  dm_shutdown(first);
  std::vector<uint8_t> buf(65536);
  for (int round = 0; round < 4; round++) {
    dm_client_t *gone = dmtest::session(srv, &err, nullptr, 0, 0, 0);
    ASSERT_NE(gone, nullptr) << lib_err_name(err);
    dm_file_t *df = dm_open(gone, "left/img", O_RDONLY, &err);
    ASSERT_NE(df, nullptr) << lib_err_name(err);
    unsigned char dg[16];
    ASSERT_EQ(dm_read(df, buf.data(), 0, (int)buf.size(), dg), (int)buf.size());
    // Disconnecting a TCP socket resets its link at once (its descriptor
    // stays), so the service meets the break with the read-ahead still out.
    struct sockaddr unspec = {};
    unspec.sa_family = AF_UNSPEC;
    for (int i = 0; i < gone->endp.max_fds; i++)
      if (gone->endp.fds[i].sock >= 0) connect(gone->endp.fds[i].sock, &unspec, sizeof unspec);
    dm_close(df);  // what matters is that it ends
    dm_shutdown(gone);

    dm_client_t *dc = dmtest::session(srv, &err);
    ASSERT_NE(dc, nullptr) << lib_err_name(err);
    std::string name = "stay/img" + std::to_string(round);
    ASSERT_EQ(dmtest::write_all(dc, name, data, {65536, P, 100000}), 0);
    int rc = 0;
    EXPECT_EQ(dmtest::read_all(dc, name, P, &rc), data);
    EXPECT_EQ(rc, 0);
    dm_shutdown(dc);
  }
}

// Without reconnect a cut connection loses the writes in flight: the file
// fails (a write or the close), it never reports success.
TEST_F(DmTest, LostConnectionFailsTheFile) {
  dmtest::dm_server srv(5);
  int err = 0;
  dm_client_t *dc = dmtest::session(srv, &err, nullptr, 0, 0, 0);
  ASSERT_NE(dc, nullptr) << lib_err_name(err);
  std::vector<uint8_t> data = dmtest::pattern(2 * 1048576, 3);
  dm_file_t *df = dm_open(dc, "lost/img", O_RDWR | O_CREAT | O_TRUNC, &err);
  ASSERT_NE(df, nullptr);
  int rc = 0;
  for (size_t off = 0; off < data.size() && rc >= 0; off += P)
    rc = dm_write(df, data.data() + off, off, P);
  int c = dm_close(df);
  EXPECT_TRUE(rc < 0 || c < 0) << "a write lost with its connection was reported as stored";
  EXPECT_EQ(dc->free_file_cnt, DM_MAX_FILES);
  dm_shutdown(dc);
}

// A page changed in the cache between its arrival and its use fails the read.
TEST_F(DmTest, DigestMismatchFailsTheRead) {
  dmtest::dm_server srv;
  int err = 0;
  dm_client_t *dc = dmtest::session(srv, &err);
  ASSERT_NE(dc, nullptr);
  std::vector<uint8_t> data = dmtest::pattern(4 * P, 9);
  ASSERT_EQ(dmtest::write_all(dc, "dg/img", data, {P}), 0);
  set_comp_data_chksums(1);
  dm_file_t *df = dm_open(dc, "dg/img", O_RDONLY, &err);
  ASSERT_NE(df, nullptr);
  std::vector<uint8_t> buf(P);
  unsigned char dg[16];
  // The first read brings the whole file in by read-ahead.
  ASSERT_EQ(dm_read(df, buf.data(), 0, 100, dg), 100);
  while (xcomm_endp_busy(&dc->endp)) ASSERT_GE(dm_waitfor_io_msgs(dc, 1), 0);
  pcache_entry_t *pce = pcache_lookup_page(dc->pc, df->f, 2 * P, 1, PCACHE_SYNC);
  ASSERT_NE(pce, nullptr);
  pce->buf[5] ^= 0xff;
  pcache_freepg(dc->pc, pce);
  ost_mutex_unlock(&pce->lock);
  EXPECT_EQ(dm_read(df, buf.data(), 2 * P, 100, dg), DM_ERR_NOPAGE);
  EXPECT_TRUE(dmtest::log_lines::has("md5 digest did not match"));
  // Untouched pages still read, with the digest of the bytes returned.
  ASSERT_EQ(dm_read(df, buf.data(), P + 10, 1000, dg), 1000);
  unsigned char want[16];
  md5_digest(data.data() + P + 10, 1000, want);
  EXPECT_EQ(memcmp(dg, want, 16), 0);
  EXPECT_EQ(memcmp(buf.data(), data.data() + P + 10, 1000), 0);
  EXPECT_EQ(dm_close(df), 0);
  dm_shutdown(dc);
}

// ---- a faulty service: answers reads as told ----

enum fault { k_error_status, k_short_data, k_wrong_offset, k_long_data };

struct faulty {
  fault mode;
  uint64_t size;
};

void faulty_msg(xcomm_server *srv, xcomm_msg_t *in) {
  const faulty *f = static_cast<const faulty *>(srv->user);
  const uint8_t *msg = (const uint8_t *)in->sgl[0].iov_base;
  const size_t len = dm_msg_body_len(in);
  dm_hdr_t h;
  if (dm_hdr_ntoh(&srv->endp, msg, len, &h) != 0) {
    xcomm_release_msg(in);
    return;
  }
  xcomm_msg_t *out = nullptr;
  if (h.cmd == DM_CMD_CONFIG) {
    out = xcomm_new_msg(DM_CONFIG_REQ_SIZE);
    dm_config_req_t c;
    dm_config_ntoh(&srv->endp, msg, len, &c);
    dm_config_hton(&srv->endp, out->sgl[0].iov_base, &c);
  } else if (h.cmd == DM_CMD_OPEN) {
    out = xcomm_new_msg(DM_OPEN_REQ_SIZE);
    dm_open_req_t o;
    dm_open_ntoh(&srv->endp, msg, len, &o);
    o.hdr.fh[0] = 1;
    o.stats.sz = f->size;
    dm_open_hton(&srv->endp, out->sgl[0].iov_base, &o);
  } else if (h.cmd == DM_CMD_READ) {
    uint32_t n = dm_hdr_get_len(&h);
    uint64_t left = h.offset < f->size ? f->size - h.offset : 0;
    if (n > left) n = (uint32_t)left;
    dm_hdr_t r = h;
    r.len_lo = 0;
    if (f->mode == k_short_data) n /= 2;
    if (f->mode == k_long_data) n += 1;
    if (f->mode == k_error_status) {
      n = 0;
      r.len_lo = (uint16_t)(int16_t)DM_ERR_PERM;
    }
    if (f->mode == k_wrong_offset) r.offset += P;
    out = xcomm_new_msg((int)(DM_HDR_SIZE + n));
    memset((uint8_t *)out->sgl[0].iov_base + DM_HDR_SIZE, 0x5a, n);
    dm_hdr_hton(&srv->endp, out->sgl[0].iov_base, &r);
  } else {
    out = xcomm_new_msg(DM_HDR_SIZE);
    dm_hdr_t r = h;
    r.len_lo = 0;
    r.len_hi = 0;
    dm_hdr_hton(&srv->endp, out->sgl[0].iov_base, &r);
  }
  out->hdr.type = XCOMM_MSG_RSP;
  if (xcomm_server_reply(srv, in, out) != 0) xcomm_release_msg(out);
  xcomm_release_msg(in);
}

TEST_F(DmTest, FaultyReadRepliesFailTheRead) {
  const struct {
    fault mode;
    int want;
  } cases[] = {{k_error_status, DM_ERR_PERM},
               {k_short_data, DM_ERR_BADMSG},
               {k_wrong_offset, DM_ERR_BADMSG},
               {k_long_data, DM_ERR_BADMSG}};
  for (auto &c : cases) {
    for (int ra : {0, 16}) {
      SCOPED_TRACE("mode " + std::to_string(c.mode) + " ra " + std::to_string(ra));
      set_dm_client_read_ahead(ra);
      faulty f{c.mode, 3 * (uint64_t)P + 100};
      appliance_opts opts;
      opts.listen = xtest::loopback_addr();
      int port = xtest::free_port(opts.listen);
      std::atomic<bool> stop{false};
      xcomm_server srv;
      srv.opts = &opts;
      srv.on_msg = faulty_msg;
      srv.user = &f;
      std::thread th([&] { xcomm_server_run(&srv, port, &stop); });
      ASSERT_TRUE(xtest::wait_listening(opts.listen, port));
      int err = 0;
      dm_client_t *dc = dm_session(opts.listen.c_str(), port, nullptr, dmtest::log_lines::fn, 0,
                                   1, 0, nullptr, 0, 0, &err);
      ASSERT_NE(dc, nullptr) << lib_err_name(err);
      dm_file_t *df = dm_open(dc, "f/x", O_RDONLY, &err);
      ASSERT_NE(df, nullptr);
      std::vector<uint8_t> buf(P, 0);
      int r = dm_read(df, buf.data(), 10, 1000, nullptr);
      // The long reply overruns nothing: the transport drops its connection
      // or the check refuses it; either way no bytes come back.
      if (c.mode == k_long_data)
        EXPECT_LT(r, 0);
      else
        EXPECT_EQ(r, c.want) << lib_err_name(r);
      EXPECT_EQ(buf[0], 0);
      dm_close(df);
      dm_shutdown(dc);
      stop = true;
      th.join();
    }
  }
}

}  // namespace
