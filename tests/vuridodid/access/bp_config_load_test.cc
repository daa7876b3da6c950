// The server configuration file: sections, fields and their rules,
// macros, prompted arguments through a scripted reader, security keys
// (checked against python3's hashlib), connection limits over MemberOf
// chains, and hostile files.
#include "vuridodid/lib/access/bp_config_load.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/support/core_test_util.h"
#include "vuridodid/lib/base/bp_credential.h"
#include "vuridodid/support/bp_test_util.h"

namespace {

// Initialised at namespace scope, so the library is started before main runs the first test.
const bool kStarted = bp_test_start_library();

// Joins the messages of the whole stack, each closed by "|", so a search finds text at any depth
// and an exact comparison also fixes the order. A null stack gives an empty string, so a load that
// wrongly succeeds fails the search instead of crashing.
std::string messages(const error_stack_t *e) {
  std::string text;
  for (uint64_t i = 0; e != nullptr && i < es_count(e); i++) text += std::string(es_message(e, i)) + "|";
  return text;
}

const char kMaster[] =
    "Arguments None\nListenIP *\nServerIP *\nClientIP *\nMultiLinkConfig None\nMultiLinkInterface None\n"
    "Port 1062\nMemoryLimit None\nServerDir /srv/vd/\nLogFile /srv/vd/master.log\nPIDFile /srv/vd/pid\n"
    "User *\nGroup *\nTimeoutMillisecs 30000\nNeedsSuper No\nAdminEmail admin@example\n";
const char kDefaults[] =
    "Enabled Yes\nServerIP *\nClientIP *\nTimeoutMillisecs 30000\nDomain None\nDomainAlias None\n"
    "Compression None\nUser *\nGroup *\nAdminEmail a@b\nFileWriteRoot /srv/files/\n";
// Holds just the fields a virtual server states for itself; others, such as FileWriteRoot, are
// copied from the default settings.
const char kVserver[] = "ID main\nDesc the main one\nSecurity None\nBPRootDir /srv/vd/main/\n";

// A configuration file from its sections' bodies.
std::string file(const std::string &master = kMaster, const std::string &defaults = kDefaults,
                 const std::vector<std::string> &vservers = {kVserver}) {
  // Bodies are joined to the markers as they are, so each must end in a line break or its end
  // marker would land on the last field's line.
  std::string t = "# a comment\n=====(BeginVuridodidServerConfigV1)=====\n-----(BeginMasterServer)-----\n" + master +
                  "-----(EndMasterServer)-----\n\n-----(BeginDefaultSettings)-----\n" + defaults +
                  "-----(EndDefaultSettings)-----\n";
  for (const std::string &v : vservers) t += "-----(BeginVirtualServer)-----\n" + v + "-----(EndVirtualServer)-----\n";
  return t + "=====(EndVuridodidServerConfigV1)=====\n";
}

// A scripted terminal: the lines to give, and what was asked.
struct script_t {
  std::vector<std::string> lines;
  size_t next = 0;
  std::vector<std::pair<std::string, bool>> asked;  // prompt, echo
};
bool scripted(void *context, const char *prompt, bool echo, std::string *line) {
  auto *s = static_cast<script_t *>(context);
  // Recorded before the check for remaining lines, so a question that gets no answer is counted
  // too.
  s->asked.push_back({prompt, echo});
  // False means that no answer could be read, which is different from an empty line, a true answer
  // with no text.
  if (s->next >= s->lines.size()) return false;
  *line = s->lines[s->next++];
  return true;
}

error_stack_t *load(const std::string &text, bp_config_t **config, bp_config_macros_t *macros = nullptr,
                    script_t *script = nullptr) {
  // Stands in when a test expects no questions. It has no lines, so any prompt goes unanswered and
  // the load fails instead of waiting for a terminal.
  static script_t none;
  bp_config_prompt_t prompt = {scripted, script != nullptr ? script : &none};
  // The length is passed along, so text with zero bytes in it, as HostileFiles makes, reaches the
  // parser whole.
  return load_lm(text.data(), text.size(), macros, &prompt, config);
}

std::string replace(std::string s, const std::string &from, const std::string &to) {
  size_t at = s.find(from);
  // A pattern that is not there fails the test. Without this, a row whose text no longer matches
  // would quietly load the unchanged good file.
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

std::string python(const std::string &code) {
  bool ok = false;
  // The shell gets the code in single quotes, so it must contain none itself; callers write their
  // Python strings in double quotes.
  std::string out = bp_test_run("python3 -c '" + code + "'", &ok);
  EXPECT_TRUE(ok) << code;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::string hex(const uint8_t *bytes, uint32_t n) {
  std::string s;
  char b[3];
  // The comma operator makes both calls the loop's body: two digits and a terminator into b, then
  // the digits appended.
  for (uint32_t i = 0; i < n; i++) snprintf(b, sizeof b, "%02x", bytes[i]), s += b;
  return s;
}

TEST(BpConfigLoad, AGoodFileFillsTheRecords) {
  std::string master = replace(kMaster, "Port 1062\n", "Port 0\nMemoryLimit2 x\n");
  master = replace(master, "MemoryLimit2 x\n", "");
  // Both values sit on their limits: 536870912 is 512 MiB, the smallest memory limit accepted, and
  // 1500 the largest number of clients. BadFilesNameTheirFault tries the neighbours just outside.
  master = replace(master, "MemoryLimit None\n", "MemoryLimit 536870912\nMaxClients 1500\n");
  // Gathers the less common spellings in one record: macros inside a value, lists with a blank
  // after the comma, a method in lower case, and a credential given as a ready digest of 40 hex
  // digits.
  std::string second = "ID two\nDesc second$S$Z\nMemberOf main\nDomain Two.Example\nDomainAlias a2, b2\n"
                       "Security SHA-AES:SHA-00112233445566778899aabbccddeeff00112233\nBPRootDir /srv/vd/two/\n"
                       "MaxClients 3\nCompression gzip\nLogFile ignored\nReplicate yes\nCheckData Yes\n"
                       "ReplicationPeers peer.example:1062, 10.0.0.2:2000\n";
  bp_config_t *c = nullptr;
  error_stack_t *e = load(file(master, kDefaults, {kVserver, second}), &c);
  ASSERT_EQ(e, nullptr) << messages(e);
  EXPECT_EQ(c->master.port, 0u);
  EXPECT_EQ(c->master.memory_limit, 512ll << 20);
  EXPECT_EQ(c->master.max_clients, 1500u);
  // The master record says Port 0, so this default is a number of its own and not the port plus
  // one.
  EXPECT_EQ(c->master.multilink_port, 1063u);  // a default
  // A field absent from the file is entered in the field list with its default, so it can be
  // looked up like one that was written.
  EXPECT_STREQ(bp_config_field_text(c->master.fields, "LogStreamSeverity"), "Information");
  EXPECT_STREQ(bp_config_field_text(c->master.fields, "port"), "0");
  ASSERT_EQ(c->vservers.size(), 2u);
  bp_vserver_t *main = bp_config_find_vserver(c, "main"), *two = bp_config_find_vserver(c, "two");
  ASSERT_NE(two, nullptr);
  EXPECT_EQ(main->max_clients, BP_CONFIG_UNLIMITED);  // the default settings' own default
  EXPECT_EQ(main->file_write_root, "/srv/files/");      // copied from the defaults
  // The word None in the file becomes an empty string in the record.
  EXPECT_EQ(main->domain, "");
  // The built-in macros $S and $Z become "/" and ".".
  EXPECT_EQ(two->desc, "second/.");
  EXPECT_EQ(two->parent, main);
  EXPECT_EQ(two->max_clients, 3u);
  // Stored in one fixed spelling, whatever case the file used.
  EXPECT_EQ(two->compression, "GZip");
  ASSERT_EQ(two->security.size(), 1u);
  EXPECT_EQ(two->security[0].method, BP_SECURITY_SHA_AES);
  // After the "SHA-" prefix the digits are the verifier itself and go in unhashed; a plain
  // password is hashed first, as PromptedArguments shows.
  EXPECT_EQ(hex(two->security[0].verifier, two->security[0].verifier_length), "00112233445566778899aabbccddeeff00112233");
  EXPECT_FALSE(main->replicate);  // no replication unless asked for
  EXPECT_TRUE(main->replication_peers.empty());
  EXPECT_TRUE(two->replicate);
  EXPECT_FALSE(main->check_data);  // matches trust hash and length unless asked
  EXPECT_TRUE(two->check_data);
  EXPECT_EQ(two->replication_peers, (std::vector<std::string>{"peer.example:1062", "10.0.0.2:2000"}));
  // Found by its second alias, so the blank after the comma was not kept as part of the name. The
  // next lookup finds the same server by its domain, ignoring case.
  EXPECT_EQ(bp_config_find_vserver_unique(c, "b2"), two);
  EXPECT_EQ(bp_config_find_vserver_unique(c, "two.example"), two);
  bp_config_destroy(c);
}

// Each row: what replaces what in the good file, and the message wanted.
TEST(BpConfigLoad, BadFilesNameTheirFault) {
  struct Case {
    const char *from, *to, *message;
  } cases[] = {
      {"MemoryLimit None", "MemoryLimit 536870911", "Invalid MemoryLimit on line 11, the  minimum memory limit is 512M."},
      {"MemoryLimit None", "MemoryLimit lots", "Invalid MemoryLimit on line 11."},
      {"Port 1062", "Port 1062\nMaxClients 1501", "On line 11, maximum number of clients must not be greater than 1500."},
      {"Port 1062", "MultiLinkPort 0\nPort 1", "On line 10, port must be in the range [1,65535]."},
      {"Port 1062", "Port 65536", "On line 10, port must be in the range [0,65535]."},
      {"Arguments None", "Arguments a/I b/I c/I d/I e/I f/I g/I h/I", "can contain no more than seven arguments."},
      {"Arguments None", "Arguments Password/X", "Unexpected argument value \"Password/X\"on line 4. "},
      {"Port 1062", "Port 1062\nMaxMemK 5", "the \"MaxMemK\" field has been replaced"},
      {"Port 1062", "Port 1062\nBogus 5", "Unknown Master Server field name \"Bogus\" at start of line 11."},
      {"Port 1062\n", "", "The field \"Port\" is missing from this record."},
      {"Port 1062", "Port 1062\nport 7", "Error on line 11, field has already appeared in this record."},
      {"NeedsSuper No", "NeedsSuper Maybe", "field must have a value of either \"Yes\" or \"No\"."},
      {"Port 1062", "Port 1062\nLogFileSeverity Loud", "this field must have a value of \"Debug\""},
      {"ServerDir /srv/vd/", "ServerDir srv/", "ServerDir must consist of a legal absolute directory path."},
      {"ListenIP *", "ListenIP 10.0.0.1;", "Invalid IP address specification on line 5."},
      {"ClientIP *", "ClientIP 10.0.0.300", "Invalid IP address specification on line 7."},
      {"Port 1062", "Port 1062\nHardTerminationTimeout 9", "HardTerminationTimeout must be in the range [10,10000000]."},
      {"User *", "User no-such-user-here", "On line 15, unknown user."},
      {"Group *", "Group group(no-such-user-here)", "argument to group(...) is not a known user."},
      {"MultiLinkConfig None", "MultiLinkConfig */T1/T2", "Error reading field MultiLinkConfig on line 8."},
      {"AdminEmail admin@example", "AdminEmail $#", "Incorrect $ macro invocation syntax (e.g. \"$#\") on line 19."},
      {"AdminEmail admin@example", "AdminEmail $", "Incorrect $ macro invocation syntax"},
      {"AdminEmail admin@example", "AdminEmail $Q", "Macro $Q is not defined"},
      {"AdminEmail admin@example", "  AdminEmail x", "Expecting a name and a value."},
      {"AdminEmail admin@example", "AdminEmail   ", "Expecting a value after the name on this line."},
      {"Enabled Yes", "ID x", "you cannot set a default ID."},
      {"Enabled Yes", "Desc x", "you cannot set a default description."},
      {"ID main", "ID <your id>", "ID starts with \"<\""},
      {"ID main", "ID ma;in", "ID must consist only of letters, digits, hyphen, dot, space and underscore."},
      {"Desc the main one", "Desc x\nWhatever y", "Unknown Virtual Server field name at start of line"},
      {"Desc the main one\n", "", "The field \"Desc\" is missing from this record."},
      {"BPRootDir /srv/vd/main/", "BPRootDir /srv/vd/main", "BPRootDir must be a legal absolute directory path"},
      {"BPRootDir /srv/vd/main/", "BPRootDir <root>", "BPRootDir starts with \"<\"."},
      {"Compression None", "Compression zip", "compression field must be one of"},
      {"TimeoutMillisecs 30000\nDomain", "TimeoutMillisecs 10000001\nDomain", "must be in the range [0,10000000]."},
      {"FileWriteRoot /srv/files/", "FileWriteRoot files", "FileWriteRoot (on line 33) must be a legal absolute"},
      {"Security None", "Security Magic", "Security method \"Magic\" is not known."},
      {"Security None", "Security None\nReplicate sometimes", "field must have a value of either \"Yes\" or \"No\"."},
      {"Security None", "Security None\nCheckData always", "field must have a value of either \"Yes\" or \"No\"."},
      {"Security None", "Security None\nReplicationPeers host", "ReplicationPeers must list \"host:port\" entries"},
      {"Security None", "Security None\nReplicationPeers a:1,:2", "ReplicationPeers must list \"host:port\" entries"},
      {"Security None", "Security None\nReplicationPeers a:70000", "ReplicationPeers must list \"host:port\" entries"},
      {"Security None", "Security None, none", "has been defined more than once."},
      {"Security None", "Security None:x", "Security credential set when none expected."},
      {"Security None", "Security SHA-AES:", "Missing password."},
      {"Security None", "Security  ", "Expecting a value after the name"},
      {"Security None", "Security ,", "Security method \"\" is not known."},
      {"Security None", "Security SHA256-AES256:SHA256-00", "SHA256-AES256:SHA256-XX... argument is of the wrong length."},
      {"Security None", "Security SHA-DES:SHA-zz112233445566778899aabbccddeeff00112233",
       "Format is \"SHA-DES:SHA-XXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX\"."},
      {"Security None", "Security TLS-SHA256-AES256:/none/ca.pem:/none/c.pem:/none/k.pem", "Error occurred on line number"},
      {"Security None", "MemberOf nobody\nSecurity None", "VServer \"nobody\" was not found."},
      {"Security None", "MemberOf main\nSecurity None", "Circular reference in virtual server membership for \"main\"."},
      {"-----(EndVirtualServer)-----\n=", "-----(EndVirtualServer)-----\nstray\n=", "Expecting \"=====(EndVuridodidServerConfigV1)=====\" on line"},
      {"=====(EndVuridodidServerConfigV1)=====\n", "=====(EndVuridodidServerConfigV1)=====\n \ntext\n", "Expecting EOF on line 43."},
      {"=====(EndVuridodidServerConfigV1)=====\n", "=====(EndVuridodidServerConfigV1)=====", "Expecting a line break after line"},
      {"-----(EndMasterServer)-----\n", "", "Expecting \"-----(EndMasterServer)-----\""},
      {"=====(BeginVuridodidServerConfigV1)=====", "=====(BeginVuridodidServerConfigV2)=====", "Expecting \"=====(BeginVuridodidServerConfigV1)=====\" on line 2."},
  };
  for (const Case &c : cases) {
    bp_config_t *config = nullptr;
    error_stack_t *e = load(replace(file(), c.from, c.to), &config);
    ASSERT_NE(e, nullptr) << c.to;
    EXPECT_NE(messages(e).find(c.message), std::string::npos) << c.to << " gave " << messages(e);
    // A failed load hands out no configuration, so there is nothing to destroy on this path.
    EXPECT_EQ(config, nullptr);
    es_free(e);
  }
  bp_config_t *config = nullptr;
  error_stack_t *e = load(file(kMaster, kDefaults, {}), &config);
  EXPECT_NE(messages(e).find("You must provide at least one virtual server record."), std::string::npos) << messages(e);
  es_free(e);
  std::string dup = "ID main\nDesc again\nSecurity None\nBPRootDir /srv/x/\n";
  e = load(file(kMaster, kDefaults, {kVserver, dup}), &config);
  EXPECT_NE(messages(e).find("Duplicate ID on line 42."), std::string::npos) << messages(e);
  es_free(e);
}

TEST(BpConfigLoad, PromptedArguments) {
  // Arguments become the macros $1 and $2 in the order listed. The suffix decides how the value is
  // read: /I asks without echo, /P with it.
  std::string master = replace(kMaster, "Arguments None", "Arguments Password/I Site/P");
  std::string vserver = replace(kVserver, "Security None", "Security SHA-AES:$1\nDomain $2");
  script_t script;
  script.lines = {"", "s3cret", "north"};  // an empty answer is asked again
  bp_config_macros_t macros;
  bp_config_t *c = nullptr;
  error_stack_t *e = load(file(master, kDefaults, {vserver}), &c, &macros, &script);
  ASSERT_EQ(e, nullptr) << messages(e);
  // Two arguments but three questions, because the empty first line made the loader ask for the
  // password again.
  ASSERT_EQ(script.asked.size(), 3u);
  EXPECT_EQ(script.asked[0], std::make_pair(std::string("Password: "), false));
  EXPECT_EQ(script.asked[1], std::make_pair(std::string("Password: "), false));
  EXPECT_EQ(script.asked[2], std::make_pair(std::string("Site: "), true));
  // Answers are also stored in the caller's map, so passing the same map to a later load would
  // spare the questions.
  EXPECT_EQ(macros['1'], "s3cret");
  EXPECT_EQ(macros['2'], "north");
  EXPECT_EQ(c->master.argument_count, 2u);
  bp_vserver_t *v = c->vservers[0];
  EXPECT_EQ(v->domain, "north");
  // A plain password is hashed twice: SHA-1 of the raw 20-byte SHA-1 digest, not of its hex text.
  // Python computes the expected value independently of the library.
  EXPECT_EQ(hex(v->security[0].verifier, 20),
            python("import hashlib; print(hashlib.sha1(hashlib.sha1(b\"s3cret\").digest()).hexdigest())"));
  // The field text keeps no password.
  EXPECT_STREQ(bp_config_field_text(v->fields, "Security"), "SHA-AES:********");
  bp_config_destroy(c);

  // A caller's argument is used without asking.
  script_t quiet;
  bp_config_macros_t given = {{'1', "other"}, {'2', "south"}};
  e = load(file(master, kDefaults, {vserver}), &c, &given, &quiet);
  ASSERT_EQ(e, nullptr) << messages(e);
  EXPECT_TRUE(quiet.asked.empty());
  EXPECT_EQ(c->vservers[0]->domain, "south");
  bp_config_destroy(c);

  // No answer at all.
  script_t mute;
  e = load(file(master, kDefaults, {vserver}), &c, nullptr, &mute);
  // A reader that gives up makes the load fail; the password is not taken to be empty.
  EXPECT_NE(messages(e).find("No value was read for argument \"Password/I\""), std::string::npos) << messages(e);
  es_free(e);
}

// A secret read with echo is refused where it would become a key; no
// error text or field text repeats a password written in the file.
TEST(BpConfigLoad, SecretsStayOutOfSightAndOffTheEcho) {
  // The same argument as in PromptedArguments, except that /P shows it on the screen while it is
  // typed. Site was read that way too and was accepted, because it went into Domain and not into a
  // credential.
  std::string master = replace(kMaster, "Arguments None", "Arguments Password/P");
  std::string vserver = replace(kVserver, "Security None", "Security SHA256-AES256:$1");
  script_t script;
  script.lines = {"typed-in-clear"};
  bp_config_t *c = nullptr;
  error_stack_t *e = load(file(master, kDefaults, {vserver}), &c, nullptr, &script);
  EXPECT_NE(messages(e).find("argument $1 is read with echo (\"/P\") and cannot be a security credential"),
            std::string::npos) << messages(e);
  // The refusal names the argument by its number and must not quote the value that was typed.
  EXPECT_EQ(messages(e).find("typed-in-clear"), std::string::npos);
  es_free(e);

  const char *secret = "Pl41n-Text-Pa55";
  // Different ways for a Security field to go wrong after the password has been read: a credential
  // where none belongs, a method given twice, an unknown method before or after a good one. Any of
  // these messages could be tempted to quote the field.
  for (const char *security : {"SHA256-AES256:%s,None:%s", "SHA-AES:%s,SHA-AES:%s", "Nope:%s,None", "SHA-AES:%s,Bad:%s"}) {
    char field[256];
    // The secret is passed twice for all formats. Where a format has one %s, the surplus argument
    // is ignored, as the C standard defines.
    snprintf(field, sizeof field, security, secret, secret);
    e = load(replace(file(), "Security None", std::string("Security ") + field), &c);
    // The loop does not insist on failure. If a variant loads, the stored field text is searched
    // for the secret; otherwise the error is.
    if (e == nullptr) {
      for (bp_vserver_t *v : c->vservers)
        EXPECT_EQ(std::string(bp_config_field_text(v->fields, "Security")).find(secret), std::string::npos);
      bp_config_destroy(c);
      continue;
    }
    EXPECT_EQ(messages(e).find(secret), std::string::npos) << messages(e);
    // Looks at the stack as it would be printed as well, since that text is built separately from
    // the single messages.
    EXPECT_EQ(std::string(es_text(e, ES_LAYOUT_LINE)).find(secret), std::string::npos);
    es_free(e);
  }
  // SHA256-None takes a password despite the end of its name, whereas the plain method None
  // rejects one. The verifier is the double hash again, here with SHA-256 and 32 bytes long.
  e = load(replace(file(), "Security None", std::string("Security SHA256-None:") + secret), &c);
  ASSERT_EQ(e, nullptr) << messages(e);
  EXPECT_EQ(hex(c->vservers[0]->security[0].verifier, 32),
            python(std::string("import hashlib; print(hashlib.sha256(hashlib.sha256(b\"") + secret +
                   "\").digest()).hexdigest())"));
  bp_config_destroy(c);
}

// A connection to a server also counts against the server it is a member of. The child allows 2
// but its parent 1, so the parent's limit decides; lone has the same limit as the child and no
// parent, for comparison.
TEST(BpConfigLoad, ConnectionLimitsFollowMembership) {
  std::string parent = "ID parent\nDesc p\nSecurity None\nBPRootDir /srv/p/\nMaxClients 1\n";
  std::string child = "ID child\nDesc c\nSecurity None\nBPRootDir /srv/c/\nMaxClients 2\nMemberOf parent\n";
  std::string lone = "ID lone\nDesc l\nSecurity None\nBPRootDir /srv/l/\nMaxClients 2\n";
  bp_config_t *c = nullptr;
  error_stack_t *e = load(file(kMaster, kDefaults, {parent, child, lone}), &c);
  ASSERT_EQ(e, nullptr) << messages(e);
  bp_vserver_t *p = bp_config_find_vserver(c, "parent"), *ch = bp_config_find_vserver(c, "child"),
               *l = bp_config_find_vserver(c, "lone");
  bp_captured_log log;
  ASSERT_EQ(bp_config_vserver_acquire(l, log.log()), nullptr);
  ASSERT_EQ(bp_config_vserver_acquire(l, log.log()), nullptr);
  e = bp_config_vserver_acquire(l, log.log());
  EXPECT_EQ(es_get_code(e), ES_CODE_VD_BUSY);
  EXPECT_EQ(messages(e), "VServer \"lone\" limit reached (limit 2).|");
  es_free(e);
  EXPECT_TRUE(log.has("VServer \"lone\" new high watermark reached at 2 (of 2)."));
  // Takes a place on the child and on its parent at once, which fills the parent.
  ASSERT_EQ(bp_config_vserver_acquire(ch, log.log()), nullptr);
  EXPECT_EQ(p->connections, 1u);
  e = bp_config_vserver_acquire(ch, log.log());
  // The child has used 1 of its 2 places, so the refusal comes from the parent. The cause stands
  // first in the stack and the server that was asked for second.
  EXPECT_EQ(messages(e), "VServer \"parent\" limit reached (limit 1).|VServer \"child\" connection limit "
                         "failed due to VServer \"parent\".|");
  es_free(e);
  EXPECT_EQ(ch->connections, 1u);  // unchanged by the failure
  // One release undoes the whole chain, so callers must not release the parent separately.
  bp_config_vserver_release(ch);
  EXPECT_EQ(ch->connections, 0u);
  EXPECT_EQ(p->connections, 0u);
  // Two releases for the two successful calls; the refused third one took no place and needs none.
  bp_config_vserver_release(l);
  bp_config_vserver_release(l);
  bp_config_destroy(c);
}

TEST(BpConfigLoad, SharedAliasFindsNoServer) {
  // The first list separates its aliases with a comma and the second with a blank; both are split,
  // or the lookups below would find nothing.
  std::string a = "ID a\nDesc a\nSecurity None\nBPRootDir /srv/a/\nDomainAlias x.example,shared\n";
  std::string b = "ID b\nDesc b\nSecurity None\nBPRootDir /srv/b/\nDomainAlias shared y.example\n";
  bp_config_t *c = nullptr;
  ASSERT_EQ(load(file(kMaster, kDefaults, {a, b}), &c), nullptr);
  // Two servers claim this alias, so the answer is null instead of whichever was read first. The
  // upper case shows that aliases, too, are compared without regard to case.
  EXPECT_EQ(bp_config_find_vserver_unique(c, "SHARED"), nullptr);
  EXPECT_EQ(bp_config_find_vserver_unique(c, "y.example"), bp_config_find_vserver(c, "b"));
  bp_config_destroy(c);
}

TEST(BpConfigLoad, TheDefaultConfigurationReadsBack) {
  // The generated file declares one argument. Giving its value here avoids the question, which the
  // empty script in load() could not answer.
  bp_config_macros_t macros = {{'1', "pw"}};
  std::string text = bp_config_write_default();
  bp_config_t *c = nullptr;
  error_stack_t *e = load(text, &c, &macros);
  ASSERT_EQ(e, nullptr) << messages(e) << text;
  ASSERT_EQ(c->vservers.size(), 1u);
  EXPECT_EQ(c->vservers[0]->security[0].method, BP_SECURITY_SHA_AES);
  EXPECT_EQ(c->master.port, 1062u);
  EXPECT_EQ(c->master.argument_count, 1u);
  bp_config_destroy(c);
}

TEST(BpConfigLoad, FromAFile) {
  bp_scratch_dir dir;
  bp_config_t *c = nullptr;
  // No macros and no prompt are passed. That is enough here because the good file says "Arguments
  // None" and so has nothing to ask.
  error_stack_t *e = bp_config_load(dir.file("missing").c_str(), nullptr, nullptr, &c);
  EXPECT_NE(messages(e).find("Error loading configuration file"), std::string::npos) << messages(e);
  es_free(e);
  std::string good = file();
  bp_write_bytes(dir.file("good"), std::vector<uint8_t>(good.begin(), good.end()));
  e = bp_config_load(dir.file("good").c_str(), nullptr, nullptr, &c);
  ASSERT_EQ(e, nullptr) << messages(e);
  bp_config_destroy(c);
  std::string bad = replace(good, "Port 1062", "Port x");
  bp_write_bytes(dir.file("bad"), std::vector<uint8_t>(bad.begin(), bad.end()));
  e = bp_config_load(dir.file("bad").c_str(), nullptr, nullptr, &c);
  // An error in the contents is wrapped in a message with the path, so someone with several
  // configuration files can tell which one is meant.
  EXPECT_NE(messages(e).find("Error in configuration file \"" + dir.file("bad") + "\"."), std::string::npos);
  es_free(e);
  // The padding alone is as long as the limit, so the file exceeds it whatever the length of the
  // good text.
  std::string big = good + std::string(BP_CONFIG_FILE_MAX, ' ');
  bp_write_bytes(dir.file("big"), std::vector<uint8_t>(big.begin(), big.end()));
  e = bp_config_load(dir.file("big").c_str(), nullptr, nullptr, &c);
  EXPECT_NE(messages(e).find("longer than"), std::string::npos) << messages(e);
  es_free(e);
}

// Mutated files (bytes changed, cut, lines doubled) load or fail; none
// stops the process.
TEST(BpConfigLoad, HostileFiles) {
  // Seeded with a constant, so each run tries the same 3000 files and a crash can be reproduced.
  std::mt19937 random(67);
  // The second server adds a password to hash and a parent to resolve, so that edits can damage
  // those steps as well.
  std::string good = file(kMaster, kDefaults, {kVserver, "ID two\nDesc 2\nSecurity SHA-AES:pw\nMemberOf main\nBPRootDir /b/\n"});
  int loaded = 0;
  for (int round = 0; round < 3000; round++) {
    std::string t = good;
    int edits = 1 + static_cast<int>(random() % 4);
    for (int i = 0; i < edits; i++) {
      // Needs a text that is not empty, since the remainder of a division by 0 is undefined.
      // Cutting at position 0 can empty it, which is why a single character is put back after each
      // edit.
      size_t at = random() % t.size();
      switch (random() % 4) {
        case 0: t[at] = static_cast<char>(random()); break;
        case 1: t.resize(at); break;
        // Repeats up to 63 bytes in place, which can double a field, a marker or part of one.
        // substr returns a copy, so the text is not read while it is being moved.
        case 2: t.insert(at, t.substr(at, random() % 64)); break;
        // Picks from characters with a meaning in the format, and the zero byte. There are nine
        // including that zero and the final blank, so the index stops short of the literal's own
        // terminator.
        default: t[at] = "$\n-=:,#\0 "[random() % 9]; break;
      }
      if (t.empty()) t = "x";
    }
    bp_config_t *c = nullptr;
    error_stack_t *e = load(t, &c);
    // Either outcome is accepted; what counts is that the call returns and that its result, a
    // configuration or an error, can be released.
    if (e == nullptr) {
      loaded++;
      bp_config_destroy(c);
    }
    es_free(e);
  }
  // If no edited file loaded, the run would have tested little beyond early rejection. Some must
  // survive, for instance when the edit falls inside the comment on the first line.
  EXPECT_GT(loaded, 0);
}

}  // namespace
