// rs_arg: standard argument processing.  Messages never quote a credential.
#include "lib_quillon_c/text/rs_arg.h"

#include <string.h>
#include <strings.h>

#include <algorithm>
#include <string>

#include "lib_quillon_c/crypt/keyring.h"
#include "lib_quillon_c/core/misc.h"
#include "lib_quillon_c/io/miscsys.h"
#include "lib_quillon_c/core/quillib.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/text/rs_string.h"

namespace {

// The protocol names accepted after "/" in a node. They are compared without regard to case. The
// help text printed for an unknown method spells out the same list by hand, so a change here needs
// the same change there.
const char *const kMethods[] = {"None",     "System",        "SHA-AES",     "SHA-DES",
                                "SHA-None", "SHA256-AES256", "SHA256-None", "TLS-SHA256-AES256"};

// The role word is fetched anew for each message or prompt, so the wording follows whatever
// startup_params_role answers at that moment.
const char *server_word() { return startup_params_role(); }

// True when every byte of s is in set. An empty s passes, so callers that need a non-empty field
// must test for that themselves.
bool only(const std::string &s, const char *set) {
  return s.find_first_not_of(set) == std::string::npos;
}

// Counting is optional: a null dg skips it, while the messages are still written.
void severe(dg_counts_t *dg) {
  if (dg != nullptr) dg->severe++;
}
void fatal(dg_counts_t *dg) {
  if (dg != nullptr) dg->fatal++;
}

// A failure of the node: count it and write the help for the mode.
bool node_failed(o_stream_t *os, dg_counts_t *dg, int mode, char sw) {
  // The false returned here lets the parser report, count and leave in a single return statement.
  // The caller writes the specific "S: " line first, so the syntax help follows it.
  severe(dg);
  rs_arg_network_usage(os, mode, sw);
  return false;
}

// Null means v was set; otherwise the result is a text saying why the amount was refused, which
// the +H reader prints.
const char *parse_size(const char *text, uint64_t *v) { return misc_parse_size(text, 1, v); }

// "-M5" and "-H5": a minus sign takes no value.
bool minus_with_value(o_stream_t *os, dg_counts_t *dg, char letter) {
  // Both %c take the same letter, so "-M5" is answered with the advice to use (+M).
  os_printf(os, "F: Arguments to (-%c) are not permitted (use (+%c) instead).\n", letter, letter);
  os_write_line(os, "   Aborting...");
  fatal(dg);
  return false;
}

// "+M" without an amount; what names the limit ("memory", "huge page memory").
bool amount_missing(o_stream_t *os, dg_counts_t *dg, const char *what, char letter) {
  // The letter is used in the examples too, so +H shows "+H100M" where +M shows "+M100M".
  os_printf(os, "F: The %s limit argument (%c) requires a memory limit amount.\n", what, letter);
  os_write_line(os, "   For example:");
  os_printf(os, "      +%c5000 for 5000 bytes\n", letter);
  os_printf(os, "      +%c100M for 100MB\n", letter);
  os_printf(os, "      +%c2G   for 2GB\n", letter);
  os_write_line(os, "   Aborting...");
  fatal(dg);
  return false;
}

}  // namespace

// Null means success, and only then is *out written; on an error the caller's earlier value stays.
// Both bounds are inclusive. The sign of the argument is not tested, it only appears in the error
// text.
error_stack_t *rs_arg_double(const comline_t *cl, const char *description, char name,
                             double *out, double minimum, double maximum) {
  double v = 0;
  error_stack_t *es = nullptr;
  const char *why = rs_string_to_double(cl_value(cl, name), &v);
  if (why != nullptr) {
    es = es_new(ES_CODE_EINVAL, "%s", why);
  } else if (v < minimum || v > maximum) {
    es = es_new(ES_CODE_EINVAL, "Parsed value must be at least %g, but no greater than %g, not %g.",
                minimum, maximum, v);
  } else {
    *out = v;
    return nullptr;
  }
  // The first entry says what is wrong with the value, and this one adds which argument it came
  // from. Both failure branches meet here, so es is never null at this point.
  es_add(es, "Error parsing %s argument (%s%c).", description, cl_sign_char(cl_g_b(cl, name)), name);
  return es;
}

