// Conversions between the host's fixed-size records and the ost message
// records, and between the host's record versions.
//
// Copiers take a direction: OST_COPY_TO_HOST (1) from message to host record,
// OST_COPY_TO_MSG (0) from host record to message; any other value gives -1
// and copies nothing.  Strings go into host fields with the bounded copy
// (always NUL-terminated); a null message string reads as empty.  Before a
// host-to-message copy the message record's strings must come from the
// matching ostAlloc*Strings function (buffers of the host field sizes); the
// matching ostFree*Strings releases them.  Alloc functions return 0, or -1
// after freeing what they had allocated.
#ifndef PLUGIN_OST_COPY_H
#define PLUGIN_OST_COPY_H

#include <stdint.h>

#include "plugin/ost_xdr.h"
#include "plugin/stspi_api.h"

enum { OST_COPY_TO_MSG = 0, OST_COPY_TO_HOST = 1 };

// The block size the host record always receives from a reply.
#define OST_LSU_HOST_BLOCK_SIZE 262144u

// A server name: message string <-> 512-byte host field.
int ostCopyServerName(char **msg, char host[512], int direction);
int ostCopyServerInfo(ost_server_info *msg, PgnServerInfo *host, int direction);
int ostCopyLsuInfo(ost_lsu_info *msg, PgnLsuInfo *host, int direction);
int ostCopyLsuInfoV11(ost_lsu_info_v11 *msg, PgnLsuInfoV11 *host, int direction);
int ostCopyImageDef(ost_image_def *msg, PgnImageDef *host, int direction);
// Message to host only: the second uint32 is not copied.
int ostCopyImageInfo(const ost_image_info *msg, PgnImageInfo *host, int direction);
// The tail is copied only when the application name is "NetBackup".
int ostCopyImageDefV10(ost_image_def_v11 *msg, PgnImageDefV11 *host, int direction);
int ostCopyImageInfoV10(ost_image_record *msg, PgnImageInfoV11 *host, int direction);

// Server properties into the host record under an operating version: all
// capability words with version 9, else only the bits the host knows.
void pgnCopyServerProp(const ost_server_info *msg, PgnServerInfo *host, int op_version);

int ostAllocImageDefStrings(ost_image_def *d);
void ostFreeImageDefStrings(ost_image_def *d);
int ostAllocImageDefV10Strings(ost_image_def_v11 *d);
void ostFreeImageDefV10Strings(ost_image_def_v11 *d);
int ostAllocImageRecordStrings(ost_image_record *r);
void ostFreeImageRecordStrings(ost_image_record *r);
int ostAllocLsuInfoStrings(ost_lsu_info *i);
void ostFreeLsuInfoStrings(ost_lsu_info *i);

// Host version conversions used by the v11 LSU forwarders.
void pgnLsuInfoV11ToV9(const PgnLsuInfoV11 *in, PgnLsuInfo *out);
void pgnLsuPropV9ToV11(const PgnLsuProp *in, PgnLsuPropV11 *out);

#endif  // PLUGIN_OST_COPY_H
