// Stack traces on Windows: return addresses from the system's capture
// routine (found by name at run time), printed per frame as file, symbol
// and line through the resolver of stacktrace_win.h. Only addresses and
// names are ever printed, never memory contents.
#include "platforms/win/quillon/stacktrace_win.h"

#include <windows.h>
// After windows.h, which it needs.
#include <dbghelp.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "lib_quillon_c/core/stacktrace.h"
#include "lib_quillon_c/core/stacktrace_platform.h"

namespace {

// The debugging-help calls the default resolver makes, bound at first use.
struct dbghelp_calls {
  BOOL(WINAPI *initialize)(HANDLE, PCSTR, BOOL);
  BOOL(WINAPI *from_addr)(HANDLE, DWORD64, PDWORD64, PSYMBOL_INFO);
  BOOL(WINAPI *line_from_addr)(HANDLE, DWORD64, PDWORD, PIMAGEHLP_LINE64);
};

template <class F>
F bind(HMODULE module, const char *name) {
  return reinterpret_cast<F>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

const dbghelp_calls *dbghelp() {
  static dbghelp_calls calls = {};
  static bool ready = false;
  static std::once_flag once;
  std::call_once(once, [] {
    HMODULE m = LoadLibraryA("dbghelp.dll");
    if (m == nullptr) return;
    calls.initialize = bind<decltype(calls.initialize)>(m, "SymInitialize");
    calls.from_addr = bind<decltype(calls.from_addr)>(m, "SymFromAddr");
    calls.line_from_addr = bind<decltype(calls.line_from_addr)>(m, "SymGetLineFromAddr64");
    // The process's symbols must be loaded before any address resolves.
    ready = calls.initialize && calls.from_addr && calls.line_from_addr &&
            calls.initialize(GetCurrentProcess(), nullptr, TRUE);
  });
  return ready ? &calls : nullptr;
}

bool dbghelp_resolve(void *address, char *file, size_t file_size, unsigned long *line,
                     char *symbol, size_t symbol_size) {
  const dbghelp_calls *calls = dbghelp();
  if (calls == nullptr) return false;
  static std::mutex lock;  // the debugging-help library is single-threaded
  std::lock_guard<std::mutex> guard(lock);
  const size_t max_name = 2000;
  alignas(8) char buffer[sizeof(SYMBOL_INFO) + max_name];
  SYMBOL_INFO *info = reinterpret_cast<SYMBOL_INFO *>(buffer);
  memset(buffer, 0, sizeof buffer);
  info->SizeOfStruct = sizeof(SYMBOL_INFO);
  info->MaxNameLen = max_name;
  DWORD64 displacement = 0;
  DWORD line_displacement = 0;
  IMAGEHLP_LINE64 where = {};
  where.SizeOfStruct = sizeof where;
  HANDLE process = GetCurrentProcess();
  DWORD64 at = reinterpret_cast<DWORD64>(address);
  if (!calls->line_from_addr(process, at, &line_displacement, &where) ||
      !calls->from_addr(process, at, &displacement, info))
    return false;
  snprintf(file, file_size, "%s", where.FileName ? where.FileName : "");
  snprintf(symbol, symbol_size, "%s", info->Name);
  *line = where.LineNumber;
  return true;
}

const stacktrace_resolver_t kDbghelp = {dbghelp_resolve};
const stacktrace_resolver_t *g_resolver = &kDbghelp;

}  // namespace

const stacktrace_resolver_t *stacktrace_set_resolver(const stacktrace_resolver_t *resolver) {
  const stacktrace_resolver_t *before = g_resolver;
  g_resolver = resolver ? resolver : &kDbghelp;
  return before;
}

__attribute__((noinline)) void stacktrace_capture(stacktrace_t *trace) {
  typedef USHORT(WINAPI * capture_fn)(ULONG, ULONG, PVOID *, PULONG);
  static capture_fn capture = [] {
    HMODULE m = GetModuleHandleA("kernel32.dll");
    capture_fn f = m ? bind<capture_fn>(m, "RtlCaptureStackBackTrace") : nullptr;
    if (f == nullptr && (m = GetModuleHandleA("ntdll.dll")) != nullptr)
      f = bind<capture_fn>(m, "RtlCaptureStackBackTrace");
    return f;
  }();
  trace->count = capture ? capture(0, STACKTRACE_MAX_FRAMES, trace->frames, nullptr) : 0;
}

void stacktrace_dmp(const stacktrace_t *trace, FILE *stream, int level,
                    stacktrace_callback_t callback, void *user) {
  char file[MAX_PATH];
  char symbol[2001];
  for (uint32_t i = 1; i < trace->count; ++i) {
    unsigned long line = 0;
    if (!g_resolver->resolve(trace->frames[i], file, sizeof file, &line, symbol, sizeof symbol))
      continue;  // an unknown frame is passed over
    stacktrace_emit(stream, level, callback, user, "stacktrace_dmp(%llu): %s(%s) line: %lu",
               static_cast<unsigned long long>(i), file, symbol, line);
  }
}
