// The appliance's server, LSU, event and alert handlers (see
// ost_server_handlers.h).
#include "tools/appliance/ost_server_handlers.h"

#include "tools/appliance/ost_image_handlers.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <map>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "lib/md5.h"

namespace {

// Most refusals travel as these values in the reply's own status while the handler returns 0; a
// non-zero return is kept for calls that get no proper reply.
const int kEndOfList = OST_APPL_STATUS(13);
const int kNoEvents = OST_APPL_STATUS(43);
const int kNoSuchLsu = OST_APPL_STATUS(38);
const int kBadArgs = OST_APPL_STATUS(1);
const int kAuthFailed = OST_APPL_STATUS(29);
const int kAlertsDisabled = 0x21E0003D;

// Built by parse_lsu from a --lsu option; label changes through ost_on_label_lsu and lives in
// memory only.
struct lsu {
  std::string name;
  uint64_t capacity = 0;
  std::string label;
};

// One image record held in strings of its own, so that an event can outlive the request that
// brought it; from_record and to_record convert.
struct fragment {
  uint64_t lead = 0;
  std::string base_name, date, text_a, text_b;
  uint64_t size_a = 0, size_b = 0;
};

// A detached event (kind 0) announces total fragments and hands out frags through
// ost_on_get_event_payload; an inline one (kind 1) carries its detail in the event reply and has
// no payload.
struct event {
  uint64_t seq = 0;
  std::string server;  // empty: the name asked for
  int kind = 0;        // 0 detached, 1 inline
  int payload_type = 1;
  int inline_type = 1;
  std::string text;
  uint64_t value64 = 0;
  int32_t value32 = 0;
  uint64_t total = 0;  // fragments announced
  std::vector<fragment> frags;
};

// One line of a replication list: kind is 1 for an LSU configured after the one asked about and 2
// for one before it.
struct repl_entry {
  std::string server, lsu;
  int kind;
};

// What the handlers here share across connections. It is read and changed under lock and kept in
// memory, so lists, labels and added events end with the process.
struct state {
  std::mutex lock;
  bool loaded = false;
  char attr[OST_AUTH_ATTR_LEN];
  std::string server_name;
  std::vector<lsu> lsus;
  std::map<uint64_t, std::vector<std::string>> lsu_lists;  // names still to list
  std::map<uint64_t, std::vector<repl_entry>> repl_lists;
  std::vector<event> events;
  // One counter serves both kinds of list, so a handle of one is never found among the other's.
  uint64_t next_handle = 1;
  // Starts at 1, so a client that asks for events after 0 gets the first.
  uint64_t next_seq = 1;
};

state g;

// Reply strings are heap copies, because the reply is still encoded after the lock on g is gone.
char *dup_text(const std::string &s) { return strdup(s.c_str()); }

// The whole string must be a number: "12x" and "" are refused and leave *out alone.
bool parse_u64(const std::string &s, uint64_t *out) {
  if (s.empty()) return false;
  char *end = nullptr;
  unsigned long long v = strtoull(s.c_str(), &end, 10);
  if (*end != '\0') return false;
  *out = v;
  return true;
}

// Empty pieces are kept: "dup:" gives "dup" and "", and an empty string gives one empty piece, so
// p[0] in parse_event exists for each input.
std::vector<std::string> split(const std::string &s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  // The step at i == s.size() stands in for a final separator and pushes the last piece.
  for (size_t i = 0; i <= s.size(); i++) {
    if (i == s.size() || s[i] == sep) {
      out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

bool parse_lsu(const std::string &spec, lsu *out) {
  size_t colon = spec.find(':');
  out->name = spec.substr(0, colon);
  // Without a colon the capacity stays at this 1 GiB; "a:4096" sets 4096, and "a:" is refused
  // because parse_u64 takes no empty number.
  out->capacity = 1ull << 30;
  if (out->name.empty()) return false;
  return colon == std::string::npos || parse_u64(spec.substr(colon + 1), &out->capacity);
}

// For event 3 and i 0 this gives lead 1, "img-3-0" and size_a 1000, so a client can tell from a
// record which event and position it came from.
fragment make_fragment(uint64_t seq, size_t i) {
  fragment f;
  f.lead = i + 1;
  f.base_name = "img-" + std::to_string(seq) + "-" + std::to_string(i);
  f.date = "1700000000";
  f.text_a = "copy";
  f.text_b = "lsu";
  f.size_a = 1000 * (i + 1);
  return f;
}

// --event specs: dup:N, inline:TEXT:V64:V32, inline-type:T, srvinfo, foreign.
bool parse_event(const std::string &spec, event *e) {
  std::vector<std::string> p = split(spec, ':');
  uint64_t n = 0;
  // The same limits, 1 to 4096 fragments, as ost_on_add_detached_event sets for events added by
  // clients.
  if (p[0] == "dup" && p.size() == 2 && parse_u64(p[1], &n) && n > 0 && n <= 4096) {
    e->total = n;
    return true;
  }
  // Exactly four pieces, so TEXT cannot hold a colon. The comma expression at the end stores
  // value32 once both numbers have parsed, and yields true.
  if (p[0] == "inline" && p.size() == 4) {
    uint64_t v32 = 0;
    e->kind = 1;
    e->text = p[1];
    return parse_u64(p[2], &e->value64) && parse_u64(p[3], &v32) &&
           (e->value32 = static_cast<int32_t>(v32), true);
  }
  // Type 1 is left out here because the "inline" spec makes it, with its text and values.
  if (p[0] == "inline-type" && p.size() == 2 && parse_u64(p[1], &n) && n >= 2 && n <= 5) {
    e->kind = 1;
    e->inline_type = static_cast<int>(n);
    return true;
  }
  if (p[0] == "srvinfo" && p.size() == 1) {
    // Type 0 makes the payload the server's own description; total 1 is then a count for the event
    // reply, not a fragment that is sent.
    e->payload_type = 0;
    e->total = 1;
    return true;
  }
  if (p[0] == "foreign" && p.size() == 1) {
    // A name set here is reported in place of the one the client asked with.
    e->server = "other-appliance";
    e->total = 1;
    return true;
  }
  return false;
}

// Loads the options once; the caller holds the lock.
void load(const appliance_opts &opts) {
  // The first call's options count; later calls find the state loaded and change nothing.
  if (g.loaded) return;
  g.loaded = true;
  std::random_device rd;
  // Drawn once per process, so the attribute that ost_on_get_auth_attr hands out is the one
  // ost_on_authenticate hashes.
  for (char &c : g.attr) c = static_cast<char>(rd());
  for (const std::string &s : opts.lsus) {
    lsu l;
    // A bad spec is passed over without a word here; ost_server_opts_valid is what reports it.
    if (parse_lsu(s, &l)) g.lsus.push_back(l);
  }
  for (const std::string &s : opts.events) {
    event e;
    if (!parse_event(s, &e)) continue;
    // Sequence numbers follow the order of the --event options, counting just the specs that
    // parse.
    e.seq = g.next_seq++;
    // Inline events have total 0 and so get no fragments.
    for (uint64_t i = 0; i < e.total; i++) e.frags.push_back(make_fragment(e.seq, i));
    g.events.push_back(e);
  }
}

// The guard is a member, so the lock is already held when the constructor's body runs load. A
// handler must give the object a name to keep the lock until it returns, and must not make a
// second one: the mutex is not recursive.
struct locked {
  std::lock_guard<std::mutex> guard;
  explicit locked(const ost_call *call) : guard(g.lock) { load(*call->opts); }
};

// The pointer leads into g.lsus and is good while the caller holds the lock. A null name matches
// nothing, and the first of two equal names wins.
lsu *find_lsu(const char *name) {
  for (lsu &l : g.lsus)
    if (name && l.name == name) return &l;
  return nullptr;
}

// The pointer leads into g.events, so adding or deleting an event makes it stale; use it under the
// same lock.
event *find_event(uint64_t seq) {
  for (event &e : g.events)
    if (e.seq == seq) return &e;
  return nullptr;
}

void fill_lsu_info(const lsu &l, ost_lsu_info *i) {
  i->name = dup_text(l.name);
  i->u32_a = 1;
  i->text = dup_text("lsu " + l.name);
  i->text2048 = dup_text("");
  i->u64_a = l.capacity;
  i->u64_b = 65536;  // the host record always shows its own block size
  i->label = dup_text(l.label);
}

// The caller holds the lock, as g.server_name is read here.
void fill_lsu_prop(const lsu &l, char **server, ost_lsu_info *info, uint64_t figures[5]) {
  *server = dup_text(g.server_name);
  fill_lsu_info(l, info);
  figures[0] = l.capacity;
  // A capacity of 10 gives figures 10, 8 and 2: taking the rounded quarter from the whole keeps
  // the last two adding up to the first. Entries 3 and 4 are left as they came.
  figures[2] = l.capacity / 4;
  figures[1] = l.capacity - figures[2];
}

void fill_server_info(const std::string &name, ost_server_info *info) {
  info->server_name = dup_text(name);
  info->u32_a = 1;
  info->u32_b = 2;
  info->u32_c = 3;
  // Bit n sits in 32-bit word n / 32: 40 is bit 8 of word 1, and 380 and 381 are bits 28 and 29 of
  // word 11.
  for (int bit : {40, 380, 381}) info->capabilities[bit / 32] |= 1u << (bit % 32);
  info->flags[0] = 1;
  info->text = dup_text("Orvik test appliance");
}

// The name becomes one folder below the shares directory, so it must be a single path component
// other than "." and "..".
bool safe_name(const char *name) {
  return name && *name && !strchr(name, '/') && strcmp(name, ".") != 0 && strcmp(name, "..") != 0;
}

// Null strings become empty ones, since a std::string cannot be made from null. The application
// name is not kept.
fragment from_record(const ost_image_record &r) {
  fragment f;
  f.lead = r.lead;
  f.base_name = r.def.def.base_name ? r.def.def.base_name : "";
  f.date = r.def.def.date ? r.def.def.date : "";
  f.text_a = r.text_a ? r.text_a : "";
  f.text_b = r.text_b ? r.text_b : "";
  f.size_a = r.u64_a;
  f.size_b = r.u64_b;
  return f;
}

// Fills only the fields a fragment has, so r must come zeroed, as the calloc in
// ost_on_get_event_payload gives it.
void to_record(const fragment &f, ost_image_record *r) {
  r->lead = f.lead;
  r->def.def.base_name = dup_text(f.base_name);
  r->def.def.date = dup_text(f.date);
  r->def.app_name = dup_text("test");
  r->text_a = dup_text(f.text_a);
  r->text_b = dup_text(f.text_b);
  r->u64_a = f.size_a;
  r->u64_b = f.size_b;
}

// Payload bytes a host needs for n fragments.
uint64_t payload_length(uint64_t n) { return 520 + 12048 * (n ? n : 1); }

}  // namespace

// Runs the same parsers as load, so specs that pass here are the ones load keeps. It stops at the
// first bad one.
bool ost_server_opts_valid(const appliance_opts &opts) {
  for (const std::string &s : opts.lsus) {
    lsu l;
    if (!parse_lsu(s, &l)) {
      fprintf(stderr, "ost-appliance: bad --lsu '%s' (NAME[:capacity])\n", s.c_str());
      return false;
    }
  }
  for (const std::string &s : opts.events) {
    event e;
    if (!parse_event(s, &e)) {
      fprintf(stderr,
              "ost-appliance: bad --event '%s' (dup:N, inline:TEXT:V64:V32, inline-type:T, "
              "srvinfo, foreign)\n",
              s.c_str());
      return false;
    }
  }
  return true;
}

// ---- server ---------------------------------------------------------------------

int ost_on_open_server(ost_call *call) {
  auto *req = static_cast<ost_open_server_req *>(call->req);
  auto *rep = static_cast<ost_open_server_rep *>(call->rep);
  locked l(call);
  // Checked before anything is stored or made, so a refused open leaves the current server name in
  // place.
  if (!safe_name(req->server_name)) {
    rep->status = OST_APPL_STATUS(38);
    return 0;
  }
  // One name for the whole process: a later open, from whichever connection, replaces it for the
  // handlers that report it.
  g.server_name = req->server_name;
  std::string shares = call->opts->store + "/" OST_APPL_SHARES_DIR;
  // The parent comes first, since mkdir makes one level. The results are not looked at: on later
  // opens both folders exist already.
  mkdir(shares.c_str(), 0755);
  mkdir((shares + "/" + g.server_name).c_str(), 0755);
  // Runs still under the lock, and after the server's folder was asked for.
  ost_images_prepare_server(*call->opts, g.server_name.c_str());
  rep->attr.kind = 0;
  rep->status = 0;
  return 0;
}

// Nothing is undone: the server name, lists and events stay for other connections.
int ost_on_close_server(ost_call *call) {
  static_cast<ost_status_reply *>(call->rep)->status = 0;
  return 0;
}

int ost_on_get_server_prop(ost_call *call) {
  auto *rep = static_cast<ost_get_server_prop_rep *>(call->rep);
  locked l(call);
  // The name given at the last accepted open, or an empty one when there was none.
  fill_server_info(g.server_name, &rep->info);
  return 0;
}

// Takes no lock because the answer is built from the request's name alone.
int ost_on_get_server_prop_byname(ost_call *call) {
  auto *req = static_cast<ost_get_server_prop_byname_req *>(call->req);
  auto *rep = static_cast<ost_get_server_prop_byname_rep *>(call->rep);
  fill_server_info(req->server_name ? req->server_name : "", &rep->info);
  return 0;
}

int ost_on_get_auth_attr(ost_call *call) {
  auto *rep = static_cast<ost_config_get_auth_attr_rep *>(call->rep);
  locked l(call);
  rep->attr.kind = 1;
  memcpy(rep->attr.attr, g.attr, sizeof g.attr);
  return 0;
}

// Kind 1: MD5 over 32 password bytes and the attribute in a 128-byte block.
int ost_on_authenticate(ost_call *call) {
  auto *req = static_cast<ost_authenticate_client_req *>(call->req);
  auto *rep = static_cast<ost_status_reply *>(call->rep);
  locked l(call);
  const std::string &password = call->opts->password;
  bool ok = false;
  if (req->cred.kind == 1) {
    unsigned char block[128] = {0}, digest[16];
    // Copies at most 32 bytes: a 40-byte password counts by its first 32, and a shorter one keeps
    // zeros behind it.
    memcpy(block, password.data(), password.size() < 32 ? password.size() : 32);
    memcpy(block + 32, g.attr, sizeof g.attr);
    md5_digest(block, sizeof block, digest);
    ok = memcmp(digest, req->cred.digest, sizeof digest) == 0;
  } else if (req->cred.kind == 0) {
    // Kind 0 carries the password itself; a missing one fails, and kinds other than 0 and 1 leave
    // ok false.
    ok = req->cred.password && password == req->cred.password;
  }
  rep->status = ok ? 0 : kAuthFailed;
  return 0;
}

int ost_on_get_server_config(ost_call *call) {
  auto *rep = static_cast<ost_get_server_config_rep *>(call->rep);
  rep->config = call->opts->max_blob;  // bytes of image data per BLOB
  return 0;
}

int ost_on_translate_rep_ipaddr(ost_call *call) {
  auto *req = static_cast<ost_translate_rep_ipaddr_req *>(call->req);
  auto *rep = static_cast<ost_status_text_rep *>(call->rep);
  rep->text = dup_text(std::string("repl-") + (req->address ? req->address : ""));
  return 0;
}

int ost_on_autorep_register(ost_call *call) {
  static_cast<ost_status_reply *>(call->rep)->status = 0;
  return 0;
}

// ---- LSUs -----------------------------------------------------------------------

int ost_on_open_lsu_list(ost_call *call) {
  auto *req = static_cast<ost_open_lsu_list_req *>(call->req);
  auto *rep = static_cast<ost_handle_reply *>(call->rep);
  locked l(call);
  // The list holds names rather than pointers and is fixed at the open. A name that matches no LSU
  // still gets a handle, and the first ost_on_list_lsu on it reports the end.
  std::vector<std::string> names;
  for (const lsu &u : g.lsus)
    if (req->all || (req->info.name && u.name == req->info.name)) names.push_back(u.name);
  rep->handle = g.next_handle++;
  g.lsu_lists[rep->handle] = names;
  return 0;
}

int ost_on_list_lsu(ost_call *call) {
  auto *req = static_cast<ost_list_handle_req *>(call->req);
  auto *rep = static_cast<ost_list_lsu_rep *>(call->rep);
  locked l(call);
  auto it = g.lsu_lists.find(req->handle);
  // No such list: refused in the header, like a message nobody serves.
  if (it == g.lsu_lists.end()) return OST_APPL_UNSUPPORTED;
  const lsu *u = nullptr;
  // Takes names off the front until one still has an LSU, so each call uses up at least one name.
  while (!it->second.empty() && !u) {
    u = find_lsu(it->second.front().c_str());
    it->second.erase(it->second.begin());
  }
  if (!u) {
    // The emptied list stays, and further calls get the same answer until ost_on_close_lsu_list
    // drops it.
    rep->status = kEndOfList;
    return 0;
  }
  fill_lsu_prop(*u, &rep->prop.server_name, &rep->prop.info, rep->prop.figures);
  return 0;
}

int ost_on_close_lsu_list(ost_call *call) {
  auto *req = static_cast<ost_list_handle_req *>(call->req);
  auto *rep = static_cast<ost_status_reply *>(call->rep);
  locked l(call);
  // erase returns how many entries went, so an unknown handle, or a second close of the same one,
  // gets kBadArgs.
  rep->status = g.lsu_lists.erase(req->handle) ? 0 : kBadArgs;
  return 0;
}

int ost_on_get_lsu_prop(ost_call *call) {
  auto *req = static_cast<ost_lsu_name_req *>(call->req);
  auto *rep = static_cast<ost_list_lsu_rep *>(call->rep);
  locked l(call);
  const lsu *u = find_lsu(req->lsu_name);
  if (!u) {
    rep->status = kNoSuchLsu;
    return 0;
  }
  fill_lsu_prop(*u, &rep->prop.server_name, &rep->prop.info, rep->prop.figures);
  return 0;
}

int ost_on_get_lsu_prop_v11(ost_call *call) {
  auto *req = static_cast<ost_lsu_name_req *>(call->req);
  auto *rep = static_cast<ost_lsu_prop_v11_rep *>(call->rep);
  locked l(call);
  const lsu *u = find_lsu(req->lsu_name);
  if (!u) {
    rep->status = kNoSuchLsu;
    return 0;
  }
  // The version-11 record nests the plain one in its info, so the same helper fills it and the two
  // extra fields are set after.
  fill_lsu_prop(*u, &rep->prop.server_name, &rep->prop.info.info, rep->prop.figures);
  rep->prop.info.u32_e = 11;
  rep->prop.info.u32_f = 12;
  return 0;
}

int ost_on_label_lsu(ost_call *call) {
  auto *req = static_cast<ost_label_lsu_req *>(call->req);
  auto *rep = static_cast<ost_status_reply *>(call->rep);
  locked l(call);
  lsu *u = find_lsu(req->lsu_name);
  if (!u) {
    rep->status = kNoSuchLsu;
    return 0;
  }
  // A null label clears the old one. The next property or list reply shows the change.
  u->label = req->label ? req->label : "";
  return 0;
}

int ost_on_repl_open(ost_call *call) {
  auto *req = static_cast<ost_lsu_repl_prop_open_req *>(call->req);
  auto *rep = static_cast<ost_handle_reply *>(call->rep);
  locked l(call);
  // One past the last index stands for "not found".
  size_t at = g.lsus.size();
  for (size_t i = 0; i < g.lsus.size(); i++)
    if (req->lsu_name && g.lsus[i].name == req->lsu_name) at = i;
  if (at == g.lsus.size()) {
    rep->status = kNoSuchLsu;
    return 0;
  }
  std::vector<repl_entry> entries;
  // With LSUs a, b and c, opening for b lists a with kind 2 and c with kind 1; b itself is left
  // out. A single LSU gives an empty list.
  for (size_t i = 0; i < g.lsus.size(); i++)
    if (i != at) entries.push_back({call->opts->listen, g.lsus[i].name, i > at ? 1 : 2});
  rep->handle = g.next_handle++;
  g.repl_lists[rep->handle] = entries;
  return 0;
}

int ost_on_repl_list(ost_call *call) {
  auto *req = static_cast<ost_list_handle_req *>(call->req);
  auto *rep = static_cast<ost_lsu_repl_prop_list_rep *>(call->rep);
  locked l(call);
  auto it = g.repl_lists.find(req->handle);
  if (it == g.repl_lists.end()) {
    // An unknown handle is answered in the reply's status here, unlike in ost_on_list_lsu, which
    // refuses it in the header.
    rep->status = kBadArgs;
    return 0;
  }
  if (it->second.empty()) {
    rep->status = kEndOfList;
    return 0;
  }
  const repl_entry &e = it->second.front();
  rep->prop.text_a = dup_text(e.server);
  rep->prop.text_b = dup_text(e.lsu);
  rep->prop.kind = e.kind;
  // e refers to this very entry, so it goes only after its fields are copied.
  it->second.erase(it->second.begin());
  return 0;
}

int ost_on_repl_close(ost_call *call) {
  auto *req = static_cast<ost_list_handle_req *>(call->req);
  auto *rep = static_cast<ost_status_reply *>(call->rep);
  locked l(call);
  rep->status = g.repl_lists.erase(req->handle) ? 0 : kBadArgs;
  return 0;
}

// ---- events ---------------------------------------------------------------------

// The first event after the sequence number asked for.
int ost_on_get_event(ost_call *call) {
  auto *req = static_cast<ost_get_event_req *>(call->req);
  auto *rep = static_cast<ost_get_event_rep *>(call->rep);
  locked l(call);
  const event *e = nullptr;
  // The number asked with is the last one seen: with events 1, 2 and 5, asking with 2 gives 5. The
  // event is not used up; it stays until ost_on_delete_event.
  for (const event &x : g.events)
    if (x.seq > req->next_seq && (!e || x.seq < e->seq)) e = &x;
  if (!e) {
    rep->status = kNoEvents;
    return 0;
  }
  rep->event.lead = 0x100 + e->seq;
  rep->event.seq = e->seq;
  rep->event.server_name =
      dup_text(e->server.empty() ? (req->server_name ? req->server_name : "") : e->server);
  ost_event_body &b = rep->event.body;
  b.kind = e->kind;
  if (e->kind == 0) {
    // Worked out from the announced total, not the fragments that have arrived: 2 gives 520 + 2 *
    // 12048 = 24616 bytes, and 0 counts as one.
    b.detached.length = payload_length(e->total);
    b.detached.type = e->payload_type;
    b.detached.value = static_cast<int32_t>(e->total);
    return 0;
  }
  ost_event_detail &d = b.detail;
  d.type = e->inline_type;
  // The type selects the union member that is encoded, so just that member may be filled.
  switch (e->inline_type) {
    case 1:
      d.u.t1.text = dup_text(e->text);
      d.u.t1.value = e->value64;
      d.u.t1.code = e->value32;
      break;
    case 3:
    case 4:
      d.u.t3.text = dup_text("detail");
      break;
    default:
      break;  // types 2 and 5 go with empty records
  }
  return 0;
}

int ost_on_get_event_payload(ost_call *call) {
  auto *req = static_cast<ost_get_event_payload_req *>(call->req);
  auto *rep = static_cast<ost_get_event_payload_rep *>(call->rep);
  locked l(call);
  const event *e = find_event(req->seq);
  if (!e) {
    rep->status = kNoEvents;
    return 0;
  }
  // Inline events have no payload, and a negative start would turn into a huge index in the cast
  // below.
  if (e->kind != 0 || req->start_fragment < 0) {
    rep->status = kBadArgs;
    return 0;
  }
  rep->type = e->payload_type;
  rep->payload.type = e->payload_type;
  // The server description is sent whole, whatever start_fragment says.
  if (e->payload_type == 0) {
    fill_server_info(g.server_name, &rep->payload.server.info);
    return 0;
  }
  auto &dup = rep->payload.dup;
  dup.server_name = dup_text(e->server.empty() ? g.server_name : e->server);
  // The announced count, so a client can tell a short page from the end of the event.
  dup.total_fragments = e->total;
  size_t start = static_cast<size_t>(req->start_fragment);
  size_t chunk = static_cast<size_t>(call->opts->payload_chunk);
  // With 10 fragments and a chunk of 4, start 0 gives 4 and start 8 gives 2. A start at or past
  // the end gives 0, as the unsigned subtraction would wrap there.
  size_t n = start < e->frags.size() ? e->frags.size() - start : 0;
  if (n > chunk) n = chunk;
  // A page past the end is a good reply with the name and total but no records.
  if (n == 0) return 0;
  dup.records.val = static_cast<ost_image_record *>(calloc(n, sizeof(ost_image_record)));
  if (!dup.records.val) return OST_APPL_STATUS(2);
  // The length is set once the array exists, so the reply never claims records it does not have.
  dup.records.len = static_cast<u_int>(n);
  for (size_t i = 0; i < n; i++) to_record(e->frags[start + i], &dup.records.val[i]);
  return 0;
}

int ost_on_delete_event(ost_call *call) {
  auto *req = static_cast<ost_delete_event_req *>(call->req);
  auto *rep = static_cast<ost_status_reply *>(call->rep);
  locked l(call);
  for (auto it = g.events.begin(); it != g.events.end(); ++it) {
    if (it->seq == req->seq) {
      g.events.erase(it);
      // The erase has made the iterator stale, so the loop must end here.
      return 0;
    }
  }
  rep->status = kNoEvents;
  return 0;
}

namespace {

// Appends the fragments of a detached payload to an event.
int add_fragments(event *e, const ost_event_payload &p) {
  // Only payloads of type 1 carry image records.
  if (p.type != 1) return kBadArgs;
  for (u_int i = 0; i < p.dup.records.len; i++)
    e->frags.push_back(from_record(p.dup.records.val[i]));
  if (e->frags.size() > e->total) return kBadArgs;
  return 0;
}

}  // namespace

int ost_on_add_detached_event(ost_call *call) {
  auto *req = static_cast<ost_add_detached_event_req *>(call->req);
  auto *rep = static_cast<ost_add_detached_event_rep *>(call->rep);
  locked l(call);
  if (req->payload_type != 1 || req->payload.type != 1 || req->payload.dup.total_fragments == 0 ||
      req->payload.dup.total_fragments > 4096) {
    rep->status = kBadArgs;
    return 0;
  }
  event e;
  // The number is used up even when the event is then refused, so sequence numbers may have gaps.
  e.seq = g.next_seq++;
  e.total = req->payload.dup.total_fragments;
  rep->status = add_fragments(&e, req->payload);
  // e is still a local here, so a refused event never reaches g.events.
  if (rep->status != 0) return 0;
  // The sequence number is also the id that ost_on_add_detached_event_contd and the payload and
  // delete calls look up.
  rep->event_id = e.seq;
  // From here on clients are offered the event, even while some of its announced fragments are
  // still to come.
  g.events.push_back(e);
  return 0;
}

int ost_on_add_detached_event_contd(ost_call *call) {
  auto *req = static_cast<ost_add_detached_event_contd_req *>(call->req);
  auto *rep = static_cast<ost_status_reply *>(call->rep);
  locked l(call);
  event *e = find_event(req->event_id);
  // An unknown id and an inline event get the same answer, since neither can take fragments.
  rep->status = e && e->kind == 0 ? add_fragments(e, req->payload) : kBadArgs;
  return 0;
}

// ---- alerts ---------------------------------------------------------------------

int ost_on_admin_alert(ost_call *call) {
  auto *req = static_cast<ost_admin_alert_req *>(call->req);
  auto *rep = static_cast<ost_status_reply *>(call->rep);
  // Decided from the options alone, before the lock is taken and the file opened.
  if (call->opts->alerts_disabled) {
    rep->status = kAlertsDisabled;
    return 0;
  }
  // Held over the write, so that alerts of two connections do not mix in the file.
  locked l(call);
  std::string path = call->opts->store + "/" OST_APPL_ALERTS_FILE;
  // Append mode makes the file when it is missing and keeps the alerts of earlier runs.
  FILE *f = fopen(path.c_str(), "a");
  if (!f) {
    rep->status = OST_APPL_STATUS(17);
    return 0;
  }
  fprintf(f, "image=%llu elapsed=%llu flags=%llu text=%s\n",
          static_cast<unsigned long long>(req->handle),
          static_cast<unsigned long long>(req->elapsed),
          static_cast<unsigned long long>(req->flags), req->text ? req->text : "");
  fclose(f);
  return 0;
}
