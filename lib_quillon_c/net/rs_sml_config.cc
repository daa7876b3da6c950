// SML configuration texts, lookups and address records.
#include "lib_quillon_c/net/rs_sml_config.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <string>

#include "lib_quillon_c/core/endian_conv.h"
#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/io/log.h"
#include "lib_quillon_c/net/rs_socket_addr.h"
#include "lib_quillon_c/text/rs_string.h"

namespace {

// Strips spaces and tabs only, so a newline at either end of an item stays part of it.
std::string trim(const std::string &s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

// Keeps empty pieces: "a//b" split at '/' gives "a", an empty piece and "b". The result always
// holds at least one piece, which is why the item parsers may use parts[0] unchecked.
std::vector<std::string> split(const std::string &s, char c) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(c, start);
    parts.push_back(s.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) return parts;
    start = at + 1;
  }
}

error_stack_t *reason(const char *text) { return es_new(ES_CODE_EINVAL, "%s", text); }

// Returns null on success, like the other parsers here; a conversion error becomes the text of a
// new error stack, which passes to the caller.
error_stack_t *number(const std::string &text, uint64_t *value) {
  const char *err = rs_string_to_u64(text.c_str(), value);
  return err != nullptr ? reason(err) : nullptr;
}

// The address of an item: null for "*"; resolved only when resolve is set.
error_stack_t *address_of(const std::string &host, bool resolve, rs_socket_addr_t **address) {
  *address = nullptr;
  // Without resolve the host is not looked at, so a syntax-only check accepts whatever stands
  // before the first '/'.
  if (host == "*" || !resolve) return nullptr;
  return rs_socket_addr_client(host.c_str(), 0, address);
}

void free_address(rs_socket_addr_t *address) {
  if (address != nullptr) rs_socket_addr_destroy(address);
}

error_stack_t *parse_link_item(const std::string &item, bool resolve, sml_link_config_t *out) {
  std::vector<std::string> parts = split(item, '/');
  *out = sml_link_config_t{nullptr, SML_MASK_ALL, 0, 0};
  for (size_t i = 1; i < parts.size(); ++i) {
    const std::string &p = parts[i];
    uint64_t v = 0;
    if (i == 1 && !p.empty() && p[0] >= '0' && p[0] <= '9') {
      if (error_stack_t *e = number(p, &v)) return e;
      if (v >= 256) return reason("Too many bits in bit mask.");
      out->mask_bits = (uint32_t)v;
      continue;
    }
    char kind = p.empty() ? '\0' : p[0];
    if (kind != 'R' && kind != 'T') return reason("Invalid specifier.");
    if (error_stack_t *e = number(p.substr(1), &v)) return e;
    uint64_t *slot = kind == 'R' ? &out->rx_limit : &out->tx_limit;
    if (*slot != 0)
      return reason(kind == 'R' ? "Receive limit already specified."
                                : "Transmit limit already specified.");
    *slot = v;
  }
  // The address comes last so that the early returns above have no resolved address to free.
  return address_of(trim(parts[0]), resolve, &out->address);
}

error_stack_t *parse_interface_item(const std::string &item, bool resolve, sml_interface_t *out) {
  std::vector<std::string> parts = split(item, '/');
  *out = sml_interface_t{nullptr, 0};
  // A separate flag is needed because 0 is a legal multiplier: "M0/M4" is refused as a repeat,
  // which a test of the value would miss.
  bool given = false;
  for (size_t i = 1; i < parts.size(); ++i) {
    const std::string &p = parts[i];
    if (p.empty() || p[0] != 'M') return reason("Invalid specifier.");
    uint64_t v = 0;
    if (error_stack_t *e = number(p.substr(1), &v)) return e;
    // The multiplier has to fit the single byte that sml_build_records gives it, so 255 is the
    // largest accepted.
    if (v >= 256) return reason("Too many links specified.");
    if (given) return reason("Link multiplier already specified.");
    given = true;
    out->multiplier = (uint32_t)v;
  }
  return address_of(trim(parts[0]), resolve, &out->address);
}

// An empty text configures nothing.
bool blank(const char *text) { return text == nullptr || trim(text).empty(); }

