// Shared body of the engine-store fuzz target and its random-input twin: a
// small store the engine wrote itself (the "small" settings, made once per
// process through bp_engine.h), damaged by an input of edits, then opened,
// read, listed, verified and repaired, deleted from and compacted through
// the seam's tables. Damage must end in errors, never a crash or an
// assertion.
//
// The store's sealed regions are found once, in the pristine files, by the
// digests the encoders write (each kept only where its digest checks): a
// whole file ending in the MD5 of the rest (states, index tree), blocks
// ending in the MD5 of the rest (B+ tree nodes), 64-byte entry headers
// with their MD5 prefix and the header image after each (summary,
// reference and main MD5s), the data lists of the BLOB heap (through the
// heap's own reader and writer) and the blocklet-list chunks inside them.
// An edit names a region and XORs bytes into it; a sealed edit then
// reseals the region as its encoder would, so the damage reaches past the
// digests.
//
// Input: edits of 8 + n bytes: kind (0 raw file bytes, 1 a sealed region,
// 2 a heap data list), u16 target, u32 offset (both taken modulo what
// there is), n (1 to 16, modulo), then n XOR bytes. Little-endian.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/mem_thin.h"
#include "lib_quillon_c/sig/sf_md5.h"
#include "lib_quillon_c/store/rs_disk_heap1.h"
#include "vuridodid/lib/base/bp_local_store.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/lib/base/bp_settings_text.h"
#include "vuridodid/lib/base/bp_statistics.h"
#include "vuridodid/lib/base/bp_store_options.h"
#include "vuridodid/lib/engine/bp_engine.h"
#include "vuridodid/lib/parse/bp_parsed_blocklet.h"

namespace engine_fuzz {

enum : uint8_t { kRaw = 0, kSealed = 1, kHeapList = 2 };

// MD5 of [begin, end) into at, its first width bytes.
struct seal_t {
  uint32_t file;
  uint64_t begin, end, at;
  uint32_t width;
};

// A data list of the BLOB heap, and the chunk seals inside its data
// (offsets in the data).
struct heap_list_t {
  uint64_t address, length;
  std::vector<seal_t> inner;
};

struct edit_t {
  uint8_t kind;
  uint16_t target;
  uint32_t offset;
  std::vector<uint8_t> bytes;
};

struct world_t {
  std::string root;                         // the pristine store
  std::vector<std::string> dirs, files;     // relative to root
  std::vector<std::vector<uint8_t>> bytes;  // of files
  std::vector<seal_t> seals;
  uint32_t heap_file = 0;  // files index of the BLOB heap
  std::vector<heap_list_t> lists;
  std::vector<std::vector<uint8_t>> tags;
};

inline std::vector<uint8_t> read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

inline bool write_file(const std::string &path, const std::vector<uint8_t> &b) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(b.data()), static_cast<std::streamsize>(b.size()));
  return static_cast<bool>(out);
}

inline bool seal_holds(const std::vector<uint8_t> &b, const seal_t &s) {
  if (s.begin > s.end || s.end > b.size() || s.at + s.width > b.size()) return false;
  uint8_t d[16];
  sf_md5_buffer(b.data() + s.begin, s.end - s.begin, d);
  return memcmp(d, b.data() + s.at, s.width) == 0;
}

inline void reseal(std::vector<uint8_t> *b, const seal_t &s) {
  if (s.begin > s.end || s.end > b->size() || s.at + s.width > b->size()) return;
  uint8_t d[16];
  sf_md5_buffer(b->data() + s.begin, s.end - s.begin, d);
  memcpy(b->data() + s.at, d, s.width);
}

inline uint32_t le32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t{p[3]} << 24; }
inline uint32_t be32(const uint8_t *p) { return uint32_t{p[0]} << 24 | p[1] << 16 | p[2] << 8 | p[3]; }

// Blocklet-list chunks in bytes: a u32 count n, n records of one of the
// widths the lists use, the MD5 of the records.
inline void find_chunks(const std::vector<uint8_t> &b, uint32_t file, std::vector<seal_t> *out) {
  static const uint64_t sizes[] = {25, 29, 33, 37, 41, 45, 49, 53};
  for (uint64_t p = 0; p + 20 <= b.size(); p++) {
    const uint64_t n = le32(b.data() + p);
    if (n == 0 || n > b.size()) continue;
    for (uint64_t r : sizes) {
      const uint64_t end = p + 4 + n * r;
      if (end + 16 > b.size()) continue;
      seal_t s{file, p + 4, end, end, 16};
      if (seal_holds(b, s)) {
        out->push_back(s);
        break;
      }
    }
  }
}