// Works as rs_arg_double does, for whole numbers. With minimum 1 and maximum 10, a value of 10 is
// stored and 11 gives an error stack with *out untouched.
error_stack_t *rs_arg_u32(const comline_t *cl, const char *description, char name,
                          uint32_t minimum, uint32_t maximum, uint32_t *out) {
  uint32_t v = 0;
  error_stack_t *es = nullptr;
  const char *why = rs_string_to_u32(cl_value(cl, name), &v);
  if (why != nullptr) {
    es = es_new(ES_CODE_EINVAL, "%s", why);
  } else if (v < minimum || v > maximum) {
    es = es_new(ES_CODE_EINVAL,
                "Parsed value must be at least %u, but no greater than %u, not (%u).", minimum,
                maximum, v);
  } else {
    *out = v;
    return nullptr;
  }
  es_add(es, "Error parsing %s argument (%s%c).", description, cl_sign_char(cl_g_b(cl, name)), name);
  return es;
}

// The sign picks the source of the limit: minus alone gives the largest 64-bit value, plus takes
// the amount given, and anything else takes default_limit. *out is written only when the result is
// true.
bool rs_arg_memory_limit(o_stream_t *os, const comline_t *cl, dg_counts_t *dg, uint64_t minimum,
                         uint64_t default_limit, uint64_t *out) {
  uint8_t sign = cl_g_b(cl, 'M');
  const char *value = cl_value(cl, 'M');
  if (sign == CL_MINUS) {
    // A bare -M returns here, before the comparison with minimum, which the all-ones value would
    // pass anyway.
    if (value[0] == '\0') {
      *out = ~uint64_t(0);
      return true;
    }
    return minus_with_value(os, dg, 'M');
  }
  uint64_t limit = default_limit;
  if (sign == CL_PLUS) {
    // A missing amount and one that cannot be parsed get the same message. The empty test comes
    // first, so the parser never sees an empty text.
    if (value[0] == '\0' || parse_size(value, &limit) != nullptr)
      return amount_missing(os, dg, "memory", 'M');
  }
  // The default is held to the minimum as well, so a default_limit below minimum fails even when
  // the user gave no M argument.
  if (limit < minimum) {
    // Scratch space for the formatted size; it has to live until os_printf has used the text.
    char buf[64];
    os_printf(os, "F: The memory limit argument (M) is too low. The minimum memory limit   is %s.",
              misc_format_size_approx(minimum, buf));
    return false;
  }
  *out = limit;
  return true;
}

// Differs from the M argument in three ways: a bare minus means 0 instead of the largest value,
// there is no lower bound, and an amount that does not parse is reported with the parser's own
// reason.
bool rs_arg_huge_page_limit(o_stream_t *os, const comline_t *cl, dg_counts_t *dg,
                            uint64_t default_limit, uint64_t *out) {
  uint8_t sign = cl_g_b(cl, 'H');
  const char *value = cl_value(cl, 'H');
  if (sign == CL_MINUS) {
    if (value[0] == '\0') {
      *out = 0;
      return true;
    }
    return minus_with_value(os, dg, 'H');
  }
  // With the argument left neutral the default is used and value is not looked at.
  if (sign == CL_NEUTRAL) {
    *out = default_limit;
    return true;
  }
  if (value[0] == '\0') return amount_missing(os, dg, "huge page memory", 'H');
  // Parsed into a local first, so *out keeps the caller's value when the amount is refused.
  uint64_t v = 0;
  const char *why = parse_size(value, &v);
  if (why != nullptr) {
    os_write_line(os, "F: Failed to parse the huge page memory limit argument (+H).");
    os_printf(os, "   %s\n", why);
    fatal(dg);
    return false;
  }
  *out = v;
  return true;
}

