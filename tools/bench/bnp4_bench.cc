// bnp4-bench: BNP4 stores over loopback into the simple store. For
// compression off and on, stores the same bytes twice (a first and a
// repeated store), reads the BLOB back to check it, and prints for each
// store the input MB/s beside the parse-and-hash pipeline's MB/s on the same
// bytes, wire bytes and blocklet-data bytes per input byte, and menus (round
// trips) per GiB beside the bound a full 1024-blocklet menu sets. The bytes
// are runs of text and of noise, so that compression has something to do.
// Figures only; it fails only when a BLOB does not read back.
//
//   bnp4-bench [--size-mb N, default 256] [--chunk-kb N, default 1024]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/exception.h"
#include "lib_quillon_c/core/quillib.h"
#include "tools/bench/bench_link.h"
#include "tools/bench/bench_util.h"
#include "tools/store/vd_store.h"
#include "vuridodid/lib/base/bp_error.h"
#include "vuridodid/lib/handle/bp_handle.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/lib/parse/bp_blob_parser.h"
#include "vuridodid/lib/proto/bp_bnp4_client.h"
#include "vuridodid/lib/proto/bp_bnp4_server.h"
#include "vuridodid/lib/proto/bp_trans.h"

namespace {

// A null error counts as success. Otherwise the error is printed and freed here, so callers can
// chain checks with && and never own an error stack.
bool check(error_stack_t *e, const char *what) {
  if (e == nullptr) return true;
  std::fprintf(stderr, "bnp4-bench: %s: %s\n", what, es_text(e, ES_LAYOUT_LINE));
  es_free(e);
  return false;
}

// Body of the server thread that store() starts. Both branches pop the frame before returning,
// because it is a local of this function. The server runs only if the wait on channel 0 gives no
// error.
void serve(transact_t *tr, bp_session_handle_t *session) {
  exception_t frame;
  if (EX_PUSH(frame) == 0) {
    if (tr_wait_channel_end(tr, 0) == nullptr) {
      tr_channel_take(tr, 0, nullptr, 64);
      bp_bnp4_server_run(session, tr, nullptr);
    }
    EX_POP(frame);
  } else {
    EX_POP(frame);
  }
}

// Figures of one store() call. The tag is filled only when the store succeeded, while the counters
// are filled whenever a client was opened.
struct result_t {
  double rate = 0;
  uint64_t wire = 0, menus = 0, replies = 0, data_bytes = 0;
  uint32_t codec = 0;
  std::vector<uint8_t> tag;
};

// Each call has its own link, server thread and client, while the session is shared between calls.
// Once the thread has started there must be no early return: destroying a std::thread that was not
// joined ends the program, so failures travel through ok down to the join.
bool store(bp_session_handle_t *session, const bp_settings_t *settings, const std::vector<uint8_t> &data,
           uint64_t chunk, result_t *out) {
  bench_link l;
  if (!l.open("bnp4-bench")) return false;
  std::thread server(serve, l.server, session);
  bp_bnp4_client_t *c = nullptr;
  auto t0 = bench_clock::now();
  bool ok = check(bp_bnp4_client_open(l.client, settings, 0, 1, false, false, 0, 0, nullptr, 12u << 20, &c), "open");
  // The last write takes whatever remains. The defaults give 256 writes of 1 MiB. The chunk must
  // not be zero, or the offset would never advance.
  for (uint64_t at = 0; ok && at < data.size(); at += chunk)
    ok = check(bp_bnp4_client_store(c, data.data() + at, std::min<uint64_t>(chunk, data.size() - at), false, false),
               "store");
  ok = ok && check(bp_bnp4_client_finish(c), "finish");
  // The client is null when the open failed. Tag and counters have to be read before the destroy
  // below.
  if (c != nullptr) {
    if (ok) {
      out->tag.resize(bp_bnp4_client_tag_width(c));
      bp_bnp4_client_get_tag(c, out->tag.data());
    }
    bp_bnp4_client_counters(c, &out->menus, &out->replies, &out->data_bytes, &out->codec);
    bp_bnp4_client_destroy(c);
  }
  // The thread uses the link's server side, so it must end before l leaves scope. The clock stops
  // only after this join, so the rate covers opening the client and the server's finishing too.
  server.join();
  out->rate = data.size() / bench_secs_since(t0);
  // Both directions are added up on the client's side, so the server's menus count as well as the
  // data sent to it.
  out->wire = cs_bytes_written(l.client_cs) + cs_bytes_read(l.client_cs);
  return ok;
}

// The client's own parse of the same bytes in the same buffers, alone.
double parse_rate(const bp_settings_t *settings, const std::vector<uint8_t> &data, uint64_t chunk,
                  uint64_t gather_at) {
  // Chunks are gathered in one buffer, which is parsed once it is large enough. Returns bytes per
  // second, or 0 if the parser could not be created or gave no blocklet.
  bp_blob_parser_t *parser = nullptr;
  if (!check(bp_blob_parser_create(settings, nullptr, nullptr, false, nullptr, 1, nullptr, &parser), "parser"))
    return 0;
  const uint64_t gather = std::max<uint64_t>(bp_blob_parser_buffer_size(settings), gather_at);
  std::vector<uint8_t> buffer;
  uint64_t carried = 0, blocklets = 0;
  auto t0 = bench_clock::now();
  for (uint64_t at = 0; at < data.size();) {
    uint64_t n = std::min<uint64_t>(chunk, data.size() - at);
    buffer.insert(buffer.end(), data.begin() + static_cast<long>(at), data.begin() + static_cast<long>(at + n));
    at += n;
    bool final = at == data.size();
    // The last chunk is parsed even below the threshold, otherwise the tail would be left out.
    // With an 8 MiB threshold and 1 MiB chunks, the first parse comes after eight appends.
    if (!final && buffer.size() < gather) continue;
    // The two lengths split the buffer into bytes left over from the previous parse and bytes
    // appended since.
    if (!check(bp_blob_parser_parse(parser, buffer.data(), carried, buffer.size() - carried, final), "parse")) break;
    // The blocklets are drained before the buffer is shifted, and only their number is kept.
    bp_parsed_blocklet_t b;
    while (bp_blob_parser_next_blocklet(parser, &b)) blocklets++;
    // The unconsumed tail moves to the front, where the next chunk is appended behind it and it is
    // passed as carried.
    buffer.erase(buffer.begin(), buffer.begin() + static_cast<long>(bp_blob_parser_consumed(parser)));
    carried = buffer.size();
  }
  double rate = data.size() / bench_secs_since(t0);
  bp_blob_parser_destroy(parser);
  return blocklets > 0 ? rate : 0;
}

void print(const char *name, const result_t &r, double parse, uint64_t bytes, double menu_bound) {
  // Menus are scaled to a full GiB: 256 MiB of input is 0.25, so 8 menus print as 32 per GiB.
  const double gib = static_cast<double>(bytes) / (1ull << 30);
  std::printf("  %-9s input %8.1f MB/s   parse-and-hash alone %8.1f MB/s\n", name, r.rate / 1e6, parse / 1e6);
  std::printf("  %-9s wire bytes per input byte %.4f, blocklet data per input byte %.4f (%llu blocklets sent)\n", "",
              static_cast<double>(r.wire) / bytes, static_cast<double>(r.data_bytes) / bytes,
              static_cast<unsigned long long>(r.replies));
  std::printf("  %-9s menus (round trips) per GiB %.0f, a full 1024-blocklet menu's bound %.0f\n", "",
              r.menus / gib, menu_bound);
}

}  // namespace

