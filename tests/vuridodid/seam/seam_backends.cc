// The seam's back ends and the fixture over one of them.
#include "vuridodid/seam/seam_backends.h"

#include <random>

#include "lib_quillon_c/core/errstack.h"
#include "vuridodid/lib/engine/bp_engine.h"
#include "vuridodid/lib/base/bp_local_store.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/lib/base/bp_settings_text.h"
#include "vuridodid/lib/handle/bp_handle.h"
#include "vuridodid/lib/base/bp_statistics.h"

namespace {

// The engine's small bodies, caches and index, so a test store opens fast.
void small_settings(bp_settings_t *settings) { es_free(bp_settings_apply_predefined("small", settings)); }

}  // namespace

// The list is built once, on the first call, and lives to the end of the program, so references to
// it or to its entries stay valid. The engine is added after the peers, which means the list is
// never empty.
const std::vector<seam_backend_t> &seam_backends() {
  static const std::vector<seam_backend_t> all = [] {
    std::vector<seam_backend_t> backends;
    seam_peer_backends(&backends);
    // Sequence tags name a store, not bytes, so the engine refuses
    // references by them; its parsed store places each byte once; under
    // BLOBTag 0 it takes no other BLOB's bytes (the tag hashes the bytes
    // as they are written).
    backends.push_back({"engine", bp_engine_store_ops(), nullptr, small_settings,
                        SEAM_LACKS_SEQUENCE_TAG_REFERENCES | SEAM_LACKS_OVERWRITES |
                            SEAM_LACKS_TAG0_APPENDS});
    return backends;
  }();
  return all;
}

const seam_backend_t &seam_backend_named(const char *name) {
  for (const seam_backend_t &b : seam_backends())
    if (std::string(b.name) == name) return b;
  ADD_FAILURE() << "no back end " << name;
  // A reference has to be returned even for an unknown name. The failure recorded above marks the
  // test, and the first back end merely lets the caller go on.
  return seam_backends().front();
}

// GoogleTest finds this overload by the argument's type and prints the name instead of the
// struct's raw bytes.
void PrintTo(const seam_backend_t &backend, std::ostream *out) { *out << backend.name; }

std::string seam_backend_name(const ::testing::TestParamInfo<seam_backend_t> &info) {
  return info.param.name;
}

// The error is only read here: the caller still owns it and has to free it. A null error gives an
// empty text.
std::string seam_text(error_stack_t *e) { return e != nullptr ? es_text(e, ES_LAYOUT_LINE) : ""; }

// Consumes the error, so a caller that also wants its text must take that first. Success, a null
// pointer, gives 0.
int seam_code(error_stack_t *e) {
  int code = e != nullptr ? es_get_code(e) : 0;
  es_free(e);
  return code;
}

// The same seed gives the same bytes on every platform, since the standard fixes the output of
// mt19937. One draw makes one byte, so a shorter string is a prefix of a longer one with the same
// seed; data meant to differ needs different seeds.
std::string seam_random(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string out(n, '\0');
  for (char &c : out) c = static_cast<char>(rng());
  return out;
}

// Takes over every error passed in. If the back end lacks the feature, each must carry the
// not-supported code, and a null one fails the test because its code is 0. If it has the feature,
// the errors are freed unchecked.
bool seam_offers(const seam_backend_t &backend, uint32_t lack, std::initializer_list<error_stack_t *> refused) {
  const bool offered = (backend.lacks & lack) == 0;
  for (error_stack_t *e : refused) {
    if (offered) {
      es_free(e);
    } else {
      EXPECT_EQ(seam_code(e), ES_CODE_NOT_SUPPORTED);
    }
  }
  return offered;
}

