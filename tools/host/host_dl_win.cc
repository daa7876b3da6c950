// The host driver's operating-system calls on Windows (see host_dl.h): the
// DLL loaded with LoadLibrary, its entry point found with GetProcAddress,
// image data files opened in binary mode so that no byte is translated.
#include <fcntl.h>
#include <io.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <windows.h>

#include "tools/host/host_dl.h"

namespace {

std::string lastErrorText() {
  DWORD code = GetLastError();
  char text[512] = "";
  FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
                 text, sizeof text, nullptr);
  char line[600];
  snprintf(line, sizeof line, "error %lu: %s", static_cast<unsigned long>(code), text);
  return line;
}

}  // namespace

void *hostLoadLibrary(const char *path, std::string *err) {
  HMODULE lib = LoadLibraryA(path);
  if (!lib) *err = "LoadLibrary " + std::string(path) + ": " + lastErrorText();
  return reinterpret_cast<void *>(lib);
}

void *hostFindSymbol(void *lib, const char *name, std::string *err) {
  FARPROC sym = GetProcAddress(static_cast<HMODULE>(lib), name);
  if (!sym) *err = "GetProcAddress " + std::string(name) + ": " + lastErrorText();
  return reinterpret_cast<void *>(sym);
}

// The DLL next to the program (relDir below its folder).
std::string hostDefaultLib(const char *relDir) {
  char exe[MAX_PATH];
  DWORD n = GetModuleFileNameA(nullptr, exe, sizeof exe);
  std::string dir = ".";
  if (n > 0 && n < sizeof exe) {
    dir.assign(exe, n);
    dir.erase(dir.find_last_of("\\/"));
  }
  return dir + "\\" + relDir + "\\libstspiOrvik.dll";
}

// Both the runtime's copy and the process environment, which the plug-in
// reads through either.
int hostSetEnv(const char *name, const char *value) {
  SetEnvironmentVariableA(name, value);
  return _putenv_s(name, value) == 0 ? 0 : -1;
}

// The Windows plug-in reads its ini file and takes the path as it is.
std::string hostConfigPath(const char *path) { return path; }

int hostOpenInput(const char *path) { return _open(path, _O_RDONLY | _O_BINARY); }

int hostOpenOutput(const char *path) {
  return _open(path, _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY, _S_IREAD | _S_IWRITE);
}

// The runtime's pipes keep the size they were made with.
size_t hostWidenPipe(int, size_t) { return 0; }

// Binary mode, or the runtime would turn LF into CR LF and stop reading at
// a ^Z; unbuffered, since the runtime has no line buffering.
void hostStdioInit() {
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  setvbuf(stdout, nullptr, _IONBF, 0);
}
