// vd-probe: a Vuridodid session from the command line, for tests and for
// looking at a server: greeting, Hello, SelectServer, Authenticate, the two
// selections and Open, then one of
//   ping                 Ping
//   query TAG            QueryBLOB (reference count, length, four values)
//   length TAG           QueryBLOBLength
//   put FILE|-           StreamBLOB: stores the bytes as a new BLOB, prints its tag
//   get TAG FILE|-       StreamBLOB: writes the BLOB (or --offset/--length of it)
//   addref TAG N         StoreParsedTag: adds N references
//   lput FILE            StoreLocalBLOB: the server reads FILE (a path on the
//                        server's machine) into a new BLOB, prints its tag
//   lget TAG FILE        RetrieveLocalBLOB: the server writes the BLOB (or
//                        --offset/--length of it) into FILE, cut after it
// with --chunk N (bytes per command, default 1 MiB), --filter 1|3|4 (put),
// --async N (get: N asynchronous requests of one chunk in flight) and --shm
// (data through a POSIX shared-memory segment of one chunk).
// and Close and End. TAG is hexadecimal. A password never comes from the
// command line: --password-file FILE (first line), or --password-text with
// an "EncryptedPW-" text whose keyring password is in VD_KEYRING_PASSWORD.
// Prints one result line; exits 0 on success, 1 with the error's code and
// text otherwise. With --sml-config TEXT and/or --sml-interfaces TEXT the
// session asks for SML strands after SelectServer (when the server offers
// the feature) and first prints "sml strands=N" (0: not agreed) and
// "sml peers=HOST,..." (the strands' server addresses, sorted); with
// --sml-report the strands' report (rates, bytes, penalties) goes to the
// standard error after the command.
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <fstream>
#include <string>
#include <vector>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/quillib.h"
#include "lib_quillon_c/core/shared_memory.h"
#include "lib_quillon_c/crypt/keyring.h"
#include "lib_quillon_c/net/clientsv.h"
#include "lib_quillon_c/net/multi_link_socket.h"
#include "lib_quillon_c/net/rs_sml.h"
#include "lib_quillon_c/net/rs_sml_config.h"
#include "lib_quillon_c/net/rs_sml_threads.h"
#include "lib_quillon_c/net/rs_socket.h"
#include "lib_quillon_c/net/transact.h"
#include "lib_quillon_c/text/rope.h"
#include "vuridodid/lib/base/bp_credential.h"
#include "vuridodid/lib/base/bp_error.h"
#include "vuridodid/lib/base/bp_server_features.h"
#include "vuridodid/lib/handle/bp_handle.h"
#include "vuridodid/lib/handle/bp_retrieve_request.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/lib/base/bp_statistics.h"
#include "vuridodid/lib/base/bp_stream_buffer.h"
#include "vuridodid/lib/proto/bp_trans.h"
#include "vuridodid/lib/proto/bp_trans_authenticate.h"
#include "vuridodid/lib/proto/bp_trans_interactive.h"
#include "vuridodid/lib/proto/bp_trans_open.h"
#include "vuridodid/lib/proto/bp_trans_ping.h"
#include "vuridodid/lib/proto/bp_trans_query.h"
#include "vuridodid/lib/proto/bp_trans_retrieve.h"
#include "vuridodid/lib/proto/bp_trans_select.h"
#include "vuridodid/lib/proto/bp_trans_store.h"
#include "vuridodid/lib/proto/bp_trans_store_parsed.h"
#include "vuridodid/lib/proto/bp_trans_stream.h"
#include "vuridodid/lib/proto/bp_trans_transaction.h"

