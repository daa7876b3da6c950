// stream-bench: StreamBLOB over loopback. Stores and retrieves the same
// bytes (random, then a GNU tar stream of /usr/share) through the client
// and server halves over the simple store in a scratch directory, and
// prints MB/s beside a raw TCP copy of the same bytes and the simple
// store's own put and get. Figures only; it never fails on a rate.
//
//   stream-bench [--size-mb N, default 1024] [--chunk-kb N, default 1024]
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
#include "lib_quillon_c/net/transact.h"
#include "tools/bench/bench_util.h"
#include "tools/bench/bench_link.h"
#include "tools/store/vd_store.h"
#include "vuridodid/lib/base/bp_error.h"
#include "vuridodid/lib/handle/bp_handle.h"
#include "vuridodid/lib/base/bp_local_store.h"
#include "vuridodid/lib/base/bp_server_features.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/lib/proto/bp_trans_stream.h"
#include "vuridodid/lib/proto/bp_trans_stream_server.h"

namespace {

// Thread body for the server end of a link. The exception frame is popped on both paths, so an
// exception raised while serving ends this thread's work quietly and the join in round_trip can
// return; the client side reports what it sees as an error.
void serve(transact_t *tr, bp_session_handle_t *session) {
  exception_t frame;
  if (EX_PUSH(frame) == 0) {
    bp_trans_stream_server(tr, nullptr, session, nullptr, 0);
    EX_POP(frame);
  } else {
    EX_POP(frame);
  }
}

// Prints and frees the error, then returns false so the caller can decide whether to go on. The
// text is taken before es_free because it belongs to the error stack.
bool check(error_stack_t *e, const char *what) {
  if (e == nullptr) return true;
  std::fprintf(stderr, "stream-bench: %s: %s\n", what, es_text(e, ES_LAYOUT_LINE));
  es_free(e);
  return false;
}

// Stores piece-sized writes of data up to bytes, then reads them back; MB/s.
bool round_trip(bp_session_handle_t *session, bp_settings_t *settings, bp_server_features_t *features,
                const std::vector<uint8_t> &data, uint64_t bytes, uint64_t chunk, double *store_rate,
                double *get_rate) {
  bench_link l;
  if (!l.open("stream-bench")) return false;
  bp_trans_stream_client_t client = {l.client, features, settings, 0};
  // The server half needs a thread of its own, since this thread drives the client end of the same
  // link.
  std::thread server(serve, l.server, session);
  bp_transaction_stream_t *s = nullptr;
  uint8_t tag[32];
  auto t0 = bench_clock::now();
  bool ok = check(bp_client_open_stream(&client, 1, 1, nullptr, nullptr, 0, nullptr, nullptr, &s), "open");
  for (uint64_t done = 0; ok && done < bytes;) {
    uint64_t n = std::min<uint64_t>(chunk, bytes - done);
    // The corpus is repeated until bytes are sent, and a write never runs past its end. With 2.5
    // MiB of data and 1 MiB chunks the third write is cut to 0.5 MiB and the fourth starts again
    // at offset 0. The data must not be empty, or the remainder would divide by zero; main skips
    // empty inputs.
    uint64_t at = done % data.size();
    n = std::min<uint64_t>(n, data.size() - at);
    ok = check(bp_trans_stream_write(s, data.data() + at, n), "write");
    done += n;
  }
  // Finishing the store fills in the tag, which is the only key the read below has to the data.
  ok = ok && check(bp_trans_stream_finish(s, tag), "finish");
  if (s != nullptr) bp_trans_stream_destroy(s, nullptr);
  // The join comes before the clock is read, so the rate includes the server's remaining work. It
  // also has to precede the return below, because destroying a joinable std::thread terminates the
  // process.
  server.join();
  *store_rate = bytes / bench_secs_since(t0);
  if (!ok) return false;
  // The server function runs a second time on the same link and session, now for the retrieval.
  std::thread reader(serve, l.server, session);
  std::vector<uint8_t> buffer(chunk);
  t0 = bench_clock::now();
  ok = check(bp_client_open_stream(&client, 0, 0, nullptr, nullptr, 1, tag, nullptr, &s), "open for reading");
  while (ok && !bp_trans_stream_is_finished(s)) {
    uint64_t got = 0;
    // A read that succeeds but delivers nothing also clears ok. Without that, a stream that never
    // reports itself finished would keep this loop spinning.
    ok = check(bp_trans_stream_read(s, buffer.data(), chunk, &got), "read") && got > 0;
  }
  ok = ok && check(bp_trans_stream_finish(s, nullptr), "finish reading");
  if (s != nullptr) bp_trans_stream_destroy(s, nullptr);
  reader.join();
  *get_rate = bytes / bench_secs_since(t0);
  return ok;
}

// The simple store's own put and get of the same bytes, no network, into a
// store of its own so that it writes every blocklet too.
void store_alone(const std::string &base, const std::vector<uint8_t> &data, uint64_t bytes, double *put_rate,
                 double *get_rate) {
  // The counter gives each call a new directory (alone-0, alone-1), so one input's blocklets are
  // not already present when the next is stored.
  static int serial = 0;
  std::string dir = base + "/alone-" + std::to_string(serial++);
  bp_handle_t *handle = nullptr;
  bp_session_handle_t *session = nullptr;
  if (!check(vd_store_init(dir.c_str(), nullptr), "init")) return;
  // The entire input is built in memory before the clock starts, so the put is timed without the
  // copying: 64 MiB of data is laid down four times to fill 256 MiB. The same buffer later
  // receives the reads.
  std::vector<uint8_t> whole(bytes);
  for (uint64_t at = 0; at < bytes; at += data.size())
    memcpy(whole.data() + at, data.data(), std::min<uint64_t>(data.size(), bytes - at));
  std::string hex;
  auto t0 = bench_clock::now();
  check(vd_store_put(dir.c_str(), whole.data(), bytes, &hex), "put");
  *put_rate = bytes / bench_secs_since(t0);
  // The put works from the directory path, but the retrieval needs a handle and a session. They
  // are opened between the two timed sections and count in neither.
  if (!check(bp_handle_open_local(&vd_store_ops, nullptr, dir.c_str(), 0, &handle), "open") ||
      !check(bp_session_handle_create(handle, nullptr, &session), "session"))
    return;
  std::vector<uint8_t> tag(hex.size() / 2);
  // Turns the hex text from the put into raw bytes, two digits each: "4f" becomes 79, and 64
  // digits make a 32-byte tag.
  for (size_t i = 0; i < tag.size(); ++i) tag[i] = static_cast<uint8_t>(std::strtoul(hex.substr(2 * i, 2).c_str(), nullptr, 16));
  bp_handle_retrieve_stream_t *r = nullptr;
  t0 = bench_clock::now();
  if (check(bp_handle_retrieve_stream_create(session, nullptr, tag.data(), static_cast<uint32_t>(tag.size()), 1,
                                             false, nullptr, &r),
            "retrieve")) {
    // Starting at 1 lets the loop make its first read; a read of 0 bytes marks the end. Each read
    // overwrites the start of whole, so the contents are timed but not compared.
    uint64_t got = 1;
    while (got > 0 && check(bp_handle_retrieve_stream_read(r, nullptr, whole.data(), 1u << 20, &got), "read")) {
    }
    es_free(bp_handle_retrieve_stream_destroy(r, nullptr));
  }
  *get_rate = bytes / bench_secs_since(t0);
  // The session was created from the handle, so it goes first.
  es_free(bp_session_handle_destroy(session, nullptr));
  check(bp_handle_close_local(handle, true), "close");
}

// Returns at most size bytes of the archive, fewer if it is smaller, and an empty vector if no
// output came. Closing the pipe early may cut tar short, which is fine here because the bytes are
// only used as input data.
std::vector<uint8_t> tar_corpus(size_t size) {
  std::vector<uint8_t> out;
  FILE *p = popen("tar -cf - -C /usr/share . 2>/dev/null", "r");
  if (p != nullptr) {
    out.resize(size);
    size_t got = fread(out.data(), 1, size, p);
    out.resize(got);
    pclose(p);
  }
  return out;
}

}  // namespace

