// Test helpers for the Vuridodid library (see bp_test_util.h).
#include "vuridodid/support/bp_test_util.h"

#include <dirent.h>
#include <cstdio>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/quillib.h"
#include "lib_quillon_c/io/log.h"
#include "lib_quillon_c/io/o_stream.h"
#include "vuridodid/lib/handle/bp_handle.h"
#include "lib_quillon_c/text/rope.h"
#include "support/scratch_root.h"
#include "vuridodid/lib/base/bp_error.h"

namespace {

// Supports the library's tests with what they share: starting and stopping the library, whole-file
// reads and writes, captured text and logs, scratch directories, thread counts, shell commands and
// tar archives as test data. The environment class is registered by bp_test_start_library, and
// googletest then runs SetUp before the tests and TearDown after them. The archive builders rest
// on bp_test_run and report trouble as an empty result, leaving the caller to decide, whereas the
// handle helpers fail the running test themselves.
class library_environment : public ::testing::Environment {
 public:
  void SetUp() override {
    // Static, so the address given to startup_params_set stays valid after SetUp returns.
    static param_t param;
    bp_param_fill(&param);
    startup_params_set(&param);
    ASSERT_TRUE(quillib_init());
  }
  void TearDown() override { quillib_finalise(); }
};

}  // namespace

