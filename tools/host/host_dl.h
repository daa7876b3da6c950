// The host driver's few operating-system calls, one seam for both builds:
// loading the plug-in and finding its entry point (dlopen on POSIX,
// LoadLibrary on Windows), the default plug-in path next to the program,
// the environment, and the data files of backup and restore (binary on
// Windows).  host_dl_posix.cc and host_dl_win.cc hold the two forms.
#ifndef TOOLS_HOST_HOST_DL_H
#define TOOLS_HOST_HOST_DL_H

#include <stddef.h>

#include <string>

// The loaded library, or null with *err set to a line naming the call.
void *hostLoadLibrary(const char *path, std::string *err);
// The address of name in lib, or null with *err set likewise.
void *hostFindSymbol(void *lib, const char *name, std::string *err);
// The default plug-in: relDir and file below the program's own folder.
std::string hostDefaultLib(const char *relDir);
int hostSetEnv(const char *name, const char *value);
// The plug-in's configuration file as the plug-in takes it: on POSIX an
// absolute path (a relative one is taken from the working directory).
std::string hostConfigPath(const char *path);
// Descriptors for the image data: read, or written fresh (created or
// truncated); -1 with errno on failure.
int hostOpenInput(const char *path);
int hostOpenOutput(const char *path);
// When fd is a pipe, asks for a buffer of up to want bytes and returns the
// size it has (0 for anything else, or where pipes cannot be resized).
size_t hostWidenPipe(int fd, size_t want);
// Standard input and output for image data and result lines: bytes pass
// unchanged, and result lines keep their order with data written to the
// descriptor.
void hostStdioInit();

#endif  // TOOLS_HOST_HOST_DL_H
