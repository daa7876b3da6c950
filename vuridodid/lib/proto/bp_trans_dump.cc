// bp_trans_dump: Dump, both halves.
#include "vuridodid/lib/proto/bp_trans_dump.h"

#include <strings.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/misc.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/io/log.h"
#include "lib_quillon_c/io/miscsys.h"
#include "lib_quillon_c/io/o_stream.h"
#include "lib_quillon_c/io/rs_observe.h"
#include "lib_quillon_c/net/rs_sml.h"
#include "lib_quillon_c/text/array.h"
#include "lib_quillon_c/text/dg_counts.h"
#include "lib_quillon_c/text/rope.h"
#include "lib_quillon_c/text/rs_string.h"
#include "vuridodid/lib/base/bp_dump_context.h"
#include "vuridodid/lib/proto/bp_trans.h"

// ---- client -------------------------------------------------------------------------------

namespace {

// Moves the server's text waiting on channel 0 to output in pieces of at most 16384 bytes: 40000
// waiting bytes go out as 16384, 16384 and 7232. It returns once nothing is waiting and does not
// wait for more. With a null output the bytes are still taken, so the channel does not fill up
// with text nobody wants.
void drain_text(transact_t *tr, o_stream_t *output) {
  char buffer[16384];
  for (uint64_t n; (n = tr_channel_available(tr, 0)) > 0;) {
    uint64_t take = n < sizeof buffer ? n : sizeof buffer;
    tr_channel_take(tr, 0, buffer, take);
    if (output != nullptr) os_write(output, buffer, take);
  }
}

}  // namespace

// Runs one Dump from the client's end. Argument i goes out on channel 3 + i and the type on
// channel 1; back come the dump text on channel 0, an error stack on channels 1 and 2, and a
// counts tuple on channel 3. Both output and counts may be null. The result is the server's error
// stack or one made here for a bad tuple, null when there is neither.
error_stack_t *bp_trans_dump_client(o_stream_t *output, dg_counts_t *counts, transact_t *tr, const char *type,
                                    const rope_t *const *args, uint32_t count) {
  RS_ASSERT(count <= BP_DUMP_ARGUMENTS_MAX, "Too many arguments.");
  // The clamp keeps the loop below within the allowed argument channels even where the assertion
  // lets execution go on.
  if (count > BP_DUMP_ARGUMENTS_MAX) count = BP_DUMP_ARGUMENTS_MAX;
  return bp_trans_client_guard(tr, [&](error_stack_t **held) {
    bp_trans_write_text(tr, 0, "Dump");
    for (uint32_t i = 0; i < count; i++) {
      const rope_t *a = args != nullptr ? args[i] : nullptr;
      // A null argument, or a null args array, is sent as an empty, ended channel, so later
      // arguments keep their numbers: with args[0] null, args[1] still travels on channel 4.
      if (a != nullptr) tr_write_bytes_eoc(tr, 3 + i, rope_data(a), rope_length(a));
      else tr_write_bytes_eoc(tr, 3 + i, "", 0);
    }
    // The type must go last. The server waits for channel 1 and then reads the argument channels
    // as they stand, so an argument written after the type could be missed.
    bp_trans_write_text(tr, 1, type);
    bool cancel_sent = false;
    // Text is passed on after each parcel, so output appears while the server is still dumping and
    // little of it is held in memory.
    while (!tr_eot_received(tr)) {
      tr_receive_parcel(tr);
      drain_text(tr, output);
      // Termination is noticed only between parcels. Cancel is a request, sent once; the loop then
      // goes on until the server ends its side, so the error stack and the tuple are still read in
      // the normal way.
      if (ms_terminating() && !cancel_sent) {
        bp_trans_write_text(tr, 2, "Cancel");
        // Flushed at once, because the word is of use only while the server is still at work on
        // the dump.
        tr_flush_channel_raise(tr, 2);
        cancel_sent = true;
      }
    }
    // Needed when the server's end had already arrived before the loop: its body then never ran
    // and the text is still waiting.
    drain_text(tr, output);
    tr_send_eot(tr);
    *held = bp_trans_read_error_stack(tr, 1, 2);
    char tuple[BP_TRANS_TEXT_MAX + 1];
    // An absent or empty tuple gives n == 0 and leaves the caller's counts as they were; that is
    // not an error.
    uint64_t n = bp_trans_read_text(tr, 3, tuple, sizeof tuple);
    if (n > 0 && counts != nullptr) {
      dg_counts_t got = {};
      // The tuple is parsed into a local first, so a malformed one cannot leave counts half
      // changed. A good one is added, not assigned, so one counts object can total several dumps.
      if (dg_parse_tup(&got, tuple)) dg_add(counts, &got);
      else if (*held == nullptr) *held = es_new(ES_CODE_VD_NETWORK, "Received invalid diagnostic tuple from the server.");
      else {
        // The server's own messages are kept and this one joins them, but the code becomes the
        // network one: a reply that cannot be parsed outranks whatever the dump itself reported.
        es_add(*held, "Received invalid diagnostic tuple from the server.");
        es_set_code(*held, ES_CODE_VD_NETWORK);
      }
    }
    tr_receive_until_eot(tr);
    tr_end(tr);
    return *held;
  });
}

