// Helpers of the simple store's own tests.
#include "tools/store/vd_store_test_util.h"

#include <sys/stat.h>

#include <cstdio>
#include <random>

#include "lib_quillon_c/core/errstack.h"
#include "tools/store/vd_store.h"
#include "vuridodid/parse/parse_test_util.h"
#include "vuridodid/lib/base/bp_local_store.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/lib/base/bp_statistics.h"
#include "vuridodid/lib/base/bp_store_options.h"

// Drives the store through its vd_store_ops table, the way a client would, and reports in plain
// values that a test can compare. The helpers that take a directory wrap those that take an open
// store: vdt_with_store opens it, runs one callback and closes it again, so each such call also
// exercises a reopen. Inside, a put or a read nests a stream within a session and ends them in
// reverse order. Tags travel between helpers as hex text, and equal seeds give equal bytes and
// equal write sizes.
std::string vdt_random(size_t n, unsigned seed) {
  std::string out(n, 0);
  std::mt19937 random(seed);
  for (auto &c : out) c = static_cast<char>(random());
  return out;
}

// If the open fails, fn is not called and nothing is closed. After a successful open the close
// runs whatever fn returned, and es_merge joins both results, so a close error surfaces even when
// fn succeeded.
error_stack_t *vdt_with_store(const std::string &dir, const std::function<error_stack_t *(void *store)> &fn) {
  void *store = nullptr;
  error_stack_t *e = vd_store_ops.open(nullptr, dir.c_str(), BP_OPEN_RECOVER_BACKGROUND, &store);
  if (e != nullptr) return e;
  e = fn(store);
  return es_merge(e, vd_store_ops.close(nullptr, store, true));
}

error_stack_t *vdt_put(void *store, const std::string &data, uint8_t mode, unsigned seed, std::string *tag_hex) {
  // Cleared first, so that on an early failure the caller sees an empty tag and not one left from
  // an earlier put.
  tag_hex->clear();
  bp_settings_t *settings = bp_settings_create();
  vd_store_ops.get_settings(store, settings);
  const uint64_t width = bp_settings_get_tag_width(settings);
  bp_settings_destroy(settings);
  void *session = nullptr, *stream = nullptr;
  error_stack_t *e = vd_store_ops.session_start(store, &session);
  if (e != nullptr) return e;
  bp_stream_filter_options_t filter = {mode, nullptr, 0};
  bp_store_options_t options = {};
  options.reference_count = 1;
  e = vd_store_ops.streams->store_create(session, &filter, &options, &stream);
  std::mt19937 random(seed);
  for (size_t at = 0; e == nullptr && at < data.size();) {
    // Sizes run from 1 to 300000, the last one cut to what remains: with 10 bytes left and a draw
    // of 500, n is 10. Empty data skips the loop and goes straight to store_finish.
    const size_t n = std::min<size_t>(data.size() - at, 1 + random() % 300000);
    e = vd_store_ops.streams->store_write(stream, data.data() + at, n);
    at += n;
  }
  uint8_t tag[64];
  bp_operation_statistics_t stats;
  bp_operation_statistics_init(&stats);
  if (e == nullptr) e = vd_store_ops.streams->store_finish(stream, tag, &stats);
  // Only the first width bytes of the 64-byte buffer are the tag, hence the settings query above.
  if (e == nullptr) *tag_hex = parse_hex(tag, width);
  if (stream != nullptr) vd_store_ops.streams->store_destroy(stream);
  return es_merge(e, vd_store_ops.session_finish(store, session));
}

std::string vdt_store_stream(const std::string &dir, const std::string &data, uint8_t mode, unsigned seed) {
  std::string hex;
  error_stack_t *e = vdt_with_store(dir, [&](void *store) { return vdt_put(store, data, mode, seed, &hex); });
  if (e == nullptr) return hex;
  fprintf(stderr, "store: %s\n", es_text(e, 1));
  es_free(e);
  return "";
}

std::string vdt_read(void *store, const std::string &tag_hex) {
  std::string out = "missing";
  const std::vector<uint8_t> t = parse_unhex(tag_hex);
  void *session = nullptr, *stream = nullptr;
  uint64_t length = 0;
  error_stack_t *e = vd_store_ops.session_start(store, &session);
  if (e == nullptr) {
    e = vd_store_ops.streams->retrieve_open(session, t.data(), static_cast<uint32_t>(t.size()), &stream, &length);
    if (e == nullptr) {
      out.assign(length, 0);
      uint64_t got = 0;
      e = vd_store_ops.streams->retrieve_read_at(stream, 0, &out[0], length, &got);
      // A short read counts as unreadable too, even without an error.
      if (e != nullptr || got != length) out = "unreadable";
      vd_store_ops.streams->retrieve_destroy(stream);
    }
    e = es_merge(e, vd_store_ops.session_finish(store, session));
  }
  es_free(e);
  return out;
}

std::string vdt_read_back(const std::string &dir, const std::string &tag_hex) {
  std::string out = "missing";
  // The callback reports no error, so only open and close errors are freed here; after a failed
  // open the result stays "missing".
  es_free(vdt_with_store(dir, [&](void *store) {
    out = vdt_read(store, tag_hex);
    return static_cast<error_stack_t *>(nullptr);
  }));
  return out;
}

error_stack_t *vdt_delete(void *store, const std::string &tag_hex) {
  const std::vector<uint8_t> t = parse_unhex(tag_hex);
  return vd_store_ops.admin->delete_blob(store, t.data(), static_cast<uint32_t>(t.size()), BP_LOCAL_DELETE_ALL);
}

error_stack_t *vdt_drop(const std::string &dir, const std::string &tag_hex) {
  return vdt_with_store(dir, [&](void *store) { return vdt_delete(store, tag_hex); });
}

uint64_t vdt_du(const std::string &path) {
  const std::string command = "du -s -B1 '" + path + "'";
  FILE *p = popen(command.c_str(), "r");
  if (p == nullptr) return UINT64_MAX;
  unsigned long long bytes = 0;
  const bool read = fscanf(p, "%llu", &bytes) == 1;
  // pclose comes first so that the child is reaped even when no number was read.
  return pclose(p) == 0 && read ? bytes : UINT64_MAX;
}

uint64_t vdt_file_size(const std::string &path) {
  struct stat st;
  // This is the file's length, which for a sparse file can exceed the disk space vdt_du counts.
  return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : UINT64_MAX;
}
