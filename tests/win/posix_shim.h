// The few POSIX helpers the library's unit tests use for their fixtures
// (temporary folders, environment, directory creation, jumps out of an
// assertion handler), for their Windows builds under wine.  Included before every source of those tests.
#ifndef ORVIK_TESTS_WIN_POSIX_SHIM_H
#define ORVIK_TESTS_WIN_POSIX_SHIM_H

#ifdef __cplusplus
#include <direct.h>
#include <errno.h>
#include <io.h>
#include <setjmp.h>
#include <stdlib.h>
#include <string.h>

#include <string>

// The parent folder is made first: "/tmp" is no given on a fresh prefix.
inline char *mkdtemp(char *tmpl) {
  std::string parent(tmpl);
  size_t cut = parent.find_last_of("/\\");
  if (cut != std::string::npos && cut > 0) _mkdir(parent.substr(0, cut).c_str());
  if (_mktemp_s(tmpl, strlen(tmpl) + 1) != 0) return nullptr;
  return _mkdir(tmpl) == 0 ? tmpl : nullptr;
}
inline int setenv(const char *name, const char *value, int overwrite) {
  if (!overwrite && getenv(name) != nullptr) return 0;
  return _putenv_s(name, value);
}
inline int unsetenv(const char *name) { return _putenv_s(name, ""); }
inline int mkdir(const char *path, int) { return _mkdir(path); }
// No symbolic links without a privilege: cases that make one are left out.
inline int symlink(const char *, const char *) {
  errno = ENOSYS;
  return -1;
}
// No signals to restore on a jump.
typedef jmp_buf sigjmp_buf;
#define sigsetjmp(env, save_mask) setjmp(env)
#define siglongjmp longjmp
#endif

#endif
