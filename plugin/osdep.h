// NAS share mount: the appliance's NFS export of a storage server mounted
// at "/mnt/NAME:HOST" with the system's mount program, and a lock file held
// open on it.  The mount outlives the server handle.
//
// Callers may rely on: the storage-server name and host are checked before
// anything touches the file system or runs (2060026 for a bad one); mounts
// within the process are serialised by the mount mutex (none in the
// single-threaded build); the mount program runs without a shell.
#ifndef PLUGIN_OSDEP_H
#define PLUGIN_OSDEP_H

#include "plugin/stspi_api.h"

struct OstServerHandle;

#define OST_MOUNT_PROGRAM "/bin/mount"
#define OST_MOUNT_ROOT "/mnt"
#define OST_NFS_EXPORT "/C/shares/"
#define OST_MOUNT_LOCK_FILE ".corvathmntlock"
#define OST_MTAB "/etc/mtab"

int pgnMountServerShare(OstServerHandle *sh);
// The platform's mount of the server's share (POSIX: ostMountShare; Windows:
// the share connection with the server's credential); *fd receives what the
// handle keeps open, or stays -1.
int ostMountServerShare(OstServerHandle *sh, int *fd);
int ostMountShare(PgnSession *session, const char *serverName, const char *host, int *fd);
// 0 when a file system in "/etc/mtab" has exactly dir as its mount point, else 1.
int ostIsMounted(const char *dir);

// A storage-server name fit for a path and an argument: letters, digits,
// '.', '_' and '-', not empty, not starting with '-', no "..".
bool ostValidShareName(const char *name);
// A dotted IPv4 address or a host name (labels of letters, digits and '-',
// not starting or ending with '-').
bool ostValidShareHost(const char *host);
// STS_OK when both pass the checks above; else an ERROR line and
// STS_ESERVERNAME.
int ostCheckShare(PgnSession *session, const char *serverName, const char *host);

#endif  // PLUGIN_OSDEP_H
