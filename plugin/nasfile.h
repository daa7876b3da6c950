// The image file of the NAS transport on the appliance's share: its path
// and the descriptor calls on it, one form a platform (nasfile_posix.cc:
// below the mount point "/mnt/SERVER:HOST"; Windows: the share's UNC path,
// binary mode, whole-length reads and writes).
//
// Callers may rely on: every call returns -1 with errno set on failure;
// files are made readable and writable by their owner only.
#ifndef PLUGIN_NASFILE_H
#define PLUGIN_NASFILE_H

#include <stdint.h>

#include <string>

// The path of file in directory lsu on the share of server at host.
std::string ostNasPath(const char *server, const char *host, const char *lsu, const char *file);

enum OstNasOpen { OST_NAS_CREATE, OST_NAS_READ, OST_NAS_WRITE };
// CREATE makes a new file for writing and fails when it exists.
int ostNasOpen(const char *path, OstNasOpen how);
int ostNasSeek(int fd, uint64_t off);
int64_t ostNasRead(int fd, void *buf, uint64_t len);
int64_t ostNasWrite(int fd, const void *buf, uint64_t len);
int ostNasSize(int fd, uint64_t *size);
int ostNasSync(int fd);
int ostNasClose(int fd);

#endif  // PLUGIN_NASFILE_H
