// Registry writes of the Windows runtime, and the event-source registration
// every named log makes when it is created.  Only the fixed message-file
// path and the supported event types are written: no text of the log's.
#include "platforms/win/quillon/registry_win.h"

#include <stdio.h>
#include <string.h>

#include "lib_quillon_c/low/low_log.h"

namespace {

// Puts the system's text for the result first and the caller's context after it. The format always
// receives three strings, so callers without a value name pass "" and still need a third %s.
error_stack_t *from_result(LONG result, const char *format, const char *root, const char *subkey,
                           const char *name) {
  error_stack_t *es = es_new(rs_errno_to_code(int(result)), "%s.", rs_errno_text(int(result)));
  es_add(es, format, root, subkey, name);
  return es;
}

// Opens or creates the key, removes the old value, writes the new one and closes the key. Returns
// null on success, otherwise an error stack that the caller must free.
error_stack_t *set_value(HKEY root, const char *subkey, const char *name, DWORD type,
                         const BYTE *data, DWORD size) {
  const char *root_name = registry_root_name(root);
  HKEY key = nullptr;
  LONG r = RegCreateKeyExA(root, subkey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_SET_VALUE,
                           nullptr, &key, nullptr);
  if (r != ERROR_SUCCESS)
    return from_result(r, "Error accessing or creating registry key %s\\%s to set value %s.",
                       root_name, subkey, name);
  error_stack_t *es = nullptr;
  r = RegDeleteValueA(key, name);
  // A value that did not exist yet is the normal case on a first write, not an error. After any
  // other failure the write is skipped, but the key is still closed below.
  if (r != ERROR_SUCCESS && r != ERROR_FILE_NOT_FOUND)
    es = from_result(r, "Error deleting registry key %s\\%s value %s.", root_name, subkey, name);
  if (es == nullptr) {
    r = RegSetValueExA(key, name, 0, type, data, size);
    if (r != ERROR_SUCCESS)
      es = from_result(r, "Error setting registry key %s\\%s value %s.", root_name, subkey, name);
  }
  r = RegCloseKey(key);
  if (r != ERROR_SUCCESS)
    es = es_merge(es, from_result(r, "Error closing registry key %s\\%s.%s", root_name, subkey, ""));
  return es;
}

}  // namespace

// Compares handle values, so only the predefined roots are recognised, not an opened handle to the
// same key. The names are constants that the caller must not free.
const char *registry_root_name(HKEY root) {
  static const struct {
    HKEY key;
    const char *name;
  } kRoots[] = {
      {HKEY_CLASSES_ROOT, "HKEY_CLASSES_ROOT"},
      {HKEY_CURRENT_USER, "HKEY_CURRENT_USER"},
      {HKEY_LOCAL_MACHINE, "HKEY_LOCAL_MACHINE"},
      {HKEY_USERS, "HKEY_USERS"},
      {HKEY_PERFORMANCE_DATA, "HKEY_PERFORMANCE_DATA"},
      {HKEY_CURRENT_CONFIG, "HKEY_CURRENT_CONFIG"},
      {HKEY_DYN_DATA, "HKEY_DYN_DATA"},
      {HKEY_PERFORMANCE_TEXT, "HKEY_PERFORMANCE_TEXT"},
      {HKEY_PERFORMANCE_NLSTEXT, "HKEY_PERFORMANCE_NLSTEXT"},
  };
  for (const auto &r : kRoots)
    if (r.key == root) return r.name;
  return "Unknown";
}

// RegDeleteKey removes only a key without subkeys; a key that does not exist is reported as an
// error as well.
error_stack_t *registry_delete_key(HKEY root, const char *subkey) {
  LONG r = RegDeleteKeyA(root, subkey);
  if (r == ERROR_SUCCESS) return nullptr;
  return from_result(r, "Error deleting registry key %s\\%s%s", registry_root_name(root), subkey, "");
}

error_stack_t *registry_set_string(HKEY root, const char *subkey, const char *name,
                                   const char *text) {
  // The size of a REG_SZ value counts its terminating NUL, so "abc" is stored as 4 bytes.
  return set_value(root, subkey, name, REG_SZ, reinterpret_cast<const BYTE *>(text),
                   DWORD(strlen(text) + 1));
}

error_stack_t *registry_set_dword(HKEY root, const char *subkey, const char *name,
                                  uint32_t number) {
  DWORD value = number;
  return set_value(root, subkey, name, REG_DWORD, reinterpret_cast<const BYTE *>(&value),
                   sizeof value);
}

bool registry_event_source_key(const char *source, char key[256]) {
  int n = snprintf(key, 256, "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\%s",
                   source);
  // snprintf returns the length the full text would have had, so 256 or more means it was cut. The
  // fixed part takes 55 characters, which leaves 200 for the name; when false is returned the
  // buffer must not be used as a key.
  return n > 0 && n < 256;
}

// A source that cannot be registered (no administrator rights) still gives
// a working log: the errors are dropped and a half-written key removed.
void low_log_register_source(const char *name) {
  if (name == nullptr) return;
  char key[256];
  if (!registry_event_source_key(name, key)) return;
  error_stack_t *es = registry_set_string(HKEY_LOCAL_MACHINE, key, "EventMessageFile",
                                          "%SystemRoot%\\System32\\netmsg.dll");
  // The second value is written only if the first succeeded, so es holds at most one failure. The
  // 7 combines the error (1), warning (2) and information (4) event types.
  if (es == nullptr) es = registry_set_dword(HKEY_LOCAL_MACHINE, key, "TypesSupported", 7);
  if (es != nullptr) {
    es_free(es);
    es_free(registry_delete_key(HKEY_LOCAL_MACHINE, key));
  }
}
