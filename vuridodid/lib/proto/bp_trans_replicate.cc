// bp_trans_replicate: replication log lines and error texts.
#include "vuridodid/lib/proto/bp_trans_replicate.h"

#include <cstring>
#include <string>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/io/log.h"
#include "lib_quillon_c/io/file_sys.h"
#include "lib_quillon_c/net/clientsv.h"
#include "lib_quillon_c/net/rs_net_addr.h"
#include "lib_quillon_c/net/transact.h"
#include "lib_quillon_c/text/rope.h"
#include "vuridodid/lib/access/bp_config.h"
#include "vuridodid/lib/base/bp_blob_tag.h"
#include "vuridodid/lib/base/bp_error.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/lib/base/bp_vuridodid.h"

namespace {

// Gives a replication its log lines, its error texts and the checks that decide whether it may go
// ahead. A request is taken from nine channels into an order object. bp_trans_replicate_authorise
// then compares the target as text with the configured peers, while the two check functions
// resolve an address and compare it with this connection's local or remote end. Nothing here opens
// a connection or keeps state between calls; a refusal comes back as an error stack, and null
// means go on.
std::string hex(const uint8_t *bytes, uint64_t width) {
  std::string text(2 * width + 1, '\0');
  bp_hex_encode(bytes, width, &text[0]);
  text.resize(2 * width);
  return text;
}

std::string peer_of(transact_t *tr) {
  client_server_t *cs = tr != nullptr ? tr_connection(tr) : nullptr;
  if (cs == nullptr) return "unknown peer";
  rope_t *r = cs_peer_text(cs);
  // The text is copied out before the rope is destroyed, so the returned string does not depend on
  // it.
  std::string text = r != nullptr ? std::string(reinterpret_cast<const char *>(rope_data(r)), rope_length(r)) : "";
  if (r != nullptr) rope_destroy(r);
  return text;
}

}  // namespace

void bp_replicate_log_blob(const bp_vuridodid_t *vuridodid, log_t *log, transact_t *tr, bool from,
                           bool skip_reference, bool is_new, const uint8_t *tag,
                           const uint8_t *target_tag, const bp_settings_t *settings) {
  if (log == nullptr || tag == nullptr) return;
  if (vuridodid != nullptr && bp_vuridodid_get_mode_flag(vuridodid) == 0) return;
  // With a null vuridodid the width comes from settings, so a caller that leaves out the first has
  // to pass the second.
  uint64_t width = vuridodid != nullptr ? bp_vuridodid_get_tag_width(vuridodid) : bp_settings_get_tag_width(settings);
  // is_new wins over skip_reference when both are set.
  const char *kind = is_new ? "Replicated new" : skip_reference ? "Replicated skip reference" : "Replicated matching";
  const char *direction = from ? "from" : "to";
  std::string tag_text = hex(tag, width), peer = peer_of(tr);
  // The target's tag can have another width, that of settings. Without a target tag or settings
  // the source text stands in, the two compare equal and the shorter line is logged.
  std::string target_text = target_tag != nullptr && settings != nullptr
                                ? hex(target_tag, bp_settings_get_tag_width(settings)) : tag_text;
  if (target_text != tag_text)
    BP_LOG(log, LOG_LEVEL_INFORMATION, "%s BLOB %s %s %s @ %s.", kind, tag_text.c_str(), direction,
           target_text.c_str(), peer.c_str());
  else
    BP_LOG(log, LOG_LEVEL_INFORMATION, "%s BLOB %s %s %s.", kind, tag_text.c_str(), direction, peer.c_str());
}

void bp_trans_replicate_log_file(log_t *log, transact_t *tr, bool from, const char *path) {
  BP_LOG(log, LOG_LEVEL_INFORMATION, "Replicated file %s %s %s.", path, from ? "from" : "to", peer_of(tr).c_str());
}

void bp_trans_replicate_add_error(const char *tag_text, error_stack_t *error) {
  RS_ASSERT(error != nullptr, "Error stack is NULL.");
  if (tag_text != nullptr) es_add(error, "Failed to replicate BLOB %s.", tag_text);
  else es_add(error, "Failed to replicate.");
}

