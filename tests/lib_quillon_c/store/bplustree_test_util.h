// Test helpers for the B+ tree tests: a tree opened at a path, keys from
// small integers (so that equal keys span leaves), and the model every
// random test checks against: std::map over (key, serial) -> (value, user
// data), which is the tree's multimap with the serials made explicit.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "lib_quillon_c/store/bplustree.h"
#include "lib_quillon_c/store/store_test_util.h"

// A temporary directory in memory when the machine has one: the random
// tests commit (and sync) tens of thousands of times.
class bpt_temp_dir {
 public:
  bpt_temp_dir() {
    struct stat st;
    std::string base = stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) ? "/dev/shm" : "/tmp";
    std::string pattern = base + "/bplustree-test-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back(0);
    if (const char *made = mkdtemp(buffer.data())) path_ = made;
  }
  ~bpt_temp_dir() { store_remove_tree(path_); }
  std::string file(const std::string &name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

using bpt_bytes = std::vector<unsigned char>;
using bpt_pair = std::pair<bpt_bytes, uint32_t>;
using bpt_model = std::map<bpt_pair, std::pair<uint64_t, bpt_bytes>>;

// Key of width w: the number big-endian in the first 8 bytes, the rest a
// fixed pattern, so byte order is number order.
inline bpt_bytes bpt_key(uint64_t n, uint32_t w = 32) {
  bpt_bytes k(w, 0x5a);
  for (int i = 0; i < 8 && i < static_cast<int>(w); i++) k[i] = static_cast<unsigned char>(n >> (56 - 8 * i));
  return k;
}

inline bpt_bytes bpt_data(uint64_t n, uint32_t w = 16) {
  bpt_bytes d(w);
  for (uint32_t i = 0; i < w; i++) d[i] = static_cast<unsigned char>(n * 31 + i);
  return d;
}

inline block_t bpt_block(const bpt_bytes &b) {
  return block_t{const_cast<unsigned char *>(b.data()), b.size()};
}

inline bpt_bytes bpt_copy(const block_t *b) {
  const auto *p = static_cast<const unsigned char *>(b->address);
  return bpt_bytes(p, p + b->length);
}

struct bpt_shape {
  uint32_t block = 4096;
  uint32_t key = 32;
  uint32_t data = 16;
  uint64_t leaves = 3;
  uint64_t internals = 5;
};

// A tree at a path: created once, opened and closed as the test says.
class bpt_tree {
 public:
  bpt_tree(const std::string &path, const bpt_shape &shape) : path_(path), shape_(shape) {}
  ~bpt_tree() {
    if (tree_ != nullptr) bplustree_destroy(tree_);
  }
  error_stack_t *create() {
    uint64_t size = 0;
    return bplustree_create(path_.c_str(), shape_.block, shape_.key, shape_.data, nullptr, log_.get(), &size);
  }
  error_stack_t *open(uint32_t key_width = 0) {
    return bplustree_open_cached(&tree_, nullptr, path_.c_str(), key_width, shape_.leaves, shape_.internals,
                                 "test tree", log_.get());
  }
  error_stack_t *close() {
    uint64_t size = 0;
    error_stack_t *es = bplustree_close(tree_, log_.get(), &size);
    tree_ = nullptr;
    return es;
  }
  void drop() {  // as a stop would: nothing more is written
    if (tree_ != nullptr) bplustree_destroy(tree_);
    tree_ = nullptr;
  }
  error_stack_t *insert(uint64_t k, uint64_t d, uint64_t value, uint32_t *serial) {
    bpt_bytes key = bpt_key(k, shape_.key), data = bpt_data(d, shape_.data);
    block_t kb = bpt_block(key), db = bpt_block(data);
    uint8_t inserted = 0;
    return bplustree_insert(tree_, &kb, &db, value, log_.get(), &inserted, serial);
  }
  error_stack_t *remove(uint64_t k, uint32_t serial, uint64_t *value) {
    bpt_bytes key = bpt_key(k, shape_.key);
    block_t kb = bpt_block(key);
    return bplustree_remove(tree_, &kb, serial, log_.get(), value);
  }
  error_stack_t *set_data(uint64_t k, uint32_t serial, uint64_t d, bool defer = false) {
    bpt_bytes key = bpt_key(k, shape_.key), data = bpt_data(d, shape_.data);
    block_t kb = bpt_block(key), db = bpt_block(data);
    return bplustree_set_user_data(tree_, &kb, serial, &db, defer, log_.get());
  }
  // The whole tree by a style 1 iterator.
  error_stack_t *contents(bpt_model *out) {
    out->clear();
    bplustree_iterator_t *it = nullptr;
    error_stack_t *es = bplustree_iterate(tree_, BPLUSTREE_ITERATE_ALL, BPLUSTREE_FORWARD, nullptr, log_.get(), &it);
    while (es == nullptr && !bplustree_iterator_at_end(it)) {
      (*out)[{bpt_copy(bplustree_iterator_key(it)), bplustree_iterator_serial(it)}] = {
          bplustree_iterator_value(it), bpt_copy(bplustree_iterator_user_data(it))};
      es = bplustree_iterator_next(it, log_.get());
    }
    bplustree_iterator_destroy(it);
    return es;
  }
  bplustree_t *get() const { return tree_; }
  log_t *log() const { return log_.get(); }
  const store_log &logs() const { return log_; }
  const std::string &path() const { return path_; }
  const bpt_shape &shape() const { return shape_; }

 private:
  std::string path_;
  bpt_shape shape_;
  bplustree_t *tree_ = nullptr;
  store_log log_;
};

// Highest serial of key k in the model (0 when none).
inline uint32_t bpt_highest(const bpt_model &m, const bpt_bytes &key) {
  auto it = m.lower_bound({key, UINT32_MAX});
  if (it != m.end() && it->first.first == key) return it->first.second;
  if (it == m.begin()) return 0;
  --it;
  return it->first.first == key ? it->first.second : 0;
}
