// Library error codes of the data mover, the message interface, the xcomm
// transport, the page cache and local file I/O, and their names.
//
// Every library function returns 0 or a positive count on success and one of
// these negative codes on failure.  Codes are consecutive per family.
// XCOMM_ERR_PARTIAL_WRITE, XCOMM_ERR_REFUSED and XCOMM_ERR_RECONNECT_PENDING
// ask the caller to try again.
#ifndef ORVIK_LIB_LIB_ERR_H
#define ORVIK_LIB_LIB_ERR_H

#include <stddef.h>

// Local file I/O.
#define FILE_ERR_NOMEM    (-501)
#define FILE_ERR_OPEN     (-502)
#define FILE_ERR_STAT     (-503)
#define FILE_ERR_NOTFILE  (-504)
#define FILE_ERR_NOFILE   (-505)
#define FILE_ERR_AOPEN    (-506)
#define FILE_ERR_IO       (-507)
#define FILE_ERR_AIO      (-508)
#define FILE_ERR_HDRIO    (-509)
#define FILE_ERR_DELETE   (-510)
#define FILE_ERR_NOSPC    (-511)

// Page cache.
#define PCACHE_ERR_NOMEM   (-601)
#define PCACHE_ERR_NOPAGE  (-602)
#define PCACHE_ERR_PGSTATE (-603)

// xcomm transport.
#define XCOMM_ERR_NOMEM             (-701)
#define XCOMM_ERR_ENDP              (-702)
#define XCOMM_ERR_SOCKET            (-703)
#define XCOMM_ERR_SOCKOPT           (-704)
#define XCOMM_ERR_BIND              (-705)
#define XCOMM_ERR_NAME              (-706)
#define XCOMM_ERR_CONN              (-707)
#define XCOMM_ERR_LISTEN            (-708)
#define XCOMM_ERR_BADSEL            (-709)
#define XCOMM_ERR_INTR              (-710)
#define XCOMM_ERR_TIMEOUT           (-711)
#define XCOMM_ERR_NOCONN            (-712)
#define XCOMM_ERR_FD                (-713)
#define XCOMM_ERR_BUSY              (-714)
#define XCOMM_ERR_BADMSG            (-715)
#define XCOMM_ERR_NOSUP             (-716)
#define XCOMM_ERR_SEQ               (-717)
#define XCOMM_ERR_NOMSG             (-718)
#define XCOMM_ERR_ACCEPT            (-719)
#define XCOMM_ERR_SEND              (-720)
#define XCOMM_ERR_RCV               (-721)
#define XCOMM_ERR_AUTH              (-722)
#define XCOMM_ERR_DROPPED           (-723)
#define XCOMM_ERR_NEGOTIATE         (-724)
#define XCOMM_ERR_VERSION           (-725)
#define XCOMM_ERR_DOS_ATTACK        (-726)
#define XCOMM_ERR_PARTIAL_WRITE     (-727)
#define XCOMM_ERR_ALLOC_WAIT        (-728)
#define XCOMM_ERR_REFUSED           (-729)
#define XCOMM_ERR_CLOSED            (-730)
#define XCOMM_ERR_RECONNECT_PENDING (-731)

// Data mover and message interface (also the appliance's 16-bit statuses).
#define DM_ERR_NOMEM        (-801)
#define DM_ERR_AIO          (-802)
#define DM_ERR_NOPAGE       (-803)
#define DM_ERR_NOMSG        (-804)
#define DM_ERR_UNKNOWN      (-805)
#define DM_ERR_NOFILES      (-806)
#define DM_ERR_BADFILE      (-807)
#define DM_ERR_BADMSG       (-808)
#define DM_ERR_PAGESZ       (-809)
#define DM_ERR_NOSESS       (-810)
#define DM_ERR_PERM         (-811)
#define DM_ERR_NOSPC        (-812)
#define DM_ERR_INVALID_LEN  (-813)
#define DM_ERR_INVALID_ARGS (-814)

// Name of a code: the macro name above for a library code, the system's
// error text for a positive number, "undefined" otherwise (the three retry
// codes -727..-729 have no name).  Never null; the string is constant.
const char *lib_err_name(int code);

// ENOMEM -> FILE_ERR_NOMEM, ENOSPC -> FILE_ERR_NOSPC, anything else FILE_ERR_AIO.
int errno_to_file_err(int sys_errno);

// Copies the system's text for errnum (0: the thread's errno; on Windows
// the thread's Winsock error, and errnum a system error code) into buf, at
// most len - 1 characters and always terminated (buf may be null or len 0).
// Returns the error number used.
int os_strerror(int errnum, char *buf, size_t len);

#endif
