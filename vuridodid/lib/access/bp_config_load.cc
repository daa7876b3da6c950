// bp_config_load: the server configuration file's parser. One pass over
// the lines: the begin line, the master section (its Arguments processed
// first, since their macros feed every other value), the default
// settings, the virtual servers, the end line; then MemberOf chains.
// Fields are checked by the rule of their row in a table per section.
#include "vuridodid/lib/access/bp_config_load.h"

#include <strings.h>

#include <cctype>
#include <cstdarg>
#include <cstring>
#include <memory>
#include <set>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/misc.h"
#include "lib_quillon_c/io/file.h"
#include "lib_quillon_c/io/file_whole.h"
#include "lib_quillon_c/io/log.h"
#include "lib_quillon_c/io/miscsys.h"
#include "lib_quillon_c/io/user.h"
#include "lib_quillon_c/net/multi_link_socket.h"
#include "lib_quillon_c/net/rs_net_addr.h"
#include "lib_quillon_c/text/rope.h"
#include "lib_quillon_c/text/rs_string.h"
#include "vuridodid/lib/access/bp_config_security.h"

namespace {

// Turns configuration text into a bp_config_t, or into an error and no configuration.
// bp_config_load reads the file and hands its bytes to load_lm, which seeds the macros, cuts the
// text into lines and runs parse. One parser_t carries the line cursor, the macros and the set of
// echoed arguments through the sections. A section's fields are gathered as raw_field_t and then
// given to the rule of their table row, which checks the text and may store a typed value. For $V
// to hold a name, bp_config_set_display_name must run before the load.
std::string g_display_name;

const char kBeginFile[] = "=====(BeginVuridodidServerConfigV1)=====";
const char kEndFile[] = "=====(EndVuridodidServerConfigV1)=====";
const char kBeginMaster[] = "-----(BeginMasterServer)-----";
const char kEndMaster[] = "-----(EndMasterServer)-----";
const char kBeginDefaults[] = "-----(BeginDefaultSettings)-----";
const char kEndDefaults[] = "-----(EndDefaultSettings)-----";
const char kBeginVserver[] = "-----(BeginVirtualServer)-----";
const char kEndVserver[] = "-----(EndVirtualServer)-----";

__attribute__((format(printf, 1, 2))) error_stack_t *fail(const char *format, ...) {
  va_list args;
  va_start(args, format);
  error_stack_t *e = es_new_va(ES_CODE_INVALID_ARGUMENT, format, args);
  va_end(args);
  return e;
}

typedef unsigned long ulong_t;  // the messages' %lu

bool blank(char c) { return c == ' ' || c == '\t'; }

// Drops a trailing carriage return too, so lines from a CRLF file still equal the markers. Leading
// blanks stay, and read_fields refuses a line that has them.
std::string trim_right(const std::string &s) {
  size_t end = s.size();
  while (end > 0 && (blank(s[end - 1]) || s[end - 1] == '\r')) end--;
  return s.substr(0, end);
}

struct line_t {
  std::string text;  // without its line break
  uint64_t number;
  bool ended;  // a line break followed it
};

// raw is kept after the expansion because security has to see which macros a value named, and text
// no longer shows that. In the master section text stays empty until the Arguments have been read.
struct raw_field_t {
  std::string name, raw, text;  // raw: before macro expansion
  uint64_t line;
};

// The state of one load. next is the index of the first unread line; significant moves it past
// blank and comment lines but leaves it on the line it returns, so whoever consumes that line must
// advance it. macros grows while the Arguments are read, so what expand accepts depends on how far
// the parse has come.
struct parser_t {
  std::vector<line_t> lines;
  size_t next = 0;
  bp_config_macros_t macros;
  std::set<char> echoed;  // arguments read with echo
  const bp_config_prompt_t *prompt;

  // The next line that is neither blank nor a comment, or null.
  const line_t *significant() {
    while (next < lines.size()) {
      const line_t &l = lines[next];
      size_t a = l.text.find_first_not_of(" \t\r");
      if (a != std::string::npos && l.text[a] != '#') return &l;
      next++;
    }
    return nullptr;
  }
  uint64_t last_number() const { return lines.empty() ? 1 : lines.back().number; }

  error_stack_t *expect(const char *marker) {
    const line_t *l = significant();
    if (l == nullptr || trim_right(l->text) != marker)
      return fail("Expecting \"%s\" on line %lu.", marker, static_cast<ulong_t>(l ? l->number : last_number()));
    next++;
    // Each section and the file itself must close with a complete line, so text that stops right
    // after an end marker's last character is refused. Begin markers need no such test, as more
    // lines must follow them anyway.
    if (marker[5] == '(' && strncmp(marker + 6, "End", 3) == 0 && !l->ended)
      return fail("Expecting a line break after line %lu.", static_cast<ulong_t>(l->number));
    return nullptr;
  }

  // Replaces each "$x" by its macro in a single pass. Inserted text is not scanned again, so a "$"
  // inside a typed argument stays as it is. With D as "/home/u/", "$D.vuridodid.pid" becomes
  // "/home/u/.vuridodid.pid". "$$" is a syntax error, so a value cannot spell a dollar sign
  // directly.
  error_stack_t *expand(const std::string &raw, uint64_t line, std::string *out) {
    out->clear();
    for (size_t i = 0; i < raw.size(); i++) {
      if (raw[i] != '$') {
        out->push_back(raw[i]);
        continue;
      }
      char m = i + 1 < raw.size() ? raw[i + 1] : 0;
      if (!isalnum(static_cast<unsigned char>(m)))
        return fail("Incorrect $ macro invocation syntax (e.g. \"$#\") on line %lu.", static_cast<ulong_t>(line));
      auto it = macros.find(static_cast<char>(toupper(m)));
      if (it == macros.end()) return fail("Macro $%c is not defined (on line %lu).", m, static_cast<ulong_t>(line));
      *out += it->second;
      i++;
    }
    return nullptr;
  }