namespace {

// Defaults describe a plain session with the whole BLOB in 1 MiB commands. main fills this once
// and probe only reads it; some calls get pointers into its strings, so it must outlive the
// session.
struct options {
  std::string host = "127.0.0.2", vserver, method = "None", password_file, password_text, tls;
  std::string tls_name, command, tag, sml_config, sml_interfaces;
  unsigned port = 1062;
  uint32_t differencing = 0;
  uint64_t read_timeout_ms = 0;
  bool allow_system = false;
  std::string file;
  // A length of UINT64_MAX means "to the end", which is also how probe recognises that no range
  // was asked for. count is used by addref alone.
  uint64_t offset = 0, length = UINT64_MAX, chunk = 1u << 20, count = 0;
  uint32_t filter = 1, async = 0;
  bool shm = false;
  bool sml_report = false;
};

// Returns 2, so a bad command line can be told apart from a failed session, which exits with 1.
int usage() {
  fprintf(stderr,
          "usage: vd-probe [--host H] [--port P] [--vserver ID] [--method NAME] "
          "[--password-file FILE | --password-text EncryptedPW-...] [--allow-system] "
          "[--tls CA:CERT:KEY[:CRL]] [--tls-name NAME] [--differencing 0|3|4] [--read-timeout MS] "
          "[--sml-config TEXT] [--sml-interfaces TEXT] [--sml-report] "
          "[--chunk N] [--offset N] [--length N] [--filter 1|3|4] [--async N] [--shm] "
          "ping | query TAG | length TAG | put FILE|- | get TAG FILE|- | addref TAG N | lput FILE | lget TAG FILE\n");
  return 2;
}

// Takes ownership of e: the code and text are read first, then the error is freed, so callers must
// not touch it afterwards. The constant 1 lets them return the result directly as exit status.
int report(error_stack_t *e, const char *step) {
  fprintf(stderr, "vd-probe: %s failed: %d %s\n", step, es_get_code(e), es_text(e, ES_LAYOUT_LINE));
  es_free(e);
  return 1;
}

// The file wins if both sources are given; with neither, the password is empty and that counts as
// success. False means a source was named but could not be used.
bool password_of(const options &o, std::string *password) {
  if (!o.password_file.empty()) {
    std::ifstream in(o.password_file);
    if (!in) return false;
    // Only the newline is dropped, so a carriage return at the end of the line would stay part of
    // the password. An empty file gives an empty password, not a failure.
    std::getline(in, *password);
    return true;
  }
  if (!o.password_text.empty()) {
    const char *keyring = getenv("VD_KEYRING_PASSWORD");
    // Text that is not in the encrypted form is refused instead of being taken as a clear
    // password, and so is a missing keyring password.
    if (!keyring_is_encrypted(o.password_text.c_str()) || keyring == nullptr) return false;
    rope_t *clear = rope_create_str(nullptr);
    bool ok = keyring_decrypt(o.password_text.c_str(), keyring, clear);
    if (ok) *password = rope_str(clear);
    rope_destroy(clear);
    return ok;
  }
  password->clear();
  return true;
}

// Appends 1 to 32 bytes to tag, so the vector must come in empty: "0aff" gives 0x0a, 0xff. An odd
// number of digits is refused, and a false return can leave the bytes decoded so far in the
// vector.
bool hex_tag(const std::string &hex, std::vector<uint8_t> *tag) {
  if (hex.empty() || hex.size() % 2 != 0 || hex.size() > 64) return false;
  for (size_t i = 0; i < hex.size(); i += 2) {
    char *end = nullptr;
    std::string byte = hex.substr(i, 2);
    long v = strtol(byte.c_str(), &end, 16);
    // strtol stops at the first character it cannot use: for "1g" it returns 1 with end on the
    // "g", and this test rejects the pair.
    if (*end != 0) return false;
    tag->push_back(static_cast<uint8_t>(v));
  }
  return true;
}

std::string hex_of(const uint8_t *p, uint64_t n) {
  std::string s;
  // Room for two digits and the terminating NUL that snprintf writes.
  char b[3];
  for (uint64_t i = 0; i < n; ++i) {
    snprintf(b, sizeof b, "%02x", p[i]);
    s += b;
  }
  return s;
}

// write may take fewer bytes than offered, so the loop moves on by what was accepted until nothing
// is left. An interrupted call is repeated. Callers build their error from errno, so nothing that
// could change it may run between a failed write and the return.
bool write_all(int fd, const uint8_t *p, uint64_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<uint64_t>(w);
  }
  return true;
}