namespace {

// A client call's arguments as ropes, freed with it.
struct client_args_t {
  // Owned here, in channel order: ropes[0] goes to channel 3, ropes[1] to channel 4. The order of
  // the chained calls is therefore part of the protocol and must match the channels that the
  // type's parser reads on the server.
  std::vector<rope_t *> ropes;
  // In the one-expression chains below, the temporary lives to the end of the full expression, so
  // the ropes outlast run() and are freed just after it.
  ~client_args_t() {
    for (rope_t *r : ropes) rope_destroy(r);
  }
  client_args_t &text(const char *t) {
    ropes.push_back(rope_create_str(t));
    return *this;
  }
  // Both words are sent in full, but the server compares with the yes word only, so the no word is
  // simply something else.
  client_args_t &flag(bool set, const char *yes, const char *no) { return text(set ? yes : no); }
  client_args_t &number(uint64_t n) {
    // The largest uint64_t has 20 digits, so 24 bytes hold it with its NUL.
    char b[24];
    snprintf(b, sizeof b, "%" PRIu64, n);
    return text(b);
  }
  // Writes the numbers in decimal with commas between them: {5, 9} becomes "5,9". A null list or a
  // zero count gives an empty argument, which still takes up its channel.
  client_args_t &clusters(const uint32_t *list, uint64_t count) {
    rope_t *r = rope_create_str(nullptr);
    for (uint64_t i = 0; list != nullptr && i < count; i++) {
      // The longest item is a comma, ten digits and the NUL, 12 bytes in all.
      char b[16];
      snprintf(b, sizeof b, i == 0 ? "%u" : ",%u", list[i]);
      rope_append_str(r, b);
    }
    ropes.push_back(r);
    return *this;
  }
  // Copies by length, so binary content with zero bytes survives and the caller keeps its own
  // rope. Null becomes an empty argument.
  client_args_t &bytes(const rope_t *r) {
    rope_t *copy = rope_create_str(nullptr);
    if (r != nullptr) rope_append_bytes(copy, rope_data(r), rope_length(r));
    ropes.push_back(copy);
    return *this;
  }
  // Checks the argument lengths before anything is written, so an oversized one is refused here
  // with nothing sent on the transaction.
  error_stack_t *run(o_stream_t *output, dg_counts_t *counts, transact_t *tr, const char *type) {
    for (const rope_t *r : ropes)
      if (rope_length(r) > BP_DUMP_LIST_MAX)
        return es_new(ES_CODE_INVALID_ARGUMENT, "A %s dump argument is longer than %u bytes.", type, BP_DUMP_LIST_MAX);
    return bp_trans_dump_client(output, counts, tr, type, ropes.data(), static_cast<uint32_t>(ropes.size()));
  }
};

}  // namespace

