// bnp3-bench: StoreBNP over loopback into the simple store. Stores the same
// random bytes twice (a first and a repeated store), reads the BLOB back to
// check it, and prints for each store the input MB/s beside the
// parse-and-hash pipeline's MB/s on the same bytes, wire bytes and
// blocklet-data bytes per input byte, menus and blocking reply waits per
// GiB, and the most menus outstanding at once. Figures only; it never
// fails on a rate (it fails when a BLOB does not read back).
//
//   bnp3-bench [--size-mb N, default 256] [--chunk-kb N, default 1024]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/exception.h"
#include "lib_quillon_c/core/quillib.h"
#include "lib_quillon_c/net/clientsv.h"
#include "lib_quillon_c/net/multi_link_socket.h"
#include "lib_quillon_c/net/rs_socket.h"
#include "lib_quillon_c/net/rs_socket_addr.h"
#include "lib_quillon_c/net/transact.h"
#include "tools/bench/bench_link.h"
#include "tools/bench/bench_util.h"
#include "tools/store/vd_store.h"
#include "vuridodid/lib/base/bp_error.h"
#include "vuridodid/lib/handle/bp_handle.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/lib/parse/bp_blob_parser.h"
#include "vuridodid/lib/proto/bp_bnp.h"
#include "vuridodid/lib/proto/bp_bnp3_sender.h"
#include "vuridodid/lib/proto/bp_bnp_helpers.h"
#include "vuridodid/lib/proto/bp_bnp_retrieve.h"
#include "vuridodid/lib/proto/bp_trans_store_bnp.h"
#include "vuridodid/lib/proto/bp_trans_stream.h"

namespace {

// Times the client side of a StoreBNP transfer against a server thread in the same process. main
// fills a buffer with seeded random bytes, has parse_rate process it without any network, and then
// calls store twice on one session, so the second store comes after the same data has already been
// stored. Each store opens its own link, runs serve at the far end and fills a result_t, which
// print sets beside the parse rate. The tags kept there let main read the BLOB back and compare.
// check reports and frees an error and returns false, so failures travel onward as ok.
bool check(error_stack_t *e, const char *what) {
  if (e == nullptr) return true;
  std::fprintf(stderr, "bnp3-bench: %s: %s\n", what, es_text(e, ES_LAYOUT_LINE));
  es_free(e);
  return false;
}

// Runs the server end until the handler returns. An exception raised in it lands in the else
// branch and is dropped, so the thread ends normally and store can join it; both branches pop the
// frame before it goes out of scope.
void serve(transact_t *tr, bp_session_handle_t *session) {
  exception_t frame;
  if (EX_PUSH(frame) == 0) {
    bp_trans_store_bnp_handler(tr, nullptr, session, false, BP_BNP_VERSION_BNP3, nullptr);
    EX_POP(frame);
  } else {
    EX_POP(frame);
  }
}

// rate is in input bytes per second; wire adds both directions as seen at the client's end, so
// replies count too.
struct result_t {
  double rate = 0;
  uint64_t wire = 0;
  bp_bnp3_sender_counts_t counts{};
  std::vector<uint8_t> tag;
};

// Stores data once and fills out. The clock starts after the link is open and stops after the
// server thread has joined, so the server's last work is part of the rate.
bool store(bp_session_handle_t *session, const bp_settings_t *settings, const std::vector<uint8_t> &data,
           uint64_t chunk, result_t *out) {
  bench_link l;
  if (!l.open("bnp3-bench")) return false;
  std::thread server(serve, l.server, session);
  bp_trans_stream_client_t client = {l.client, nullptr, settings, 0};
  bp_bnp_store_transaction_t *t = nullptr;
  out->tag.assign(bp_settings_get_tag_width(settings), 0);
  auto t0 = bench_clock::now();
  bool ok = check(bp_trans_store_bnp_open(BP_BNP_VERSION_BNP3, &client, 0, false, false, 1, nullptr, nullptr, &t),
                  "open");
  // The last write takes what is left: 1 MiB in chunks of 768 KiB goes out as 768 and then 256
  // KiB. A failed write ends the loop through ok.
  for (uint64_t at = 0; ok && at < data.size(); at += chunk)
    ok = check(bp_trans_store_bnp_write(t, data.data() + at, std::min<uint64_t>(chunk, data.size() - at)), "write");
  if (t != nullptr) out->counts = t->transfer->sender->counts;
  ok = ok && check(bp_trans_store_bnp_finish(t, out->tag.data()), "finish");
  if (t != nullptr) {
    // The counts live in the transaction, so they are copied before the destroy below. A
    // transaction cut short by an error may still be open and is closed first; an error from that
    // close is dropped.
    out->counts = t->transfer->sender->counts;
    if (!bp_trans_store_bnp_is_closed(t)) es_free(bp_trans_store_bnp_close(t));
    bp_trans_store_bnp_destroy(t);
  }
  server.join();
  out->rate = data.size() / bench_secs_since(t0);
  out->wire = cs_bytes_written(l.client_cs) + cs_bytes_read(l.client_cs);
  return ok;
}

// The sender's parse of the same bytes in the same blocks, alone.
double parse_rate(const bp_settings_t *settings, const std::vector<uint8_t> &data) {
  // 0x1400000 is 20 MiB and covers the carried tail plus the fresh bytes, so each refill fits in
  // the space reserved for buffer.
  const uint64_t block = 0x1400000;
  bp_blob_parser_t *parser = nullptr;
  if (!check(bp_blob_parser_create(settings, nullptr, nullptr, false, nullptr, 1, nullptr, &parser), "parser"))
    return 0;
  bp_bnp_retrieve_t *r = bp_bnp_retrieve_create(0, 0, settings, nullptr);
  std::vector<uint8_t> buffer;
  buffer.reserve(block + (1 << 20));
  uint64_t tail = 0, count = 0, at = 0;
  auto t0 = bench_clock::now();
  while (true) {
    // tail is what the last parse left over at the end of buffer. A tail of 1 MiB leaves room for
    // 19 MiB of fresh bytes; near the end of data the remainder decides instead.
    uint64_t fresh = std::min<uint64_t>(block - tail, data.size() - at);
    // Copied out first because assign must not be given a range inside the vector it is filling.
    std::vector<uint8_t> carried(buffer.end() - static_cast<long>(tail), buffer.end());
    buffer.assign(carried.begin(), carried.end());
    buffer.insert(buffer.end(), data.begin() + static_cast<long>(at), data.begin() + static_cast<long>(at + fresh));
    at += fresh;
    bool final = at == data.size();
    uint64_t carry = tail;
    if (!check(bp_bnp_retrieve_parse(r, parser, buffer.data(), fresh, carry, final, &tail, &count), "parse")) break;
    if (final) break;
  }
  double rate = data.size() / bench_secs_since(t0);
  bp_bnp_retrieve_destroy(r);
  bp_blob_parser_destroy(parser);
  return rate;
}

void print(const char *name, const result_t &r, double parse, uint64_t bytes) {
  // The default 256 MiB gives 0.25, so 100 menus print as 400 per GiB; the MB/s figures use 10^6
  // bytes instead.
  const double gib = static_cast<double>(bytes) / (1ull << 30);
  std::printf("%-9s input %8.1f MB/s   parse-and-hash alone %8.1f MB/s\n", name, r.rate / 1e6, parse / 1e6);
  std::printf("%-9s wire bytes per input byte %.4f, blocklet data per input byte %.4f (first menus %.4f)\n", "",
              static_cast<double>(r.wire) / bytes, static_cast<double>(r.counts.data_bytes) / bytes,
              static_cast<double>(r.counts.first_menu_data) / bytes);
  std::printf("%-9s menus per GiB %.0f, blocking reply waits per GiB %.0f, most menus outstanding %llu "
              "(limit 18), resends %llu\n",
              "", r.counts.menus / gib, r.counts.blocking_waits / gib,
              static_cast<unsigned long long>(r.counts.most_outstanding),
              static_cast<unsigned long long>(r.counts.resends));
}

}  // namespace

