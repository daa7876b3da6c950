// bp_config_prompt (Windows): prompted arguments from the console without
// echo, or from the standard input.
#include <windows.h>

#include <cstdio>
#include <cstring>

#include "vuridodid/lib/access/bp_config_prompt.h"

namespace {

// Reads one line for a prompt, byte by byte, from standard input when echo is wanted and otherwise
// from the console itself with echo off. Carriage returns and characters past 4096 are dropped,
// but reading goes on to the newline so the rest can't leak into the next answer. An empty line
// counts as success; false means the input ended or failed before any byte came.
bool read_handle_line(HANDLE h, std::string *line) {
  line->clear();
  char c;
  DWORD got = 0;
  bool any = false;
  for (;;) {
    if (!ReadFile(h, &c, 1, &got, nullptr) || got == 0) return any;
    any = true;
    if (c == '\n') return true;
    if (c != '\r' && line->size() < 4096) line->push_back(c);
  }
}

bool console_line(void *, const char *prompt, bool echo, std::string *line) {
  if (echo) {
    fputs(prompt, stdout);
    fflush(stdout);
    return read_handle_line(GetStdHandle(STD_INPUT_HANDLE), line);
  }
  HANDLE in = CreateFileA("CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                          nullptr, OPEN_EXISTING, 0, nullptr);
  if (in == INVALID_HANDLE_VALUE) return false;
  HANDLE out = CreateFileA("CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_EXISTING, 0, nullptr);
  DWORD mode = 0, written = 0;
  bool console = GetConsoleMode(in, &mode) != 0;
  // Line input is forced on so that editing keys work before Enter; the saved mode is put back
  // after the read.
  if (console) SetConsoleMode(in, (mode & ~ENABLE_ECHO_INPUT) | ENABLE_LINE_INPUT);
  if (out != INVALID_HANDLE_VALUE) WriteFile(out, prompt, static_cast<DWORD>(strlen(prompt)), &written, nullptr);
  bool ok = read_handle_line(in, line);
  if (console) SetConsoleMode(in, mode);
  if (out != INVALID_HANDLE_VALUE) {
    // The user's Enter was not echoed, so the cursor is moved on here.
    WriteFile(out, "\r\n", 2, &written, nullptr);
    CloseHandle(out);
  }
  CloseHandle(in);
  return ok;
}

}  // namespace

const bp_config_prompt_t bp_config_terminal_prompt = {console_line, nullptr};