// Sends one argument, on channel 3. The rope is copied and stays the caller's; null is sent as
// empty.
error_stack_t *bp_trans_dump_with_argument(o_stream_t *output, dg_counts_t *counts, transact_t *tr,
                                           const char *type, const rope_t *argument) {
  return client_args_t().bytes(argument).run(output, counts, tr, type);
}
// Types run with null counts drop the server's tuple once it has been read; a caller of these
// cannot see the number of warnings.
error_stack_t *bp_trans_dump_work_queue(o_stream_t *o, transact_t *tr) { return client_args_t().run(o, nullptr, tr, "WorkQueue"); }
error_stack_t *bp_trans_dump_retrieve_queue(o_stream_t *o, transact_t *tr) {
  return client_args_t().run(o, nullptr, tr, "RetrieveQueue");
}
error_stack_t *bp_trans_dump_cluster_header_index(o_stream_t *o, dg_counts_t *c, transact_t *tr) {
  return client_args_t().run(o, c, tr, "ClusterHeaderIndex");
}
error_stack_t *bp_trans_dump_cluster_header_log(o_stream_t *o, dg_counts_t *c, transact_t *tr) {
  return client_args_t().run(o, c, tr, "ClusterHeaderLog");
}
error_stack_t *bp_trans_dump_multilink(o_stream_t *o, transact_t *tr) { return client_args_t().run(o, nullptr, tr, "MultiLink"); }
error_stack_t *bp_trans_dump_cluster_cache_index(o_stream_t *o, transact_t *tr) {
  return client_args_t().run(o, nullptr, tr, "ClusterCacheIndex");
}
error_stack_t *bp_trans_dump_cluster_queue(o_stream_t *o, transact_t *tr) {
  return client_args_t().run(o, nullptr, tr, "ClusterQueue");
}
error_stack_t *bp_trans_dump_blob_tree_free_list(o_stream_t *o, transact_t *tr) {
  return client_args_t().run(o, nullptr, tr, "BLOB-Tree-Free-List");
}
// The cycle goes on channel 3 and the flags on 4 and 5, as numbered() reads them for p_cycle.
error_stack_t *bp_trans_dump_cycle(o_stream_t *o, dg_counts_t *c, transact_t *tr, uint32_t cycle, bool list, bool cache) {
  return client_args_t()
      .number(cycle)
      .flag(list, "ListCycleData", "DontListCycleData")
      .flag(cache, "DumpCycleCache", "DontDumpCycleCache")
      .run(o, c, tr, "Cycle");
}
error_stack_t *bp_trans_dump_find_blocklet(o_stream_t *o, transact_t *tr, const rope_t *text) {
  return client_args_t().bytes(text).run(o, nullptr, tr, "Find-Blocklet");
}
// The tag travels as raw bytes, not hex; the server refuses it unless its length equals the tag
// width of the session.
error_stack_t *bp_trans_dump_tag(o_stream_t *o, transact_t *tr, const rope_t *tag, bool meta, bool info) {
  return client_args_t()
      .bytes(tag)
      .flag(meta, "ListMetaData", "DontListMetaData")
      .flag(info, "ClusterInfo", "NoClusterInfo")
      .run(o, nullptr, tr, "Tag");
}
error_stack_t *bp_trans_dump_index_tree(o_stream_t *o, transact_t *tr, bool array, bool graph, uint32_t number) {
  return client_args_t()
      .flag(array, "DumpArray", "NoDumpArray")
      .flag(graph, "DumpGraph", "NoDumpGraph")
      .number(number)
      .run(o, nullptr, tr, "Index-Tree");
}
error_stack_t *bp_trans_dump_cluster_stats(o_stream_t *o, dg_counts_t *c, transact_t *tr, bool yes) {
  return client_args_t().flag(yes, "YES", "NO").run(o, c, tr, "ClusterStats");
}
error_stack_t *bp_trans_dump_cluster(o_stream_t *o, dg_counts_t *c, transact_t *tr, uint64_t cluster, bool data,
                                     bool meta) {
  return client_args_t()
      .number(cluster)
      .flag(data, "DumpData", "DontDumpData")
      .flag(meta, "ListMetaData", "DontListMetaData")
      .run(o, c, tr, "Cluster");
}
error_stack_t *bp_trans_dump_all_blocklets(o_stream_t *o, dg_counts_t *c, transact_t *tr, bool data, bool meta,
                                           uint32_t minimum) {
  return client_args_t()
      .flag(data, "DumpData", "DontDumpData")
      .flag(meta, "ListMetaData", "DontListMetaData")
      .number(minimum)
      .run(o, c, tr, "All-Blocklets");
}
// The helper copies the argument, so the rope made here must still be destroyed after the call.
error_stack_t *bp_trans_dump_cluster_cache(o_stream_t *o, transact_t *tr, bool yes) {
  rope_t *a = rope_create_str(yes ? "YES" : "NO");
  error_stack_t *e = bp_trans_dump_with_argument(o, nullptr, tr, "ClusterCache", a);
  rope_destroy(a);
  return e;
}
error_stack_t *bp_trans_dump_blob_tree(o_stream_t *o, transact_t *tr, bool nodes) {
  rope_t *a = rope_create_str(nodes ? "NODES-YES" : "NODES-NO");
  error_stack_t *e = bp_trans_dump_with_argument(o, nullptr, tr, "BLOB-Tree", a);
  rope_destroy(a);
  return e;
}
error_stack_t *bp_trans_dump_cluster_table(o_stream_t *o, transact_t *tr, bool entire, const uint32_t *clusters,
                                           uint64_t count) {
  return client_args_t()
      .flag(entire, "DumpEntireTable", "DontDumpEntireTable")
      .clusters(clusters, count)
      .run(o, nullptr, tr, "ClusterTable");
}
// clusters() adds one rope even for an empty list, so ropes[0] exists. The list remains its owner,
// as the helper sends a copy. An empty list passes here and is refused by the server in
// p_blob_list.
error_stack_t *bp_trans_dump_blob_list(o_stream_t *o, transact_t *tr, const uint32_t *clusters, uint64_t count) {
  client_args_t list;
  list.clusters(clusters, count);
  if (rope_length(list.ropes[0]) > BP_DUMP_LIST_MAX)
    return es_new(ES_CODE_INVALID_ARGUMENT, "A BLOBList dump argument is longer than %u bytes.", BP_DUMP_LIST_MAX);
  return bp_trans_dump_with_argument(o, nullptr, tr, "BLOBList", list.ropes[0]);
}
// The hash is sent as hex text, two digits to a byte, so a 20-byte hash makes a 40-character
// argument.
error_stack_t *bp_trans_dump_blocklet(o_stream_t *o, dg_counts_t *c, transact_t *tr, const uint8_t *hash,
                                      uint32_t hash_length, uint64_t cluster, bool data, bool meta) {
  rope_t *hex = rope_create_str(nullptr);
  misc_bintohex(hash, hash_length, hex);
  error_stack_t *e = client_args_t()
                         .bytes(hex)
                         .number(cluster)
                         .flag(data, "DumpData", "DontDumpData")
                         .flag(meta, "ListMetaData", "DontListMetaData")
                         .run(o, c, tr, "Blocklet");
  rope_destroy(hex);
  return e;
}