// Exits with 2 if the start-up helper refuses, and with 1 if a set-up step, a store, the read-back
// or the close fails.
int main(int argc, char **argv) {
  long size_mb = 256, chunk_kb = 1024;
  if (!bench_store_start(argc, argv, "bnp4-bench", &size_mb, &chunk_kb)) return 2;
  const uint64_t bytes = static_cast<uint64_t>(size_mb) << 20, chunk = static_cast<uint64_t>(chunk_kb) << 10;
  std::vector<uint8_t> data(bytes);
  // The fixed seed gives the same bytes on every run, so figures from different runs compare.
  std::mt19937_64 rng(1);
  for (size_t i = 0; i + 8 <= data.size(); i += 8) {
    uint64_t v = rng();
    // Bit 16 of the offset switches the kind every 64 KiB: offsets 0 to 65535 are text-like, the
    // next 65536 bytes noise. At most 976 is added, which changes only the two low bytes of the
    // constant (0x6f20 + 0x3d0 = 0x72f0), so the other six repeat.
    if ((i >> 16) % 2 == 0) v = 0x2065687420666f20ull + (i % 977);  // text-like, compressible
    memcpy(&data[i], &v, 8);
  }
  std::printf("bnp4-bench: %ld MiB (runs of text and noise) in writes of %ld KiB, over loopback into the simple store\n",
              size_mb, chunk_kb);
  bool ok = true;
  for (int compression : {0, 7}) {
    // mkdtemp writes the final name into its argument, so this has to be a writable array.
    char tmpl[] = "/tmp/bnp4-bench-XXXXXX";
    std::string dir = mkdtemp(tmpl);
    bp_settings_t *s = bp_settings_create();
    bp_settings_set(s, BP_SETTING_COMPRESSION_FUNCTION, compression);
    bp_handle_t *handle = nullptr;
    bp_session_handle_t *session = nullptr;
    ok = check(vd_store_init(dir.c_str(), s), "init") &&
         check(bp_handle_open_local(&vd_store_ops, nullptr, dir.c_str(), 0, &handle), "open") &&
         check(bp_session_handle_create(handle, nullptr, &session), "session");
    bp_settings_destroy(s);
    if (!ok) return 1;
    // The settings used from here on come from the opened store, as the ones it was created with
    // are already destroyed.
    const bp_settings_t *settings = bp_handle_get_settings(handle);
    const double mean = static_cast<double>(bp_settings_get(settings, BP_SETTING_MEAN_BLOCKLET_LENGTH));
    // With a mean of 64 KiB, for example, a full menu covers 64 MiB, which makes 16 menus per GiB.
    const double bound = static_cast<double>(1ull << 30) / (1024 * mean);
    // The client gathers a menu's worth (1024 mean blocklets) within its 12 MiB.
    double parse = parse_rate(settings, data, chunk, std::min<uint64_t>(12u << 20, static_cast<uint64_t>(1024 * mean)));
    result_t first, repeated;
    ok = store(session, settings, data, chunk, &first);
    std::printf("compression %s (codec %u):\n", compression == 0 ? "off" : "on", first.codec);
    if (ok) print("first", first, parse, bytes, bound);
    // Runs on the same session and store, which already hold every blocklet of the first pass.
    ok = ok && store(session, settings, data, chunk, &repeated);
    if (ok) print("repeated", repeated, parse, bytes, bound);
    if (ok) {
      bool found = false;
      bp_handle_retrieve_stream_t *r = nullptr;
      std::vector<uint8_t> back(bytes);
      uint64_t got = 0;
      found = check(bp_handle_retrieve_stream_create(session, nullptr, repeated.tag.data(),
                                                     static_cast<uint32_t>(repeated.tag.size()), 1, false, nullptr, &r),
                    "retrieve") &&
              check(bp_handle_retrieve_stream_read(r, nullptr, back.data(), bytes, &got), "read");
      // The length, the bytes and the tags must all agree: storing equal data twice has to give
      // equal tags.
      ok = found && got == bytes && back == data && first.tag == repeated.tag;
      if (r != nullptr) es_free(bp_handle_retrieve_stream_destroy(r, nullptr));
      std::printf("  read back: %s\n", ok ? "identical" : "DIFFERENT");
    }
    es_free(bp_session_handle_destroy(session, nullptr));
    // The close stands left of && so that it runs even when an earlier step failed.
    ok = check(bp_handle_close_local(handle, true), "close") && ok;
    (void)!system(("rm -rf '" + dir + "'").c_str());
    if (!ok) break;
  }
  return ok ? 0 : 1;
}
