// Socket address objects over the resolver's address lists (getaddrinfo).
#include "lib_quillon_c/net/rs_socket_addr.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/mem_thin.h"
#include "lib_quillon_c/text/rope.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/text/rs_string.h"
#include "lib_quillon_c/net/rs_sock_sys.h"

namespace {

// Turns host and port text, or a sockaddr from the system, into an object that owns a getaddrinfo
// list and a cursor into it, and answers questions about the entry under the cursor. Resolving and
// creating both end in wrap, which stamps the two magic words; later calls test those words
// through usable, and the accessors go through entry, which also rejects a foreign family.
// rs_socket_addr_next moves the cursor, so the accessors' answers change after it. The sockaddr
// handed out points into the list and dies with it in rs_socket_addr_destroy.
bool usable(const rs_socket_addr_t *address) {
  if (address == nullptr) {
    RS_FAIL("NULL socket address object!");
    return false;
  }
  if (address->magic1 != RS_SOCKET_ADDR_MAGIC1) {
    RS_FAIL("Invalid header magic");
    return false;
  }
  if (address->magic2 != RS_SOCKET_ADDR_MAGIC2) {
    RS_FAIL("Invalid footer magic");
    return false;
  }
  return true;
}

// The current entry, checked for a family this module handles.
const addrinfo *entry(const rs_socket_addr_t *address) {
  // A null current entry gives nullptr quietly; a bad object or a foreign family reports an
  // assertion as well.
  if (!usable(address) || address->current == nullptr) return nullptr;
  int family = address->current->ai_family;
  if (family != AF_INET && family != AF_INET6) {
    RS_FAIL("Invalid socket address family.");
    return nullptr;
  }
  return address->current;
}

rs_socket_addr_t *wrap(addrinfo *list, addrinfo *current) {
  rs_socket_addr_t *address = (rs_socket_addr_t *)mem_alloc(sizeof *address);
  address->magic1 = RS_SOCKET_ADDR_MAGIC1;
  address->list = list;
  address->current = current;
  address->magic2 = RS_SOCKET_ADDR_MAGIC2;
  return address;
}

// A failed resolver call as an error: errno when the resolver says the
// system failed, else the resolver's own code and text.
error_stack_t *resolver_error(int rc, int saved_errno, const char *reference) {
  // With errno at 0 there is no system error to name, so the resolver's code and text serve even
  // when it reported a system failure.
  bool system = rc == rs_sock_eai_system && saved_errno != 0;
  error_stack_t *error = es_new(system ? saved_errno : rc, "%s", reference);
  es_add(error, "%s.", system ? rs_errno_text(saved_errno) : gai_strerror(rc));
  return error;
}

// Address bytes for matching: IPv4 and IPv4-mapped IPv6 give 4 bytes, other
// IPv6 16; the result is the family those bytes belong to.
int match_bytes(const addrinfo *entry, const uint8_t **bytes) {
  if (entry->ai_family == AF_INET) {
    *bytes = (const uint8_t *)&((const sockaddr_in *)entry->ai_addr)->sin_addr;
    return AF_INET;
  }
  const in6_addr *a6 = &((const sockaddr_in6 *)entry->ai_addr)->sin6_addr;
  // A mapped address ::ffff:a.b.c.d keeps its IPv4 part in bytes 12 to 15, so it yields a, b, c, d
  // and compares with the plain IPv4 form.
  if (IN6_IS_ADDR_V4MAPPED(a6)) {
    *bytes = a6->s6_addr + 12;
    return AF_INET;
  }
  *bytes = a6->s6_addr;
  return AF_INET6;
}

}  // namespace

void rs_socket_addr_check(const rs_socket_addr_t *address) { (void)usable(address); }