error_stack_t *seam_create(const seam_backend_t &backend, const std::string &root,
                           const std::function<void(bp_settings_t *)> &set) {
  bp_settings_t *settings = bp_settings_create();
  if (backend.test_settings != nullptr) backend.test_settings(settings);
  // Runs after the back end's own test settings, so what a test sets here wins over them.
  if (set) set(settings);
  error_stack_t *e = backend.ops->admin->create(backend.context, root.c_str(), settings);
  bp_settings_destroy(settings);
  return e;
}

std::vector<std::vector<uint8_t>> seam_list(const bp_local_store_ops_t *ops, void *store) {
  std::vector<std::vector<uint8_t>> out;
  auto add = [](void *arg, const bp_local_blob_info_t *b) {
    // Copies the tag's bytes, so the list does not depend on memory that belongs to the iteration.
    static_cast<std::vector<std::vector<uint8_t>> *>(arg)->emplace_back(b->tag, b->tag + b->width);
    return true;
  };
  SEAM_OK(ops->admin->iterate(store, add, &out));
  return out;
}

error_stack_t *seam_store_create(const bp_local_store_ops_t *ops, void *session, int32_t references,
                                 void **stream) {
  bp_stream_filter_options_t filter;
  bp_stream_filter_options_init(&filter);
  bp_store_options_t options;
  bp_store_options_init(&options);
  options.reference_count = references;
  return ops->streams->store_create(session, &filter, &options, stream);
}

// The tag kind is fixed when the store is created; later opens pass none and read the settings
// back from the store.
seam_store::seam_store(const seam_backend_t &backend, int64_t tag_kind) : backend_(backend) {
  SEAM_OK(seam_create(backend, dir_.path() + "/store",
                      [tag_kind](bp_settings_t *s) { bp_settings_set(s, BP_SETTING_BLOB_TAG, tag_kind); }));
  open();
}

seam_store::~seam_store() { close(true); }

void seam_store::open() {
  const std::string root = dir_.path() + "/store";
  error_stack_t *e = ops()->open(backend_.context, root.c_str(), BP_OPEN_RECOVER_BACKGROUND, &store_);
  // ASSERT_EQ returns from this function only, so after a failed open no session is started, yet
  // the constructor or reopen that called it carries on.
  ASSERT_EQ(e, nullptr) << seam_text(e);
  bp_settings_t *settings = bp_settings_create();
  ops()->get_settings(store_, settings);
  // The width comes from the opened store itself, and put sizes its tag buffers by it.
  tag_width_ = static_cast<uint32_t>(bp_settings_get_tag_width(settings));
  hash_function_ = bp_settings_get_hash_function(settings);
  bp_settings_destroy(settings);
  e = ops()->session_start(store_, &session_);
  ASSERT_EQ(e, nullptr) << seam_text(e);
}

void seam_store::close(bool save) {
  // The session belongs to the store, so it is finished while the store is still open.
  if (session_ != nullptr) SEAM_OK(ops()->session_finish(store_, session_));
  if (store_ != nullptr) SEAM_OK(ops()->close(backend_.context, store_, save));
  // With both cleared, a further close does nothing, as when the destructor runs after a reopen
  // whose open failed.
  session_ = store_ = nullptr;
}

// Replaces both the store and the session, so pointers fetched before this call must not be used
// after it. Tags stay usable as keys.
void seam_store::reopen(bool save) {
  close(save);
  open();
}

// The fixture does not keep this second handle: the caller has to close it.
void *seam_store::open_another() {
  void *other = nullptr;
  const std::string root = dir_.path() + "/store";
  SEAM_OK(ops()->open(backend_.context, root.c_str(), BP_OPEN_RECOVER_BACKGROUND, &other));
  return other;
}