// Finds a credential in a fixed order: the text already in the rope, then the prompt if allowed,
// then the environment variable. Each step runs only while the rope is still empty. If the result
// is in encrypted form it is replaced by its decrypted text. On failure the rope still holds the
// encrypted text.
bool rs_arg_credential(o_stream_t *os, dg_counts_t *dg, rope_t *credential, bool prompt,
                       const char *prompt_prefix, const char *credential_env,
                       const char *keyring_env) {
  if (prompt && rope_is_empty(credential)) {
    std::string text = std::string(prompt_prefix) + " " + server_word() + " credential: ";
    ms_prompt_password(text.c_str(), credential, MS_ECHO_OFF);
  }
  // Also reached when the user answered the prompt with nothing, so an empty answer falls back to
  // the environment.
  if (rope_is_empty(credential) && credential_env != nullptr) ms_getenv(credential_env, credential);
  // A credential that is not in encrypted form is finished here, and no keyring password is asked
  // for.
  if (!keyring_is_encrypted(rope_str(credential))) return true;
  rope_t *password = rope_create_str("");
  // The three tests run left to right, so ms_getenv is never given a null name. A variable that is
  // set but empty counts as missing and leads to the prompt. This prompt does not depend on the
  // prompt parameter, so a caller that passes false can still cause one.
  if (keyring_env == nullptr || !ms_getenv(keyring_env, password) || rope_is_empty(password)) {
    rope_clear(password);
    std::string text = std::string(prompt_prefix) + " " + server_word() + " keyring password: ";
    ms_prompt_password(text.c_str(), password, MS_ECHO_OFF);
  }
  rope_t *plain = rope_create_str("");
  bool ok = keyring_decrypt(rope_str(credential), rope_str(password), plain);
  // The copy must come before plain is zeroed. It is made only on success, so a failed decryption
  // cannot overwrite the caller's credential.
  if (ok) rope_copy(credential, plain);
  // Both secrets are overwritten before their memory is released, on success and on failure alike.
  // Destroying first would leave nothing valid to overwrite.
  rope_zero(plain);
  rope_zero(password);
  rope_destroy(plain);
  rope_destroy(password);
  if (ok) return true;
  // The message names the environment variables but not their contents, and a null name is printed
  // as an empty text.
  const char *w = server_word();
  os_printf(os, "S: The virtual %s credential that you have provided\n", w);
  os_write_line(os, "   (on the command line, interactively, or in the environment");
  os_printf(os, "   variable %s was in encrypted form.\n", credential_env ? credential_env : "");
  os_write_line(os, "   A keyring password to decrypt it was provided interactively");
  os_printf(os, "   or in the environment variable %s.\n", keyring_env ? keyring_env : "");
  os_write_line(os, "   However, an error occurred during the attempt to decrypt the");
  os_printf(os, "   %s password using the keyring password. This could be because\n", w);
  os_printf(os, "   the %s password has bad syntax or ", w);
  os_printf(os, "   because the %s\n", w);
  os_write_line(os, "   password was encrypted with a different keyring password.");
  severe(dg);
  return false;
}

