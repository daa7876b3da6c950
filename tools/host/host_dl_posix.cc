// The host driver's operating-system calls on POSIX (see host_dl.h).
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tools/host/host_dl.h"

void *hostLoadLibrary(const char *path, std::string *err) {
  void *lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (!lib) *err = std::string("dlopen: ") + dlerror();
  return lib;
}

void *hostFindSymbol(void *lib, const char *name, std::string *err) {
  void *sym = dlsym(lib, name);
  if (!sym) *err = std::string("dlsym ") + name + ": " + dlerror();
  return sym;
}

// The multi-threaded build, found from this program's place in the build tree.
std::string hostDefaultLib(const char *relDir) {
  char exe[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  std::string dir = ".";
  if (n > 0) {
    exe[n] = '\0';
    dir.assign(exe);
    dir.erase(dir.rfind('/'));
  }
  return dir + "/" + relDir + "/libstspiOrvikMT.so";
}

int hostSetEnv(const char *name, const char *value) { return setenv(name, value, 1); }

// The plug-in ignores a relative configuration path.
std::string hostConfigPath(const char *path) {
  char cwd[PATH_MAX];
  if (path[0] == '/' || getcwd(cwd, sizeof cwd) == nullptr) return path;
  return std::string(cwd) + "/" + path;
}

int hostOpenInput(const char *path) { return open(path, O_RDONLY | O_CLOEXEC); }

int hostOpenOutput(const char *path) {
  return open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
}

size_t hostWidenPipe(int fd, size_t want) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) return 0;
  // An unprivileged caller may be held to the system's pipe-max-size: the
  // pipe then keeps the size it had, which is still what it holds.
  (void)fcntl(fd, F_SETPIPE_SZ, static_cast<int>(want));
  int size = fcntl(fd, F_GETPIPE_SZ);
  return size > 0 ? static_cast<size_t>(size) : 0;
}

void hostStdioInit() { setvbuf(stdout, nullptr, _IOLBF, 0); }