// Entry headers (64 bytes, MD5 prefix of the first 56, 32 zero bytes) and,
// for slots of the header log, the image after each: summary MD5 at 88
// of its 104 bytes, the reference counts' MD5 after 4n bytes of table, the
// main MD5 in the slot's last 16 bytes.
inline void find_entries(const std::vector<uint8_t> &b, uint32_t file, bool slots, std::vector<seal_t> *out) {
  std::vector<uint64_t> at;
  static const uint8_t zeros[32] = {};
  for (uint64_t p = 0; p + 64 <= b.size(); p += 8) {
    if (memcmp(b.data() + p + 24, zeros, 32) != 0) continue;
    seal_t s{file, p, p + 56, p + 56, 8};
    if (!seal_holds(b, s)) continue;
    out->push_back(s);
    at.push_back(p);
  }
  if (!slots || at.size() < 2) return;
  uint64_t stride = at[1] - at[0];
  for (size_t i = 1; i < at.size(); i++) stride = std::min(stride, at[i] - at[i - 1]);
  for (uint64_t p : at) {
    const uint64_t image = p + 64;
    if (p + stride > b.size() || stride < 64 + 104 + 32) continue;
    seal_t summary{file, image, image + 88, image + 88, 16};
    if (!seal_holds(b, summary)) continue;
    out->push_back(summary);
    const uint64_t n = le32(b.data() + image + 4), table = image + 104;
    if (table + 4 * n + 16 > p + stride) continue;
    seal_t refs{file, table, table + 4 * n, table + 4 * n, 16};
    if (seal_holds(b, refs)) out->push_back(refs);
    seal_t main{file, table + 4 * n + 16, p + stride - 16, p + stride - 16, 16};
    if (seal_holds(b, main)) out->push_back(main);
  }
}

// The whole file, or each block of a size, ending in the MD5 of the rest.
inline void find_trailers(const std::vector<uint8_t> &b, uint32_t file, std::vector<seal_t> *out) {
  if (b.size() > 16) {
    seal_t s{file, 0, b.size() - 16, b.size() - 16, 16};
    if (seal_holds(b, s)) out->push_back(s);
  }
  for (uint64_t block : {512u, 1024u, 2048u, 4096u, 8192u}) {
    if (b.size() % block != 0 || b.size() == block) continue;
    for (uint64_t p = 0; p + block <= b.size(); p += block) {
      seal_t s{file, p, p + block - 16, p + block - 16, 16};
      if (seal_holds(b, s)) out->push_back(s);
    }
  }
}

// The heap's data lists: every place a span magic says a list may start
// and the heap's reader reads whole.
inline void find_lists(world_t *w, const std::string &path) {
  const std::vector<uint8_t> &b = w->bytes[w->heap_file];
  if (b.size() < DISK_HEAP1_HEADER_BYTES) return;
  disk_heap1_settings_t settings{};
  disk_heap1_t *heap = nullptr;
  error_stack_t *e = rs_disk_heap1_open(&heap, "fuzz", &settings, nullptr, nullptr, path.c_str());
  if (e != nullptr) {
    es_free(e);
    return;
  }
  for (uint64_t a = DISK_HEAP1_HEADER_BYTES; a + 8 <= b.size(); a += 4) {
    const uint32_t m1 = be32(b.data() + a);
    if (m1 != DISK_HEAP1_SPAN_MAGIC1 && m1 != DISK_HEAP1_HEAD_MAGIC1 && m1 != DISK_HEAP1_LINKED_MAGIC1) continue;
    void *data = nullptr;
    uint64_t length = 0, link = 0;
    e = rs_disk_heap1_read(heap, nullptr, a, &data, &length, &link);
    if (e != nullptr) {
      es_free(e);
      continue;
    }
    heap_list_t list{a, length, {}};
    std::vector<uint8_t> bytes(static_cast<uint8_t *>(data), static_cast<uint8_t *>(data) + length);
    mem_free(data);
    find_chunks(bytes, 0, &list.inner);
    w->lists.push_back(list);
  }
  es_free(rs_disk_heap1_close(heap, nullptr));
}