// A POSIX segment of one chunk that both sides map.
struct segment_t {
  // Both stay null until create has run, which lets a segment be declared even when --shm is off:
  // the destructor then has nothing to do.
  rope_t *name = nullptr;
  shared_memory_t *map = nullptr;
  // Call at most once per object. The name rope is handed to the creating call and then used to
  // open the segment; its text is also what put and get pass along with each command, so it has to
  // live as long as the segment is in use.
  error_stack_t *create(uint64_t size) {
    name = rope_create_str(nullptr);
    error_stack_t *e = rs_shared_memory_create("vd-probe", size, 0600, name);
    if (e == nullptr) e = rs_shared_memory_open(name, SHARED_MEMORY_POSIX, PROT_READ | PROT_WRITE, &map);
    return e;
  }
  // Valid only after create returned null, since map is not set before that.
  uint8_t *data() { return static_cast<uint8_t *>(rs_shared_memory_address(map)); }
  ~segment_t() {
    if (map != nullptr) {
      // A failure to remove the segment is dropped because a destructor cannot hand an error back.
      // The removal works through map, so it has to come before map is destroyed.
      es_free(rs_shared_memory_remove(map));
      rs_shared_memory_destroy(map);
    }
    if (name != nullptr) rope_destroy(name);
  }
};

// Reads the input in chunks into a newly created stream and prints the tag once the stream has
// finished. The returned error, if there is one, belongs to the caller.
error_stack_t *put(const options &o, const bp_trans_stream_client_t *client) {
  int fd = o.file == "-" ? 0 : open(o.file.c_str(), O_RDONLY);
  if (fd < 0) return es_from_errno("vd-probe: cannot open \"%s\".", o.file.c_str());
  bp_stream_filter_options_t filter;
  bp_store_options_t store;
  bp_stream_filter_options_init(&filter);
  bp_store_options_init(&store);
  filter.filter_mode = static_cast<uint8_t>(o.filter);
  bp_transaction_stream_t *stream = nullptr;
  error_stack_t *e = bp_client_open_stream(client, BP_TRANS_STREAM_CREATE, BP_TRANS_STREAM_WRITE_ONLY,
                                           &filter, &store, 0, nullptr, nullptr, &stream);
  segment_t segment;
  if (e == nullptr && o.shm) e = segment.create(o.chunk);
  std::vector<uint8_t> buffer(o.chunk);
  // Ends on an error or on a chunk with no bytes. With 1 MiB chunks, 2.5 MiB of input gives writes
  // of 1, 1 and 0.5 MiB, then an empty round that leaves the loop. Empty input goes to the finish
  // without a single write.
  while (e == nullptr) {
    uint8_t *p = o.shm ? segment.data() : buffer.data();
    uint64_t have = 0;
    while (have < o.chunk) {  // whole chunks, whatever the pipe gives at once
      ssize_t n = read(fd, p + have, o.chunk - have);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) e = es_from_errno("vd-probe: cannot read \"%s\".", o.file.c_str());
      // End of input or an error; have keeps what was already read, so a short last chunk is still
      // sent after end of input.
      if (n <= 0) break;
      have += static_cast<uint64_t>(n);
    }
    if (e != nullptr || have == 0) break;
    // With --shm the bytes already lie in the segment, so only its name, the offset 0 and the
    // length are passed.
    e = o.shm ? bp_trans_stream_write_shared_memory(stream, rope_str(segment.name), SHARED_MEMORY_POSIX, 0, have)
              : bp_trans_stream_write(stream, p, have);
  }
  // 32 bytes is also the longest tag that hex_tag accepts.
  uint8_t tag[32];
  // The segment is released while the stream is still open, before the finish that yields the tag.
  if (e == nullptr && o.shm) e = bp_trans_stream_release_shared_memory(stream, rope_str(segment.name));
  if (e == nullptr) e = bp_trans_stream_finish(stream, tag);
  if (stream != nullptr) {
    // Reached with an open stream when an earlier step failed. The error from closing is dropped
    // so that the first one, in e, is the one reported.
    if (!bp_trans_stream_is_closed(stream)) es_free(bp_trans_stream_close(stream));
    bp_operation_statistics_t stats;
    bp_operation_statistics_init(&stats);
    // Must be asked before the stream is destroyed. A failure here only leaves out the statistics
    // line; the put still succeeds. The tag goes to standard output and the statistics to standard
    // error, so a script can capture the tag alone.
    error_stack_t *s = bp_trans_stream_get_operation_statistics(stream, &stats);
    if (e == nullptr) {
      printf("%s\n", hex_of(tag, stream->tag_width).c_str());
      if (s == nullptr)
        fprintf(stderr, "vd-probe: input %llu unique %llu\n", static_cast<unsigned long long>(stats.input_bytes),
                static_cast<unsigned long long>(stats.unique_bytes_before_compression));
    }
    es_free(s);
    bp_trans_stream_destroy(stream, nullptr);
  }
  // Standard input was not opened here, so it is left open.
  if (fd != 0) close(fd);
  return e;
}