// A file that cannot be opened gives an empty vector, the same as an empty file.
std::vector<uint8_t> bp_read_bytes(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Replaces what the file held; a failed open or write is not reported.
void bp_write_bytes(const std::string &path, const std::vector<uint8_t> &bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Takes the rope over and destroys it, so the caller must not use it again. The explicit length
// keeps any zero bytes in the text.
std::string bp_take_text(rope_t *rope) {
  std::string text(rope_str(rope), rope_length(rope));
  rope_destroy(rope);
  return text;
}

// Reads each thread's name from Linux's /proc; -1 means the list could not be opened. A thread
// that ends during the walk has no readable comm and is not counted. The kernel keeps only 15
// characters of a name, so a longer one never matches.
int bp_threads_named(const std::string &name) {
  int n = 0;
  DIR *dir = opendir("/proc/self/task");
  if (dir == nullptr) return -1;
  while (dirent *entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ++n;
  }
  closedir(dir);
  return n;
}

// A joined thread can stay listed in /proc for a moment, so this looks again up to 2000 times, 1
// ms apart, and gives the last count even if it is still above want.
int bp_threads_named_after_join(const std::string &name, int want) {
  int n = bp_threads_named(name);
  for (int i = 0; i < 2000 && n > want; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    n = bp_threads_named(name);
  }
  return n;
}

// Once per program: the Windows run links a folder's files into one.
bool bp_test_start_library(void) {
  // The static's initialiser runs once however often this is called, and googletest takes
  // ownership of the environment.
  static const bool added = (::testing::AddGlobalTestEnvironment(new library_environment), true);
  return added;
}

bp_written::bp_written() : rope_(rope_create_str(nullptr)), stream_(os_new()) {
  os_att_rope(stream_, rope_);
}

bp_written::~bp_written() {
  // The stream goes first because it is attached to the rope.
  os_free(stream_);
  rope_destroy(rope_);
}

std::string bp_written::text() const { return rope_str(rope_); }

bp_captured_log::bp_captured_log() : log_(log_new(nullptr, "test", out_.stream())) {
  log_set_level(log_, LOG_FACILITY_STREAM, LOG_LEVEL_DEBUG_3);
  log_set_fields(log_, LOG_FACILITY_STREAM, 0);
}

bp_captured_log::~bp_captured_log() { log_destroy(log_); }

size_t bp_captured_log::count(const std::string &line) const {
  std::string all = text();
  size_t n = 0;
  // Moves on by one character after a match, so overlapping ones count: "aa" is found twice in
  // "aaa".
  for (size_t at = all.find(line); at != std::string::npos; at = all.find(line, at + 1)) ++n;
  return n;
}

// The path is built from the process id and the running test's name, or "x" outside a test, and
// emptied first. A second object in the same test gets the same path and wipes it, so keep one at
// a time.
bp_scratch_dir::bp_scratch_dir() {
  const ::testing::TestInfo *info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = info != nullptr ? std::string(info->test_suite_name()) + "_" + info->name() : "x";
  for (char &c : name)
    if (c == '/') c = '_';  // parameterised names: one directory, removed whole
  path_ = orvik_test::scratch_root() + "/vdtest_" + std::to_string(getpid()) + "_" + name;
  std::filesystem::remove_all(path_);
  std::filesystem::create_directories(path_);
}

bp_scratch_dir::~bp_scratch_dir() {
  std::error_code ignored;
  // The error_code form does not throw, which matters in a destructor.
  std::filesystem::remove_all(path_, ignored);
}

void bp_test_close_local(bp_handle_t *handle) {
  if (handle == nullptr) return;
  error_stack_t *e = bp_handle_close_local(handle, true);
  EXPECT_EQ(e, nullptr) << (e != nullptr ? es_text(e, ES_LAYOUT_LINE) : "");
  es_free(e);
}

// A failed open only clears *found and gives no bytes; once the stream is open, a read error or a
// short read fails the test.
std::vector<uint8_t> bp_test_read_blob(bp_session_handle_t *session, const std::vector<uint8_t> &tag,
                                       bool *found) {
  bp_handle_retrieve_stream_t *r = nullptr;
  error_stack_t *e = bp_handle_retrieve_stream_create(session, nullptr, tag.data(),
                                                      static_cast<uint32_t>(tag.size()), 0, false,
                                                      nullptr, &r);
  *found = e == nullptr;
  es_free(e);
  std::vector<uint8_t> out;
  if (r == nullptr) return out;
  out.resize(bp_handle_retrieve_stream_get_length(r));
  uint64_t got = 0;
  EXPECT_EQ(bp_handle_retrieve_stream_read(r, nullptr, out.data(), out.size(), &got), nullptr);
  EXPECT_EQ(got, out.size());
  es_free(bp_handle_retrieve_stream_destroy(r, nullptr));
  return out;
}

// Collects standard output only, and returns it even when the command fails; *ok needs exit status
// 0.
std::string bp_test_run(const std::string &command, bool *ok) {
  std::string out;
  *ok = false;
  FILE *p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char chunk[65536];
  size_t n = 0;
  while ((n = fread(chunk, 1, sizeof chunk, p)) > 0) out.append(chunk, n);
  *ok = pclose(p) == 0;
  return out;
}

namespace {

// Overwrites n bytes at offset with bytes of the seed.
bool spoil_run(const std::string &path, uint64_t offset, uint64_t n, uint32_t seed) {
  // Opening for both reading and writing keeps the existing bytes and fails if the file is
  // missing.
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  if (!f) return false;
  std::string bytes(n, '\0');
  // Start value of an xorshift generator, which would stay at zero forever; adding 1 prevents that
  // for seed 0. The same seed gives the same bytes on each run.
  uint32_t x = seed * 2654435761u + 1;
  for (char &c : bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  f.seekp(static_cast<std::streamoff>(offset));
  f.write(bytes.data(), static_cast<std::streamsize>(n));
  return static_cast<bool>(f);
}

}  // namespace

uint64_t bp_test_generations_budget(void) {
#if defined(__SANITIZE_THREAD__)
  // Many times slower there, and no thread of its runs that other tests
  // do not run under TSan.
  return 0;
#endif
  // Only the exact value "1" selects 512 MiB; unset or anything else gives 12 MiB.
  const char *full = std::getenv("ORVIK_FULL");
  return full != nullptr && std::string(full) == "1" ? (512ull << 20) : (12ull << 20);
}

// Copies system files into a tree and archives it three times, altering it before the second and
// third. changed[i] estimates the bytes of tars[i] that are new to it, which for the first is its
// whole size. An empty result means the archives could not be made.
bp_test_generations_t bp_test_tar_generations(const std::string &scratch, uint64_t budget) {
  namespace fs = std::filesystem;
  bp_test_generations_t out;
  std::vector<std::pair<std::string, uint64_t>> files;  // relative to /, with sizes
  uint64_t total = 0;
  for (const char *top : {"/usr/include", "/usr/share", "/usr/lib"}) {
    std::vector<std::pair<std::string, uint64_t>> here;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(top, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec)) {
      std::error_code e2;
      if (!it->is_regular_file(e2) || it->is_symlink(e2)) continue;
      const uint64_t size = it->file_size(e2);
      if (e2 || size == 0) continue;
      here.emplace_back(it->path().string().substr(1), size);
    }
    // Directory order is arbitrary; sorting makes the choice of files repeatable on one machine.
    std::sort(here.begin(), here.end());
    for (const auto &f : here) {
      // Tested before a file is added, so the total can pass the budget by part of the last file.
      if (total >= budget) break;
      if (!std::ifstream("/" + f.first).good()) continue;  // not readable here
      files.push_back(f);
      total += f.second;
    }
    if (total >= budget) break;
  }
  // A budget of 0 picks no files and ends here. The minimum also keeps step below at 16 or more; a
  // step of 0 would never end the loop.
  if (files.size() < 100) return out;
  const std::string tree = scratch + "/tree", list = scratch + "/list";
  {
    std::ofstream l(list);
    for (const auto &f : files) l << f.first << "\n";
  }
  bool ok = false;
  // The status seen is that of the unpacking tar, the last in the pipe, not of the packing one.
  bp_test_run("mkdir -p '" + tree + "' && tar -C / -cf - -T '" + list + "' 2>/dev/null | tar -C '" + tree +
                  "' -xf - && echo ok",
              &ok);
  if (!ok) return out;
  // Sorted names and fixed owners keep member order and ownership equal between generations, so
  // they do not add differences of their own.
  auto tar = [&] {
    bool done = false;
    std::string t = bp_test_run("tar --format=gnu --sort=name --owner=0 --group=0 -C '" + tree + "' -cf - . 2>/dev/null",
                                &done);
    if (!done) t.clear();
    return t;
  };
  out.tars.push_back(tar());
  out.changed.push_back(out.tars.back().size());
  for (uint32_t g = 1; g < 3; g++) {
    uint64_t changed = 0;
    // Six files spread over the archive, each big enough for a changed run
    // in its middle; the third generation's lie between the second's.
    const size_t step = files.size() / 6;
    // With 600 files step is 100: the second generation takes 0, 100, up to 500, the third 50,
    // 150, up to 550.
    for (size_t i = g == 1 ? 0 : step / 2; i < files.size(); i += step) {
      const uint64_t size = files[i].second;
      // From 8192 bytes on, 4096 bytes starting at the middle fit inside the file, so its size
      // does not change.
      if (size < 8192) continue;
      if (!spoil_run(tree + "/" + files[i].first, size / 2, 4096, static_cast<uint32_t>(g * 100000 + i))) return {};
      // The extra 512 is the file's tar header block, which holds the modification time.
      changed += 4096 + 512;
    }
    const std::string added = tree + "/usr/added-" + std::to_string(g) + ".bin";
    // The file must exist before spoil_run can open it, hence the zeros first.
    bp_write_bytes(added, std::vector<uint8_t>(100000, 0));
    if (!spoil_run(added, 0, 100000, g)) return {};
    changed += 100000 + 512;
    if (g == 2) fs::remove(tree + "/" + files[files.size() / 2].first);
    out.tars.push_back(tar());
    out.changed.push_back(changed);
  }
  // One failed archive discards them all, so callers never get a partial set.
  for (const auto &t : out.tars)
    if (t.empty()) return {};
  fs::remove_all(tree);
  return out;
}

// names goes to the shell unquoted, so it can list several members separated by spaces.
std::string bp_test_tar_of(const std::string &dir, const std::string &names) {
  bool ok = false;
  std::string out = bp_test_run("tar --format=gnu -C '" + dir + "' -cf - " + names + " 2>/dev/null", &ok);
  if (!ok) out.clear();
  return out;
}
