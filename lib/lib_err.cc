// Error names of the library codes and the system error helpers.
#include "lib/lib_err.h"

#include <errno.h>
#include <string.h>

namespace {

// Turns library error codes into their macro names and system error numbers into library file
// codes. Names come from a fixed table searched from the start, so a code gets a name only if it
// has an entry there. Both lookups read constant data and keep no state of their own.
struct err_name {
  int code;
  const char *name;
};

// The # operator takes the argument unexpanded while the first member is expanded, so
// E(FILE_ERR_IO) yields {-507, "FILE_ERR_IO"}.
#define E(x) {x, #x}
const err_name k_names[] = {
    E(FILE_ERR_NOMEM), E(FILE_ERR_OPEN), E(FILE_ERR_STAT), E(FILE_ERR_NOTFILE),
    E(FILE_ERR_NOFILE), E(FILE_ERR_AOPEN), E(FILE_ERR_IO), E(FILE_ERR_AIO),
    E(FILE_ERR_HDRIO), E(FILE_ERR_DELETE), E(FILE_ERR_NOSPC),

    E(PCACHE_ERR_NOMEM), E(PCACHE_ERR_NOPAGE), E(PCACHE_ERR_PGSTATE),

    E(XCOMM_ERR_NOMEM), E(XCOMM_ERR_ENDP), E(XCOMM_ERR_SOCKET),
    E(XCOMM_ERR_SOCKOPT), E(XCOMM_ERR_BIND), E(XCOMM_ERR_NAME),
    E(XCOMM_ERR_CONN), E(XCOMM_ERR_LISTEN), E(XCOMM_ERR_BADSEL),
    E(XCOMM_ERR_INTR), E(XCOMM_ERR_TIMEOUT), E(XCOMM_ERR_NOCONN),
    E(XCOMM_ERR_FD), E(XCOMM_ERR_BUSY), E(XCOMM_ERR_BADMSG),
    E(XCOMM_ERR_NOSUP), E(XCOMM_ERR_SEQ), E(XCOMM_ERR_NOMSG),
    E(XCOMM_ERR_ACCEPT), E(XCOMM_ERR_SEND), E(XCOMM_ERR_RCV),
    E(XCOMM_ERR_AUTH), E(XCOMM_ERR_DROPPED), E(XCOMM_ERR_NEGOTIATE),
    E(XCOMM_ERR_VERSION), E(XCOMM_ERR_DOS_ATTACK),
    // -727..-729 deliberately unnamed: they are "undefined" to the table.
    E(XCOMM_ERR_CLOSED), E(XCOMM_ERR_RECONNECT_PENDING),

    E(DM_ERR_NOMEM), E(DM_ERR_AIO), E(DM_ERR_NOPAGE), E(DM_ERR_NOMSG),
    E(DM_ERR_UNKNOWN), E(DM_ERR_NOFILES), E(DM_ERR_BADFILE), E(DM_ERR_BADMSG),
    E(DM_ERR_PAGESZ), E(DM_ERR_NOSESS), E(DM_ERR_PERM), E(DM_ERR_NOSPC),
    E(DM_ERR_INVALID_LEN), E(DM_ERR_INVALID_ARGS),
};
#undef E

}  // namespace

const char *lib_err_name(int code) {
  // Library codes are negative, so a positive number can only be an errno value. Zero falls
  // through to the table, matches nothing and gives "undefined".
  if (code > 0) return strerror(code);
  for (const err_name &e : k_names)
    if (e.code == code) return e.name;
  return "undefined";
}

int errno_to_file_err(int sys_errno) {
  switch (sys_errno) {
    case ENOMEM: return FILE_ERR_NOMEM;
    case ENOSPC: return FILE_ERR_NOSPC;
    default: return FILE_ERR_AIO;
  }
}