inline error_stack_t *put(const bp_local_store_ops_t *ops, void *session, uint32_t width, const std::string &data,
                          int32_t references, std::vector<uint8_t> *tag) {
  bp_stream_filter_options_t filter;
  bp_stream_filter_options_init(&filter);
  bp_store_options_t options;
  bp_store_options_init(&options);
  options.reference_count = references;
  void *stream = nullptr;
  error_stack_t *e = ops->streams->store_create(session, &filter, &options, &stream);
  if (e == nullptr) e = ops->streams->store_write(stream, data.data(), data.size());
  tag->assign(width, 0);
  bp_operation_statistics_t stats;
  bp_operation_statistics_init(&stats);
  if (e == nullptr) e = ops->streams->store_finish(stream, tag->data(), &stats);
  if (stream != nullptr) ops->streams->store_destroy(stream);
  return e;
}

// The pristine store: BLOBs sharing blocklets, one with runs of zeros, a
// tiny one, one with two references; closed with save.
inline bool make_store(world_t *w) {
  const bp_local_store_ops_t *ops = bp_engine_store_ops();
  bp_settings_t *settings = bp_settings_create();
  error_stack_t *e = bp_settings_apply_predefined("small", settings);
  if (e == nullptr) e = ops->admin->create(nullptr, w->root.c_str(), settings);
  bp_settings_destroy(settings);
  void *store = nullptr, *session = nullptr;
  if (e == nullptr) e = ops->open(nullptr, w->root.c_str(), BP_OPEN_RECOVER_FOREGROUND, &store);
  if (e == nullptr) e = ops->session_start(store, &session);
  uint32_t width = 0;
  if (e == nullptr) {
    bp_settings_t *got = bp_settings_create();
    ops->get_settings(store, got);
    width = static_cast<uint32_t>(bp_settings_get_tag_width(got));
    bp_settings_destroy(got);
  }
  std::mt19937 rng(84);
  std::string a(150000, '\0');
  for (char &c : a) c = static_cast<char>(rng());
  std::string fresh(50000, '\0');
  for (char &c : fresh) c = static_cast<char>(rng());
  const std::string blobs[] = {a, a.substr(0, 100000) + fresh, std::string(100000, '\0') + fresh.substr(0, 20000),
                               "tiny BLOB.", fresh + a.substr(20000, 60000)};
  int n = 0;
  for (const std::string &data : blobs) {
    std::vector<uint8_t> tag;
    if (e == nullptr) e = put(ops, session, width, data, n++ == 4 ? 2 : 1, &tag);
    if (e == nullptr) w->tags.push_back(tag);
  }
  if (session != nullptr) e = es_merge(e, ops->session_finish(store, session));
  if (store != nullptr) e = es_merge(e, ops->close(nullptr, store, true));
  if (e != nullptr) {
    fprintf(stderr, "engine fuzz store: %s\n", es_text(e, ES_LAYOUT_LINE));
    es_free(e);
    return false;
  }
  return true;
}

inline world_t *world() {
  static world_t *w = [] {
    auto *n = new world_t;
    char tmpl[] = "/tmp/engine-store-fuzz-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) abort();
    n->root = std::string(tmpl) + "/store";
    // The pristine store goes with the process (fork mode starts many).
    static std::string made;
    made = tmpl;
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(made, ec);
    });
    if (!make_store(n)) abort();
    namespace fs = std::filesystem;
    for (const auto &entry : fs::recursive_directory_iterator(n->root)) {
      const std::string rel = fs::relative(entry.path(), n->root).string();
      if (entry.is_directory()) n->dirs.push_back(rel);
      else if (entry.is_regular_file() && rel != "admin/file_lock.txt") n->files.push_back(rel);
    }
    std::sort(n->dirs.begin(), n->dirs.end());
    std::sort(n->files.begin(), n->files.end());
    for (uint32_t i = 0; i < n->files.size(); i++) {
      const std::string &f = n->files[i];
      n->bytes.push_back(read_file(n->root + "/" + f));
      const std::vector<uint8_t> &b = n->bytes.back();
      if (f.find("blob_data.dat") != std::string::npos) {
        n->heap_file = i;
        find_lists(n, n->root + "/" + f);
      } else if (f.find("cluster_headers/") != std::string::npos) {
        find_entries(b, i, true, &n->seals);
      } else if (f.find("cluster_header_index") != std::string::npos) {
        find_entries(b, i, false, &n->seals);
      } else if (f == "admin/settings.dat") {
        // Values the settings' rules allow are the operator's to ask
        // for, however large: only plain damage here.
      } else if (b.size() <= (1u << 20)) {
        find_trailers(b, i, &n->seals);
      }
    }
    // ENGINE_FUZZ_LIST=1 shows what the edits' targets are.
    if (getenv("ENGINE_FUZZ_LIST") != nullptr) {
      for (size_t i = 0; i < n->files.size(); i++) fprintf(stderr, "file %zu %s %zu\n", i, n->files[i].c_str(), n->bytes[i].size());
      for (size_t i = 0; i < n->seals.size(); i++) {
        const seal_t &s = n->seals[i];
        fprintf(stderr, "seal %zu %s [%llu,%llu) at %llu/%u\n", i, n->files[s.file].c_str(),
                static_cast<unsigned long long>(s.begin), static_cast<unsigned long long>(s.end),
                static_cast<unsigned long long>(s.at), s.width);
      }
      for (size_t i = 0; i < n->lists.size(); i++)
        fprintf(stderr, "list %zu @%llu %llu bytes, %zu chunks\n", i, static_cast<unsigned long long>(n->lists[i].address),
                static_cast<unsigned long long>(n->lists[i].length), n->lists[i].inner.size());
    }
    return n;
  }();
  return w;
}

