// bp_config: server configuration records and their look-ups.
#include "vuridodid/lib/access/bp_config.h"

#include <strings.h>

#include <cstdio>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/net/rs_secure_socket.h"

bp_config_t *bp_config_create(void) { return new bp_config_t; }

void bp_config_destroy(bp_config_t *config) {
  if (config == nullptr) return;
  for (bp_vserver_t *v : config->vservers) {
    for (bp_security_record_t &r : v->security)
      if (r.credentials != nullptr) rs_secure_socket_context_destroy(r.credentials);
    delete v;
  }
  delete config;
}

bp_vserver_t *bp_config_add_vserver(bp_config_t *config, const char *id) {
  auto *v = new bp_vserver_t;
  v->id = id;
  config->vservers.push_back(v);
  return v;
}

bp_vserver_t *bp_config_find_vserver(bp_config_t *config, const char *id) {
  for (bp_vserver_t *v : config->vservers)
    if (v->id == id) return v;
  return nullptr;
}

static bool alias_holds(const std::string &list, const char *name) {
  size_t start = 0;
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    if (comma == std::string::npos) comma = list.size();
    std::string item = list.substr(start, comma - start);
    size_t a = item.find_first_not_of(' '), b = item.find_last_not_of(' ');
    if (a != std::string::npos && strcasecmp(item.substr(a, b - a + 1).c_str(), name) == 0)
      return true;
    start = comma + 1;
  }
  return false;
}

bp_vserver_t *bp_config_find_vserver_unique(bp_config_t *config, const char *name) {
  bp_vserver_t *found = nullptr;
  for (bp_vserver_t *v : config->vservers) {
    if (strcasecmp(v->domain.c_str(), name) != 0 && !alias_holds(v->domain_alias, name)) continue;
    if (found != nullptr) return nullptr;
    found = v;
  }
  return found;
}

error_stack_t *bp_config_vserver_acquire(bp_vserver_t *vserver, log_t *) {
  uint32_t now = vserver->connections.load();
  for (;;) {
    if (vserver->connection_limit != 0 && now >= vserver->connection_limit) {
      char limit[24];
      snprintf(limit, sizeof limit, "%u", vserver->connection_limit);
      return es_new(ES_CODE_VD_LIMIT, "VServer \"%s\" limit reached (limit %s).",
                    vserver->id.c_str(), limit);
    }
    if (vserver->connections.compare_exchange_weak(now, now + 1)) return nullptr;
  }
}

void bp_config_vserver_release(bp_vserver_t *vserver) {
  if (vserver != nullptr && vserver->connections.load() > 0) vserver->connections--;
}
