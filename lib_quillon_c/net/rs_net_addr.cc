// Network addresses: resolving, text forms, the local host's name, and the
// address filters that servers test client addresses against.
#include "lib_quillon_c/net/rs_net_addr.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "lib_quillon_c/core/endian_conv.h"
#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/io/i_stream.h"
#include "lib_quillon_c/core/mem_thin.h"
#include "lib_quillon_c/text/parse.h"
#include "lib_quillon_c/text/rope.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/text/rs_string.h"
#include "lib_quillon_c/net/rs_sock_sys.h"

namespace {

// Turns host names and numeric texts into address records and back, and tests an address against a
// comma-separated filter. A filter test keeps the items of the address's own family and fills in
// shortened IPv6 patterns; a stream parser then reads each pattern into number fields, which are
// compared with the address under a bit mask. Records come from rs_net_addr_resolve, belong to the
// caller and end in rs_net_addr_free. Calls that take a record check its two magic numbers first
// and return a failure value should the assertion come back.
bool usable(const rs_net_addr_t *address) {
  if (address == nullptr) {
    RS_FAIL("NULL network address object!");
    return false;
  }
  if (address->magic1 != RS_NET_ADDR_MAGIC1) {
    RS_FAIL("Invalid header magic");
    return false;
  }
  if (address->magic2 != RS_NET_ADDR_MAGIC2) {
    RS_FAIL("Invalid footer magic");
    return false;
  }
  return true;
}

const sockaddr *system_address(const rs_net_addr_t *address) {
  return (const sockaddr *)address->address;
}

// The 4 or 16 address bytes, or null for another family.
const uint8_t *address_bytes(const rs_net_addr_t *address) {
  if (address->family == AF_INET) return (const uint8_t *)&((const sockaddr_in *)address->address)->sin_addr;
  if (address->family == AF_INET6)
    return ((const sockaddr_in6 *)address->address)->sin6_addr.s6_addr;
  return nullptr;
}

// Empty pieces are kept: "a,,b" gives three pieces and an empty text gives one empty piece.
// rs_net_addr_match relies on this to reject doubled, leading and trailing commas.
std::vector<std::string> split(const std::string &text, char separator) {
  std::vector<std::string> pieces;
  size_t start = 0;
  for (;;) {
    size_t end = text.find(separator, start);
    pieces.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return pieces;
    start = end + 1;
  }
}

std::string join(const std::vector<std::string> &pieces) {
  std::string text;
  for (const std::string &p : pieces) {
    if (!text.empty()) text += ',';
    text += p;
  }
  return text;
}

void replace_all(std::string &text, const char *from, const char *to) {
  size_t n = strlen(from), m = strlen(to);
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + m))
    text.replace(at, n, to);
}

// Replaces the first "::" of one pattern by the zero groups it stands for.
// The "::" may open or close the address ("::1", "fe80::", "::"), so up to
// all eight groups can be missing; a "/width" behind the address is kept.
error_stack_t *expand_ipv6(std::string &pattern) {
  size_t slash = pattern.find('/');
  std::string address = pattern.substr(0, slash);
  int groups = 0;
  for (const std::string &piece : split(address, ':'))
    if (!piece.empty()) ++groups;
  int missing = RS_NET_ADDR_FIELDS_MAX - groups;
  // Eight groups or more leave nothing to fill in, and the pattern stays unchanged. A "*" counts
  // as a group like a number does.
  if (missing <= 0) return nullptr;
  size_t at = address.find("::");
  if (at == std::string::npos)
    return es_new(ES_CODE_ADDRESS_PARSE,
                  "Error Parsing address: Missing :: from shorthand IPv6 address");
  // Both colons of the "::" are replaced as well, so a separator is added on each side that has a
  // neighbour. "fe80::/10" has one group and seven missing: the result is "fe80:0:0:0:0:0:0:0/10",
  // with no colon before the width.
  std::string zeros = at == 0 ? "" : ":";
  for (int i = 0; i < missing; ++i) zeros += i == 0 ? "0" : ":0";
  if (at + 2 < address.size()) zeros += ":";
  address.replace(at, 2, zeros);
  pattern = slash == std::string::npos ? address : address + pattern.substr(slash);
  return nullptr;
}

// The pattern syntax of one family.
struct syntax_t {
  uint32_t fields;
  const char *separator;
  bool hexadecimal;
  uint32_t max_field;
  uint32_t max_width;
  const char *field_error;
  const char *width_error;
};

const syntax_t ipv4_syntax = {4,    ".", false, 255, 32, "IPv4 field value is greater than 255.",
                              "Mask /width value is greater than 32."};
const syntax_t ipv6_syntax = {8,      ":", true, 0xFFFF, 128, "IPv6 field value is greater than 0xFFFF.",
                              "Mask /width value is greater than 128."};