void bp_trans_replicate_report_error(const uint8_t *tag, uint64_t width, error_stack_t *error) {
  RS_ASSERT(tag != nullptr, "blob tag is NULL");
  RS_ASSERT(error != nullptr, "error stack is NULL");
  // The temporary string lives until the end of this statement, which covers the whole call that
  // uses its characters.
  bp_trans_replicate_add_error(hex(tag, width).c_str(), error);
}

void bp_trans_replicate_report_blob_error(const bp_blob_tag_t *tag, error_stack_t *error) {
  RS_ASSERT(tag != nullptr, "blob tag is NULL");
  bp_trans_replicate_report_error(bp_blob_tag_get_bytes(tag), bp_blob_tag_get_width(tag), error);
}

bp_replicate_order_t::~bp_replicate_order_t() {
  for (std::string &c : credential) {
    // Writing through a volatile pointer keeps the compiler from dropping stores to memory that is
    // about to be released. An empty string is skipped.
    volatile char *p = c.empty() ? nullptr : &c[0];
    for (size_t i = 0; p != nullptr && i < c.size(); i++) p[i] = 0;
  }
}

namespace {

error_stack_t *take(transact_t *tr, uint32_t channel, uint64_t bound, std::string *out) {
  uint64_t n = tr_channel_available(tr, channel);
  // An oversized channel is still drained before the error is returned, so its bytes do not stay
  // queued on the transaction.
  if (n > bound) {
    std::vector<uint8_t> drop(static_cast<size_t>(n));
    tr_channel_take(tr, channel, drop.data(), n);
    return es_new(ES_CODE_VD_NETWORK, "Replicate request channel %u holds %llu bytes, more than %llu.", channel,
                  static_cast<unsigned long long>(n), static_cast<unsigned long long>(bound));
  }
  // An absent channel and an empty one look alike here: both give an empty string and no error.
  out->assign(static_cast<size_t>(n), '\0');
  if (n > 0) tr_channel_take(tr, channel, &(*out)[0], n);
  return nullptr;
}

}  // namespace

error_stack_t *bp_trans_replicate_take_order(transact_t *tr, bp_replicate_order_t *order) {
  std::string text[10];
  // Indexed by channel number, so entry 0 is a filler that the loop does not read. The loop stops
  // at the first failure and leaves the later channels untaken.
  const uint64_t bounds[10] = {0, 256, 256, 256, 256, 256, 256, 15, 255, 255};
  error_stack_t *e = nullptr;
  for (uint32_t ch = 1; ch <= 9 && e == nullptr; ch++) e = take(tr, ch, bounds[ch], &text[ch]);
  // order is filled only after all nine channels were accepted, so an error leaves it as it was.
  if (e == nullptr) {
    order->tag.assign(text[1].begin(), text[1].end());
    order->target_vserver = text[2];
    order->target_address = text[3];
    // Only a channel of exactly 4 bytes counts as a port. Any other length is no error and keeps
    // the port that order already had, 1062 by default. The bytes 00 00 04 26 give 4 * 256 + 38 =
    // 1062.
    order->has_port = text[4].size() == 4;
    if (order->has_port) {
      const uint8_t *b = reinterpret_cast<const uint8_t *>(text[4].data());
      order->port = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
    }
    order->credential[0].swap(text[5]);
    order->credential[1].swap(text[6]);
    order->protocol = text[7];
    // Any other text means false, without an error; the comparison is exact, letter case included.
    order->observe = text[8] == "RequestObservation";
    order->store_bnp = text[9] == "Yes";
  }
  for (uint32_t ch : {5u, 6u})
    for (char &c : text[ch]) c = 0;
  return e;
}

error_stack_t *bp_trans_replicate_authorise(const bp_vserver_t *vserver, bool authenticated,
                                            const char *address, uint32_t port) {
  if (!authenticated || vserver == nullptr)
    return es_new(ES_CODE_NOT_SUPPORTED, "Replication needs an authenticated session on a virtual server.");
  if (!vserver->replicate)
    return es_new(ES_CODE_NOT_SUPPORTED, "Virtual server \"%s\" does not allow replication.", vserver->id.c_str());
  // Peers match as text, ignoring case but without resolving names. A target "backup" with port
  // 1062 needs the entry "backup:1062"; an entry that lists the same host by its numeric address
  // does not match.
  std::string want = std::string(address != nullptr ? address : "") + ":" + std::to_string(port);
  for (const std::string &peer : vserver->replication_peers)
    if (strcasecmp(peer.c_str(), want.c_str()) == 0) return nullptr;
  return es_new(ES_CODE_NOT_SUPPORTED, "Replication target %s is not a peer of virtual server \"%s\".", want.c_str(),
                vserver->id.c_str());
}