  // Fields up to the end marker; duplicates refused. Values are expanded
  // unless raw_only.
  error_stack_t *read_fields(const char *end, std::vector<raw_field_t> *fields, bool raw_only) {
    for (;;) {
      const line_t *l = significant();
      if (l == nullptr) return fail("Expecting \"%s\" on line %lu.", end, static_cast<ulong_t>(last_number()));
      std::string text = trim_right(l->text);
      // The cursor has not moved yet, so expect sees this same line again, consumes it and applies
      // its line break test.
      if (text == end) return expect(end);
      // Another section's marker here means that the end marker is absent. Without this test it
      // would be reported as a field without a value.
      if (text.compare(0, 6, "-----(") == 0 || text.compare(0, 6, "=====(") == 0)
        return fail("Expecting \"%s\" on line %lu.", end, static_cast<ulong_t>(l->number));
      next++;
      if (blank(text[0]))
        return fail("Expecting a name and a value. Error occurred on line number %lu.", static_cast<ulong_t>(l->number));
      size_t a = 0;
      size_t b = text.find_first_of(" \t");
      // For "Port 1062", b is 4 and c is 5. A line with a name alone has no blank left after
      // trimming, so b and c are both npos.
      size_t c = b == std::string::npos ? b : text.find_first_not_of(" \t", b);
      if (c == std::string::npos)
        return fail("Expecting a value after the name on this line. Error occurred on line number %lu.",
                    static_cast<ulong_t>(l->number));
      raw_field_t f;
      f.name = text.substr(a, b - a);
      f.raw = text.substr(c);
      f.line = l->number;
      for (const raw_field_t &seen : *fields)
        if (strcasecmp(seen.name.c_str(), f.name.c_str()) == 0)
          return fail("Error on line %lu, field has already appeared in this record.", static_cast<ulong_t>(f.line));
      // Master fields stay raw at this point, since $1 and its followers may have no value until
      // read_arguments has run.
      if (!raw_only) {
        if (error_stack_t *e = expand(f.raw, f.line, &f.text)) return e;
      }
      fields->push_back(f);
    }
  }
};

const raw_field_t *find(const std::vector<raw_field_t> &fields, const char *name) {
  for (const raw_field_t &f : fields)
    if (strcasecmp(f.name.c_str(), name) == 0) return &f;
  return nullptr;
}

// ---- value rules ------------------------------------------------------------------------------

bool is_yes_no(const std::string &t, bool *value) {
  if (strcasecmp(t.c_str(), "Yes") == 0) return *value = true, true;
  if (strcasecmp(t.c_str(), "No") == 0) return *value = false, true;
  return false;
}

// An unsigned number within [low, high], or null with *why set.
bool unsigned_in(const std::string &t, uint32_t low, uint32_t high, uint32_t *value) {
  // The number is parsed into *value before the range test, so a refused number may already sit in
  // the record; the load then fails and the record is dropped with it.
  return rs_string_to_u32(t.c_str(), value) == nullptr && *value >= low && *value <= high;
}

// Accepts "/srv/data/", "C:/data/" and the backslash forms, and refuses "/srv/data" for want of
// the closing delimiter. The search for "//" starts at index 1, so a leading "//host/share/"
// passes while "/srv//data/" does not.
bool absolute_dir(const std::string &t) {
  if (t.empty() || t.size() > 4096) return false;
  bool rooted = t[0] == '/' || t[0] == '\\' ||
                (t.size() > 2 && isalpha(static_cast<unsigned char>(t[0])) && t[1] == ':' && (t[2] == '/' || t[2] == '\\'));
  char last = t.back();
  return rooted && (last == '/' || last == '\\') && t.find("//", 1) == std::string::npos;
}

// "*", or a filter the address matcher takes (tried against both families).
bool address_filter(const std::string &t) {
  if (t == "*") return true;
  if (t.find_first_of(".:") == std::string::npos) return true;
  for (const char *host : {"127.0.0.1", "::1"}) {
    rs_net_addr_t *a = nullptr;
    error_stack_t *e = rs_net_addr_resolve(host, 0, false, &a);
    // The match result itself is ignored; what counts is whether the matcher reports an error for
    // the text. A filter must be accepted for both the IPv4 and the IPv6 loopback address.
    bool matched = false;
    if (e == nullptr) e = rs_net_addr_match(a, t.c_str(), &matched);
    rs_net_addr_free(a);
    bool ok = e == nullptr;
    es_free(e);
    if (!ok) return false;
  }
  return true;
}

error_stack_t *user_rule(const std::string &t, uint64_t line, const char *unknown) {
  if (t == "*" || us_exists(t.c_str())) return nullptr;
  return fail(unknown, static_cast<ulong_t>(line));
}

error_stack_t *group_rule(const std::string &t, uint64_t line, const char *not_user, const char *unknown) {
  if (t == "*") return nullptr;
  // "group(bob)" has 10 characters, so substr(6, 3) gives "bob". The size test leaves out
  // "group()", which is then looked up as an ordinary group name.
  if (t.size() > 7 && strncasecmp(t.c_str(), "group(", 6) == 0 && t.back() == ')')
    return us_exists(t.substr(6, t.size() - 7).c_str()) ? nullptr : fail(not_user, static_cast<ulong_t>(line));
  return ms_group_id(t.c_str()) >= 0 ? nullptr : fail(unknown, static_cast<ulong_t>(line));
}

// Runs parallel to kSeverityLevels: the index of the name picks the level, so both arrays must
// change together and keep the same order.
const char *const kSeverities[] = {"Debug", "Information", "Notice", "Warning", "Error",
                                   "Severe", "Fatal", "Assert", "Silence"};
const uint32_t kSeverityLevels[] = {LOG_LEVEL_DEBUG, LOG_LEVEL_INFORMATION, LOG_LEVEL_NOTICE,
                                    LOG_LEVEL_WARNING, LOG_LEVEL_ERROR, LOG_LEVEL_SEVERE,
                                    LOG_LEVEL_FATAL, LOG_LEVEL_ASSERT, LOG_LEVEL_SILENCE};

error_stack_t *severity(const std::string &t, uint64_t line, uint32_t *level) {
  for (size_t i = 0; i < sizeof kSeverities / sizeof kSeverities[0]; i++)
    if (strcasecmp(t.c_str(), kSeverities[i]) == 0) return *level = kSeverityLevels[i], nullptr;
  return fail("On line %lu, this field must have a value of \"Debug\", \"Information\", \"Notice\", "
              "\"Warning\", \"Error\", \"Severe\", \"Fatal\", \"Assert\" or \"Silence\".",
              static_cast<ulong_t>(line));
}

// ---- master section -------------------------------------------------------------------------

typedef error_stack_t *(*master_rule_t)(const std::string &t, uint64_t line, bp_config_master_t *m);

error_stack_t *m_text(const std::string &, uint64_t, bp_config_master_t *) { return nullptr; }
error_stack_t *m_arguments(const std::string &, uint64_t, bp_config_master_t *) { return nullptr; }  // read first
error_stack_t *m_listen_ip(const std::string &t, uint64_t line, bp_config_master_t *) {
  if (t == "*" || (!t.empty() && t.find_first_not_of("0123456789abcdefABCDEF:./") == std::string::npos))
    return nullptr;
  return fail("Invalid IP address specification on line %lu.", static_cast<ulong_t>(line));
}
error_stack_t *sml_text(const std::string &t, uint64_t line, const char *field, error_stack_t *(*check)(const char *)) {
  if (strcasecmp(t.c_str(), "None") == 0) return nullptr;
  error_stack_t *e = check(t.c_str());
  if (e != nullptr) es_add(e, "Error reading field %s on line %lu.", field, static_cast<ulong_t>(line));
  return e;
}
error_stack_t *m_ml_config(const std::string &t, uint64_t line, bp_config_master_t *) {
  return sml_text(t, line, "MultiLinkConfig", rs_sml_check_config_text);
}
error_stack_t *m_ml_interface(const std::string &t, uint64_t line, bp_config_master_t *) {
  return sml_text(t, line, "MultiLinkInterface", rs_sml_check_interface_text);
}
error_stack_t *m_ml_port(const std::string &t, uint64_t line, bp_config_master_t *m) {
  if (unsigned_in(t, 1, 65535, &m->multilink_port)) return nullptr;
  return fail("On line %lu, port must be in the range [1,65535].", static_cast<ulong_t>(line));
}
error_stack_t *m_address(const std::string &t, uint64_t line, bp_config_master_t *) {
  if (address_filter(t)) return nullptr;
  return fail("Invalid IP address specification on line %lu.", static_cast<ulong_t>(line));
}
error_stack_t *m_port(const std::string &t, uint64_t line, bp_config_master_t *m) {
  if (unsigned_in(t, 0, 65535, &m->port)) return nullptr;
  return fail("On line %lu, port must be in the range [0,65535].", static_cast<ulong_t>(line));
}
error_stack_t *m_retry(const std::string &t, uint64_t line, bp_config_master_t *m) {
  if (unsigned_in(t, 0, 10000000, &m->port_retry_timeout_secs)) return nullptr;
  return fail("On line %lu, port timeout is greater than 10000000.", static_cast<ulong_t>(line));
}
error_stack_t *m_max_clients(const std::string &t, uint64_t line, bp_config_master_t *m) {
  if (unsigned_in(t, 0, 1500, &m->max_clients)) return nullptr;
  return fail("On line %lu, maximum number of clients must not be greater than %u.", static_cast<ulong_t>(line), 1500u);
}
error_stack_t *m_memory(const std::string &t, uint64_t line, bp_config_master_t *m) {
  // The record marks "no limit" with -1 and so stores the size signed, which is why anything above
  // INT64_MAX is refused before the cast.
  if (strcasecmp(t.c_str(), "None") == 0) return m->memory_limit = -1, nullptr;
  uint64_t v = 0;
  if (misc_parse_size(t.c_str(), 1, &v) != nullptr || v > static_cast<uint64_t>(INT64_MAX))
    return fail("Invalid MemoryLimit on line %lu.", static_cast<ulong_t>(line));
  // 0x20000000 is 536870912 bytes (512 MiB), so 536870911 fails and 536870912 passes. A limit of 0
  // fails too; only "None" lifts the limit.
  if (v < 0x20000000u) {
    rope_t *min = misc_size_rope(0x20000000u);
    error_stack_t *e = fail("Invalid MemoryLimit on line %lu, the  minimum memory limit is %s.",
                            static_cast<ulong_t>(line), rope_str(min));
    rope_destroy(min);
    return e;
  }
  m->memory_limit = static_cast<int64_t>(v);
  return nullptr;
}
error_stack_t *m_huge(const std::string &t, uint64_t line, bp_config_master_t *m) {
  if (misc_parse_size(t.c_str(), 1, &m->huge_page_memory_limit) == nullptr) return nullptr;
  return fail("Invalid HugePageMemoryLimit on line %lu.", static_cast<ulong_t>(line));
}
error_stack_t *m_server_dir(const std::string &t, uint64_t line, bp_config_master_t *) {
  if (absolute_dir(t)) return nullptr;
  return fail("On line %lu, ServerDir must consist of a legal absolute directory path. Note: Include the "
              "trailing delimiter (e.g. \"%s\").", static_cast<ulong_t>(line), "/home/vserver/");
}
#define SEVERITY_RULE(fn, member) \
  error_stack_t *fn(const std::string &t, uint64_t line, bp_config_master_t *m) { return severity(t, line, &m->member); }
SEVERITY_RULE(m_sev_file, log_file_severity)
SEVERITY_RULE(m_sev_stream, log_stream_severity)
SEVERITY_RULE(m_sev_system, log_system_severity)
SEVERITY_RULE(m_sev_network, network_log_severity)
SEVERITY_RULE(m_sev_multilink, multilink_log_severity)
#undef SEVERITY_RULE
error_stack_t *m_user(const std::string &t, uint64_t line, bp_config_master_t *) {
  return user_rule(t, line, "On line %lu, unknown user.");
}
error_stack_t *m_group(const std::string &t, uint64_t line, bp_config_master_t *) {
  return group_rule(t, line, "On line %lu, argument to group(...) is not a known user.", "On line %lu, unknown group.");
}
error_stack_t *m_timeout(const std::string &t, uint64_t line, bp_config_master_t *m) {
  if (rs_string_to_u32(t.c_str(), &m->timeout_ms) == nullptr) return nullptr;
  return fail("On line %lu, TimeoutMillisecs must be an unsigned number.", static_cast<ulong_t>(line));
}
error_stack_t *m_hard(const std::string &t, uint64_t line, bp_config_master_t *m) {
  if (unsigned_in(t, 10, 10000000, &m->hard_termination_timeout)) return nullptr;
  return fail("On line %lu, field HardTerminationTimeout must be in the range [10,10000000].", static_cast<ulong_t>(line));
}
error_stack_t *yes_no_rule(const std::string &t, uint64_t line, bool *value) {
  if (is_yes_no(t, value)) return nullptr;
  return fail("Error on line %lu, field must have a value of either \"Yes\" or \"No\".", static_cast<ulong_t>(line));
}
error_stack_t *m_super(const std::string &t, uint64_t line, bp_config_master_t *m) {
  return yes_no_rule(t, line, &m->needs_super);
}

// default_text is written as it would be in a file: read_master expands its macros and runs the
// rule on it, so a default has to pass its own rule. bp_config_write_default prints the same text
// unexpanded.
struct master_field_t {
  const char *name;
  bool required;
  const char *default_text;
  master_rule_t rule;
};

// In record order.
const master_field_t kMaster[] = {
    {"Arguments", true, "Password/I", m_arguments},
    {"ListenIP", true, "*", m_listen_ip},
    {"MultiLinkConfig", true, "None", m_ml_config},
    {"MultiLinkInterface", true, "None", m_ml_interface},
    {"MultiLinkPort", false, "1063", m_ml_port},
    {"ServerIP", true, "*", m_address},
    {"ClientIP", true, "*", m_address},
    {"Port", true, "1062", m_port},
    {"PortRetryTimeoutSecs", false, "0", m_retry},
    {"MaxClients", false, "16", m_max_clients},
    {"MemoryLimit", true, "None", m_memory},
    {"HugePageMemoryLimit", false, "0", m_huge},
    {"ServerDir", true, "$D", m_server_dir},
    {"LogFile", true, "$D.vuridodid_master.log", m_text},
    {"LogFileSeverity", false, "Information", m_sev_file},
    {"LogStreamSeverity", false, "Information", m_sev_stream},
    {"LogSystemSeverity", false, "Information", m_sev_system},
    {"NetworkLogSeverity", false, "Information", m_sev_network},
    {"MultiLinkLogSeverity", false, "Information", m_sev_multilink},
    {"PIDFile", true, "$D.vuridodid.pid", m_text},
    {"User", true, "$A", m_user},
    {"Group", true, "$B", m_group},
    {"TimeoutMillisecs", true, "30000", m_timeout},
    {"HardTerminationTimeout", false, "30", m_hard},
    {"NeedsSuper", true, "No", m_super},
    {"AdminEmail", true, "$A@$C", m_text},
};
// The order here decides which missing field is named first. A field in this list never takes its
// kMaster default during a load; that default serves bp_config_write_default.
const char *const kMasterRequired[] = {"Arguments", "ListenIP", "ServerIP", "ClientIP", "MultiLinkConfig",
                                       "MultiLinkInterface", "Port", "MemoryLimit", "ServerDir", "LogFile",
                                       "PIDFile", "User", "Group", "TimeoutMillisecs", "NeedsSuper", "AdminEmail"};

const master_field_t *master_row(const std::string &name) {
  for (const master_field_t &row : kMaster)
    if (strcasecmp(row.name, name.c_str()) == 0) return &row;
  return nullptr;
}

error_stack_t *missing(const char *name) { return fail("The field \"%s\" is missing from this record.", name); }

// The Arguments templates: each defines $i unless the caller did.
error_stack_t *read_arguments(parser_t *p, const raw_field_t &field, bp_config_master_t *m) {
  std::string value;
  // Only the base macros and the digits handed in by the caller exist yet, so Arguments cannot
  // refer to a value that is still to be read.
  if (error_stack_t *e = p->expand(field.raw, field.line, &value)) return e;
  if (strcasecmp(value.c_str(), "None") == 0) return nullptr;
  std::vector<std::string> templates;
  // Each turn takes one word, so "Password/I Name/P" gives two templates. The early break bounds
  // the list; at 11 entries it is already past the limit of seven tested below.
  for (size_t a = value.find_first_not_of(" \t"); a != std::string::npos; a = value.find_first_not_of(" \t", a)) {
    size_t b = value.find_first_of(" \t", a);
    if (b == std::string::npos) b = value.size();
    templates.push_back(value.substr(a, b - a));
    a = b;
    if (templates.size() > 10) break;
  }
  if (templates.size() > 7)
    return fail("Arguments template (on line %lu) can contain no more than seven arguments.", static_cast<ulong_t>(field.line));
  for (size_t i = 0; i < templates.size(); i++) {
    const std::string &t = templates[i];
    bool hidden = t.size() > 2 && t.compare(t.size() - 2, 2, "/I") == 0;
    bool shown = t.size() > 2 && t.compare(t.size() - 2, 2, "/P") == 0;
    if (!hidden && !shown)
      return fail("Unexpected argument value \"%s\"on line %lu. ", t.c_str(), static_cast<ulong_t>(field.line));
    // The position gives the macro its name: the first template defines $1, the third $3. The
    // limit of seven keeps the digit within '1' to '7'.
    char digit = static_cast<char>('1' + i);
    m->argument_count = static_cast<uint32_t>(i + 1);
    if (p->macros.count(digit) != 0) continue;
    std::string prompt = t.substr(0, t.size() - 2) + ": ";
    std::string line;
    // "Password/I" prompts as "Password: " with shown false. An empty answer prompts again; only a
    // missing prompt or a failed read ends the loop with an error.
    do {
      if (p->prompt == nullptr || !p->prompt->read_line(p->prompt->context, prompt.c_str(), shown, &line))
        return fail("No value was read for argument \"%s\" (on line %lu).", t.c_str(), static_cast<ulong_t>(field.line));
    } while (line.empty());
    p->macros[digit] = line;
    if (shown) p->echoed.insert(digit);
    // The macro map now holds the value. This overwrites the local copy, and load_lm overwrites
    // the parser's digits once parse has returned.
    std::fill(line.begin(), line.end(), '\0');
  }
  return nullptr;
}

error_stack_t *read_master(parser_t *p, bp_config_master_t *m) {
  std::vector<raw_field_t> fields;
  if (error_stack_t *e = p->read_fields(kEndMaster, &fields, true)) return e;
  // Names are checked before read_arguments runs, so a misspelt field is reported without first
  // asking for a password. The rule loop further down also relies on this, as it uses the result
  // of master_row without a null test.
  for (const raw_field_t &f : fields) {
    if (strcasecmp(f.name.c_str(), "MaxMemK") == 0)
      return fail("On line %lu, the \"MaxMemK\" field has been replaced by the \"MemoryLimit\" field. The default "
                  "unit has also changed from kilobytes to bytes.", static_cast<ulong_t>(f.line));
    if (master_row(f.name) == nullptr)
      return fail("Unknown Master Server field name \"%s\" at start of line %lu.", f.name.c_str(), static_cast<ulong_t>(f.line));
  }
  if (const raw_field_t *args = find(fields, "Arguments"))
    if (error_stack_t *e = read_arguments(p, *args, m)) return e;
  for (raw_field_t &f : fields)
    if (error_stack_t *e = p->expand(f.raw, f.line, &f.text)) return e;
  for (const raw_field_t &f : fields)
    if (error_stack_t *e = master_row(f.name)->rule(f.text, f.line, m)) return e;
  for (const char *name : kMasterRequired)
    if (find(fields, name) == nullptr) return missing(name);
  // m->fields ends up with one entry per row in table order, whatever order the file used. Only
  // rows outside kMasterRequired can reach the default branch.
  for (const master_field_t &row : kMaster) {
    bp_config_field_t out;
    out.name = row.name;
    if (const raw_field_t *f = find(fields, row.name)) {
      out.text = f->text;
      out.line = f->line;
    } else {
      if (error_stack_t *e = p->expand(row.default_text, 0, &out.text)) return e;
      if (error_stack_t *e = row.rule(out.text, 0, m)) return e;
    }
    m->fields.push_back(out);
  }
  return nullptr;
}

// ---- virtual servers --------------------------------------------------------------------------

typedef error_stack_t *(*vserver_rule_t)(const std::string &t, uint64_t line, bp_vserver_t *v);

// Lets a record pass over the directory, user and group checks, either for all of them through the
// ID "*" or for a single field whose value is "*". The defaults record has an empty ID, so its
// values are checked unless they are "*" themselves.
bool wildcard(const bp_vserver_t *v, const std::string &t) { return v->id == "*" || t == "*"; }

error_stack_t *v_id(const std::string &t, uint64_t line, bp_vserver_t *v) {
  if (!t.empty() && t[0] == '<')
    return fail("Invalid ID on line %lu, ID starts with \"<\" . Have you edited the server configuration template?", static_cast<ulong_t>(line));
  // The value can be empty although read_fields demands one, since a macro may expand to nothing,
  // as $V does when no display name is set.
  if (t != "*" && (t.empty() || t.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-. _") != std::string::npos))
    return fail("Invalid ID on line %lu, ID must consist only of letters, digits, hyphen, dot, space and underscore.", static_cast<ulong_t>(line));
  v->id = t;
  return nullptr;
}
error_stack_t *v_enabled(const std::string &t, uint64_t line, bp_vserver_t *v) { return yes_no_rule(t, line, &v->enabled); }
error_stack_t *v_desc(const std::string &t, uint64_t, bp_vserver_t *v) { return v->desc = t, nullptr; }
error_stack_t *v_member_of(const std::string &t, uint64_t, bp_vserver_t *v) { return v->member_of = t, nullptr; }
error_stack_t *v_domain(const std::string &t, uint64_t, bp_vserver_t *v) {
  v->domain = strcasecmp(t.c_str(), "None") == 0 ? "" : t;
  return nullptr;
}
error_stack_t *v_alias(const std::string &t, uint64_t, bp_vserver_t *v) {
  v->domain_alias = strcasecmp(t.c_str(), "None") == 0 ? "" : t;
  return nullptr;
}
error_stack_t *v_server_ip(const std::string &t, uint64_t line, bp_vserver_t *v) {
  if (!address_filter(t)) return fail("Invalid IP address specification on line %lu.", static_cast<ulong_t>(line));
  return v->server_ip = t, nullptr;
}
error_stack_t *v_client_ip(const std::string &t, uint64_t line, bp_vserver_t *v) {
  if (!address_filter(t)) return fail("Invalid IP address specification on line %lu.", static_cast<ulong_t>(line));
  return v->client_ip = t, nullptr;
}
// Does nothing, but the row makes Security a known field that is reported, and build_vserver
// compares this function's address to pick the text to redact.
error_stack_t *v_security(const std::string &, uint64_t, bp_vserver_t *) { return nullptr; }  // once complete
error_stack_t *v_compression(const std::string &t, uint64_t line, bp_vserver_t *v) {
  for (const char *name : {"None", "RLC", "BZip2", "GZip", "FastGZip", "LZJB", "*"})
    if (strcasecmp(t.c_str(), name) == 0) return v->compression = name, nullptr;
  return fail("On line %lu, compression field must be one of [None,BZip2,FastGZip,GZip,LZJB,RLC,*].", static_cast<ulong_t>(line));
}
error_stack_t *v_root(const std::string &t, uint64_t line, bp_vserver_t *v) {
  if (!wildcard(v, t)) {
    if (!t.empty() && t[0] == '<')
      return fail("On line %lu, BPRootDir starts with \"<\". Have you edited the server configuration template?", static_cast<ulong_t>(line));
    if (!absolute_dir(t))
      return fail("On line %lu, BPRootDir must be a legal absolute directory path with trailing delimiter.", static_cast<ulong_t>(line));
  }
  return v->root_dir = t, nullptr;
}
error_stack_t *v_user(const std::string &t, uint64_t line, bp_vserver_t *v) {
  if (!wildcard(v, t))
    if (error_stack_t *e = user_rule(t, line, "Unknown user on line %lu.")) return e;
  return v->user = t, nullptr;
}
error_stack_t *v_group(const std::string &t, uint64_t line, bp_vserver_t *v) {
  if (!wildcard(v, t))
    if (error_stack_t *e = group_rule(t, line, "Argument to group(...) on line %lu is not a known user.", "Unknown group on line %lu."))
      return e;
  return v->group = t, nullptr;
}
error_stack_t *v_timeout(const std::string &t, uint64_t line, bp_vserver_t *v) {
  uint32_t ms = 0;
  if (!unsigned_in(t, 0, 10000000, &ms))
    return fail("TimeoutMillisecs (on line %lu), must be in the range [0,10000000].", static_cast<ulong_t>(line));
  return v->timeout_ms = ms, nullptr;
}
error_stack_t *v_email(const std::string &t, uint64_t, bp_vserver_t *v) { return v->admin_email = t, nullptr; }
error_stack_t *v_write_root(const std::string &t, uint64_t line, bp_vserver_t *v) {
  if (!t.empty() && t[0] == '<')
    return fail("FileWriteRoot (on line %lu) starts with \"<\". Have you edited the server configuration template?", static_cast<ulong_t>(line));
  if (!absolute_dir(t))
    return fail("FileWriteRoot (on line %lu) must be a legal absolute  directory path with trailing delimiter.", static_cast<ulong_t>(line));
  return v->file_write_root = t, nullptr;
}
error_stack_t *v_max_clients(const std::string &t, uint64_t line, bp_vserver_t *v) {
  if (strcasecmp(t.c_str(), "Unlimited") == 0) return v->max_clients = BP_CONFIG_UNLIMITED, nullptr;
  uint32_t n = 0;
  // BP_CONFIG_UNLIMITED is 4294967295, so the largest number allowed is 4294967294; otherwise a
  // plain count could read as no limit. 0 is allowed and makes bp_config_vserver_acquire refuse
  // every connection, as 0 >= 0.
  if (!unsigned_in(t, 0, BP_CONFIG_UNLIMITED - 1, &n))
    return fail("On line %lu, MaxClients must be an unsigned number or \"Unlimited\".", static_cast<ulong_t>(line));
  return v->max_clients = n, nullptr;
}
error_stack_t *yes_no(const std::string &t, uint64_t line, bool *value) {
  if (strcasecmp(t.c_str(), "Yes") != 0 && strcasecmp(t.c_str(), "No") != 0)
    return fail("Error on line %lu, field must have a value of either \"Yes\" or \"No\".", static_cast<ulong_t>(line));
  return *value = strcasecmp(t.c_str(), "Yes") == 0, nullptr;
}
error_stack_t *v_replicate(const std::string &t, uint64_t line, bp_vserver_t *v) {
  return yes_no(t, line, &v->replicate);
}
error_stack_t *v_check_data(const std::string &t, uint64_t line, bp_vserver_t *v) {
  return yes_no(t, line, &v->check_data);
}
// Comma-separated "host:port" entries; "None" for none.
error_stack_t *v_peers(const std::string &t, uint64_t line, bp_vserver_t *v) {
  v->replication_peers.clear();
  if (strcasecmp(t.c_str(), "None") == 0) return nullptr;
  size_t at = 0;
  // In "h1:90, h2:91" the first comma is at 5, so the second piece starts at 6 and loses its blank
  // in the trimming. The bound is <= so that a trailing comma, as in "h1:90,", leaves one more,
  // empty piece, which the colon test refuses.
  while (at <= t.size()) {
    size_t end = t.find(',', at);
    if (end == std::string::npos) end = t.size();
    std::string peer = t.substr(at, end - at);
    size_t a = peer.find_first_not_of(" \t"), b = peer.find_last_not_of(" \t");
    peer = a == std::string::npos ? "" : peer.substr(a, b - a + 1);
    // The last colon splits host from port, so an IPv6 host keeps the colons of its own. The port
    // is only checked; the whole entry is stored as trimmed text.
    size_t colon = peer.rfind(':');
    uint32_t port = 0;
    if (colon == std::string::npos || colon == 0 || !unsigned_in(peer.substr(colon + 1), 1, 65535, &port))
      return fail("On line %lu, ReplicationPeers must list \"host:port\" entries separated by commas, or \"None\".",
                  static_cast<ulong_t>(line));
    v->replication_peers.push_back(peer);
    at = end + 1;
  }
  return nullptr;
}
error_stack_t *v_ignored(const std::string &, uint64_t, bp_vserver_t *) { return nullptr; }

struct vserver_field_t {
  const char *name;
  vserver_rule_t rule;
};

// In record order; Replicate and ReplicationPeers are optional (no
// replication when absent), so is CheckData (No when absent); the last two
// are accepted and ignored.
const vserver_field_t kVserver[] = {
    {"ID", v_id},           {"Enabled", v_enabled},     {"Desc", v_desc},
    {"MemberOf", v_member_of}, {"Domain", v_domain},    {"DomainAlias", v_alias},
    {"ServerIP", v_server_ip}, {"ClientIP", v_client_ip}, {"Security", v_security},
    {"Compression", v_compression}, {"BPRootDir", v_root}, {"User", v_user},
    {"Group", v_group},     {"TimeoutMillisecs", v_timeout}, {"AdminEmail", v_email},
    {"FileWriteRoot", v_write_root}, {"MaxClients", v_max_clients},
    {"Replicate", v_replicate}, {"ReplicationPeers", v_peers}, {"CheckData", v_check_data},
    {"LogFile", v_ignored}, {"MasterLog", v_ignored},
};
// Checked against the merged record, so a field in the defaults section counts as given. ID and
// Desc cannot come from there and must stand in each server's own record.
const char *const kVserverRequired[] = {"ID", "Enabled", "Desc", "Domain", "DomainAlias", "ServerIP",
                                        "ClientIP", "Security", "Compression", "BPRootDir", "User",
                                        "Group", "TimeoutMillisecs", "AdminEmail", "FileWriteRoot", "MaxClients"};

const vserver_field_t *vserver_row(const std::string &name) {
  for (const vserver_field_t &row : kVserver)
    if (strcasecmp(row.name, name.c_str()) == 0) return &row;
  return nullptr;
}

// The Security field once the record is complete: the /P refusal, then
// the method records.
error_stack_t *security(parser_t *p, const raw_field_t &f, bp_vserver_t *v) {
  // Looks at the raw text, because after expansion nothing shows which macro a character came
  // from. With $2 read through "/P", a value holding "$2" is refused. Writing the bound as i + 1 <
  // size also copes with an empty string, where size() - 1 would wrap.
  for (size_t i = 0; i + 1 < f.raw.size(); i++)
    if (f.raw[i] == '$' && p->echoed.count(f.raw[i + 1]) != 0)
      return fail("On line %lu, argument $%c is read with echo (\"/P\") and cannot be a security credential; "
                  "read it with \"/I\".", static_cast<ulong_t>(f.line), f.raw[i + 1]);
  // v->user must be set already, which is one reason why this runs after the field rules; "*" is
  // passed on as an empty user name.
  error_stack_t *e = bp_config_security_parse(f.text, v->user == "*" ? "" : v->user, &v->security);
  if (e != nullptr) {
    // Compares with the parser's message word for word: when it is the only one, it is replaced by
    // an error that has its own code and names the line. If that text changed, the case would fall
    // to the branch below.
    if (es_count(e) == 1 && strcmp(es_message(e, 0), "Unrecognized security syntax.") == 0) {
      es_free(e);
      e = es_new(ES_CODE_VD_SECURITY_METHOD, "Unrecognized security syntax on line %lu.", static_cast<ulong_t>(f.line));
    } else {
      es_add(e, "Error occurred on line number %lu.", static_cast<ulong_t>(f.line));
    }
  }
  return e;
}

// One record: its own fields checked, then (for a virtual server) the
// default record's fields for those it leaves out, the required fields,
// and the security records.
error_stack_t *build_vserver(parser_t *p, const std::vector<raw_field_t> &own,
                             const std::vector<raw_field_t> *defaults, bool is_default, bp_vserver_t *v) {
  for (const raw_field_t &f : own) {
    const vserver_field_t *row = vserver_row(f.name);
    if (row == nullptr) return fail("Unknown Virtual Server field name at start of line %lu.", static_cast<ulong_t>(f.line));
    if (is_default && row->rule == v_id)
      return fail("On line %lu, IDs must be unique, so you cannot set a default ID.", static_cast<ulong_t>(f.line));
    if (is_default && row->rule == v_desc)
      return fail("On line %lu, you cannot set a default description.", static_cast<ulong_t>(f.line));
  }
  // ID first: the wildcard rules of BPRootDir, User and Group depend on it.
  if (const raw_field_t *id = find(own, "ID"))
    if (error_stack_t *e = v_id(id->text, id->line, v)) return e;
  std::vector<raw_field_t> all = own;
  // A field of the record hides the default of the same name. Inherited fields keep their line in
  // the defaults section, so an error in one of them points there.
  if (defaults != nullptr)
    for (const raw_field_t &f : *defaults)
      if (find(own, f.name.c_str()) == nullptr) all.push_back(f);
  // Rules run in table order, not file order. Inherited values are checked again, because the
  // outcome for BPRootDir, User and Group can change with this record's ID.
  for (const vserver_field_t &row : kVserver) {
    const raw_field_t *f = find(all, row.name);
    if (f != nullptr)
      if (error_stack_t *e = row.rule(f->text, f->line, v)) return e;
  }
  if (!is_default) {
    for (const char *name : kVserverRequired)
      if (find(all, name) == nullptr) return missing(name);
  }
  for (const vserver_field_t &row : kVserver) {
    const raw_field_t *f = find(all, row.name);
    if (f == nullptr || row.rule == v_ignored) continue;
    bp_config_field_t out;
    out.name = row.name;
    out.text = row.rule == v_security ? bp_config_security_redact(f->text) : f->text;
    out.line = f->line;
    v->fields.push_back(out);
  }
  // Comes last, so a record that fails an earlier check has no method records or TLS contexts to
  // give back.
  if (const raw_field_t *f = find(all, "Security")) return security(p, *f, v);
  return nullptr;
}

// Walks up from each server, setting parent at every step and remembering the servers met on this
// walk. If A is a member of B and B of A, the set takes A and B and refuses A the second time.
// Ruling cycles out here is what lets acquire and release follow parent without a test of their
// own. It needs the complete list, since MemberOf may name a later record.
error_stack_t *check_membership(bp_config_t *config) {
  for (bp_vserver_t *v : config->vservers) {
    std::set<const bp_vserver_t *> met;
    for (bp_vserver_t *at = v; !at->member_of.empty();) {
      if (!met.insert(at).second)
        return fail("Circular reference in virtual server membership for \"%s\".", v->id.c_str());
      bp_vserver_t *parent = bp_config_find_vserver(config, at->member_of.c_str());
      if (parent == nullptr) return fail("VServer \"%s\" was not found.", at->member_of.c_str());
      at->parent = parent;
      at = parent;
    }
  }
  return nullptr;
}

void base_macros(bp_config_macros_t *macros) {
  char name[US_CUR_SIZE];
  us_cur(name);
  (*macros)['A'] = name;
  // $B and $D exist only when the account is found, and $C only when there is a host name. A value
  // that uses one of them while undefined gets expand's "is not defined" error.
  if (user_t *u = us_lookup(name)) {
    (*macros)['B'] = us_group(u);
    std::string home = us_home(u);
    // The added slash lets "$D" pass absolute_dir and makes "$D.vuridodid.pid" name a file inside
    // the home directory rather than beside it.
    if (home.empty() || home.back() != '/') home += "/";
    (*macros)['D'] = home;
    us_free(u);
  }
  rope_t *host = rope_create_str(nullptr);
  es_free(rs_net_addr_local_name(host));
  if (rope_length(host) > 0) (*macros)['C'] = rope_str(host);
  rope_destroy(host);
  (*macros)['S'] = "/";
  (*macros)['V'] = g_display_name;
  (*macros)['Z'] = ".";
}

error_stack_t *parse(parser_t *p, bp_config_t *config) {
  if (error_stack_t *e = p->expect(kBeginFile)) return e;
  if (error_stack_t *e = p->expect(kBeginMaster)) return e;
  if (error_stack_t *e = read_master(p, &config->master)) return e;
  if (error_stack_t *e = p->expect(kBeginDefaults)) return e;
  std::vector<raw_field_t> defaults;
  if (error_stack_t *e = p->read_fields(kEndDefaults, &defaults, false)) return e;
  if (find(defaults, "MaxClients") == nullptr) {
    raw_field_t unlimited;
    unlimited.name = "MaxClients";
    unlimited.raw = unlimited.text = "Unlimited";
    unlimited.line = 0;
    defaults.push_back(unlimited);
  }
  // Attached to config before it is filled, so that bp_config_destroy frees it, credentials
  // included, if this or a later step fails.
  config->defaults = new bp_vserver_t;
  if (error_stack_t *e = build_vserver(p, defaults, nullptr, true, config->defaults)) return e;
  for (;;) {
    const line_t *l = p->significant();
    // A first character of "-" announces another server record, and expect reports it if it is
    // some other marker. Anything else, such as the "=" of the end marker or the end of the text,
    // leaves the loop to be judged below.
    if (l == nullptr || l->text[l->text.find_first_not_of(" \t")] != '-') break;
    if (error_stack_t *e = p->expect(kBeginVserver)) return e;
    std::vector<raw_field_t> own;
    if (error_stack_t *e = p->read_fields(kEndVserver, &own, false)) return e;
    std::unique_ptr<bp_vserver_t> v(new bp_vserver_t);
    error_stack_t *e = build_vserver(p, own, &defaults, false, v.get());
    // v is not in the list yet, so a hit is another server. IDs must be unique because
    // check_membership resolves MemberOf through this same look-up, which returns the first match.
    if (e == nullptr && bp_config_find_vserver(config, v->id.c_str()) != nullptr)
      e = fail("Duplicate ID on line %lu. Each virtual server must have a unique ID.",
               static_cast<ulong_t>(find(own, "ID") ? find(own, "ID")->line : 0));
    if (e != nullptr) {
      // The unique_ptr deletes the record but not the TLS contexts, which its method records hold
      // as bare pointers, and config does not own the record yet.
      bp_config_security_clear(&v->security);
      return e;
    }
    config->vservers.push_back(v.release());
  }
  if (config->vservers.empty()) return fail("You must provide at least one virtual server record.");
  if (error_stack_t *e = p->expect(kEndFile)) return e;
  // Goes through the lines directly instead of through significant, so blank lines may follow the
  // end marker but a comment may not.
  for (size_t i = p->next; i < p->lines.size(); i++)
    if (p->lines[i].text.find_first_not_of(" \t\r") != std::string::npos)
      return fail("Expecting EOF on line %lu.", static_cast<ulong_t>(p->lines[i].number));
  return check_membership(config);
}

}  // namespace

void bp_config_set_display_name(const char *name) { g_display_name = name != nullptr ? name : ""; }

error_stack_t *load_lm(const char *text, size_t length, bp_config_macros_t *macros,
                       const bp_config_prompt_t *prompt, bp_config_t **out) {
  *out = nullptr;
  if (length > BP_CONFIG_FILE_MAX) return fail("The configuration is longer than %lu bytes.", static_cast<ulong_t>(BP_CONFIG_FILE_MAX));
  parser_t p;
  p.prompt = prompt;
  base_macros(&p.macros);
  // Only $1 to $9 are taken from the caller, so its map cannot replace a base macro such as $D. An
  // argument whose digit is given here is not prompted for.
  if (macros != nullptr)
    for (const auto &m : *macros)
      if (m.first >= '1' && m.first <= '9') p.macros[m.first] = m.second;
  uint64_t number = 1;
  for (size_t start = 0; start < length; number++) {
    const char *nl = static_cast<const char *>(memchr(text + start, '\n', length - start));
    size_t end = nl != nullptr ? static_cast<size_t>(nl - text) : length;
    line_t l;
    l.text.assign(text + start, end - start);
    l.number = number;
    l.ended = nl != nullptr;
    // Values are later compared and passed on through c_str(), where a NUL would cut them short
    // without notice.
    if (l.text.find('\0') != std::string::npos)
      return fail("Line %lu holds a NUL byte.", static_cast<ulong_t>(number));
    p.lines.push_back(l);
    start = end + 1;
  }
  bp_config_t *config = bp_config_create();
  error_stack_t *e = parse(&p, config);
  // On success the answers go back to the caller, so a second load with the same map does not
  // prompt for them again. The parser's own copies are then overwritten whether or not the parse
  // succeeded.
  for (auto &m : p.macros)
    if (m.first >= '1' && m.first <= '9') {
      if (macros != nullptr && e == nullptr) (*macros)[m.first] = m.second;
      std::fill(m.second.begin(), m.second.end(), '\0');
    }
  if (e != nullptr) {
    bp_config_destroy(config);
    return e;
  }
  *out = config;
  return nullptr;
}

error_stack_t *bp_config_load(const char *path, bp_config_macros_t *macros, const bp_config_prompt_t *prompt,
                              bp_config_t **config) {
  *config = nullptr;
  // Has room for one byte more than the limit, so that a read of BP_CONFIG_FILE_MAX + 1 bytes
  // shows the file to be too long without asking for its size.
  std::vector<char> buffer(BP_CONFIG_FILE_MAX + 1);
  uint64_t got = 0;
  error_stack_t *e = file_read_head(path, buffer.size(), 0, buffer.data(), &got);
  if (e == nullptr && got > BP_CONFIG_FILE_MAX)
    e = fail("The file is longer than %lu bytes.", static_cast<ulong_t>(BP_CONFIG_FILE_MAX));
  if (e != nullptr) {
    es_add(e, "Error loading configuration file \"%s\".", path);
    return e;
  }
  // A null prompt means the terminal here. load_lm has no such fallback: with a null prompt,
  // read_arguments fails as soon as it needs a value.
  e = load_lm(buffer.data(), got, macros, prompt != nullptr ? prompt : &bp_config_terminal_prompt, config);
  // The file may hold credentials in clear text, so the buffer is overwritten before its memory is
  // given back, after a failed parse as well.
  std::fill(buffer.begin(), buffer.end(), '\0');
  if (e != nullptr) es_add(e, "Error in configuration file \"%s\".", path);
  return e;
}

std::string bp_config_write_default(void) {
  std::string t = std::string(kBeginFile) + "\n" + kBeginMaster + "\n";
  for (const master_field_t &row : kMaster) t += std::string(row.name) + " " + row.default_text + "\n";
  t += std::string(kEndMaster) + "\n" + kBeginDefaults + "\n";
  // These eight fields and the eight of the server record below together make up kVserverRequired.
  // A new required field has to be added to one of the two, or the written text no longer loads.
  t += "Enabled Yes\nServerIP *\nClientIP *\nTimeoutMillisecs 30000\nDomain None\nDomainAlias None\n"
       "Compression None\nMaxClients Unlimited\n";
  t += std::string(kEndDefaults) + "\n" + kBeginVserver + "\n";
  // $1 is the argument that the Arguments default "Password/I" asks for; were it read with "/P",
  // security would refuse this record. The macros are written unexpanded and so take their values
  // when the text is loaded.
  t += "ID default\nDesc The $V Server for $A ($D) on $C\nSecurity SHA-AES:$1\nUser $A\nGroup $B\n"
       "AdminEmail $A@$C\nBPRootDir $D\nFileWriteRoot $D\n";
  t += std::string(kEndVserver) + "\n" + kEndFile + "\n";
  return t;
}