// Reads one pattern; *hit tells whether the address lies inside it.
error_stack_t *read_pattern(i_stream_t *in, const syntax_t &syntax, int family,
                            const uint64_t *address_fields, bool *hit) {
  uint64_t pattern[RS_NET_ADDR_FIELDS_MAX];
  for (uint32_t i = 0; i < syntax.fields; ++i) {
    if (i > 0) {
      error_stack_t *error = pa_expect(in, syntax.separator, true);
      if (error != nullptr) return error;
    }
    if (!is_eof(in) && is_char(in) == '*') {
      is_advance(in);
      pattern[i] = address_fields[i];
      continue;
    }
    uint32_t value = 0;
    error_stack_t *error = syntax.hexadecimal ? pa_hex(in, 0, RS_HEX_MIXED, true, &value)
                                              : pa_decimal(in, 0, true, &value);
    if (error != nullptr) return error;
    if (value > syntax.max_field) return es_new(ES_CODE_GENERIC, "%s", syntax.field_error);
    pattern[i] = value;
  }
  // Without a "/width" all bits count, so the pattern must equal the address.
  uint32_t width = syntax.max_width;
  if (!is_eof(in) && is_char(in) == '/') {
    is_advance(in);
    error_stack_t *error = pa_decimal(in, 0, true, &width);
    if (error != nullptr) return error;
    if (width > syntax.max_width) return es_new(ES_CODE_GENERIC, "%s", syntax.width_error);
  }
  *hit = rs_net_addr_mask_compare(family, address_fields, pattern, width);
  return nullptr;
}

// Reads every pattern of a comma-separated list, also after a hit, so that
// a later syntax error is still reported.
error_stack_t *read_patterns(const std::string &list, const syntax_t &syntax, int family,
                             const uint64_t *address_fields, bool *matched) {
  i_stream_t *in = is_new();
  is_att_str(in, list.c_str());
  error_stack_t *error = nullptr;
  for (;;) {
    bool hit = false;
    error = read_pattern(in, syntax, family, address_fields, &hit);
    if (error != nullptr) break;
    // A later pattern that misses must not undo an earlier hit, so *matched is only ever set to
    // true here and has to be false on entry. It may already be true when an error is returned, so
    // the error has to be tested first.
    if (hit) *matched = true;
    if (is_eof(in)) break;
    if (is_char(in) != ',') {
      error = es_new(ES_CODE_GENERIC, "Expecting EOS or comma.");
      break;
    }
    is_advance(in);
  }
  is_free(in);
  return error;
}

// IPv6 lists: zeros where a group is left out at either end of a pattern or
// before a width, then each "::" expanded to the groups it stands for.
error_stack_t *normalise_ipv6(std::string &list) {
  if (!list.empty() && list.back() == ',')
    return es_new(ES_CODE_ADDRESS_PARSE, "Error parsing IPv6 syntax, trailing comma found.");
  // These steps must come before expand_ipv6. "::1" becomes "0::1" here and "0:0:0:0:0:0:0:1"
  // after the expansion; "fe80::/10" first becomes "fe80::0/10".
  if (!list.empty() && list.front() == ':') list.insert(0, "0");
  if (!list.empty() && list.back() == ':') list += "0";
  replace_all(list, ":/", ":0/");
  replace_all(list, ",:", ",0:");
  replace_all(list, ":,", ":0,");
  std::vector<std::string> patterns = split(list, ',');
  for (std::string &p : patterns) {
    error_stack_t *error = expand_ipv6(p);
    if (error != nullptr) return error;
  }
  list = join(patterns);
  return nullptr;
}

}  // namespace

void rs_net_addr_check(const rs_net_addr_t *address) { (void)usable(address); }