// Parses the comma-separated items in order and stops at the first error. Entries already appended
// stay in the list; rs_sml_parse_config clears them.
template <typename T, typename F>
error_stack_t *parse_list(const char *text, bool resolve, std::vector<T> *list, F parse_item) {
  if (blank(text)) return nullptr;
  for (const std::string &raw : split(text, ',')) {
    T entry;
    error_stack_t *e = parse_item(trim(raw), resolve, &entry);
    if (e != nullptr) return e;
    // With only one of the two lists wanted, the other text is still resolved; its addresses have
    // no owner and are freed here.
    if (list != nullptr)
      list->push_back(entry);
    else
      free_address(entry.address);
  }
  return nullptr;
}

bool matches(rs_socket_addr_t *a, rs_socket_addr_t *b, uint32_t bits) {
  return rs_socket_addr_match(a, b, bits);
}

}  // namespace

// Frees the addresses the entries own and empties the lists; the vectors themselves stay with the
// caller. Either list may be null.
void sml_config_clear(std::vector<sml_link_config_t> *links,
                      std::vector<sml_interface_t> *interfaces) {
  if (links != nullptr) {
    for (sml_link_config_t &l : *links) free_address(l.address);
    links->clear();
  }
  if (interfaces != nullptr) {
    for (sml_interface_t &i : *interfaces) free_address(i.address);
    interfaces->clear();
  }
}

// With both lists null this only checks the syntax. The interface text is parsed only if the link
// text was good. On failure both lists end up empty, including entries they held before the call.
error_stack_t *rs_sml_parse_config(std::vector<sml_link_config_t> *links,
                                   std::vector<sml_interface_t> *interfaces,
                                   const char *link_text, const char *interface_text) {
  if (link_text == nullptr && interface_text == nullptr) {
    RS_FAIL("Configuration strings are NULL");
    return reason("Configuration strings are NULL");
  }
  bool resolve = links != nullptr || interfaces != nullptr;
  error_stack_t *e = parse_list(link_text, resolve, links, parse_link_item);
  if (e == nullptr) e = parse_list(interface_text, resolve, interfaces, parse_interface_item);
  if (e != nullptr) {
    // A resolver failure keeps its texts, under the configuration's code.
    e->code = ES_CODE_EINVAL;
    sml_config_clear(links, interfaces);
  }
  return e;
}

// Builds one 32-byte record per interface: first magic at 0, address at 4 to 19, multiplier at 20,
// zeros at 21 to 27, second magic at 28. A "*" interface leaves its address bytes zero.
std::vector<uint8_t> sml_build_records(const std::vector<sml_interface_t> &interfaces) {
  std::vector<uint8_t> records(interfaces.size() * SML_ADDRESS_RECORD_SIZE, 0);
  for (size_t i = 0; i < interfaces.size(); ++i) {
    uint8_t *r = &records[i * SML_ADDRESS_RECORD_SIZE];
    uint32_t m1 = SML_RECORD_MAGIC1, m2 = SML_RECORD_MAGIC2;
    memcpy(r, &m1, 4);
    rs_socket_addr_t *a = interfaces[i].address;
    if (a != nullptr) {
      const sockaddr *sa = rs_socket_addr_sockaddr(a);
      if (sa->sa_family == AF_INET) {
        r[4 + 10] = 0xFF;
        r[4 + 11] = 0xFF;
        memcpy(r + 4 + 12, &((const sockaddr_in *)sa)->sin_addr, 4);
      } else if (sa->sa_family == AF_INET6) {
        memcpy(r + 4, &((const sockaddr_in6 *)sa)->sin6_addr, 16);
      } else {
        RS_FAIL("Unknown rate limit address family");
      }
    }
    r[20] = (uint8_t)interfaces[i].multiplier;
    memcpy(r + 28, &m2, 4);
  }
  return records;
}

// Reverses sml_build_records for one record; the caller must supply 32 readable bytes. The magics
// are compared in host order. On a mismatch neither output is written; false also results when the
// host buffer is too small.
bool sml_record_host(const uint8_t *record, char *host, uint32_t size, uint32_t *multiplier) {
  uint32_t m1, m2;
  memcpy(&m1, record, 4);
  memcpy(&m2, record + 28, 4);
  if (m1 != SML_RECORD_MAGIC1 || m2 != SML_RECORD_MAGIC2) return false;
  static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  const void *ok;
  if (memcmp(record + 4, mapped, 12) == 0)
    ok = inet_ntop(AF_INET, record + 16, host, size);
  else
    ok = inet_ntop(AF_INET6, record + 4, host, size);
  *multiplier = record[20];
  return ok != nullptr;
}