// Sets *address only on success; the caller then owns the object. A null host is legal for
// getaddrinfo: passive gives the wildcard address, active the loopback address.
error_stack_t *rs_socket_addr_resolve(const char *host, uint32_t port, bool passive,
                                      rs_socket_addr_t **address) {
  rs_sock_start();
  char service[16];
  snprintf(service, sizeof service, "%u", port);
  addrinfo hints;
  memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_UNSPEC;
  // Without a socket type getaddrinfo may list the same address once for each type, and stepping
  // through the list would repeat it.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;  // else some resolvers (Windows) leave the entries' 0
  // AI_NUMERICHOST keeps the first try away from name services, so a literal address costs no
  // lookup.
  hints.ai_flags = AI_NUMERICSERV | AI_ADDRCONFIG | AI_NUMERICHOST | (passive ? AI_PASSIVE : 0);
  addrinfo *list = nullptr;
  int rc = getaddrinfo(host, service, &hints, &list);
  if (rc != 0) {
    hints.ai_flags &= ~AI_NUMERICHOST;
    // Cleared so that a nonzero errno in resolver_error comes from this second call and not from
    // earlier work.
    errno = 0;
    rc = getaddrinfo(host, service, &hints, &list);
  }
  if (rc != 0) {
    error_stack_t *error = resolver_error(rc, errno, "Internal reference #F537B4C2.");
    es_add(error, "Error creating socket address \"%s\".", host ? host : "*");
    return error;
  }
  addrinfo *current = list;
  // The list head is kept for freeing while the cursor may start further in. With entries IPv4,
  // IPv6 the cursor starts at the second, and rs_socket_addr_next, which only goes forward, never
  // reaches the first.
  if (passive) {
    for (addrinfo *a = list; a != nullptr; a = a->ai_next) {
      if (a->ai_family == AF_INET6) {
        current = a;
        break;
      }
    }
  }
  *address = wrap(list, current);
  return nullptr;
}

error_stack_t *rs_socket_addr_server(const char *host, uint32_t port, rs_socket_addr_t **address) {
  // The resolver does not know "*" as a host; a null host with the passive flag is its way to ask
  // for the any-address.
  if (host != nullptr && rs_string_equal(host, "*", rs_case_insensitive)) host = nullptr;
  return rs_socket_addr_resolve(host, port, true, address);
}

error_stack_t *rs_socket_addr_client(const char *host, uint32_t port, rs_socket_addr_t **address) {
  return rs_socket_addr_resolve(host, port, false, address);
}

// Goes by way of text: the address is printed as numeric host and port and parsed back. The list
// therefore comes from getaddrinfo, and rs_socket_addr_destroy can free it like a resolved one.
error_stack_t *rs_socket_addr_create(const sockaddr *system_address, uint32_t length,
                                     rs_socket_addr_t **address) {
  rs_sock_start();
  char host[NI_MAXHOST];
  char service[NI_MAXSERV];
  int rc = getnameinfo(system_address, (socklen_t)length, host, sizeof host, service,
                       sizeof service, NI_NUMERICHOST | NI_NUMERICSERV);
  const char *numeric = host;
  addrinfo hints;
  memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;  // else some resolvers (Windows) leave the entries' 0
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  // The length is tested before sin6_addr is read, so a short address is not read past its end.
  if (rc == 0 && length > 27 && system_address->sa_family == AF_INET6 &&
      IN6_IS_ADDR_V4MAPPED(&((const sockaddr_in6 *)system_address)->sin6_addr) &&
      strncmp(host, "::ffff:", 7) == 0) {
    // Skipping the 7 characters of "::ffff:" turns "::ffff:a.b.c.d" into "a.b.c.d", which parses
    // as AF_INET.
    numeric = host + 7;
    hints.ai_family = AF_INET;
  }
  addrinfo *list = nullptr;
  // Skipped when getnameinfo failed, so rc and the error block below serve both steps.
  if (rc == 0) rc = getaddrinfo(numeric, service, &hints, &list);
  if (rc != 0) {
    error_stack_t *error = es_new(rc, "Internal reference #FB4A9173.");
    es_add(error, "%s.", gai_strerror(rc));
    es_add(error, "Error creating socket address.");
    return error;
  }
  *address = wrap(list, list);
  return nullptr;
}

void rs_socket_addr_destroy(rs_socket_addr_t *address) {
  if (!usable(address)) return;
  // Frees from the head, since the cursor may stand further along the list.
  if (address->list != nullptr) freeaddrinfo(address->list);
  address->list = nullptr;
  address->current = nullptr;
  address->magic1 = RS_SOCKET_ADDR_MAGIC1_DEAD;
  address->magic2 = RS_SOCKET_ADDR_MAGIC2_DEAD;
  mem_free(address);
}

bool rs_socket_addr_next(rs_socket_addr_t *address) {
  if (!usable(address) || address->current == nullptr || address->current->ai_next == nullptr)
    return false;
  // The old entry stays in the list, so a sockaddr pointer taken earlier remains valid after the
  // step.
  address->current = address->current->ai_next;
  return true;
}

