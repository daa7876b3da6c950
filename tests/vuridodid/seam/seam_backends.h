// The back ends the store seam's contract suite holds to the promises of
// bp_local_store.h, and a small fixture over one of them: a fresh store in
// a scratch directory (made through the back end's admin create), opened,
// with a session, and helpers that store and read whole BLOBs through the
// stream operations. A back end joins the suite with one line in
// seam_backends.cc; the test peers' back ends are added by
// seam_peer_backends.cc, where the platform has them.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <ostream>
#include <string>
#include <vector>

#include "vuridodid/support/bp_test_util.h"

struct bp_local_store_ops_t;
struct bp_settings_t;
struct error_stack_t;

// What a back end does not offer: the cases that need it expect error 7
// from it instead (any other error 7 fails).
enum seam_lack_t : uint32_t {
  SEAM_LACKS_STREAM_SEQUENCE_TAGS = 1,  // store streams under BLOBTag 2
  SEAM_LACKS_VERIFY = 2,
  SEAM_LACKS_DELETE = 4,                     // delete_blob and compact
  SEAM_LACKS_SEQUENCE_TAG_REFERENCES = 8,    // add_references under BLOBTag 2
  SEAM_LACKS_OVERWRITES = 16,                // a store stream's write over bytes it wrote
  SEAM_LACKS_TAG0_APPENDS = 32,              // store_write_blob under BLOBTag 0
};

struct seam_backend_t {
  const char *name;
  const bp_local_store_ops_t *ops;
  void *context;
  // Settings a test store starts from (null: the defaults), before the
  // BLOBTag the test asks for.
  void (*test_settings)(bp_settings_t *settings);
  uint32_t lacks;  // seam_lack_t bits
};

const std::vector<seam_backend_t> &seam_backends();
// Appends the back ends of the test peers (the simple store): POSIX only,
// so the Windows tree's form appends none.
void seam_peer_backends(std::vector<seam_backend_t> *all);
// The back end of that name (an unknown name fails the test and gives the
// first).
const seam_backend_t &seam_backend_named(const char *name);
// A back end is shown by its name in test output.
void PrintTo(const seam_backend_t &backend, std::ostream *out);
std::string seam_backend_name(const ::testing::TestParamInfo<seam_backend_t> &info);

// The error's text, for failure messages; null is "".
std::string seam_text(error_stack_t *e);
// Null expected: a failure shows the error, which is freed either way.
#define SEAM_OK(expr)                                      \
  do {                                                     \
    error_stack_t *seam_e_ = (expr);                       \
    EXPECT_EQ(seam_e_, nullptr) << seam_text(seam_e_);     \
    es_free(seam_e_);                                      \
  } while (0)
// The error's code (0 for none); the error is freed.
int seam_code(error_stack_t *e);

std::string seam_random(size_t n, uint32_t seed);

// A new store of the back end under root (admin create): the back end's
// test settings, then what set (may be empty) changes over them.
error_stack_t *seam_create(const seam_backend_t &backend, const std::string &root,
                           const std::function<void(bp_settings_t *)> &set = {});
// The tags of every BLOB an open store lists (admin walk), in walk order.
std::vector<std::vector<uint8_t>> seam_list(const bp_local_store_ops_t *ops, void *store);

// A store stream of a session with the default filter and store options
// but for its references.
error_stack_t *seam_store_create(const bp_local_store_ops_t *ops, void *session, int32_t references,
                                 void **stream);

// Stores size bytes in writes of piece bytes through an open session's
// store stream; the tag, or empty with *error set.
std::vector<uint8_t> seam_put(const bp_local_store_ops_t *ops, void *session, uint32_t tag_width,
                              const void *data, size_t size, uint64_t piece, int32_t references,
                              error_stack_t **error);

// Whether the back end offers what lack names; when not, each of the calls
// given (their errors) must be error 7.
bool seam_offers(const seam_backend_t &backend, uint32_t lack, std::initializer_list<error_stack_t *> refused = {});
// A test that needs what the back end lacks ends skipped, once the calls
// given (evaluated only then) answered 7, the seam's word for a case not
// offered.
#define SEAM_SKIP_UNLESS_OFFERED(backend, lack, ...)                               \
  do {                                                                             \
    if (((backend).lacks & (lack)) != 0) {                                         \
      seam_offers((backend), (lack), {__VA_ARGS__});                               \
      GTEST_SKIP() << (backend).name << " does not offer this (error 7): " #lack; \
    }                                                                              \
  } while (0)

// A fresh store of one back end, open with one session. Calls that fail
// fail the test; the store is closed (with save) at the end.
class seam_store {
 public:
  seam_store(const seam_backend_t &backend, int64_t tag_kind);
  ~seam_store();
  seam_store(const seam_store &) = delete;
  seam_store &operator=(const seam_store &) = delete;

  const bp_local_store_ops_t *ops() const { return backend_.ops; }
  const seam_backend_t &backend() const { return backend_; }
  void *store() const { return store_; }
  void *session() const { return session_; }
  const std::string &root() const { return dir_.path(); }
  uint32_t tag_width() const { return tag_width_; }
  uint32_t hash_function() const { return hash_function_; }

  // Closes (with save or not) and opens the store again, with a session.
  void reopen(bool save = true);
  // A second store object of the same root (the caller closes it).
  void *open_another();

  // Stores data in writes of `piece` bytes; its tag, or empty after a
  // failure (*error, when given, receives it instead of a test failure).
  std::vector<uint8_t> put(const std::string &data, uint64_t piece = 1 << 20, int32_t references = 1,
                           error_stack_t **error = nullptr);
  // The BLOB's bytes; *found false (and nothing) when retrieve_open fails.
  std::string read(const std::vector<uint8_t> &tag, bool *found = nullptr);
  // The reference count query_blob gives, 0 when not found.
  uint32_t references(const std::vector<uint8_t> &tag);
  // Deletes every reference; false (after error 7) where deletes are not
  // offered.
  bool delete_all(const std::vector<uint8_t> &tag);
  bool exists(const std::vector<uint8_t> &tag);

 private:
  const seam_backend_t &backend_;
  bp_scratch_dir dir_;
  void *store_ = nullptr;
  void *session_ = nullptr;
  uint32_t tag_width_ = 0, hash_function_ = 0;
  void open();
  void close(bool save);
};