// Walks the node from left to right with one index i: ID, method and credential before the "@",
// then domain, port and path. The part ropes are filled as each part is accepted, so a false
// result can leave earlier ones set; they must be emptied before another call. *port is written
// only when a port is given, so the caller can preset a default.
bool rs_arg_parse_node(o_stream_t *os, dg_counts_t *dg, const char *description,
                       rope_t *serv_id, rope_t *serv_secm, rope_t *serv_dom, uint16_t *port,
                       rope_t *credential, rope_t *path, bool *empty_credential, int mode,
                       char sw, const char *node) {
  // The ropes must arrive empty because an absent part is not written: an empty rope afterwards is
  // how the caller sees that the part was missing. path is checked only in the modes that may fill
  // it.
  if (!rope_is_empty(serv_id)) RS_FAIL("serv_id");
  if (!rope_is_empty(serv_secm)) RS_FAIL("serv_secm");
  if (!rope_is_empty(serv_dom)) RS_FAIL("serv_dom");
  if (!rope_is_empty(credential)) RS_FAIL("credential");
  if (mode < 0 || mode > 3) RS_FAIL("mode");
  if (mode >= 1 && path != nullptr && !rope_is_empty(path)) RS_FAIL("path");
  *empty_credential = false;
  const std::string n(node);
  const char *d = description;
  // The limit of one "@" lets the searches below rely on it: when there is one, each search for it
  // from the left part succeeds.
  size_t ats = std::count(n.begin(), n.end(), '@');
  if (ats > 1) {
    os_printf(os, "S: %s contains more than one @ character.\n", d);
    return node_failed(os, dg, mode, sw);
  }
  size_t i = 0;
  // Without an "@" there is no ID, method or credential, and the whole text is read as domain,
  // port and path.
  if (ats == 1) {
    size_t stop = n.find_first_of("/:@");
    std::string id = n.substr(0, stop);
    if (!only(id, "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-_ ")) {
      os_printf(os, "S: %s's %sid field contains an invalid character.\n", d, server_word());
      os_printf(os, "   The %s ID must consist only of letters, decimal digits,\n", server_word());
      os_write_line(os, "   dot, hyphen and underscore.");
      return node_failed(os, dg, mode, sw);
    }
    rope_set_str(serv_id, id.c_str());
    i = stop;
    if (n[i] == '/') {
      // The method runs to the credential's colon or to the "@", whichever is first. The "@" lies
      // further right, so end is always a real position.
      size_t end = n.find_first_of(":@", i + 1);
      std::string method = n.substr(i + 1, end - i - 1);
      if (method.empty()) {
        os_printf(os, "S: %s has an empty protocol field following \"/\".\n", d);
        return node_failed(os, dg, mode, sw);
      }
      // Only the comparison ignores case: serv_secm receives the method as the user typed it, so
      // its readers must not expect the table's spelling.
      bool known = false;
      for (const char *m : kMethods) known = known || strcasecmp(m, method.c_str()) == 0;
      if (!known) {
        os_printf(os, "S: %s contains an unknown security method of \"%s\".\n", d, method.c_str());
        os_write_string(os, "   Known methods are ");
        os_write_line(os, "[None,System,SHA-AES,SHA-DES,SHA-None,SHA256-AES256,SHA256-None,TLS-SHA256-AES256].");
        return node_failed(os, dg, mode, sw);
      }
      rope_set_str(serv_secm, method.c_str());
      i = end;
    }
    // i is at ":" or "@" here, whether or not a method was read.
    if (n[i] == ':') {
      size_t at = n.find('@', i + 1);
      // The credential is everything up to the "@", so it may contain "/" and ":". In the example
      // above its length is 24 - 17 - 1 = 6. An empty one, as in "vs1:@host", sets
      // *empty_credential, which separates it from "vs1@host" where none was given.
      rope_set_bytes(credential, n.data() + i + 1, at - i - 1);
      *empty_credential = at == i + 1;
      i = at;
    }
    i++;  // past the '@'
  }
  std::string domain;
  // The brackets keep the colons of an IPv6 address apart from the colon before the port. For
  // "vs1@[fe80::1]" i is 4 and close is 12, so the domain becomes "fe80::1" without brackets.
  if (i < n.size() && n[i] == '[') {
    size_t close = n.find(']', i);
    if (close == std::string::npos) {
      os_printf(os, "S: %s has a missing ']' for a literal IPv6 address.\n", d);
      return node_failed(os, dg, mode, sw);
    }
    domain = n.substr(i + 1, close - i - 1);
    // A coarse check only: at least two colons, and nothing but hex digits and colons. It refuses
    // "[]" and "[12:34]", but does not prove that the address is well formed.
    if (std::count(domain.begin(), domain.end(), ':') < 2 ||
        !only(domain, "0123456789abcdefABCDEF:")) {
      os_printf(os, "S: %s contains an invalid literal IPv6 address.\n", d);
      return node_failed(os, dg, mode, sw);
    }
    i = close + 1;
  } else {
    size_t end = n.find_first_of(":/", i);
    // Without a port or path the domain runs to the end, and i then equals n.size(), which skips
    // the port and path steps.
    if (end == std::string::npos) end = n.size();
    domain = n.substr(i, end - i);
    i = end;
    if (domain.empty()) {
      os_printf(os, "S: %s has a domain name component that is empty.\n", d);
      os_write_line(os, "   If you specify networking syntax you must specify a domain or IP address.");
      return node_failed(os, dg, mode, sw);
    }
    if (!only(domain, "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-")) {
      os_printf(os, "S: %s has a domain component that contains an invalid character.\n", d);
      os_write_line(os, "   The domain argument must consist only of letters, decimal digits,");
      os_write_line(os, "   dot, and hyphen.");
      return node_failed(os, dg, mode, sw);
    }
  }
  rope_set_str(serv_dom, domain.c_str());
  if (i < n.size() && n[i] == ':') {
    // The port ends at the first "/", so colons inside a path are not taken for a second port
    // separator.
    size_t end = n.find('/', i + 1);
    if (end == std::string::npos) end = n.size();
    std::string text = n.substr(i + 1, end - i - 1);
    if (text.find(':') != std::string::npos) {
      os_printf(os, "S: %s has two colons to the right of the @ character.\n", d);
      return node_failed(os, dg, mode, sw);
    }
    // Converted into a local so that *port keeps the caller's value when the text is refused.
    uint16_t p = 0;
    const char *why = rs_string_to_u16(text.c_str(), &p);
    if (why != nullptr) {
      os_printf(os, "S: %s has an error in its port component.\n", d);
      os_printf(os, "   %s\n", why);
      return node_failed(os, dg, mode, sw);
    }
    *port = p;
    i = end;
  }
  if (i < n.size() && n[i] == '/') {
    // Mode 0 is the form with no path, so even a lone trailing "/" is an error.
    if (mode == 0) {
      os_printf(os, "S: You cannot specify a file or a directory in the %s.\n", d);
      return node_failed(os, dg, 0, sw);
    }
    // The first "/" is dropped when no other follows or when a second comes directly after it. So
    // "/file.bin" gives "file.bin" and "//data/file.bin" gives "/data/file.bin", while
    // "/data/file.bin" and a lone "/" stay as they are.
    std::string rest = n.substr(i);
    if (rest.size() > 1 &&
        (rest.find('/', 1) == std::string::npos || rest[1] == '/'))
      rest.erase(0, 1);
    if (path != nullptr) rope_set_str(path, rest.c_str());
  } else if (i < n.size()) {
    // Bytes left after an IPv6 literal that start neither a port nor a path.
    os_printf(os, "S: %s contains an invalid literal IPv6 address.\n", d);
    return node_failed(os, dg, mode, sw);
  }
  return true;
}