inline std::vector<edit_t> parse(const uint8_t *data, size_t size) {
  std::vector<edit_t> out;
  size_t p = 0;
  while (p + 8 <= size && out.size() < 8) {
    edit_t e;
    e.kind = data[p] % 3;
    e.target = static_cast<uint16_t>(data[p + 1] | data[p + 2] << 8);
    e.offset = le32(data + p + 3);
    const size_t n = 1 + data[p + 7] % 16;
    p += 8;
    if (p + n > size) break;
    e.bytes.assign(data + p, data + p + n);
    p += n;
    out.push_back(e);
  }
  return out;
}

inline std::vector<uint8_t> serialise(const std::vector<edit_t> &edits) {
  std::vector<uint8_t> out;
  for (const edit_t &e : edits) {
    out.push_back(e.kind);
    out.push_back(static_cast<uint8_t>(e.target));
    out.push_back(static_cast<uint8_t>(e.target >> 8));
    for (int i = 0; i < 4; i++) out.push_back(static_cast<uint8_t>(e.offset >> (8 * i)));
    out.push_back(static_cast<uint8_t>(e.bytes.size() - 1));
    out.insert(out.end(), e.bytes.begin(), e.bytes.end());
  }
  return out;
}

inline void xor_in(std::vector<uint8_t> *b, uint64_t begin, uint64_t length, uint32_t offset,
                   const std::vector<uint8_t> &x) {
  if (length == 0) return;
  for (size_t i = 0; i < x.size(); i++) {
    const uint64_t at = begin + (offset + i) % length;
    if (at < b->size()) (*b)[at] ^= x[i];
  }
}

// One heap list edit on the heap file at path: read, XOR, the chunk seals
// inside resealed, written back by the heap's own writer.
inline void edit_list(const std::string &path, const heap_list_t &list, const edit_t &e) {
  disk_heap1_settings_t settings{};
  disk_heap1_t *heap = nullptr;
  error_stack_t *es = rs_disk_heap1_open(&heap, "fuzz", &settings, nullptr, nullptr, path.c_str());
  void *data = nullptr;
  uint64_t length = 0, link = 0;
  if (es == nullptr) es = rs_disk_heap1_read(heap, nullptr, list.address, &data, &length, &link);
  if (es == nullptr) {
    std::vector<uint8_t> b(static_cast<uint8_t *>(data), static_cast<uint8_t *>(data) + length);
    mem_free(data);
    xor_in(&b, 0, b.size(), e.offset, e.bytes);
    for (const seal_t &s : list.inner) reseal(&b, s);
    es = rs_disk_heap1_overwrite(heap, nullptr, list.address, b.data(), b.size(), true);
  }
  es_free(es);
  if (heap != nullptr) es_free(rs_disk_heap1_close(heap, nullptr));
}