int main(int argc, char **argv) {
  long size_mb = 1024, chunk_kb = 1024;
  if (!bench_store_start(argc, argv, "stream-bench", &size_mb, &chunk_kb)) return 2;
  const uint64_t bytes = static_cast<uint64_t>(size_mb) << 20, chunk = static_cast<uint64_t>(chunk_kb) << 10;
  // mkdtemp writes the final name over the X characters, so this has to be a writable array and
  // not a string literal.
  char tmpl[] = "/tmp/stream-bench-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  std::string main_store = dir + "/stream";
  bp_handle_t *handle = nullptr;
  bp_session_handle_t *session = nullptr;
  if (!check(vd_store_init(main_store.c_str(), nullptr), "init") ||
      !check(bp_handle_open_local(&vd_store_ops, nullptr, main_store.c_str(), 0, &handle), "open") ||
      !check(bp_session_handle_create(handle, nullptr, &session), "session"))
    return 1;
  rope_t *names = bp_server_features_local_names();
  bp_server_features_t *features = bp_server_features_create(nullptr, 0, names);
  rope_destroy(names);
  std::printf("stream-bench: %ld MiB through StreamBLOB over loopback, %ld KiB commands, simple store in %s\n",
              size_mb, chunk_kb, dir.c_str());
  double raw = 0;
  // The better of two runs is kept as the 100% mark for the percentages below.
  for (int k = 0; k < 2; ++k) raw = std::max(raw, bench_raw_tcp("127.0.0.2", bytes, chunk));
  std::printf("%-34s %9.1f MB/s\n", "raw TCP socket", raw / 1e6);
  struct {
    const char *name;
    std::vector<uint8_t> data;
  } inputs[] = {{"random", bench_corpus(64u << 20).back().bytes}, {"tar of /usr/share", tar_corpus(256u << 20)}};
  for (auto &in : inputs) {
    // Covers a system where tar gave no output; round_trip relies on the data not being empty.
    if (in.data.empty()) continue;
    double put = 0, get = 0, alone_put = 0, alone_get = 0;
    // Both inputs go through one session into the same store. If one fails, its figures are left
    // out and the next is still tried.
    if (!round_trip(session, bp_handle_get_settings(handle), features, in.data, bytes, chunk, &put, &get)) continue;
    // Capped at 256 MiB because store_alone holds all of its input in memory.
    store_alone(dir, in.data, std::min<uint64_t>(bytes, 256u << 20), &alone_put, &alone_get);
    std::printf("%-18s StreamBLOB store %9.1f MB/s  retrieve %9.1f MB/s  (raw TCP %.0f%% / %.0f%%)\n", in.name,
                put / 1e6, get / 1e6, raw > 0 ? 100 * put / raw : 0, raw > 0 ? 100 * get / raw : 0);
    std::printf("%-18s simple store put %9.1f MB/s  get      %9.1f MB/s  (no network)\n", in.name, alone_put / 1e6,
                alone_get / 1e6);
  }
  // Features, session and handle are released before the directory that holds the store is
  // removed.
  bp_server_features_destroy(features);
  es_free(bp_session_handle_destroy(session, nullptr));
  check(bp_handle_close_local(handle, true), "close");
  std::string rm = "rm -rf '" + dir + "'";
  (void)!std::system(rm.c_str());
  quillib_finalise();
  return 0;
}
