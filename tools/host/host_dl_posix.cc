// The host driver's operating-system calls on POSIX (see host_dl.h).
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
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

void hostStdioInit() { setvbuf(stdout, nullptr, _IOLBF, 0); }
