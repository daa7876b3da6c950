// bp_config: server configuration records, their look-ups and the
// connection counting over MemberOf chains.
#include "vuridodid/lib/access/bp_config.h"

#include <strings.h>

#include <cstdio>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/io/log.h"
#include "lib_quillon_c/net/rs_secure_socket.h"

// Holds the configuration records in memory and counts the live connections of each virtual
// server. bp_config_create and bp_config_add_vserver build the tree that bp_config_destroy frees,
// so a record in the list must come from new and appear there once. The look-ups are linear scans
// that lend pointers into that tree. A connection calls bp_config_vserver_acquire once and, if
// that returned null, bp_config_vserver_release once. Both climb through the parent pointers,
// which must be resolved and free of cycles by then.
bp_config_t *bp_config_create(void) { return new bp_config_t; }

namespace {

void vserver_free(bp_vserver_t *v) {
  if (v == nullptr) return;
  RS_ASSERT(v->connections == 0, "Connection count not zero.");
  // The record holds its contexts as bare pointers, which its destructor leaves alone, so they
  // have to be destroyed before the delete.
  for (bp_security_record_t &r : v->security) {
    if (r.credentials == nullptr) continue;
    RS_ASSERT(r.method == 8, "Incorrect security mode.");
    rs_secure_socket_context_destroy(r.credentials);
  }
  delete v;
}

}  // namespace

void bp_config_destroy(bp_config_t *config) {
  if (config == nullptr) return;
  for (bp_vserver_t *v : config->vservers) vserver_free(v);
  vserver_free(config->defaults);
  delete config;
}

bp_vserver_t *bp_config_add_vserver(bp_config_t *config, const char *id) {
  auto *v = new bp_vserver_t;
  v->id = id;
  config->vservers.push_back(v);
  return v;
}

// The pointer belongs to the field's own string and lasts until the record is changed or
// destroyed.
const char *bp_config_field_text(const std::vector<bp_config_field_t> &fields, const char *name) {
  for (const bp_config_field_t &f : fields)
    if (strcasecmp(f.name.c_str(), name) == 0) return f.text.c_str();
  return "";
}

bp_vserver_t *bp_config_find_vserver(bp_config_t *config, const char *id) {
  for (bp_vserver_t *v : config->vservers)
    if (v->id == id) return v;
  return nullptr;
}

// Splits at commas and blanks alike, so "a.org, b.org" gives "a.org", an empty item and "b.org";
// empty items never match.
static bool alias_holds(const std::string &list, const char *name) {
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find_first_of(", ", start);
    if (end == std::string::npos) end = list.size();
    std::string item = list.substr(start, end - start);
    if (!item.empty() && strcasecmp(item.c_str(), name) == 0) return true;
    start = end + 1;
  }
  return false;
}

bp_vserver_t *bp_config_find_vserver_unique(bp_config_t *config, const char *name) {
  bp_vserver_t *found = nullptr;
  for (bp_vserver_t *v : config->vservers) {
    if (strcasecmp(v->domain.c_str(), name) != 0 && !alias_holds(v->domain_alias, name)) continue;
    // A second match makes the name ambiguous, so the answer is null rather than the first server
    // found.
    if (found != nullptr) return nullptr;
    found = v;
  }
  return found;
}

std::string bp_config_max_clients_text(uint32_t max_clients) {
  return max_clients == BP_CONFIG_UNLIMITED ? "unlimited" : std::to_string(max_clients);
}

error_stack_t *bp_config_vserver_acquire(bp_vserver_t *vserver, log_t *log) {
  std::string limit = bp_config_max_clients_text(vserver->max_clients);
  {
    std::lock_guard<std::mutex> lock(vserver->access);
    // Test and increment share one lock, so two threads cannot both take the last slot. With a
    // limit of 2 and 2 connections, 2 >= 2 refuses the third.
    if (vserver->max_clients != BP_CONFIG_UNLIMITED && vserver->connections >= vserver->max_clients)
      return es_new(ES_CODE_VD_BUSY, "VServer \"%s\" limit reached (limit %s).", vserver->id.c_str(),
                    limit.c_str());
    vserver->connections++;
    if (vserver->connections > vserver->high_watermark) {
      vserver->high_watermark = vserver->connections;
      if (log != nullptr)
        log_printf(log, LOG_LEVEL_INFORMATION, __FILE__, "", __LINE__,
                   "VServer \"%s\" new high watermark reached at %i (of %s).", vserver->id.c_str(),
                   static_cast<int>(vserver->connections), limit.c_str());
    }
  }
  if (vserver->member_of.empty()) return nullptr;
  error_stack_t *e = nullptr;
  if (vserver->parent == nullptr) {
    e = es_new(ES_CODE_VD_CORRUPT, "VServer \"%s\" was not found.", vserver->member_of.c_str());
  } else {
    e = bp_config_vserver_acquire(vserver->parent, log);
    if (e != nullptr)
      es_add(e, "VServer \"%s\" connection limit failed due to VServer \"%s\".", vserver->id.c_str(),
             vserver->parent->id.c_str());
  }
  // A parent that refused has already undone its own slots, so only this server's slot is left to
  // give back.
  if (e != nullptr) {
    std::lock_guard<std::mutex> lock(vserver->access);
    vserver->connections--;
  }
  return e;
}

void bp_config_vserver_release(bp_vserver_t *vserver) {
  for (bp_vserver_t *v = vserver; v != nullptr; v = v->parent) {
    std::lock_guard<std::mutex> lock(v->access);
    RS_ASSERT(v->connections > 0, "Attempt to release virtual server with zero reference count.");
    if (v->connections > 0) v->connections--;
  }
}