// Asynchronous requests of one chunk each, N in flight, written in order.
error_stack_t *get_async(const options &o, bp_transaction_stream_t *stream, int fd, uint64_t end) {
  error_stack_t *e = nullptr;
  // next is the first offset not yet requested, written the first not yet output. ready holds
  // requests that came back before their turn, keyed by offset so that begin() is the lowest.
  uint64_t next = o.offset, written = o.offset, in_flight = 0;
  std::map<uint64_t, bp_retrieve_stream_request_t *> ready;
  while (e == nullptr && written < end) {
    // Parked results count against the limit as well as those in flight, which bounds memory:
    // --async 4 with 1 MiB chunks holds at most 4 MiB of buffers. If the chunk due next is slow,
    // no new requests are made until it arrives.
    while (e == nullptr && next < end && in_flight + ready.size() < o.async) {
      uint64_t n = end - next < o.chunk ? end - next : o.chunk;
      bp_retrieve_stream_request_t *r = bp_retrieve_stream_request_create(bp_stream_buffer_alloc(n), next, n);
      e = bp_trans_stream_async_request(stream, &r, 1);
      if (e != nullptr) {
        // A request that could not be submitted is still owned here, with its buffer, and is in
        // neither the count nor the map.
        bp_stream_buffer_destroy(r->buffer, nullptr);
        bp_retrieve_stream_request_destroy(r);
        break;
      }
      next += n;
      in_flight++;
    }
    if (e != nullptr) break;
    bp_retrieve_stream_request_t *r = nullptr;
    // There is something to wait for at this point: bytes up to end are still due, parked chunks
    // that were next in line have been written, and the loop above has asked for more if the
    // window was empty.
    e = bp_trans_stream_async_result(stream, 0xFFFFFFFFu, nullptr, &r);
    if (e != nullptr) break;
    in_flight--;
    if (r->error != nullptr) {
      e = r->error;
      // The error now belongs to e; clearing the field keeps the request from holding it too.
      r->error = nullptr;
    } else if (r->result != r->length) {
      // A short result counts as a failure, because the chunks behind it were requested at fixed
      // offsets and would leave a gap.
      e = es_new(ES_CODE_INTERNAL, "vd-probe: a request of %llu bytes brought %llu.",
                 static_cast<unsigned long long>(r->length), static_cast<unsigned long long>(r->result));
    }
    // A failed request is parked too: the write loop is then skipped, and the cleanup at the end
    // of the function frees it.
    ready[r->blob_offset] = r;
    // Writes each chunk that is now next in line. With chunks of 100 bytes arriving as 100, 0,
    // 200, the first is parked, the second releases both and moves written to 200, and the third
    // is written at once.
    while (e == nullptr && !ready.empty() && ready.begin()->first == written) {
      bp_retrieve_stream_request_t *first = ready.begin()->second;
      void *address = nullptr;
      e = bp_stream_buffer_map(first->buffer, &address);
      if (e == nullptr && !write_all(fd, static_cast<uint8_t *>(address), first->result))
        e = es_from_errno("vd-probe: cannot write the output.");
      written += first->result;
      ready.erase(ready.begin());
      bp_stream_buffer_destroy(first->buffer, nullptr);
      bp_retrieve_stream_request_destroy(first);
    }
  }
  // Only an error leaves entries here; on success written has reached end and the map is empty.
  for (auto &item : ready) {
    bp_stream_buffer_destroy(item.second->buffer, nullptr);
    bp_retrieve_stream_request_destroy(item.second);
  }
  return e;
}