error_stack_t *rs_sml_configure(rs_sml_t *sml, log_t *parent, const char *link_text,
                                const char *interface_text) {
  rs_sml_check(sml);
  // The log doubles as the mark of an earlier call. It is set before the texts are parsed and
  // stays set after a parse error, so a second call on the same instance ends here.
  if (sml->log != nullptr) {
    RS_FAIL("Log already created.");
    return reason("Log already created.");
  }
  sml->log = parent != nullptr ? log_child_new(parent, "SML") : log_new(nullptr, "SML", nullptr);
  if (sml->link_config == nullptr) sml->link_config = new std::vector<sml_link_config_t>();
  if (sml->interfaces == nullptr) sml->interfaces = new std::vector<sml_interface_t>();
  error_stack_t *e = rs_sml_parse_config(sml->link_config, sml->interfaces,
                                         link_text != nullptr ? link_text : "",
                                         interface_text != nullptr ? interface_text : "");
  if (e != nullptr) return e;
  if (sml->records_length != 0) {
    RS_FAIL("SML configured twice");
    return reason("SML configured twice");
  }
  rs_sml_log(sml, LOG_LEVEL_DEBUG, SML_LOG_LIFE, "rs_sml_configure()");
  // Without interfaces, records and records_length stay as they were. Three interfaces give a
  // 96-byte array owned by the instance.
  if (!sml->interfaces->empty()) {
    std::vector<uint8_t> records = sml_build_records(*sml->interfaces);
    sml->records = new uint8_t[records.size()];
    memcpy(sml->records, records.data(), records.size());
    sml->records_length = (uint32_t)records.size();
  }
  return nullptr;
}

const sml_link_config_t *rs_sml_lookup_config(rs_sml_t *sml, rs_socket_addr_t *local) {
  if (sml == nullptr || sml->link_config == nullptr || local == nullptr) return nullptr;
  char host[64];
  rs_sml_log(sml, LOG_LEVEL_DEBUG_1, SML_LOG_LINKS, "rs_sml_lookup_config: p_local_addr (%s) ",
             sml_host_text(local, host, sizeof host));
  const sml_link_config_t *wildcard = nullptr;
  for (const sml_link_config_t &c : *sml->link_config) {
    if (c.address == nullptr) {
      // The first "*" entry is only remembered, so an address match further down still takes
      // precedence.
      if (wildcard == nullptr) wildcard = &c;
    } else if (matches(c.address, local, c.mask_bits)) {
      return &c;
    }
  }
  return wildcard;
}

const sml_interface_t *rs_sml_lookup_interface(rs_sml_t *sml, rs_socket_addr_t *local) {
  if (sml == nullptr || sml->interfaces == nullptr || local == nullptr) return nullptr;
  char host[64];
  rs_sml_log(sml, LOG_LEVEL_DEBUG_1, SML_LOG_LINKS, "rs_sml_lookup_interface: p_local_addr (%s) ",
             sml_host_text(local, host, sizeof host));
  // The first configuration entry matching the local address decides the
  // width under which an interface counts as the local one.
  const sml_link_config_t *decider = nullptr;
  if (sml->link_config != nullptr)
    for (const sml_link_config_t &c : *sml->link_config)
      if (c.address != nullptr && matches(c.address, local, c.mask_bits)) {
        // "*" entries are passed over here, since they have no address to match and so cannot set
        // a width.
        decider = &c;
        break;
      }
  const sml_interface_t *wildcard = nullptr;
  for (const sml_interface_t &i : *sml->interfaces) {
    if (i.address == nullptr) {
      if (wildcard == nullptr) wildcard = &i;
      continue;
    }
    bool hit = decider != nullptr ? matches(i.address, local, decider->mask_bits)
                                  : rs_socket_addr_equal(i.address, local);
    if (hit) return &i;
  }
  return wildcard;
}