std::vector<uint8_t> seam_put(const bp_local_store_ops_t *ops, void *session, uint32_t tag_width,
                              const void *data, size_t size, uint64_t piece, int32_t references,
                              error_stack_t **error) {
  const bp_local_stream_ops_t *s = ops->streams;
  const char *bytes = static_cast<const char *>(data);
  void *stream = nullptr;
  error_stack_t *e = seam_store_create(ops, session, references, &stream);
  // The piece must not be 0, or the loop would never advance. 700001 bytes in pieces of 65536 take
  // ten full writes and a last one of 44641. With size 0 nothing is written, and the finish below
  // stores an empty BLOB.
  for (uint64_t at = 0; e == nullptr && at < size; at += piece)
    e = s->store_write(stream, bytes + at, std::min<uint64_t>(piece, size - at));
  std::vector<uint8_t> tag(tag_width);
  bp_operation_statistics_t stats;
  bp_operation_statistics_init(&stats);
  if (e == nullptr) e = s->store_finish(stream, tag.data(), &stats);
  // Needed after a finish as well as after an error; only a create that gave no stream skips it.
  if (stream != nullptr) s->store_destroy(stream);
  // An empty tag tells the caller that nothing was stored, even if it ignores the error.
  if (e != nullptr) tag.clear();
  *error = e;
  return tag;
}

std::vector<uint8_t> seam_store::put(const std::string &data, uint64_t piece, int32_t references,
                                     error_stack_t **error) {
  error_stack_t *e = nullptr;
  std::vector<uint8_t> tag = seam_put(ops(), session_, tag_width_, data.data(), data.size(), piece, references, &e);
  // A caller that passes an error pointer expects a possible failure and then owns the error;
  // otherwise a failure fails the test here.
  if (error != nullptr) {
    *error = e;
  } else {
    SEAM_OK(e);
  }
  return tag;
}

std::string seam_store::read(const std::vector<uint8_t> &tag, bool *found) {
  const bp_local_stream_ops_t *s = ops()->streams;
  void *stream = nullptr;
  uint64_t length = 0;
  error_stack_t *e = s->retrieve_open(session_, tag.data(), static_cast<uint32_t>(tag.size()), &stream, &length);
  // Any error counts as not found, whatever its code. Without the flag, the caller relies on the
  // BLOB being there, so the error fails the test.
  if (found != nullptr) *found = e == nullptr;
  if (e != nullptr) {
    if (found == nullptr) ADD_FAILURE() << seam_text(e);
    es_free(e);
    return "";
  }
  std::string out(length, '\0');
  uint64_t got = 0;
  // For an empty BLOB this is still a valid address, that of the string's terminator, and 0 bytes
  // are asked for.
  SEAM_OK(s->retrieve_read_at(stream, 0, &out[0], length, &got));
  EXPECT_EQ(got, length);
  s->retrieve_destroy(stream);
  return out;
}

// An unknown tag counts as 0 references, so tests can compare counts before and after without
// asking first whether the BLOB exists. Any other error also returns 0 but fails the test.
uint32_t seam_store::references(const std::vector<uint8_t> &tag) {
  uint32_t refs = 0, values[4];
  uint64_t length = 0;
  error_stack_t *e = ops()->query_blob(store_, tag.data(), static_cast<uint32_t>(tag.size()), &refs, &length, values);
  if (e == nullptr) return refs;
  EXPECT_EQ(es_get_code(e), ES_CODE_BLOB_NOT_FOUND) << seam_text(e);
  es_free(e);
  return 0;
}

bool seam_store::delete_all(const std::vector<uint8_t> &tag) {
  error_stack_t *e = ops()->admin->delete_blob(store_, tag.data(), static_cast<uint32_t>(tag.size()), BP_LOCAL_DELETE_ALL);
  if (!seam_offers(backend_, SEAM_LACKS_DELETE, {e})) return false;
  SEAM_OK(e);
  return true;
}

// An unknown tag arrives through the flag and not as an error, so here every error is a test
// failure.
bool seam_store::exists(const std::vector<uint8_t> &tag) {
  bool exists = false;
  uint64_t length = 0;
  SEAM_OK(ops()->query_blob_length(store_, tag.data(), static_cast<uint32_t>(tag.size()), &exists, &length));
  return exists;
}
