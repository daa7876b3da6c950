// bp_config_security: a virtual server's Security list ("METHOD[:CREDENTIAL]"
// entries separated by commas) turned into its method records: the keys
// H(H(password)) or the pre-hashed "SHA-"/"SHA256-" forms, the System
// account, or the TLS server context of certificate files.
//
// Callers may rely on: no error text repeats a credential, so a password
// written in the file is never logged or shown; on error *records holds
// nothing the caller must free. Errors are code 10028.
#pragma once

#include <string>
#include <vector>

#include "vuridodid/lib/access/bp_config.h"

// system_account: the account method 2 checks (the virtual server's
// User).
error_stack_t *bp_config_security_parse(const std::string &text, const std::string &system_account,
                                        std::vector<bp_security_record_t> *records);
// The list with every password replaced by "********" (pre-hashed keys
// and certificate paths are kept), for the record's field texts.
std::string bp_config_security_redact(const std::string &text);
// Frees the TLS contexts of records and empties the list.
void bp_config_security_clear(std::vector<bp_security_record_t> *records);