// Checks that the argument is switched on where that matters, then hands its value to
// rs_arg_parse_node. In mode 0 the sign of sw decides; in the other modes the value is parsed
// whatever the sign, and messages call it the first argument because the combo function has copied
// it from there.
bool rs_arg_process_network(o_stream_t *os, const comline_t *cl, dg_counts_t *dg,
                            rope_t *serv_id, rope_t *serv_secm, rope_t *serv_dom,
                            uint16_t *port, rope_t *credential, rope_t *path,
                            bool *empty_credential, int mode, char sw) {
  *empty_credential = false;
  const char *value = cl_value(cl, sw);
  std::string description = "First argument";
  if (mode == 0) {
    description = std::string("Network (") + sw + ") argument";
    uint8_t sign = cl_g_b(cl, sw);
    if (sign != CL_PLUS) {
      // Not turned on and no value means that no network is wanted: this is a success with the
      // part ropes and *port untouched.
      if (value[0] == '\0') return true;
      os_printf(os,
                "S: You can only provide a value for the network (%c) argument if you have\n"
                "   turned the argument on. Use the form +%c<node> rather than =%c<node>\n"
                "   or -%c<node>.\n",
                sw, sw, sw, sw);
      return node_failed(os, dg, 0, sw);
    }
    if (value[0] == '\0') {
      os_printf(os, "S: If you turn on the %s, you must specify\n", description.c_str());
      os_write_line(os, "   a network node.");
      return node_failed(os, dg, 0, sw);
    }
  }
  return rs_arg_parse_node(os, dg, description.c_str(), serv_id, serv_secm, serv_dom, port,
                           credential, path, empty_credential, mode, sw, value);
}

// Lets the first argument be either a plain path or a whole node. One "@" makes it a node, which
// then excludes any use of the N argument; without one it is the path, and N is processed on its
// own. A path that contains "@" is therefore read as a node.
bool rs_arg_process_network_combo(o_stream_t *os, comline_t *cl, dg_counts_t *dg,
                                  rope_t *serv_id, rope_t *serv_secm, rope_t *serv_dom,
                                  uint16_t *port, rope_t *credential, rope_t *path,
                                  bool *network_used, bool *empty_credential, int mode) {
  // This check also keeps mode inside the four entries of kWhat below.
  if (mode < 0 || mode > 3) RS_FAIL("rs_arg_process_network_combo: mode");
  *network_used = false;
  *empty_credential = false;
  // Held as a copy, because the text is still needed after cl is changed or read again.
  std::string first = cl_value(cl, '1');
  size_t ats = std::count(first.begin(), first.end(), '@');
  if (ats > 1) {
    static const char *const kWhat[] = {"", " (as well as a file path)", " (as well as a dir path)",
                                        " (as well as a dir or file path)"};
    os_write_line(os, "S: The first argument contains more than one occurrence of the @ character.");
    os_write_line(os, "   The @ character is optionally used in the first argument to specify");
    os_printf(os, "   a virtual %s%s", server_word(), kWhat[mode]);
    os_write_line(os, ", so there may only be one @.");
    severe(dg);
    return false;
  }
  if (ats == 1) {
    // Only a value or a minus sign on N conflicts with the node. A bare +N passes both tests and
    // gets its value from the first argument.
    if (!cl_value_empty(cl, 'N')) {
      os_write_line(os, "S: The first argument contains an occurence of the @ character which implies");
      os_write_line(os, "   that the network syntax is being invoked, but the Network (N) argument is");
      os_write_line(os, "   also given. Please specify network information in only one place.");
      severe(dg);
      return false;
    }
    if (cl_g_b(cl, 'N') == CL_MINUS) {
      os_write_line(os, "S: The first argument contains an occurrence of the @ character which implies");
      os_write_line(os, "   that the network syntax is being invoked, but the Network (N) argument is");
      os_write_line(os, "   given as off (-N). Please specify network information in only one place.");
      severe(dg);
      return false;
    }
    // From here the node is stored as if given with +N, so cl is changed for later readers.
    // *network_used stays true even if the parse then fails, so the return value must be checked
    // first.
    cl_set(cl, 'N', CL_PLUS, first.c_str());
    *network_used = true;
    return rs_arg_process_network(os, cl, dg, serv_id, serv_secm, serv_dom, port, credential,
                                  path, empty_credential, mode, 'N');
  }
  *network_used = cl_g_b(cl, 'N') == CL_PLUS;
  // Mode 0 and a null path make a "/" inside the N value an error, since the path comes from the
  // first argument here.
  bool ok = rs_arg_process_network(os, cl, dg, serv_id, serv_secm, serv_dom, port, credential,
                                   nullptr, empty_credential, 0, 'N');
  if (!ok) *network_used = false;
  // The path is set even when the network argument was refused, and it is the first argument
  // unchanged, without the slash handling of rs_arg_parse_node.
  if (path != nullptr) rope_set_str(path, first.c_str());
  return ok;
}

