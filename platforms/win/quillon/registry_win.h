// The registry operations of the Windows runtime: the values that make a
// log's name an event source the event viewer can show.  Errors are error
// stacks whose code is the library code of the Win32 result and whose first
// message is its system text.
#ifndef ORVIK_PLATFORMS_WIN_QUILLON_REGISTRY_WIN_H
#define ORVIK_PLATFORMS_WIN_QUILLON_REGISTRY_WIN_H

#include <winsock2.h>
#include <windows.h>
#include <stdint.h>

#include "lib_quillon_c/core/errstack.h"

// The predefined root keys by name; "Unknown" for any other key.
const char *registry_root_name(HKEY root);
error_stack_t *registry_delete_key(HKEY root, const char *subkey);
// Both replace an existing value of any type.
error_stack_t *registry_set_string(HKEY root, const char *subkey, const char *name,
                                   const char *text);
error_stack_t *registry_set_dword(HKEY root, const char *subkey, const char *name,
                                  uint32_t number);

// The key under which the event log finds a source's texts (at most 255
// characters; false when the name does not fit).
bool registry_event_source_key(const char *source, char key[256]);

#endif