// ---- server -------------------------------------------------------------------------------

namespace {

// One request's decoded state; made before the guard, so nothing with a
// destructor lives in the raising body.
struct request_t {
  transact_t *tr;
  // May be null; p_tag then refuses the request, and other types hand the null on to their entry.
  bp_session_handle_t *session;
  rs_sml_t *sml;
  // May be null, in which case the entries in kTypes run.
  const bp_dump_ops_t *ops;
  char type[BP_TRANS_TEXT_MAX + 1];
  char texts[8][BP_TRANS_TEXT_MAX + 1];  // channels 3 to 10
  // Storage behind args.bytes: the decoded tag or blocklet hash.
  std::vector<uint8_t> bytes;
  // Storage behind args.clusters, filled by cluster_list.
  std::vector<uint32_t> clusters;
  // Its pointers lead into bytes, clusters, texts and type above, so it is valid only as long as
  // this request lives and those members stay unchanged.
  bp_dump_args_t args;
};

void observe(request_t *r, const char *name, const char *value) {
  if (observe_t *o = tr_observe(r->tr)) rs_observe_value(o, name, value, 0);
}

// What a channel holds now, at most limit bytes kept, the rest dropped;
// false when there was more. The client writes its arguments before the
// type, so once the type's channel has ended they have all arrived; a
// channel a client never ended is read as far as it came, never waited
// for.
bool take(transact_t *tr, uint32_t channel, uint64_t limit, std::string *out) {
  // With a limit of 255 and 300 bytes waiting, 255 are kept, 45 are discarded and the result is
  // false. Either way what was waiting is gone, so a second call finds only later arrivals.
  uint64_t n = tr_channel_available(tr, channel);
  uint64_t keep = n < limit ? n : limit;
  out->resize(keep);
  if (keep > 0) tr_channel_take(tr, channel, &(*out)[0], keep);
  if (n > keep) tr_discard(tr, channel, n - keep);
  return n <= limit;
}

// A text argument (255 bytes at most), kept in the request: later calls
// for the same channel give the same text.
const char *text(request_t *r, uint32_t channel) {
  // Valid for channels 3 to 10 only; a lower number would wrap round and index far outside the
  // array.
  char *t = r->texts[channel - 3];
  // An empty text stands for "not read yet", so a channel that was empty is looked at again on the
  // next call.
  if (t[0] == 0 && tr_channel_available(r->tr, channel) > 0) {
    std::string got;
    // The result is ignored on purpose: a longer text is cut to the limit, not refused. Arguments
    // that must arrive whole go through bounded() instead.
    take(r->tr, channel, BP_TRANS_TEXT_MAX, &got);
    snprintf(t, sizeof r->texts[0], "%s", got.c_str());
  }
  return t;
}

// The comparison is exact and respects case. A missing or unknown word counts as false, so a flag
// needs no error path.
bool flag(request_t *r, uint32_t channel, const char *word) { return strcmp(text(r, channel), word) == 0; }

// Parses the channel's text into args.number, which has room for one number per request. The
// parameter after is used as a format with the text as its one argument, so it must be a literal
// with at most one %s.
error_stack_t *number(request_t *r, uint32_t channel, const char *after) {
  const char *why = rs_string_to_u32(text(r, channel), &r->args.number);
  if (why == nullptr) return nullptr;
  error_stack_t *e = es_new(ES_CODE_INVALID_ARGUMENT, "%s", why);
  es_add(e, after, text(r, channel));
  return e;
}

// A bounded argument read whole: the cap keeps a peer's list or hash
// from making us hold what it likes.
error_stack_t *bounded(request_t *r, uint32_t channel, uint64_t limit, std::string *out) {
  // Even on failure out holds the first limit bytes, which lets a caller still record them.
  if (take(r->tr, channel, limit, out)) return nullptr;
  return es_new(ES_CODE_INVALID_ARGUMENT, "Dump type %s received more than %u bytes on channel %u.", r->type,
                static_cast<unsigned>(limit), channel);
}

// Reads a comma-separated list into r->clusters and leaves the raw text in *list for the caller to
// test or observe. One trailing comma is accepted: "5,9," is parsed as "5,9".
error_stack_t *cluster_list(request_t *r, uint32_t channel, std::string *list) {
  if (error_stack_t *e = bounded(r, channel, BP_DUMP_LIST_MAX, list)) return e;
  std::string items = *list;
  if (!items.empty() && items.back() == ',') items.pop_back();  // "%u," items
  // The parser takes a C string and would stop at the NUL, silently ignoring the numbers after it.
  if (items.find('\0') != std::string::npos) return es_new(ES_CODE_INVALID_ARGUMENT, "Cluster list holds a NUL byte.");
  array_t *array = array_new(sizeof(uint32_t));
  error_stack_t *e = bp_trans_parse_cluster_list(array, items.c_str());
  const uint32_t *data = static_cast<const uint32_t *>(array_data(array));
  // Copied because the array is freed two lines down, while args must stay valid until the dump
  // has run. This happens on a parse error too, but run_request then returns before any entry sees
  // the list.
  r->clusters.assign(data, data + array_count(array));
  array_free(array);
  r->args.clusters = r->clusters.data();
  r->args.cluster_count = r->clusters.size();
  return e;
}

error_stack_t *p_none(request_t *) { return nullptr; }

error_stack_t *p_tag(request_t *r) {
  std::string tag;
  if (error_stack_t *e = bounded(r, 3, BP_TRANS_TEXT_MAX, &tag)) return e;
  r->args.flags[0] = flag(r, 4, "ListMetaData");
  r->args.flags[1] = flag(r, 5, "ClusterInfo");
  rope_t *hex = rope_create_str(nullptr);
  misc_bintohex(tag.data(), tag.size(), hex);
  // Observed as hex, since a tag may hold any bytes, and before the checks below, so a refused
  // request is recorded too.
  observe(r, "BLOB Tag", rope_str(hex));
  rope_destroy(hex);
  // The width comes from ops and is asked of the session, so both must be present before the call.
  if (r->session == nullptr || r->ops == nullptr)
    return es_new(ES_CODE_VD_SESSION, "A Tag dump needs a Vuridodid transaction (TransactionStart).");
  uint64_t width = r->ops->tag_width(r->session);
  if (tag.size() != width)
    return es_new(ES_CODE_INVALID_ARGUMENT, "Tag width was %lu but should be %lu.", static_cast<unsigned long>(tag.size()),
                  static_cast<unsigned long>(width));
  r->bytes.assign(tag.begin(), tag.end());
  return nullptr;
}
error_stack_t *p_all_blocklets(request_t *r) {
  r->args.flags[0] = flag(r, 3, "DumpData");
  r->args.flags[1] = flag(r, 4, "ListMetaData");
  return number(r, 5, "Error parsing received received minimum reference count (%s).");
}
error_stack_t *p_blob_list(request_t *r) {
  std::string list;
  error_stack_t *e = cluster_list(r, 3, &list);
  // Unlike ClusterTable, this type has no meaning for an empty list, so it must name at least one
  // cluster.
  if (e == nullptr && list.empty()) return es_new(ES_CODE_INVALID_ARGUMENT, "Didn't receive any cluster number arguments.");
  return e;
}
error_stack_t *p_blob_tree(request_t *r) {
  r->args.flags[0] = flag(r, 3, "NODES-YES");
  return nullptr;
}
error_stack_t *p_blocklet(request_t *r) {
  std::string hash;
  if (error_stack_t *e = bounded(r, 3, BP_DUMP_HASH_HEX_MAX, &hash)) return e;
  // bounded() has already emptied channel 3, so the hash is put where text() would have kept it,
  // as a C string for the observation.
  snprintf(r->texts[0], sizeof r->texts[0], "%s", hash.c_str());
  observe(r, "Cluster Number", text(r, 4));
  observe(r, "Blocklet Hash", r->texts[0]);
  r->args.flags[0] = flag(r, 5, "DumpData");
  r->args.flags[1] = flag(r, 6, "ListMetaData");
  // The number is checked before the hash, so when both are bad the client hears about the cluster
  // number.
  if (error_stack_t *e = number(r, 4, "Error parsing received cluster number.")) return e;
  rope_t *bytes = rope_create_str(nullptr);
  const char *why = misc_hextobin(hash.data(), hash.size(), bytes);
  // misc_hextobin returns null on success; r->bytes is filled only then.
  if (why == nullptr) r->bytes.assign(rope_data(bytes), rope_data(bytes) + rope_length(bytes));
  rope_destroy(bytes);
  if (why == nullptr) return nullptr;
  error_stack_t *e = es_new(ES_CODE_INVALID_ARGUMENT, "%s", why);
  es_add(e, "Error parsing received blocklet hash.");
  return e;
}
// A number on channel 3, observed under its name, then two flags.
error_stack_t *numbered(request_t *r, const char *name, const char *first, const char *second, const char *after) {
  // The text is observed before it is parsed, so a malformed number is recorded as it came. text()
  // keeps it, and number() below gets the same string again.
  observe(r, name, text(r, 3));
  r->args.flags[0] = flag(r, 4, first);
  r->args.flags[1] = flag(r, 5, second);
  return number(r, 3, after);
}
error_stack_t *p_cluster(request_t *r) {
  return numbered(r, "Cluster Number", "DumpData", "ListMetaData", "Error parsing received cluster number.");
}
// Shared by ClusterStats and ClusterCache. The word must be "YES" in capitals, even for
// ClusterStats, whose type name is matched without regard to case.
error_stack_t *p_yes(request_t *r) {
  r->args.flags[0] = flag(r, 3, "YES");
  return nullptr;
}
error_stack_t *p_cluster_table(request_t *r) {
  r->args.flags[0] = flag(r, 3, "DumpEntireTable");
  std::string list;
  error_stack_t *e = cluster_list(r, 4, &list);
  // 120 characters and the three dots make 123, which fits. Only the observation is shortened;
  // r->clusters holds the parsed list.
  if (list.size() > 120) list = list.substr(0, 120) + "...";  // an observation holds 127 characters
  // A bad list is observed as well, since e is returned only at the end.
  observe(r, "Cluster Number", list.empty() ? "All Clusters" : list.c_str());
  observe(r, "Dump Cache?", r->args.flags[0] ? "Yes" : "No");
  return e;
}
error_stack_t *p_cycle(request_t *r) {
  return numbered(r, "Cycle Number", "ListCycleData", "DumpCycleCache", "Error parsing received cycle number.");
}
error_stack_t *p_find_blocklet(request_t *r) {
  // Points into the request's own texts, so it stays valid for the whole dump. As with other
  // texts, at most 255 bytes are kept and a NUL ends it.
  r->args.text = text(r, 3);
  return nullptr;
}
error_stack_t *p_index_tree(request_t *r) {
  r->args.flags[0] = flag(r, 3, "DumpArray");
  r->args.flags[1] = flag(r, 4, "DumpGraph");
  if (rs_string_to_u32(text(r, 5), &r->args.number) == nullptr) return nullptr;
  return es_new(ES_CODE_INVALID_ARGUMENT, "'%s' is not a valid uint32.", text(r, 5));
}
error_stack_t *p_multilink(request_t *r) {
  // This check is what allows write_bundles to use the pointer without testing it.
  if (r->sml == nullptr) return es_new(ES_CODE_NOT_SUPPORTED, "MultiLink is not enabled on this server.");
  return nullptr;
}

// ---- dump operations ----

error_stack_t *d_empty(bp_dump_context_t *, const bp_dump_args_t *, bp_session_handle_t *) { return nullptr; }

// Every multi-link bundle the server holds.
error_stack_t *write_bundles(bp_dump_context_t *context, rs_sml_t *sml) {
  rope_t *report = rope_create_str(nullptr);
  rs_sml_report(sml, report);
  os_write(bp_dump_context_get_output(context), rope_data(report), rope_length(report));
  rope_destroy(report);
  return nullptr;
}

// One row per dump type: how its name is matched, which channels it uses, how its arguments are
// read, and what runs by default.
struct dump_type_t {
  const char *name;
  bool ignore_case;
  // The first channel after the type's arguments. Blocklet reads channels 3 to 6, so its row says
  // 7, and data on 7 to 10 is refused. It must be raised when a type gains an argument.
  uint32_t first_unused;  // 0: no extra-data check
  // Reads the argument channels into the request; a non-null error ends the request before the
  // dump starts.
  error_stack_t *(*parse)(request_t *r);
  bp_dump_entry_t entry;  // null: MultiLink
};

// Names are compared whole, so "BLOB-Tree" and "BLOB-Tree-Free-List" cannot be confused and the
// order of rows does not matter.
const dump_type_t kTypes[] = {
    {"Tag", false, 6, p_tag, d_empty},
    {"All-Blocklets", false, 6, p_all_blocklets, d_empty},
    {"BLOBList", false, 4, p_blob_list, d_empty},
    {"BLOB-Tree-Free-List", false, 0, p_none, d_empty},
    {"BLOB-Tree", false, 4, p_blob_tree, d_empty},
    {"Blocklet", false, 7, p_blocklet, d_empty},
    {"Cluster", false, 6, p_cluster, d_empty},
    {"ClusterStats", true, 4, p_yes, d_empty},
    {"ClusterCache", false, 4, p_yes, d_empty},
    {"ClusterCacheIndex", false, 0, p_none, d_empty},
    {"ClusterQueue", false, 0, p_none, d_empty},
    {"ClusterTable", false, 5, p_cluster_table, d_empty},
    {"ClusterHeaderLog", false, 0, p_none, d_empty},
    {"ClusterHeaderIndex", false, 0, p_none, d_empty},
    {"Cycle", false, 6, p_cycle, d_empty},
    {"Find-Blocklet", false, 4, p_find_blocklet, d_empty},
    {"Index-Tree", false, 6, p_index_tree, d_empty},
    {"MultiLink", false, 0, p_multilink, nullptr},
    {"RetrieveQueue", false, 0, p_none, d_empty},
    {"WorkQueue", false, 0, p_none, d_empty},
};

const dump_type_t *find_type(const char *name) {
  for (const dump_type_t &t : kTypes)
    if ((t.ignore_case ? strcasecmp(t.name, name) : strcmp(t.name, name)) == 0) return &t;
  return nullptr;
}

// Finds the type, refuses surplus arguments, parses the expected ones and then runs the dump. The
// first error ends it and is returned for the caller to send and free.
error_stack_t *run_request(request_t *r, bp_dump_context_t *context) {
  const dump_type_t *type = find_type(r->type);
  if (type == nullptr) return es_new(ES_CODE_NOT_SUPPORTED, "Dump type \"%s\" is unknown.", r->type);
  if (type->first_unused != 0)
    if (error_stack_t *e = bp_trans_dump_check_channels(r->tr, r->type, type->first_unused)) return e;
  if (error_stack_t *e = type->parse(r)) return e;
  r->args.type = r->type;
  // Set only after parse, which may have made the vector allocate; a pointer taken earlier could
  // be stale.
  r->args.bytes = r->bytes.data();
  r->args.byte_count = r->bytes.size();
  if (type->entry == nullptr) return write_bundles(context, r->sml);
  // Looked up by the table's spelling, so a request for "clusterstats" finds the entry for
  // "ClusterStats", while args.type keeps the client's spelling. An entry from ops takes
  // precedence over the one in the table.
  bp_dump_entry_t entry = r->ops != nullptr ? r->ops->entry(type->name) : nullptr;
  return (entry != nullptr ? entry : type->entry)(context, &r->args, r->session);
}

}  // namespace

