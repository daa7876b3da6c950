// Platform layer of xcomm, the part both platforms share: byte order,
// service names, socket option tables and element lists.  The system calls
// are in platform_xcomm_posix.cc (platforms/win/dm/ on Windows).
#include "lib/platform_xcomm.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <errno.h>
#include <netdb.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "lib/byteorder.h"
#include "lib/lib_err.h"
#include "lib/stdmsg.h"
#include "lib/xcomm.h"

// Right from the start, so that the probes of sessions started at once on
// several threads only read it (they would otherwise race to write it).
int xcomm_is_big_endian = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__;

// On a big-endian machine htons leaves 0xABCD alone; on a little-endian one it yields 0xCDAB and
// big is 0. The flag is stored only when it differs.
void xcomm_byte_order_probe(void) {
  int big = htons(0xABCD) == 0xABCD;
  if (xcomm_is_big_endian != big) xcomm_is_big_endian = big;
}

uint64_t xcomm_swap64(uint64_t v) { return __builtin_bswap64(v); }
// On a little-endian host 0x0102030405060708 becomes 0x0807060504030201; on a big-endian one it
// passes unchanged.
uint64_t xcomm_htonll(uint64_t v) { return xcomm_is_big_endian ? v : xcomm_swap64(v); }
// Swapping twice restores the value, so one conversion serves both directions.
uint64_t xcomm_ntohll(uint64_t v) { return xcomm_htonll(v); }

void xcomm_put_u8(xcomm_endp_t *, uint8_t *buf, uint8_t v) { buf[0] = v; }
void xcomm_get_u8(xcomm_endp_t *, const uint8_t *buf, uint8_t *v) { *v = buf[0]; }
void xcomm_put_u16(xcomm_endp_t *, uint8_t *buf, uint16_t v) { bo_store_be16(buf, v); }
void xcomm_get_u16(xcomm_endp_t *, const uint8_t *buf, uint16_t *v) { *v = bo_load_be16(buf); }
void xcomm_put_u32(xcomm_endp_t *, uint8_t *buf, uint32_t v) { bo_store_be32(buf, v); }
void xcomm_get_u32(xcomm_endp_t *, const uint8_t *buf, uint32_t *v) { *v = bo_load_be32(buf); }
void xcomm_put_u64(xcomm_endp_t *, uint8_t *buf, uint64_t v) { bo_store_be64(buf, v); }
void xcomm_get_u64(xcomm_endp_t *, const uint8_t *buf, uint64_t *v) { *v = bo_load_be64(buf); }
int xcomm_block_size(xcomm_endp_t *) { return XCOMM_BLOCK_SIZE; }
// Blocks are raw bytes and are never swapped; both sides must have XCOMM_BLOCK_SIZE bytes, and
// they must not overlap.
void xcomm_put_block(xcomm_endp_t *, uint8_t *buf, const void *block) {
  memcpy(buf, block, XCOMM_BLOCK_SIZE);
}
void xcomm_get_block(xcomm_endp_t *, const uint8_t *buf, void *block) {
  memcpy(block, buf, XCOMM_BLOCK_SIZE);
}


// Prints the host-order port field, not addr.sin_port, so the two must be kept in step. If the
// address cannot be converted, the error text takes the place of the name and the caller gets no
// other sign of it.
char *xcomm_svc_to_name(const xcomm_svc_t *svc, char *buf, size_t len) {
  if (buf == nullptr || len == 0) return buf;
  char host[INET_ADDRSTRLEN];
  char tmp[160];
  if (xcomm_inet_ntop(AF_INET, &svc->addr.sin_addr, host, sizeof host) == nullptr) {
    // Saved at once, before the calls below can change errno.
    int e = errno;
    snprintf(tmp, sizeof tmp, "xcomm_inet_ntop failed: errno: %d, errmsg: %s", e,
             strerror(e));
  } else {
    snprintf(tmp, sizeof tmp, "%d@%s", svc->port, host);
  }
  // At most len - 2 characters, terminator at len - 1.
  size_t n = strlen(tmp);
  size_t room = len >= 2 ? len - 2 : 0;
  if (n > room) n = room;
  memcpy(buf, tmp, n);
  buf[n] = '\0';
  buf[len - 1] = '\0';
  return buf;
}

namespace {

// An empty string is not a number. The cast is needed because isdigit is undefined for negative
// char values.
bool all_digits(const std::string &s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!isdigit((unsigned char)c)) return false;
  return true;
}

}  // namespace

