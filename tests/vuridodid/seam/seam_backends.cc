// The seam's back ends and the fixture over one of them.
#include "vuridodid/seam/seam_backends.h"

#include <random>

#include "lib_quillon_c/core/errstack.h"
#include "tools/store/vd_store.h"
#include "vuridodid/lib/base/bp_local_store.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/lib/handle/bp_handle.h"
#include "vuridodid/lib/base/bp_statistics.h"

const std::vector<seam_backend_t> &seam_backends() {
  static const std::vector<seam_backend_t> all = {
      {"simple", &vd_store_ops, nullptr, nullptr, SEAM_LACKS_STREAM_SEQUENCE_TAGS | SEAM_LACKS_VERIFY},
  };
  return all;
}

void PrintTo(const seam_backend_t &backend, std::ostream *out) { *out << backend.name; }

std::string seam_backend_name(const ::testing::TestParamInfo<seam_backend_t> &info) {
  return info.param.name;
}

std::string seam_text(error_stack_t *e) { return e != nullptr ? es_text(e, ES_LAYOUT_LINE) : ""; }

int seam_code(error_stack_t *e) {
  int code = e != nullptr ? es_get_code(e) : 0;
  es_free(e);
  return code;
}

std::string seam_random(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string out(n, '\0');
  for (char &c : out) c = static_cast<char>(rng());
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

seam_store::seam_store(const seam_backend_t &backend, int64_t tag_kind) : backend_(backend) {
  bp_settings_t *settings = bp_settings_create();
  if (backend.test_settings != nullptr) backend.test_settings(settings);
  bp_settings_set(settings, BP_SETTING_BLOB_TAG, tag_kind);
  const std::string root = dir_.path() + "/store";
  SEAM_OK(backend.ops->admin->create(backend.context, root.c_str(), settings));
  bp_settings_destroy(settings);
  open();
}

seam_store::~seam_store() { close(true); }

void seam_store::open() {
  const std::string root = dir_.path() + "/store";
  error_stack_t *e = ops()->open(backend_.context, root.c_str(), BP_OPEN_RECOVER_BACKGROUND, &store_);
  ASSERT_EQ(e, nullptr) << seam_text(e);
  bp_settings_t *settings = bp_settings_create();
  ops()->get_settings(store_, settings);
  tag_width_ = static_cast<uint32_t>(bp_settings_get_tag_width(settings));
  hash_function_ = bp_settings_get_hash_function(settings);
  bp_settings_destroy(settings);
  e = ops()->session_start(store_, &session_);
  ASSERT_EQ(e, nullptr) << seam_text(e);
}

void seam_store::close(bool save) {
  if (session_ != nullptr) SEAM_OK(ops()->session_finish(store_, session_));
  if (store_ != nullptr) SEAM_OK(ops()->close(backend_.context, store_, save));
  session_ = store_ = nullptr;
}

void seam_store::reopen(bool save) {
  close(save);
  open();
}

void *seam_store::open_another() {
  void *other = nullptr;
  const std::string root = dir_.path() + "/store";
  SEAM_OK(ops()->open(backend_.context, root.c_str(), BP_OPEN_RECOVER_BACKGROUND, &other));
  return other;
}

std::vector<uint8_t> seam_store::put(const std::string &data, uint64_t piece, int32_t references,
                                     error_stack_t **error) {
  const bp_local_stream_ops_t *s = ops()->streams;
  void *stream = nullptr;
  error_stack_t *e = seam_store_create(ops(), session_, references, &stream);
  for (uint64_t at = 0; e == nullptr && at < data.size(); at += piece)
    e = s->store_write(stream, data.data() + at, std::min<uint64_t>(piece, data.size() - at));
  std::vector<uint8_t> tag(tag_width_);
  bp_operation_statistics_t stats;
  bp_operation_statistics_init(&stats);
  if (e == nullptr) e = s->store_finish(stream, tag.data(), &stats);
  if (stream != nullptr) s->store_destroy(stream);
  if (e != nullptr) tag.clear();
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
  if (found != nullptr) *found = e == nullptr;
  if (e != nullptr) {
    if (found == nullptr) ADD_FAILURE() << seam_text(e);
    es_free(e);
    return "";
  }
  std::string out(length, '\0');
  uint64_t got = 0;
  SEAM_OK(s->retrieve_read_at(stream, 0, &out[0], length, &got));
  EXPECT_EQ(got, length);
  s->retrieve_destroy(stream);
  return out;
}

uint32_t seam_store::references(const std::vector<uint8_t> &tag) {
  uint32_t refs = 0, values[4];
  uint64_t length = 0;
  error_stack_t *e = ops()->query_blob(store_, tag.data(), static_cast<uint32_t>(tag.size()), &refs, &length, values);
  if (e == nullptr) return refs;
  EXPECT_EQ(es_get_code(e), ES_CODE_BLOB_NOT_FOUND) << seam_text(e);
  es_free(e);
  return 0;
}

bool seam_store::exists(const std::vector<uint8_t> &tag) {
  bool exists = false;
  uint64_t length = 0;
  SEAM_OK(ops()->query_blob_length(store_, tag.data(), static_cast<uint32_t>(tag.size()), &exists, &length));
  return exists;
}
