// ms_user_info on Windows: the account from the first server that knows it
// (this computer, the logon server, the directory service's domain
// controller, then each domain and backup domain controller), else the
// built-in SYSTEM record for a process that acts as part of the operating
// system.  Names cross the network calls as 2-byte Unicode and come back in
// the ANSI code page, as the rest of the runtime's paths and names; a
// character the code page lacks becomes '?'.
#include "platforms/win/quillon/accounts_win.h"

#include <winsock2.h>
#include <windows.h>
#include <dsgetdc.h>
#include <lm.h>
#include <userenv.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "lib_quillon_c/io/miscsys.h"

namespace {

// Servers that refuse the level-3 record (an invalid level, or wine's
// internal error for a level it lacks) are asked for the name and full name
// (level 10) and the home folder (level 1); such an account has ids 0.
DWORD net_user_short(const wchar_t *server, const wchar_t *name,
                     void (*take)(void *context, const win_account_t *account), void *context) {
  BYTE *names = nullptr, *home = nullptr;
  DWORD status = NetUserGetInfo(server, name, 10, &names);
  if (status == NERR_Success && names != nullptr) {
    const USER_INFO_10 *n = reinterpret_cast<const USER_INFO_10 *>(names);
    const wchar_t *home_dir = nullptr;
    if (NetUserGetInfo(server, name, 1, &home) == NERR_Success && home != nullptr)
      home_dir = reinterpret_cast<const USER_INFO_1 *>(home)->usri1_home_dir;
    const win_account_t account = {n->usri10_name, n->usri10_full_name, home_dir, 0, 0};
    take(context, &account);
  }
  if (names != nullptr) NetApiBufferFree(names);
  if (home != nullptr) NetApiBufferFree(home);
  return status;
}

DWORD net_user_at(const wchar_t *server, const wchar_t *name,
                  void (*take)(void *context, const win_account_t *account), void *context) {
  BYTE *buffer = nullptr;
  DWORD status = NetUserGetInfo(server, name, 3, &buffer);
  if (status == NERR_Success && buffer != nullptr) {
    const USER_INFO_3 *info = reinterpret_cast<const USER_INFO_3 *>(buffer);
    const win_account_t account = {info->usri3_name, info->usri3_full_name, info->usri3_home_dir,
                                   info->usri3_user_id, info->usri3_primary_group_id};
    take(context, &account);
  }
  if (buffer != nullptr) NetApiBufferFree(buffer);
  if (status == ERROR_INVALID_LEVEL || status == NERR_InternalError) return net_user_short(server, name, take, context);
  return status;
}

DWORD ds_controller(wchar_t *server, size_t size) {
  DOMAIN_CONTROLLER_INFOW *info = nullptr;
  DWORD status = DsGetDcNameW(nullptr, nullptr, nullptr, nullptr, 0, &info);
  if (status == ERROR_SUCCESS && info != nullptr && info->DomainControllerName != nullptr)
    _snwprintf(server, size, L"%ls", info->DomainControllerName);
  else if (status == ERROR_SUCCESS)
    status = ERROR_NO_SUCH_DOMAIN;
  if (size > 0) server[size - 1] = L'\0';
  if (info != nullptr) NetApiBufferFree(info);
  return status;
}

DWORD net_controllers(void (*add)(void *context, const wchar_t *server), void *context) {
  BYTE *buffer = nullptr;
  DWORD read = 0, total = 0;
  DWORD status = NetServerEnum(nullptr, 100, &buffer, MAX_PREFERRED_LENGTH, &read, &total,
                               SV_TYPE_DOMAIN_CTRL | SV_TYPE_DOMAIN_BAKCTRL, nullptr, nullptr);
  if ((status == NERR_Success || status == ERROR_MORE_DATA) && buffer != nullptr) {
    const SERVER_INFO_100 *servers = reinterpret_cast<const SERVER_INFO_100 *>(buffer);
    for (DWORD i = 0; i < read; i++)
      if (servers[i].sv100_name != nullptr) add(context, servers[i].sv100_name);
  }
  if (buffer != nullptr) NetApiBufferFree(buffer);
  return status;
}

bool user_profile(char *path, size_t size) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  DWORD n = DWORD(size);
  bool ok = GetUserProfileDirectoryA(token, path, &n) != 0;
  CloseHandle(token);
  return ok;
}