// Looks at channels first to 10 and reports the lowest one holding data, without waiting for any.
// The data is consumed by the look, so first must lie beyond the channels still to be parsed.
error_stack_t *bp_trans_dump_check_channels(transact_t *tr, const char *type, uint32_t first) {
  for (uint32_t channel = first; channel <= 10; channel++) {
    std::string data;
    take(tr, channel, BP_TRANS_TEXT_MAX, &data);
    if (!data.empty())
      return es_new(ES_CODE_NOT_SUPPORTED, "Dump type %s received unexpected data on channel %u.", type, channel);
  }
  return nullptr;
}

bool bp_trans_dump_cancel_requested(transact_t *tr) {
  // Starts as true so that a raise while receiving counts as a cancel: with the connection failing
  // there is no one left to dump for. It is volatile because its value must survive the jump back
  // to EX_PUSH.
  volatile bool cancelled = true;
  exception_t frame;
  if (EX_PUSH(frame) == 0) {
    tr_receive_pending(tr);
    cancelled = false;
    // The word is compared only once its channel has ended, so a partly received "Can" is not
    // judged too early.
    if (tr_channel_ended(tr, 2)) {
      char word[BP_TRANS_TEXT_MAX + 1] = {};
      uint64_t n = tr_channel_available(tr, 2);
      // At most 255 bytes go into the zeroed 256-byte buffer, so a terminating NUL always remains
      // for strcmp.
      tr_channel_take(tr, 2, word, n < uint64_t{BP_TRANS_TEXT_MAX} ? n : uint64_t{BP_TRANS_TEXT_MAX});
      cancelled = strcmp(word, "Cancel") == 0;
    }
    EX_POP(frame);
  } else {
    EX_POP(frame);
  }
  return cancelled;
}