namespace {

// Numeric texts first; names are looked up only when they are not one.
error_stack_t *address_of(const char *text, const char *reference, rs_net_addr_t **out) {
  *out = nullptr;
  // Port 0 is passed because the callers compare the port themselves. A failure of the numeric
  // attempt is freed, as only the name lookup's result decides.
  error_stack_t *e = rs_net_addr_resolve(text != nullptr ? text : "", 0, false, out);
  if (e != nullptr) {
    es_free(e);
    e = rs_net_addr_resolve(text != nullptr ? text : "", 0, true, out);
  }
  if (e == nullptr) return nullptr;
  es_free(e);
  // The resolver's own error is replaced, so callers get the same code whatever made the lookup
  // fail.
  e = es_new(ES_CODE_INVALID_ARGUMENT, "Internal reference #%s.", reference);
  es_add(e, "Source server IP address can not be processed.");
  return e;
}

}  // namespace

error_stack_t *bp_trans_replicate_check_target(transact_t *tr, const bp_vserver_t *source, bp_config_t *config,
                                               const char *target_vserver, const char *address, uint32_t port) {
  rs_net_addr_t *target = nullptr;
  error_stack_t *e = address_of(address, "9F033601", &target);
  if (e != nullptr) return e;
  client_server_t *cs = tr_connection(tr);
  // Address and port must both equal the local end. The same host on another port counts as a
  // different server, and so does a transaction without a connection; both pass without a look at
  // the directories.
  const bool self = cs != nullptr && cs_local_addr(cs) != nullptr && rs_net_addr_equal(target, cs_local_addr(cs)) &&
                    port == cs_local_port(cs);
  rs_net_addr_free(target);
  if (!self) return nullptr;
  const char *id = target_vserver != nullptr ? target_vserver : "";
  bp_vserver_t *v = config != nullptr ? bp_config_find_vserver(config, id) : nullptr;
  if (v == nullptr)
    return es_new(ES_CODE_VD_NET_ARGUMENT, "Server does not have a virtual server with an ID of \"%s\".", id);
  // Equal path texts settle the matter without touching the disk. Otherwise file_same is asked,
  // since two spellings can name one directory.
  int same = source != nullptr && source->root_dir == v->root_dir ? 1 : 0;
  if (same == 0 && source != nullptr) {
    error_stack_t *f = file_same(source->root_dir.c_str(), v->root_dir.c_str(), &same);
    if (f != nullptr) same = 0;  // a directory that is not there is no other's
    es_free(f);
  }
  if (same == 0) return nullptr;
  e = es_new(ES_CODE_NOT_SUPPORTED, "Internal reference #36F0D08C.");
  es_add(e, "The source and destination virtual servers must not refer to the\nsame vuridodid.");
  return e;
}

error_stack_t *bp_trans_replicate_check_source(transact_t *tr, const char *source_vserver, const char *target_vserver,
                                               const char *source_address, uint32_t source_port) {
  rs_net_addr_t *from = nullptr;
  error_stack_t *e = address_of(source_address, "661FBE31", &from);
  if (e != nullptr) return e;
  client_server_t *cs = tr_connection(tr);
  // This is evaluated before the address is freed below, because the comparison needs it.
  const bool same_end = cs != nullptr && cs_remote_addr(cs) != nullptr && rs_net_addr_equal(from, cs_remote_addr(cs)) &&
                        source_port == cs_remote_port(cs);
  rs_net_addr_free(from);
  // Both conditions are needed for a refusal: one server may replicate between two of its virtual
  // servers. The IDs are compared with letter case, and a null one counts as empty.
  if (!same_end || strcmp(source_vserver != nullptr ? source_vserver : "", target_vserver != nullptr ? target_vserver : "") != 0)
    return nullptr;
  e = es_new(ES_CODE_NOT_SUPPORTED, "Internal reference #36F0D08C.");
  es_add(e, "The source server's IP, port and virtual server must not be identical\nto the destination server's IP, port and virtual server.");
  return e;
}