// Writes the help for one mode; sw matters only in mode 0, where the node follows a switch. The
// examples should stay in step with what rs_arg_parse_node accepts, including the double slash
// that yields an absolute path.
void rs_arg_network_usage(o_stream_t *os, int mode, char sw) {
  const char *w = server_word();
  os_write_string(os, "   Note that if you specify an IPv6 address, then it must be enclosed in\n");
  os_write_string(os, "   square brackets.\n");
  os_write_string(os, "   Syntax:\n");
  switch (mode) {
    case 0:
      os_printf(os, "     +%c[<%sID>][/<securitymethod>][:<credential>]@<domain/IP>[:<port>]\n", sw, w);
      os_write_string(os, "   Examples:\n");
      os_printf(os, "     +%cvs1/SHA256-AES256:secret@host.example.com:1062\n", sw);
      os_printf(os, "     +%cvs1:secret@192.168.1.20:1062\n", sw);
      os_printf(os, "     +%cvs1@[fe80::1]\n", sw);
      os_printf(os, "     +%cvs1@host.example.com\n", sw);
      break;
    case 1:
      os_printf(os, "     [<%sID>][/<securitymethod>][:<credential>]@<domain/IP>[:<port>][/file]\n", w);
      os_write_string(os, "   Examples:\n");
      os_write_string(os, "     vs1/SHA256-AES256:secret@host.example.com:1062//data/file.bin\n");
      os_write_string(os, "     vs1:secret@192.168.1.20:1062//data/file.bin\n");
      os_write_string(os, "     vs1@[fe80::1]//data/file.bin\n");
      break;
    case 2:
      os_printf(os, "     [<%sID>][/<securitymethod>][:<credential>]@<domain/IP>[:<port>][/dir]\n", w);
      os_write_string(os, "   Examples:\n");
      os_write_string(os, "     vs1/SHA256-AES256:secret@host.example.com:1062//data/dir/\n");
      os_write_string(os, "     vs1:secret@192.168.1.20:1062//data/dir/\n");
      os_write_string(os, "     vs1@[fe80::1]//data/dir/\n");
      break;
    case 3:
      os_printf(os,
                "     [<%sID>][/<securitymethod>][:<credential>]@<domain/IP>[:<port>][/file_or_directory]\n",
                w);
      os_write_string(os, "   Examples:\n");
      os_write_string(os, "     vs1/SHA256-AES256:secret@host.example.com:1062//data/file.bin\n");
      os_write_string(os, "     vs1:secret@192.168.1.20:1062//data/dir/\n");
      os_write_string(os, "     vs1@[fe80::1]//data/dir/\n");
      break;
    // Syntax only, with no examples. rs_arg_parse_node refuses modes above 3, so this text appears
    // only when a caller asks for mode 4 directly.
    case 4:
      os_printf(os,
                "     [<%sID>][/<securitymethod>]:<ca_filename>:<certificate_filename>:<private_key_filename>[:crl_filename]@<domain/IP>[:<port>][/file_or_directory]\n",
                w);
      break;
    default: RS_FAIL("Illegal mode");
  }
}
