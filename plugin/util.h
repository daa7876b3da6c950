// Status codes and error mapping: the STS codes the host understands, their
// texts, and the maps from the other currencies (appliance statuses in ost
// replies, ost library codes, errno values, data-mover library codes) into
// STS codes.  Also a small string splitter shared by the parsers.
//
// All functions are pure except that unknown codes log an ERROR line.
#ifndef PLUGIN_UTIL_H
#define PLUGIN_UTIL_H

#include "plugin/stspi_api.h"

// Marks the few plug-in functions the host may see; the linker version
// script decides what is finally exported.
#define PGN_EXPORT __attribute__((visibility("default")))

// Text of an STS code; "Unknown Error" (with an ERROR line) for others.
const char *getStsErrStr(int sts);

int ostServerErrortoStsErr(int status);  // appliance status in a reply
int ostLibErrToStsErr(int code);         // ost library code
int stsErrToOstLibErr(int sts);
int errnoToStsErr(int err);
int libErrToStsErr(int code);            // data-mover / transport code

// Splits *text at the first character of delims: returns the token and
// moves *text past the delimiter (null when none follows).  Null when *text
// is null.  Empty tokens come back as empty texts.
char *ostStrSep(char **text, const char *delims);

#endif  // PLUGIN_UTIL_H