// Copies the chosen range of the BLOB to the output, in order. The output file is created or
// emptied before the server is asked for the BLOB, so a failed get can leave it empty or cut
// short.
error_stack_t *get(const options &o, const bp_trans_stream_client_t *client, const std::vector<uint8_t> &tag) {
  int fd = o.file == "-" ? 1 : open(o.file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return es_from_errno("vd-probe: cannot create \"%s\".", o.file.c_str());
  bp_transaction_stream_t *stream = nullptr;
  error_stack_t *e = bp_client_open_stream(client, BP_TRANS_STREAM_OPEN, BP_TRANS_STREAM_READ_ONLY, nullptr,
                                           nullptr, 1, tag.data(), nullptr, &stream);
  if (e == nullptr && tag.size() != stream->tag_width)
    e = es_new(ES_CODE_INVALID_ARGUMENT, "vd-probe: the tag must have %u bytes.", stream->tag_width);
  uint64_t end = 0;
  if (e == nullptr) {
    uint64_t length = bp_trans_stream_get_length(stream);
    uint64_t start = o.offset < length ? o.offset : length;
    // Compares against what is left instead of adding first, so a length of UINT64_MAX cannot
    // overflow. For a BLOB of 100 bytes, offset 30 with length 20 ends at 50, without a length at
    // 100; offset 150 is pulled back to 100 and copies nothing.
    end = o.length < length - start ? start + o.length : length;
    e = bp_trans_stream_seek(stream, start);
  }
  segment_t segment;
  if (e == nullptr && o.shm) e = segment.create(o.chunk);
  if (e == nullptr && o.async > 0) {
    // This path names an offset in each request and does not go by the stream position set above.
    e = get_async(o, stream, fd, end);
  } else {
    std::vector<uint8_t> buffer(o.chunk);
    // The stream position drives the loop, so a read that brings less than asked is followed by
    // another for the rest.
    while (e == nullptr && bp_trans_stream_tell(stream) < end) {
      uint64_t want = end - bp_trans_stream_tell(stream) < o.chunk ? end - bp_trans_stream_tell(stream) : o.chunk;
      uint64_t got = 0;
      uint8_t *p = o.shm ? segment.data() : buffer.data();
      e = o.shm ? bp_trans_stream_read_shared_memory(stream, rope_str(segment.name), SHARED_MEMORY_POSIX, 0, want, &got)
                : bp_trans_stream_read(stream, p, want, &got);
      // Without this check a read that brings nothing would leave the position unchanged and the
      // loop would never end.
      if (e == nullptr && got == 0) e = es_new(ES_CODE_INTERNAL, "vd-probe: the BLOB ended early.");
      if (e == nullptr && !write_all(fd, p, got)) e = es_from_errno("vd-probe: cannot write the output.");
    }
  }
  if (e == nullptr && o.shm) e = bp_trans_stream_release_shared_memory(stream, rope_str(segment.name));
  if (stream != nullptr) {
    if (!bp_trans_stream_is_closed(stream)) {
      // The stream is finished even after a failure, but then its own error is dropped in favour
      // of the earlier one. No tag is asked for, as nothing was stored.
      error_stack_t *f = bp_trans_stream_finish(stream, nullptr);
      if (e == nullptr) e = f;
      else es_free(f);
    }
    bp_trans_stream_destroy(stream, nullptr);
  }
  if (fd != 1) close(fd);
  return e;
}

// The process's SML instance for the session, configured and running;
// null when no SML text was given.
rs_sml_t *start_sml(const options &o, error_stack_t **e) {
  *e = nullptr;
  // A null result with no error is the normal case without SML. If a later step fails, the
  // instance is returned along with the error and the caller has to destroy it.
  if (o.sml_config.empty() && o.sml_interfaces.empty()) return nullptr;
  rs_sml_t *sml = rs_sml_new();
  *e = rs_sml_configure(sml, nullptr, o.sml_config.c_str(), o.sml_interfaces.c_str());
  // A client's own listener is not needed: any free port will do.
  rs_sml_set_port(sml, 0);
  if (*e == nullptr && !sml_threads_start(sml->threads)) *e = es_new(50004, "The SML threads did not start.");
  return sml;
}

// Runs the session as a chain: each step runs only while e is null and sets step first, so the
// report at the end names the one that failed. The credential stays the caller's.
int probe(const options &o, bp_credential_t *credential) {
  client_server_t *cs = nullptr;
  error_stack_t *e = nullptr;
  rs_sml_t *sml = start_sml(o, &e);
  if (e != nullptr) {
    if (sml != nullptr) rs_sml_destroy(sml);
    return report(e, "SML configuration");
  }
  e = cs_connect(o.host.c_str(), o.port, 60000, 0, nullptr, sml, nullptr, &cs);
  if (e != nullptr && sml != nullptr) rs_sml_destroy(sml);
  if (e != nullptr) return report(e, "connect");
  // A server that stops answering ends the probe after this long.
  if (o.read_timeout_ms != 0) cs_set_read_timeout(cs, o.read_timeout_ms);
  int result = 1;
  transact_t *tr = nullptr;
  rope_t *banner = rope_create_str(nullptr), *offer = rope_create_str(nullptr);
  rope_t *dir = rope_create_str(nullptr);
  bp_server_features_t *features = nullptr;
  bp_settings_t *settings = bp_settings_create();
  bp_auth_client_options_t auth = {o.allow_system, o.tls_name.empty() ? nullptr : o.tls_name.c_str()};
  uint32_t compression = 0, version = 0, count = 0;
  uint64_t set = 0;
  const char *step = "greeting";
  e = bp_trans_check_greeting(cs);
  if (e == nullptr) {
    // Made only after the greeting was accepted, hence the null check in the cleanup.
    tr = tr_new(cs);
    step = "Hello";
    e = bp_trans_hello_client(tr, nullptr, banner, &features);
  }
  if (e == nullptr) {
    step = "SelectServer";
    e = bp_trans_select_server_client(tr, o.host.c_str(), o.vserver.c_str());
  }
  if (e == nullptr && sml != nullptr) {
    step = "SML";
    // A server without the feature is not an error: the session goes on and the line below reports
    // 0 strands.
    if (bp_server_features_has(features, BP_SERVER_FEATURES_SML)) e = bp_trans_sml_client(tr, sml, nullptr);
    size_t strands = 0;
    std::vector<std::string> peers;
    // The strand list is read only between this lock and the unlock; the addresses are copied out
    // as text so that sorting and printing happen without the lock.
    if (e == nullptr && cs->socket->bundle != nullptr && sml_bundle_find_lock(sml, cs->socket->bundle)) {
      strands = cs->socket->bundle->strands->size();
      for (sml_data_strand_t *s : *cs->socket->bundle->strands) {
        char host[64];
        peers.push_back(sml_host_text(rs_socket_remote_addr(s->socket), host, sizeof host));
      }
      sml_bundle_unlock(cs->socket->bundle);
    }
    std::sort(peers.begin(), peers.end());
    std::string list;
    for (const std::string &p : peers) list += (list.empty() ? "" : ",") + p;
    if (e == nullptr) printf("sml strands=%zu\nsml peers=%s\n", strands, list.c_str());
  }
  if (e == nullptr) {
    step = "Authenticate";
    e = bp_trans_authenticate_client_options(tr, credential, &auth);
  }
  if (e == nullptr) {
    step = "SelectCompression";
    e = bp_trans_select_compression_client(tr, offer, &compression);
  }
  if (e == nullptr) {
    step = "SelectDifference";
    e = bp_trans_select_difference_client(tr, offer, &version, o.differencing);
  }
  if (e == nullptr) {
    step = "Open";
    e = bp_trans_open_client(tr, false, settings, &count, &set, dir);
  }
  std::vector<uint8_t> tag;
  // These commands share the client structure built below and so this branch, although addref,
  // lput and lget do not open a stream.
  bool streamed = o.command == "put" || o.command == "get" || o.command == "addref" ||
                  o.command == "lput" || o.command == "lget";
  if (e == nullptr && streamed) {
    step = "TransactionStart";
    e = bp_trans_transaction_start_client(tr);
    // Only borrows the session's objects, plus the compression agreed on above; nothing is
    // released through it.
    bp_trans_stream_client_t client = {tr, features, settings, compression};
    if (e == nullptr && o.command == "put") {
      step = "StreamBLOB";
      e = put(o, &client);
    } else if (e == nullptr && o.command == "get") {
      step = "StreamBLOB";
      // The result can be ignored because main has already accepted the same text.
      hex_tag(o.tag, &tag);
      e = get(o, &client, tag);
    } else if (e == nullptr && (o.command == "lput" || o.command == "lget")) {
      bp_local_file_options_t file;
      bp_local_file_options_init(&file);
      file.file_name = o.file.c_str();
      if (o.command == "lput") {
        step = "StoreLocalBLOB";
        bp_stream_filter_options_t filter;
        bp_store_options_t store;
        bp_stream_filter_options_init(&filter);
        bp_store_options_init(&store);
        filter.filter_mode = static_cast<uint8_t>(o.filter);
        bp_operation_statistics_t stats;
        // Sized to the tag width in the settings before the call, which writes the new tag into
        // it.
        tag.assign(bp_settings_get_tag_width(settings), 0);
        e = bp_trans_store_local_blob_client(&client, &file, &filter, &store, tag.data(),
                                             static_cast<uint32_t>(tag.size()), &stats);
        if (e == nullptr) {
          for (uint8_t b : tag) printf("%02x", b);
          printf("\n");
        }
      } else {
        step = "RetrieveLocalBLOB";
        hex_tag(o.tag, &tag);
        file.truncate = true;
        // Either option alone makes it a range; the other then keeps its default, offset 0 or "to
        // the end".
        bool range = o.offset != 0 || o.length != UINT64_MAX;
        e = bp_trans_retrieve_local_blob_client(tr, &file, tag.data(), static_cast<uint32_t>(tag.size()),
                                                range, o.offset, o.length, true);
      }
    } else if (e == nullptr) {
      step = "StoreParsedTag";
      hex_tag(o.tag, &tag);
      bp_operation_statistics_t stats;
      e = bp_trans_store_parsed_tag_client(&client, tag.data(), static_cast<uint32_t>(tag.size()),
                                           static_cast<uint32_t>(o.count), false, &stats);
      if (e == nullptr) printf("added %llu\n", static_cast<unsigned long long>(o.count));
    }
    // The result line is already printed by now, so a script must look at the exit status too:
    // finishing the transaction can still fail.
    if (e == nullptr) {
      step = "TransactionFinish";
      e = bp_trans_transaction_finish_client(tr);
    }
  } else if (e == nullptr && o.command == "ping") {
    step = "Ping";
    e = bp_trans_ping_client(tr);
    if (e == nullptr) printf("ping ok\n");
  } else if (e == nullptr) {
    // What remains is query or length, since main turns away unknown commands. They too run inside
    // a transaction, unlike ping.
    step = "TransactionStart";
    e = bp_trans_transaction_start_client(tr);
    if (e == nullptr) {
      hex_tag(o.tag, &tag);
      if (o.command == "length") {
        step = "QueryBLOBLength";
        bool exists = false;
        uint64_t length = 0;
        e = bp_trans_query_blob_length_client(tr, tag.data(), static_cast<uint32_t>(tag.size()), &exists, &length);
        if (e == nullptr) printf("%s %llu\n", exists ? "Yes" : "No", static_cast<unsigned long long>(length));
      } else {
        step = "QueryBLOB";
        uint32_t refs = 0, v1 = 0, v2 = 0, v3 = 0, v4 = 0;
        uint64_t length = 0;
        e = bp_trans_query_blob_client(tr, tag.data(), static_cast<uint32_t>(tag.size()), &refs, &length, &v1, &v2, &v3, &v4);
        if (e == nullptr)
          printf("refs=%u length=%llu values=%u,%u,%u,%u\n", refs, static_cast<unsigned long long>(length), v1, v2, v3, v4);
      }
    }
    if (e == nullptr) {
      step = "TransactionFinish";
      e = bp_trans_transaction_finish_client(tr);
    }
  }
  // Written before Close, while the connection still exists.
  if (e == nullptr && sml != nullptr && o.sml_report) {
    rope_t *text = rope_create_str("");
    rs_sml_report(sml, text);
    fputs(rope_str(text), stderr);
    rope_destroy(text);
  }
  // After a failure neither Close nor End is sent; the connection is just closed in the cleanup.
  if (e == nullptr) {
    step = "Close";
    e = bp_trans_close_client(tr);
  }
  if (e == nullptr) {
    step = "End";
    e = bp_trans_end_client(tr);
  }
  result = e == nullptr ? 0 : report(e, step);
  if (features != nullptr) bp_server_features_destroy(features);
  bp_settings_destroy(settings);
  rope_destroy(banner);
  rope_destroy(offer);
  rope_destroy(dir);
  // The transaction layer sits on the connection and goes first. The SML instance was handed to
  // the connection, so it is destroyed last.
  if (tr != nullptr) tr_destroy(tr);
  cs_close(cs);
  if (sml != nullptr) rs_sml_destroy(sml);
  return result;
}

}  // namespace