// The pristine store under root with the edits applied.
inline bool lay_out(const world_t *w, const std::string &root, const std::vector<edit_t> &edits) {
  std::error_code ec;
  std::filesystem::create_directories(root, ec);
  for (const std::string &d : w->dirs) std::filesystem::create_directories(root + "/" + d, ec);
  std::vector<std::vector<uint8_t>> bytes = w->bytes;
  for (const edit_t &e : edits) {
    if (e.kind == kRaw && !w->files.empty()) {
      std::vector<uint8_t> &b = bytes[e.target % w->files.size()];
      xor_in(&b, 0, b.size(), e.offset, e.bytes);
    } else if (e.kind == kSealed && !w->seals.empty()) {
      const seal_t &s = w->seals[e.target % w->seals.size()];
      std::vector<uint8_t> &b = bytes[s.file];
      xor_in(&b, s.begin, s.end - s.begin, e.offset, e.bytes);
      // Every seal over the bytes changed is made good again (an entry's
      // image seals sit after its own).
      for (const seal_t &t : w->seals)
        if (t.file == s.file && t.end > s.begin && t.begin < s.end) reseal(&b, t);
    }
  }
  for (size_t i = 0; i < w->files.size(); i++)
    if (!write_file(root + "/" + w->files[i], bytes[i])) return false;
  for (const edit_t &e : edits)
    if (e.kind == kHeapList && !w->lists.empty())
      edit_list(root + "/" + w->files[w->heap_file], w->lists[e.target % w->lists.size()], e);
  return true;
}

// Every read of a failed stream answers an error; every listed record is
// one the parsed-blocklet rules accept.
inline void read_all(const bp_local_store_ops_t *ops, void *session, const std::vector<uint8_t> &tag) {
  const bp_local_stream_ops_t *s = ops->streams;
  void *stream = nullptr;
  uint64_t length = 0;
  error_stack_t *e = s->retrieve_open(session, tag.data(), static_cast<uint32_t>(tag.size()), &stream, &length);
  if (e == nullptr) {
    std::vector<uint8_t> buffer(65536);
    bool failed = false;
    for (uint64_t at = 0; at < length && at < (64u << 20);) {
      uint64_t got = 0;
      e = s->retrieve_read_at(stream, at, buffer.data(), buffer.size(), &got);
      if (e != nullptr) {
        es_free(e);
        if (failed) break;
        failed = true;  // once more: a failed stream answers again
        continue;
      }
      if (got == 0) break;
      at += got;
    }
    s->retrieve_destroy(stream);
  } else {
    es_free(e);
  }
  if (s->blocklets_open == nullptr) return;
  void *blob = nullptr;
  uint64_t count = 0;
  e = s->blocklets_open(session, tag.data(), static_cast<uint32_t>(tag.size()), ~uint64_t{0}, &blob, &count, &length);
  if (e != nullptr) {
    es_free(e);
    return;
  }
  std::vector<bp_parsed_blocklet_t> records(16);
  uint64_t listed_all = 0;
  for (;;) {
    uint64_t listed = 0;
    e = s->blocklets_list(blob, records.size(), records.data(), &listed);
    if (e != nullptr || listed == 0) break;
    for (uint64_t i = 0; i < listed; i++) {
      error_stack_t *bad = bp_parsed_blocklet_validate(&records[i]);
      if (bad != nullptr) abort();
    }
    if (listed_all == 0) {
      // The first records' data, as a replication would fetch it.
      std::vector<uint64_t> numbers;
      uint64_t size = 0;
      for (uint64_t i = 0; i < listed && i < 4; i++) {
        numbers.push_back(i);
        size += records[i].length;
      }
      // A damaged list may claim any length: a replication's buffer is its
      // own, and the start refuses more data than it holds.
      std::vector<uint8_t> buffer(std::min<uint64_t>(size + 1, 1u << 20));
      void *job = nullptr;
      error_stack_t *started =
          s->blocklets_start(blob, numbers.data(), records.data(), numbers.size(), buffer.data(), buffer.size(), &job);
      if (started == nullptr) {
        uint64_t done = 0;
        es_free(s->blocklets_wait(blob, job, &done));
      }
      es_free(started);
    }
    listed_all += listed;
    if (listed_all >= count) break;
  }
  es_free(e);
  s->blocklets_destroy(blob);
}