int main(int argc, char **argv) {
  long size_mb = 256, chunk_kb = 1024;
  if (!bench_store_start(argc, argv, "bnp3-bench", &size_mb, &chunk_kb)) return 2;
  const uint64_t bytes = static_cast<uint64_t>(size_mb) << 20, chunk = static_cast<uint64_t>(chunk_kb) << 10;
  char tmpl[] = "/tmp/bnp3-bench-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  bp_handle_t *handle = nullptr;
  bp_session_handle_t *session = nullptr;
  if (!check(vd_store_init(dir.c_str(), nullptr), "init") ||
      !check(bp_handle_open_local(&vd_store_ops, nullptr, dir.c_str(), 0, &handle), "open") ||
      !check(bp_session_handle_create(handle, nullptr, &session), "session"))
    return 1;
  const bp_settings_t *settings = bp_handle_get_settings(handle);
  std::vector<uint8_t> data(bytes);
  std::mt19937_64 rng(1);
  // Whole 8-byte words fill the buffer exactly, since its size is a multiple of 1 MiB.
  for (size_t i = 0; i + 8 <= data.size(); i += 8) {
    uint64_t v = rng();
    memcpy(&data[i], &v, 8);
  }
  std::printf("bnp3-bench: %ld MiB of random bytes in writes of %ld KiB, over loopback into the simple store\n",
              size_mb, chunk_kb);
  double parse = parse_rate(settings, data);
  result_t first, repeated;
  bool ok = store(session, settings, data, chunk, &first);
  if (ok) print("first", first, parse, bytes);
  ok = ok && store(session, settings, data, chunk, &repeated);
  if (ok) print("repeated", repeated, parse, bytes);
  if (ok) {
    bp_handle_retrieve_stream_t *r = nullptr;
    std::vector<uint8_t> back(bytes);
    uint64_t got = 0;
    // Reads by the second store's tag. A failed retrieve, a short read, differing bytes or two
    // unequal tags each give DIFFERENT.
    ok = check(bp_handle_retrieve_stream_create(session, nullptr, repeated.tag.data(),
                                                static_cast<uint32_t>(repeated.tag.size()), 1, false, nullptr, &r),
               "retrieve") &&
         check(bp_handle_retrieve_stream_read(r, nullptr, back.data(), bytes, &got), "read") && got == bytes &&
         back == data && first.tag == repeated.tag;
    if (r != nullptr) es_free(bp_handle_retrieve_stream_destroy(r, nullptr));
    std::printf("read back: %s\n", ok ? "identical" : "DIFFERENT");
  }
  es_free(bp_session_handle_destroy(session, nullptr));
  // check stands before ok so that the handle is closed even after a failure.
  ok = check(bp_handle_close_local(handle, true), "close") && ok;
  (void)!system(("rm -rf '" + dir + "'").c_str());
  return ok ? 0 : 1;
}