// Checks the whole command line, tag included, before the library starts or a connection is made.
// Options and positional arguments may be mixed; the first positional one is the command.
int main(int argc, char **argv) {
  options o;
  std::vector<std::string> rest;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--allow-system") {
      o.allow_system = true;
      continue;
    }
    if (a == "--shm") {
      o.shm = true;
      continue;
    }
    if (a == "--sml-report") {
      o.sml_report = true;
      continue;
    }
    // A lone "-" does not match and so remains a positional argument, as put and get need it.
    if (a.rfind("--", 0) != 0) {
      rest.push_back(a);
      continue;
    }
    if (i + 1 >= argc) return usage();
    // The next argument is taken as it stands, even if it begins with "--". When an option is
    // repeated, the last value wins.
    std::string v = argv[++i];
    if (a == "--host") o.host = v;
    else if (a == "--port") o.port = static_cast<unsigned>(atoi(v.c_str()));
    else if (a == "--vserver") o.vserver = v;
    else if (a == "--method") o.method = v;
    else if (a == "--password-file") o.password_file = v;
    else if (a == "--password-text") o.password_text = v;
    else if (a == "--tls") o.tls = v;
    else if (a == "--tls-name") o.tls_name = v;
    else if (a == "--read-timeout") o.read_timeout_ms = strtoull(v.c_str(), nullptr, 10);
    else if (a == "--differencing") o.differencing = static_cast<uint32_t>(atoi(v.c_str()));
    else if (a == "--sml-config") o.sml_config = v;
    else if (a == "--sml-interfaces") o.sml_interfaces = v;
    else if (a == "--chunk") o.chunk = strtoull(v.c_str(), nullptr, 0);
    else if (a == "--offset") o.offset = strtoull(v.c_str(), nullptr, 0);
    else if (a == "--length") o.length = strtoull(v.c_str(), nullptr, 0);
    else if (a == "--filter") o.filter = static_cast<uint32_t>(atoi(v.c_str()));
    else if (a == "--async") o.async = static_cast<uint32_t>(atoi(v.c_str()));
    else return usage();
  }
  // The chunk limit is 256 MiB, as put and get allocate a buffer of that size up front. A chunk of
  // 0 would make put see the end of input at once. --async and --shm exclude each other because
  // there is just one segment of one chunk, while several requests may be in flight.
  if (rest.empty() || o.chunk == 0 || o.chunk > (256u << 20) || (o.async > 0 && o.shm)) return usage();
  o.command = rest[0];
  if (o.command == "query" || o.command == "length") {
    // Decoded only to check it; the text is kept and probe decodes it again.
    std::vector<uint8_t> tag;
    if (rest.size() != 2 || !hex_tag(rest[1], &tag)) return usage();
    o.tag = rest[1];
  } else if ((o.command == "put" || o.command == "lput") && rest.size() == 2) {
    o.file = rest[1];
  } else if ((o.command == "get" || o.command == "addref" || o.command == "lget") && rest.size() == 3) {
    std::vector<uint8_t> tag;
    if (!hex_tag(rest[1], &tag)) return usage();
    o.tag = rest[1];
    o.file = rest[2];
    // The third argument is stored both ways and the command uses the one it needs: addref the
    // count, get and lget the file name.
    o.count = strtoull(rest[2].c_str(), nullptr, 0);
  } else if (o.command != "ping" || rest.size() != 1) {
    return usage();
  }
  // Static because the library is given its address and may go on using it. It has to be filled
  // and set before quillib_init runs.
  static param_t param;
  bp_param_fill(&param);
  startup_params_set(&param);
  if (!quillib_init()) return 1;
  uint32_t method = bp_security_method_from_name(o.method.c_str());
  bp_credential_t *credential = nullptr;
  error_stack_t *e = nullptr;
  std::string password;
  // TLS takes its credential from the --tls text and needs no password. Other known methods go
  // through password_of, and an unknown name, which gives 0, is refused before connecting.
  if (method == BP_SECURITY_TLS) {
    e = bp_credential_create_from_text(o.method.c_str(), o.tls.c_str(), &credential);
  } else if (method == 0) {
    e = es_new(8, "Invalid security method.");
  } else if (!password_of(o, &password)) {
    e = es_new(8, "The password could not be read.");
  } else {
    e = bp_credential_create_password(method, password.c_str(), &credential);
  }
  // Without a credential no connection is attempted. Either way the result is the exit status, and
  // the library is shut down only after the credential is destroyed.
  int result = e != nullptr ? report(e, "credential") : probe(o, credential);
  bp_credential_destroy(credential);
  quillib_finalise();
  return result;
}