// Open, read and list every BLOB, verify and repair, delete one, compact,
// close with save; then open once more and read. Errors are expected.
inline void exercise(const std::string &root) {
  const bp_local_store_ops_t *ops = bp_engine_store_ops();
  for (int round = 0; round < 2; round++) {
    void *store = nullptr, *session = nullptr;
    error_stack_t *e = ops->open(nullptr, root.c_str(), BP_OPEN_RECOVER_FOREGROUND, &store);
    if (e != nullptr) {
      es_free(e);
      return;
    }
    e = ops->session_start(store, &session);
    if (e != nullptr) {
      es_free(e);
      es_free(ops->close(nullptr, store, false));
      return;
    }
    std::vector<std::vector<uint8_t>> tags;
    auto add = [](void *arg, const bp_local_blob_info_t *b) {
      static_cast<std::vector<std::vector<uint8_t>> *>(arg)->emplace_back(b->tag, b->tag + b->width);
      return true;
    };
    es_free(ops->admin->iterate(store, add, &tags));
    for (const auto &tag : tags) {
      read_all(ops, session, tag);
      uint32_t refs = 0, values[4];
      uint64_t length = 0;
      es_free(ops->query_blob(store, tag.data(), static_cast<uint32_t>(tag.size()), &refs, &length, values));
    }
    if (round == 0) {
      bp_local_verify_report_t report{};
      es_free(ops->admin->verify(store, BP_LOCAL_VERIFY_FULL, &report));
      if (!tags.empty())
        es_free(ops->admin->delete_blob(store, tags[0].data(), static_cast<uint32_t>(tags[0].size()),
                                        BP_LOCAL_DELETE_ALL));
      uint64_t reclaimed = 0;
      es_free(ops->admin->compact(store, &reclaimed));
    }
    es_free(ops->session_finish(store, session));
    es_free(ops->close(nullptr, store, round == 0));
  }
}

// One input: the store laid out in a scratch folder of its own, damaged,
// exercised, removed.
inline int run(const uint8_t *data, size_t size) {
  const world_t *w = world();
  const std::vector<edit_t> edits = parse(data, size);
  char tmpl[] = "/tmp/engine-store-run-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) abort();
  const std::string root = std::string(tmpl) + "/store";
  if (lay_out(w, root, edits)) exercise(root);
  std::error_code ec;
  std::filesystem::remove_all(tmpl, ec);
  return 0;
}

// A structure-aware change of an input: an edit added (most often),
// dropped or changed, aimed at a sealed region or heap list most of the
// time.
inline size_t mutate(uint8_t *data, size_t size, size_t max_size, unsigned int seed) {
  const world_t *w = world();
  std::mt19937 rng(seed);
  std::vector<edit_t> edits = parse(data, size);
  const uint32_t what = rng() % 8;
  if (edits.empty() || what < 4) {
    edit_t e;
    const uint32_t k = rng() % 8;
    e.kind = k < 4 ? kSealed : k < 6 ? kHeapList : kRaw;
    uint64_t span = 0;
    if (e.kind == kSealed && !w->seals.empty()) {
      e.target = static_cast<uint16_t>(rng() % w->seals.size());
      span = w->seals[e.target].end - w->seals[e.target].begin;
    } else if (e.kind == kHeapList && !w->lists.empty()) {
      e.target = static_cast<uint16_t>(rng() % w->lists.size());
      span = w->lists[e.target].length;
    } else {
      e.kind = kRaw;
      e.target = static_cast<uint16_t>(rng() % std::max<size_t>(1, w->files.size()));
      span = w->files.empty() ? 0 : w->bytes[e.target].size();
    }
    e.offset = span == 0 ? 0 : static_cast<uint32_t>(rng() % span);
    e.bytes.resize(1 + rng() % 4);
    for (uint8_t &b : e.bytes) b = static_cast<uint8_t>(rng() % 2 ? 1u << (rng() % 8) : rng());
    if (edits.size() >= 4) edits.erase(edits.begin() + rng() % edits.size());
    edits.push_back(e);
  } else if (what < 5 && edits.size() > 1) {
    edits.erase(edits.begin() + rng() % edits.size());
  } else {
    edit_t &e = edits[rng() % edits.size()];
    if (rng() % 2) e.offset += static_cast<uint32_t>(rng() % 64) - 32;
    else e.bytes[rng() % e.bytes.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
  }
  std::vector<uint8_t> out = serialise(edits);
  while (out.size() > max_size && !edits.empty()) {
    edits.pop_back();
    out = serialise(edits);
  }
  memcpy(data, out.data(), out.size());
  return out.size();
}

}  // namespace engine_fuzz