error_stack_t *rs_net_addr_resolve(const char *host, int family, bool canonical,
                                   rs_net_addr_t **address) {
  rs_sock_start();
  const char *name = host != nullptr ? host : "";
  addrinfo hints;
  memset(&hints, 0, sizeof hints);
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;
  // Without canonical, only numeric addresses are accepted and no name lookup takes place. With
  // it, host names are resolved as well; the canonical name itself is not read from the result.
  hints.ai_flags = canonical ? AI_CANONNAME : AI_NUMERICHOST;
  addrinfo *list = nullptr;
  // errno is cleared so that a value left by an earlier call is not taken for the cause. It is
  // used only when getaddrinfo reports a system error and errno was set; otherwise code and text
  // come from rc.
  errno = 0;
  int rc = getaddrinfo(name, nullptr, &hints, &list);
  if (rc != 0) {
    int number = errno;
    bool system = rc == rs_sock_eai_system && number != 0;
    error_stack_t *error =
        es_new(system ? number : rc, "%s.", system ? rs_errno_text(number) : gai_strerror(rc));
    es_add(error, "Error resolving address \"%s\".", name);
    return error;
  }
  // Just the first entry of the list is used. The length test also guards the memcpy into the
  // record's fixed buffer below. On failure *address stays untouched, so callers here set it to
  // null beforehand.
  if ((list->ai_family != AF_INET && list->ai_family != AF_INET6) ||
      list->ai_addrlen > RS_NET_ADDR_SIZE) {
    freeaddrinfo(list);
    error_stack_t *error = es_new(ES_CODE_SYS_NOT_SUPPORTED, "Unsupported address family.");
    es_add(error, "Error resolving address \"%s\".", name);
    return error;
  }
  rs_net_addr_t *a = (rs_net_addr_t *)mem_calloc(sizeof *a);
  a->magic1 = RS_NET_ADDR_MAGIC1;
  a->family = list->ai_family;
  memcpy(a->address, list->ai_addr, list->ai_addrlen);
  a->length = (uint32_t)list->ai_addrlen;
  a->magic2 = RS_NET_ADDR_MAGIC2;
  freeaddrinfo(list);
  *address = a;
  return nullptr;
}

void rs_net_addr_free(rs_net_addr_t *address) {
  // A null pointer is accepted quietly, which lets rs_net_addr_numeric_text free without a test
  // after a failed resolve.
  if (address == nullptr || !usable(address)) return;
  address->magic1 = RS_NET_ADDR_MAGIC1_DEAD;
  address->family = 0;
  address->length = 0;
  address->magic2 = RS_NET_ADDR_MAGIC2_DEAD;
  mem_free(address);
}

int rs_net_addr_family(const rs_net_addr_t *address) {
  return usable(address) ? address->family : 0;
}

bool rs_net_addr_equal(const rs_net_addr_t *a, const rs_net_addr_t *b) {
  // Different families are never equal, so an IPv4 address differs from its IPv6-mapped form. Only
  // the address bytes are compared below; ports and IPv6 scope ids play no part.
  if (!usable(a) || !usable(b) || a->family != b->family) return false;
  const uint8_t *x = address_bytes(a);
  const uint8_t *y = address_bytes(b);
  if (x == nullptr || y == nullptr) return false;
  return memcmp(x, y, a->family == AF_INET ? 4 : 16) == 0;
}

error_stack_t *rs_net_addr_to_text(const rs_net_addr_t *address, int kind, rope_t *text) {
  if (!usable(address)) return es_new(ES_CODE_RESOLVE, "Error converting network address.");
  if (kind != RS_NET_ADDR_TEXT_NUMERIC && kind != RS_NET_ADDR_TEXT_NAME) {
    RS_FAIL("Invalid resolve type requested.");
    return es_new(ES_CODE_RESOLVE, "Error converting network address.");
  }
  rs_sock_start();
  char host[NI_MAXHOST];
  // Without NI_NUMERICHOST a reverse lookup is made, which may block on the name service; if no
  // name is found, the numeric form comes back and not an error.
  int rc = getnameinfo(system_address(address), address->length, host, sizeof host, nullptr, 0,
                       kind == RS_NET_ADDR_TEXT_NUMERIC ? NI_NUMERICHOST : 0);
  if (rc != 0) {
    error_stack_t *error = es_new(ES_CODE_RESOLVE, "%s.", gai_strerror(rc));
    es_add(error, "Error converting network address.");
    return error;
  }
  rope_set_str(text, host);
  return nullptr;
}

error_stack_t *rs_net_addr_match(const rs_net_addr_t *address, const char *filter, bool *matched) {
  RS_ASSERT(matched != nullptr, "NULL match result.");
  if (!usable(address) || matched == nullptr)
    return es_new(ES_CODE_EINVAL, "Error matching network address.");
  *matched = false;
  std::string text = filter != nullptr ? filter : "";
  if (text == "*") {
    *matched = true;
    return nullptr;
  }
  const syntax_t *syntax = address->family == AF_INET    ? &ipv4_syntax
                           : address->family == AF_INET6 ? &ipv6_syntax
                                                         : nullptr;
  if (syntax == nullptr)
    return es_new(ES_CODE_SYS_NOT_SUPPORTED, "Unsupported matching for address family");
  std::vector<std::string> kept;
  for (const std::string &item : split(text, ',')) {
    if (item.empty())
      return es_new(ES_CODE_SYS_NOT_SUPPORTED, "Error parsing filters. \nCheck for double commas");
    if (item.find(syntax->separator) != std::string::npos) kept.push_back(item);
  }
  if (kept.empty()) return nullptr;
  std::string list = join(kept);
  if (syntax == &ipv6_syntax) {
    error_stack_t *error = normalise_ipv6(list);
    if (error != nullptr) return error;
  }
  uint64_t fields[RS_NET_ADDR_FIELDS_MAX];
  rs_net_addr_fields(address, fields);
  return read_patterns(list, *syntax, address->family, fields, matched);
}