// Serves one Dump: reads the type, runs it with its text going to channel 0, then sends the counts
// and the error stack. session, ops, sml and log may each be null; what depends on the first three
// is refused or falls back to a default.
int bp_trans_dump_server(transact_t *tr, log_t *log, bp_session_handle_t *session, rs_sml_t *sml,
                         const bp_dump_ops_t *ops) {
  request_t request = {};
  request.ops = ops;
  request.tr = tr;
  request.session = session;
  request.sml = sml;
  // Created before the guard, whose second function destroys it. The cancel check is handed over
  // so that a running dump can ask whether the client wants it stopped.
  bp_dump_context_t *context =
      bp_dump_context_create_remote(tr_channel_buffer(tr, 0), nullptr, log, tr, bp_trans_dump_cancel_requested);
  return bp_trans_server_guard(
      log,
      [&](error_stack_t **held) {
        bp_trans_sync_channel(tr, 0);
        bp_trans_read_text(tr, 1, request.type, sizeof request.type);
        tr_discard(tr, 0, tr_channel_available(tr, 0));
        observe(&request, "Dump Type", request.type);
        *held = run_request(&request, context);
        dg_counts_t counts = {};
        // Warnings are the only count filled in; the others go out as zero.
        counts.warnings = bp_dump_context_printer(context)->warnings;
        char tuple[DG_TUP_SIZE];
        // The dump text is pushed out before the results that follow it on channels 1 to 3.
        tr_send_channel_output(tr, 0, true);
        bp_trans_write_text(tr, 3, dg_tup(&counts, tuple));
        // Channels 1 and 2 match what the client reads; a null stack is passed as well, so success
        // takes the same path.
        bp_trans_write_error_stack(tr, *held, 1, 2);
        if (*held != nullptr) {
          // Logged and freed only after it has been sent, then cleared so that no pointer to the
          // freed stack is left in the guard's slot.
          if (log != nullptr) bp_log_error_stack(log, *held);
          es_free(*held);
          *held = nullptr;
        }
        tr_send_eot(tr);
        tr_receive_until_eot(tr);
        tr_end(tr);
        // A failed dump also ends with 0: its error has reached the client, and the transaction
        // itself was completed.
        return 0;
      },
      [&] { bp_dump_context_destroy(context); });
}