const win_accounts_t *g_accounts = &win_system_accounts;

// The ANSI form of text, cut to what a record's field holds.
void narrow(const wchar_t *text, char out[MS_USER_TEXT]) {
  out[0] = '\0';
  if (text == nullptr || text[0] == L'\0') return;
  int n = WideCharToMultiByte(CP_ACP, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return;
  std::string s(size_t(n), '\0');
  WideCharToMultiByte(CP_ACP, 0, text, -1, &s[0], n, nullptr, nullptr);
  snprintf(out, MS_USER_TEXT, "%s", s.c_str());
}

std::wstring widen(const char *text) {
  int n = MultiByteToWideChar(CP_ACP, 0, text, -1, nullptr, 0);
  if (n <= 0) return std::wstring();
  std::wstring w(size_t(n), L'\0');
  MultiByteToWideChar(CP_ACP, 0, text, -1, &w[0], n);
  w.resize(size_t(n - 1));  // the terminating zero stays behind c_str()
  return w;
}

void take_account(void *context, const win_account_t *account) {
  ms_user_info_t *record = static_cast<ms_user_info_t *>(context);
  narrow(account->name, record->name);
  narrow(account->full_name, record->full_name);
  narrow(account->home, record->home);
  record->uid = account->user_id;
  record->gid = account->group_id;
}

void add_server(void *context, const wchar_t *server) {
  static_cast<std::vector<std::wstring> *>(context)->push_back(server);
}

// Whether the server (null: this computer) knows the name.  Any failure is
// taken as not knowing it, so that one unreachable server does not end the
// search.
bool ask(const wchar_t *server, const std::wstring &name, ms_user_info_t *record) {
  memset(record, 0, sizeof *record);
  return g_accounts->user_at(server, name.c_str(), take_account, record) == 0;
}

bool found_somewhere(const std::wstring &name, ms_user_info_t *record) {
  if (ask(nullptr, name, record)) return true;
  wchar_t server[512];
  DWORD n = GetEnvironmentVariableW(L"LOGONSERVER", server, 512);
  if (n > 0 && n < 512 && ask(server, name, record)) return true;
  server[0] = L'\0';
  if (g_accounts->directory_controller(server, 512) == 0 && server[0] != L'\0' &&
      ask(server, name, record))
    return true;
  std::vector<std::wstring> controllers;
  DWORD status = g_accounts->controllers(add_server, &controllers);
  if (status != 0 && status != ERROR_MORE_DATA) return false;
  for (const std::wstring &c : controllers)
    if (ask(c.c_str(), name, record)) return true;
  return false;
}

// The account's home, else the user's profile, else the system drive, else
// "C:\"; always with a final backslash.
void fill_home(char home[MS_USER_TEXT]) {
  if (home[0] == '\0' && !g_accounts->profile_folder(home, MS_USER_TEXT)) home[0] = '\0';
  if (home[0] == '\0') {
    DWORD n = GetEnvironmentVariableA("SystemDrive", home, MS_USER_TEXT);
    if (n == 0 || n >= MS_USER_TEXT) home[0] = '\0';
  }
  if (home[0] == '\0') snprintf(home, MS_USER_TEXT, "C:\\");
  size_t n = strlen(home);
  if (home[n - 1] == '\\') return;
  if (n == MS_USER_TEXT - 1) n--;
  home[n] = '\\';
  home[n + 1] = '\0';
}

}  // namespace

const win_accounts_t win_system_accounts = {net_user_at, ds_controller, net_controllers,
                                            user_profile, ms_is_superuser};

const win_accounts_t *win_set_accounts(const win_accounts_t *accounts) {
  const win_accounts_t *before = g_accounts;
  g_accounts = accounts ? accounts : &win_system_accounts;
  return before;
}

ms_user_info_t *ms_user_info(const char *name, ms_user_info_t *record) {
  if (name == nullptr || record == nullptr) return nullptr;
  if (!found_somewhere(widen(name), record)) {
    if (!g_accounts->superuser()) return nullptr;
    memset(record, 0, sizeof *record);
    snprintf(record->name, MS_USER_TEXT, "SYSTEM");
    snprintf(record->full_name, MS_USER_TEXT, "Windows SYSTEM User");
  }
  // Password and shell stay empty: Windows keeps no hash to hand out.
  fill_home(record->home);
  return record;
}