uint32_t rs_net_addr_fields(const rs_net_addr_t *address, uint64_t *fields) {
  if (!usable(address)) return 0;
  const uint8_t *bytes = address_bytes(address);
  if (bytes == nullptr) {
    RS_FAIL("Unsupported address family.");
    return 0;
  }
  if (address->family == AF_INET) {
    for (int i = 0; i < 4; ++i) fields[i] = bytes[i];
    return 4;
  }
  // Each pair of bytes is read big-endian, so fe 80 becomes 0xFE80, the same number that the
  // pattern reader gets for that group. The caller's array must have room for eight fields.
  for (int i = 0; i < 8; ++i) fields[i] = en_load_be16(bytes + 2 * i);
  return 8;
}

bool rs_net_addr_mask_compare(int family, const uint64_t *address_fields,
                              const uint64_t *pattern_fields, uint32_t width) {
  uint32_t count, bits;
  if (family == AF_INET) {
    count = 4;
    bits = 8;
  } else if (family == AF_INET6) {
    count = 8;
    bits = 16;
  } else {
    RS_FAIL("Unsupported address family.");
    return false;
  }
  // Whole fields are compared in full and the next one in part. For IPv4 and width 20, whole is 2
  // and the third field's mask is 255 & ~(255 >> 4) = 0xF0: 37 against 32 differs by 5 and passes,
  // 48 against 32 differs by 16 and fails. Width 0 compares nothing and matches every address.
  uint32_t whole = width / bits;
  if (whole > count) {
    RS_FAIL("Mask exceeds field width!");
    return false;
  }
  uint64_t all = ((uint64_t)1 << bits) - 1;
  for (uint32_t i = 0; i < count; ++i) {
    uint64_t mask = 0;
    if (i < whole)
      mask = all;
    else if (i == whole && width % bits != 0)
      mask = all & ~(all >> (width % bits));
    if (((address_fields[i] ^ pattern_fields[i]) & mask) != 0) return false;
  }
  return true;
}

error_stack_t *rs_net_addr_expand_ipv6(rope_t *pattern) {
  std::string text = rope_str(pattern);
  error_stack_t *error = expand_ipv6(text);
  if (error == nullptr) rope_set_str(pattern, text.c_str());
  return error;
}

void rs_net_addr_host_name(char *buffer) {
  rs_sock_start();
  if (gethostname(buffer, RS_NET_ADDR_HOST_NAME_SIZE) != 0) {
    RS_FAIL("gethostname() failed (errno=%d).", errno);
    buffer[0] = '\0';
  }
  // A name cut to the buffer size may come back without a terminator, so the last byte is forced
  // to zero. The caller's buffer must hold RS_NET_ADDR_HOST_NAME_SIZE bytes.
  buffer[RS_NET_ADDR_HOST_NAME_SIZE - 1] = '\0';
}

error_stack_t *rs_net_addr_local_name(rope_t *name) {
  char host[RS_NET_ADDR_HOST_NAME_SIZE];
  rs_net_addr_host_name(host);
  rs_net_addr_t *address = nullptr;
  error_stack_t *error = rs_net_addr_resolve(host, 0, true, &address);
  if (error != nullptr) {
    // Even when resolving fails, the caller gets the plain host name as a fallback, together with
    // the error.
    rope_set_str(name, host);
    return error;
  }
  error = rs_net_addr_to_text(address, RS_NET_ADDR_TEXT_NAME, name);
  rs_net_addr_free(address);
  if (error != nullptr) {
    es_set_code(error, ES_CODE_RESOLVE);
    es_add(error, "Error converting local network address.");
  }
  return error;
}

error_stack_t *rs_net_addr_local(int family, rs_net_addr_t **address) {
  char host[RS_NET_ADDR_HOST_NAME_SIZE];
  rs_net_addr_host_name(host);
  // canonical has to be true: a numeric-only lookup would refuse an ordinary host name.
  return rs_net_addr_resolve(host, family, true, address);
}

bool rs_net_addr_numeric_text(const char *text, rope_t *numeric, int *family) {
  rs_net_addr_t *address = nullptr;
  // Numeric-only resolving makes this a test of whether the text is an address: a host name gives
  // false without a lookup. numeric and family are filled just on success.
  error_stack_t *error = rs_net_addr_resolve(text, 0, false, &address);
  if (error == nullptr) error = rs_net_addr_to_text(address, RS_NET_ADDR_TEXT_NUMERIC, numeric);
  if (error != nullptr) {
    es_free(error);
    rs_net_addr_free(address);
    return false;
  }
  if (family != nullptr) *family = address->family;
  rs_net_addr_free(address);
  return true;
}
