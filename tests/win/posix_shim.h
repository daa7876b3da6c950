// The few POSIX helpers the library's unit tests use for their fixtures
// (temporary folders, environment, directory creation), for their Windows
// builds under wine.  Included before every source of those tests.
#ifndef ORVIK_TESTS_WIN_POSIX_SHIM_H
#define ORVIK_TESTS_WIN_POSIX_SHIM_H

#ifdef __cplusplus
#include <direct.h>
#include <io.h>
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
#endif

#endif