// The wildcard address and port 0 are filled in first, so a null name, an empty one or "@..."
// returns success with just that. Otherwise the text before the first '@' gives the port and the
// text after it the host.
int xcomm_name_to_svc(xcomm_endp_t *endp, xcomm_svc_t *svc, const char *name) {
  memset(svc, 0, sizeof *svc);
  svc->addr.sin_family = AF_INET;
  svc->addr.sin_addr.s_addr = htonl(INADDR_ANY);
  svc->len = sizeof(struct sockaddr_in);
  if (name == nullptr) return 0;
  std::string n(name), host;
  size_t at = n.find('@');
  uint16_t port = 0;
  if (at == 0) return 0;  // "@..." : wildcard, port 0
  if (at != std::string::npos) {
    std::string service = n.substr(0, at);
    host = n.substr(at + 1);
    long num = -1;
    // The limit of five digits keeps strtol far from overflow. "8080@h" gives 8080, while
    // "70000@h" and "0@h" fall outside the range and are looked up as service names.
    if (all_digits(service) && service.size() <= 5) num = strtol(service.c_str(), nullptr, 10);
    if (num > 0 && num <= 65535) {
      port = (uint16_t)num;
    } else {
      port = xcomm_service_port(service.c_str());
    }
    // The endpoint keeps its default in network order, hence ntohs. Without an endpoint or a
    // default, an unknown service is an error.
    if (port == 0 && endp != nullptr && endp->default_port != 0) {
      port = ntohs(endp->default_port);
      SM_INFO("%s: using default port %d since we could not find the specified port in "
              "'/etc/services'\n",
              "xcomm_name_to_svc", port);
    }
    if (port == 0) return XCOMM_ERR_NAME;
  } else {
    host = n;
  }
  svc->port = port;
  svc->addr.sin_port = htons(port);
  // "8080@" ends here and keeps the wildcard address.
  if (host.empty()) return 0;
  struct addrinfo hints, *res = nullptr;
  memset(&hints, 0, sizeof hints);
  // Restricting the lookup to IPv4 is what makes the cast to sockaddr_in below valid. The first
  // result is taken.
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  // On failure the address is the wildcard but the port stays set, so the return code must be
  // checked.
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || res == nullptr) {
    svc->addr.sin_addr.s_addr = htonl(INADDR_ANY);
    return XCOMM_ERR_NAME;
  }
  svc->addr.sin_addr = ((struct sockaddr_in *)res->ai_addr)->sin_addr;
  freeaddrinfo(res);
  return 0;
}

// An address that cannot be converted to text counts as remote.
int xcomm_is_remote(const xcomm_svc_t *svc) {
  char host[INET_ADDRSTRLEN];
  if (xcomm_inet_ntop(AF_INET, &svc->addr.sin_addr, host, sizeof host) == nullptr) {
    SM_WARNING("xcomm_inet_ntop failed: errno: %d, errmsg: %s\n", errno, strerror(errno));
    return 1;
  }
  return strcmp(host, "127.0.0.1") != 0;
}


const xcomm_sockopt_t xcomm_unnamed_sockopts[] = {
    {"SO_KEEPALIVE", SO_KEEPALIVE, SOL_SOCKET, 1},
    {"", 0, 0, 0},
};
const xcomm_sockopt_t xcomm_named_sockopts[] = {
    {"SO_REUSEADDR", SO_REUSEADDR, SOL_SOCKET, 1},
    {"SO_KEEPALIVE", SO_KEEPALIVE, SOL_SOCKET, 1},
    {"", 0, 0, 0},
};

// Stops at the first refused option; those set before it stay in force. A table without the
// closing empty name would be read past its end.
int xcomm_set_sockopts(int sock, const xcomm_sockopt_t *table) {
  for (const xcomm_sockopt_t *e = table; e->name != nullptr && e->name[0] != '\0'; e++) {
    SM_DEBUG("name=%s, opt=%d\n", e->name, e->val);
    int32_t v = e->val;
    int rc = setsockopt(sock, e->level, e->opt, (const char *)&v, sizeof v);
    if (rc != 0) {
      // Fetched before the logging call, which may overwrite it.
      int err = xcomm_sock_errno();
      SM_WARNING("%s: setsockopt() - errno: %d, errmsg: %s rc = %d name = %s val = %d\n",
                 "xcomm_set_sockopts", err, strerror(err), rc, e->name, e->val);
      return XCOMM_ERR_SOCKOPT;
    }
  }
  return 0;
}


size_t xcomm_iovec_size(const xcomm_iolist_t *list) {
  size_t n = 0;
  for (int i = 0; i < list->cnt; i++) n += list->v[i].iov_len;
  return n;
}

// Moves each base forward and shortens the element. Lengths 4 and 6 with n 7 become 0 and 3, and 0
// is returned; with n 12 both become 0 and 2 is returned. Used-up elements stay in the list with
// length 0, so cnt does not change.
size_t xcomm_iovec_reduce(xcomm_iolist_t *list, size_t n) {
  for (int i = 0; i < list->cnt && n > 0; i++) {
    size_t k = list->v[i].iov_len < n ? list->v[i].iov_len : n;
    list->v[i].iov_base = (uint8_t *)list->v[i].iov_base + k;
    list->v[i].iov_len -= k;
    n -= k;
  }
  return n;
}

// Copying 7 bytes into elements of 4 and 6 puts 4 in the first and 3 in the second. A return below
// n means the list is full and the rest of buf is still the caller's.
size_t xcomm_iovec_copyin(const uint8_t *buf, size_t n, xcomm_iolist_t *list) {
  size_t done = 0;
  for (int i = 0; i < list->cnt && done < n; i++) {
    size_t k = list->v[i].iov_len < n - done ? list->v[i].iov_len : n - done;
    if (k > 0) memcpy(list->v[i].iov_base, buf + done, k);
    done += k;
  }
  // Leaves the list pointing at the first unfilled byte, so the next call continues there.
  xcomm_iovec_reduce(list, done);
  return done;
}