int rs_socket_addr_family(const rs_socket_addr_t *address) {
  const addrinfo *a = entry(address);
  return a ? a->ai_family : AF_UNSPEC;
}

int rs_socket_addr_type(const rs_socket_addr_t *address) {
  const addrinfo *a = entry(address);
  return a ? a->ai_socktype : 0;
}

int rs_socket_addr_protocol(const rs_socket_addr_t *address) {
  const addrinfo *a = entry(address);
  return a ? a->ai_protocol : 0;
}

const sockaddr *rs_socket_addr_sockaddr(const rs_socket_addr_t *address) {
  const addrinfo *a = entry(address);
  return a ? a->ai_addr : nullptr;
}

uint32_t rs_socket_addr_length(const rs_socket_addr_t *address) {
  const addrinfo *a = entry(address);
  return a ? (uint32_t)a->ai_addrlen : 0;
}

error_stack_t *rs_socket_addr_get_host(const rs_socket_addr_t *address, rope_t *host) {
  RS_ASSERT(host != nullptr, "NULL host rope.");
  const addrinfo *a = entry(address);
  // Tests host again so that the call ends in an error even where the assertion lets execution go
  // on.
  if (a == nullptr || host == nullptr) return es_new(ES_CODE_EINVAL, "Error getting socket address host.");
  char text[NI_MAXHOST];
  int rc = getnameinfo(a->ai_addr, a->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST);
  if (rc != 0) {
    error_stack_t *error = es_new(rc, "%s.", gai_strerror(rc));
    es_add(error, "Error getting socket address host.");
    return error;
  }
  rope_set_str(host, text);
  return nullptr;
}

error_stack_t *rs_socket_addr_get_port(const rs_socket_addr_t *address, uint16_t *port) {
  RS_ASSERT(port != nullptr, "NULL port argument.");
  const addrinfo *a = entry(address);
  if (a == nullptr || port == nullptr)
    return es_new(ES_CODE_EINVAL, "Error determining socket address port.");
  char service[NI_MAXSERV];
  // Asking for the service as numeric text avoids a branch on the family and gives the port in
  // host byte order.
  int rc = getnameinfo(a->ai_addr, a->ai_addrlen, nullptr, 0, service, sizeof service,
                       NI_NUMERICSERV);
  if (rc != 0) {
    error_stack_t *error = es_new(rc, "%s.", gai_strerror(rc));
    es_add(error, "Error determining socket address port.");
    return error;
  }
  const char *failure = rs_string_to_u16(service, port);
  if (failure != nullptr) return es_new(ES_CODE_EINVAL, "%s", failure);
  return nullptr;
}

bool rs_socket_addr_match(const rs_socket_addr_t *a, const rs_socket_addr_t *b, uint32_t bits) {
  if (!usable(a) || !usable(b)) return false;
  const addrinfo *ea = a->current;
  const addrinfo *eb = b->current;
  auto known = [](const addrinfo *e) {
    return e != nullptr && (e->ai_family == AF_INET || e->ai_family == AF_INET6);
  };
  if (!known(ea) || !known(eb)) {
    RS_FAIL("Invalid protocol");
    return false;
  }
  // Zero bits match even across families, because this return comes before the families are
  // compared.
  if (bits == 0) return true;
  const uint8_t *ba;
  const uint8_t *bb;
  int family = match_bytes(ea, &ba);
  if (match_bytes(eb, &bb) != family) return false;
  uint32_t width = family == AF_INET ? 32 : 128;
  // RS_SOCKET_ADDR_ALL_BITS (255) drops to 32 or 128 here, which lets one constant cover both
  // families and keeps the byte index in range.
  if (bits > width) bits = width;
  uint32_t whole = bits / 8;
  if (memcmp(ba, bb, whole) != 0) return false;
  uint32_t rest = bits % 8;
  if (rest == 0) return true;
  // Here rest is 1 to 7. For 20 bits, whole is 2, rest is 4 and the mask is 0xF0: third bytes 0x1F
  // and 0x12 differ by 0x0D, which the mask clears, so they match.
  uint8_t mask = (uint8_t)(0xFF << (8 - rest));
  return ((ba[whole] ^ bb[whole]) & mask) == 0;
}

bool rs_socket_addr_equal(const rs_socket_addr_t *a, const rs_socket_addr_t *b) {
  // Only address bytes count: entries with different ports are equal, and so are an IPv4 address
  // and its mapped form.
  return rs_socket_addr_match(a, b, RS_SOCKET_ADDR_ALL_BITS);
}
