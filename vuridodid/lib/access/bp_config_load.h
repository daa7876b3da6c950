// bp_config_load: the Vuridodid server configuration file read into a
// configuration record (bp_config.h): the master section, the default
// settings, the virtual servers, "$" macros and prompted arguments, every
// field checked and its defaults filled, and MemberOf chains resolved.
//
// Callers may rely on: the file is hostile input (a bad file is an error
// naming its line, never an assertion; a file over 1 MiB is refused before
// it is read); the first error stops loading and nothing is left to free;
// nothing is logged, and no error text repeats a security credential. A
// prompted argument that a Security field uses must be read without echo
// ("/I"): one read with "/P" is refused there.
#pragma once

#include <cstddef>
#include <map>
#include <string>

#include "vuridodid/lib/access/bp_config.h"
#include "vuridodid/lib/access/bp_config_prompt.h"

// Macro texts by their character ('1'..'9' for arguments). A digit the
// caller defines is used instead of prompting; on return the arguments
// read are in the table.
typedef std::map<char, std::string> bp_config_macros_t;

enum : uint64_t { BP_CONFIG_FILE_MAX = 1u << 20 };

// prompt null: the terminal.
error_stack_t *bp_config_load(const char *path, bp_config_macros_t *macros,
                              const bp_config_prompt_t *prompt, bp_config_t **config);
// The parser over the text of a file.
error_stack_t *load_lm(const char *text, size_t length, bp_config_macros_t *macros,
                       const bp_config_prompt_t *prompt, bp_config_t **config);
// The text of the default configuration (every master default, the
// default settings, one virtual server with security "SHA-AES:$1").
std::string bp_config_write_default(void);
// The server program's display name, macro $V (process-wide; "" by default).
void bp_config_set_display_name(const char *name);
