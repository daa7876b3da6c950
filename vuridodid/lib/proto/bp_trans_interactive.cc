// bp_trans_interactive: greeting, interpreter and the client's check.
#include "vuridodid/lib/proto/bp_trans_interactive.h"

#include <cctype>
#include <cstring>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/platform.h"
#include "lib_quillon_c/io/i_stream.h"
#include "lib_quillon_c/io/log.h"
#include "lib_quillon_c/io/o_stream.h"
#include "lib_quillon_c/net/clientsv.h"
#include "lib_quillon_c/net/rs_net_addr.h"
#include "lib_quillon_c/net/server_read_line.h"
#include "lib_quillon_c/text/rope.h"
#include "vuridodid/lib/base/bp_error.h"
#include "vuridodid/lib/proto/bp_trans.h"

namespace {

// The words of one greeting form.
struct form_t {
  const char *greeting;  // "BNIP" or "EBNNIP"
  // Passed to os_printf as the format, so it must hold %s for the host and %u for the port, in
  // that order.
  const char *first_line;
  // Sent verbatim by check() and compared by interpret() with a line already turned to upper case,
  // so it must contain no lower-case letters.
  const char *switch_command;
  const char *help_switch;
  // A format for the log that takes exactly one string, the command line.
  const char *log_text;
  const char *not_ours, *unknown_version, *too_long, *no_ok, *ended;
  bool consult_connection;  // end of input reports the connection's errors
};

// The initialisers are positional: a field added to or moved in form_t must change at the same
// place in both tables.
const form_t kStandard = {
    "BNIP",
    "BNIP-V1 protocol on %s:%u.\r\n",
    "BNTP-V1",
    "   BNTP-V1         - Switch to the Vuridodid Network Transaction Protocol V1.\r",
    "BNIP-V1 command \"%s\".",
    "This server is not a Vuridodid-compatible server. It did not greet with \"BNIP\" following "
    "connection.",
    "This server appears to be a Vuridodid-compatible server. However, it is running a version of "
    "the BNIP protocol unknown to this client.",
    "This server appears to be a Vuridodid-compatible server. However, its greeting message was "
    "implausibly long.",
    "This server appears to be a Vuridodid-compatible server. However, it did not reply OK in "
    "response to the BNTP-V1 command.",
    "This server appears to be a Vuridodid-compatible server. However, it terminated the "
    "connection during the BNIP phase.",
    true,
};

// With consult_connection false, check() has no separate text for a connection that ends at once,
// and ended() goes straight to the protocol text.
const form_t kEnterprise = {
    "EBNNIP",
    "EBNNIP-V1 protocol on %s:%u.\r\n",
    "EBNNTP-V1",
    "   EBNNTP-V1       - Switch to the Enterprise Vuridodid Node Network Transaction Protocol "
    "V1.\r",
    "EBNNIP-V1 command \"%s\".",
    "This server is not an Enterprise Vuridodid Node-compatible server. It did not greet with "
    "\"EBNNIP\" following connection.",
    "This server appears to be an Enterprise Vuridodid Node-compatible server. However, it is "
    "running a version of the EBNNIP protocol unknown to this client.",
    "This server appears to be an Enterprise Vuridodid Node-compatible server. However, its "
    "greeting message was implausibly long.",
    "This server appears to be an Enterprise Vuridodid Node-compatible server. However, it did "
    "not reply OK in response to the EBNNTP-V1 command.",
    "This server appears to be an Enterprise Vuridodid Node-compatible server. However, it "
    "terminated the connection during the EBNNIP phase.",
    false,
};

// interpret() ends its banner line with "\r" and a line end and then writes "Command> ", which
// together give these 11 characters. Changing the prompt on one side only would leave the client
// reading until the greeting limit or the end of the connection.
const char kPrompt[] = "\r\nCommand> ";
const uint64_t kGreetingMax = 2000;

// Peeks before advancing, so the end of input is reported without being consumed.
int next(i_stream_t *in) {
  int c = is_peek(in);
  if (c != IS_END) is_advance(in);
  return c;
}

error_stack_t *failure(int32_t code, const char *text) { return es_new(code, "%s", text); }

// End of input after the greeting word.
error_stack_t *ended(client_server_t *cs, const form_t &f) {
  // A read or write error kept by the connection explains the loss better than the generic text,
  // which is used only when both are absent.
  if (f.consult_connection) {
    error_stack_t *e = es_merge(cs_read_error(cs), cs_write_error(cs));
    if (e != nullptr) return e;
  }
  return failure(ES_CODE_VD_NET_PROTOCOL, f.ended);
}

// Walks the greeting one byte at a time: the word, "-V1", whatever follows up to the first prompt,
// then the switch command and its "OK". It reads no byte ahead, because what follows "OK\r\n"
// belongs to the transaction protocol.
error_stack_t *check(client_server_t *cs, const form_t &f) {
  i_stream_t *in = cs_input_stream(cs);
  size_t word = strlen(f.greeting);
  for (size_t i = 0; i < word; ++i) {
    int c = next(in);
    // Only an end before the very first byte gets this text. An end later in the word falls to the
    // comparison below and reports not_ours.
    if (c == IS_END && i == 0 && f.consult_connection)
      return failure(ES_CODE_VD_NET_PROTOCOL,
                     "This server has either terminated the connection unexpectedly or is not a "
                     "Vuridodid-compatible server.");
    if (c != f.greeting[i]) return failure(ES_CODE_VD_NET_PROTOCOL, f.not_ours);
  }
  int c = next(in);
  if (c == IS_END) return ended(cs, f);
  if (c != '-') return failure(ES_CODE_VD_NET_PROTOCOL, f.unknown_version);
  c = next(in);
  if (c == IS_END) return ended(cs, f);
  // After the dash, 'V' must be followed by "1" and 'E' by "XHAUSTED". So "BNIP-V2" fails at the
  // '2' with unknown_version, while "BNIP-EXHAUSTED" matches to its end and becomes the busy error
  // below.
  const char *rest = c == 'V' ? "1" : c == 'E' ? "XHAUSTED" : nullptr;
  if (rest == nullptr) return failure(ES_CODE_VD_NET_PROTOCOL, f.unknown_version);
  for (const char *p = rest; *p != 0; ++p) {
    c = next(in);
    if (c == IS_END) return ended(cs, f);
    if (c != *p) return failure(ES_CODE_VD_NET_PROTOCOL, f.unknown_version);
  }
  if (*rest == 'X')
    return failure(ES_CODE_VD_NET_BUSY,
                   "The server has reached its maximum number of client connections. It is "
                   "unable to service this request at this time.");
  // Only the last characters matter for the prompt test.
  char tail[sizeof kPrompt] = {};
  size_t tail_length = 0, prompt_length = sizeof kPrompt - 1;
  uint64_t counted = 0;
  for (;;) {
    c = next(in);
    if (c == IS_END) return ended(cs, f);
    // The window is full at 11 characters: the newest 10 move down one place and the next byte
    // lands at index 10, so tail always holds the latest bytes in order.
    if (tail_length == prompt_length) {
      memmove(tail, tail + 1, prompt_length - 1);
      tail_length--;
    }
    tail[tail_length++] = static_cast<char>(c);
    // Stops on the prompt's final space without asking for another byte; the server is now waiting
    // for a command, so a further read would wait in vain.
    if (c == ' ' && tail_length == prompt_length && memcmp(tail, kPrompt, prompt_length) == 0) break;
    // Counts the bytes after "V1" and runs after the prompt test, so a prompt whose last byte is
    // number 2001 still passes, while any other 2001st byte is refused.
    if (++counted > kGreetingMax) return failure(ES_CODE_VD_NET_PROTOCOL, f.too_long);
  }
  o_stream_t *out = cs_output_stream(cs);
  os_write_string(out, f.switch_command);
  os_write_string(out, "\r\n");
  // Without the flush the command could stay buffered while both sides wait for each other.
  os_flush(out);
  for (const char *p = "OK\r\n"; *p != 0; ++p) {
    c = next(in);
    if (c == IS_END) return ended(cs, f);
    // A server that does not know the command answers "Unknown command", which already fails here
    // at 'U' against 'O'.
    if (c != *p) return failure(ES_CODE_VD_NET_PROTOCOL, f.no_ok);
  }
  return nullptr;
}

// Results: switch, quit, end of input.
enum { kSwitched, kQuit, kEnded };

int interpret(client_server_t *cs, log_t *log, const form_t &f) {
  o_stream_t *out = cs_output_stream(cs);
  rope_t *host = rope_create_str(nullptr);
  // A failed name lookup is not fatal: the error is freed and a placeholder stands in the
  // greeting, which the client skips over anyway.
  error_stack_t *e = rs_net_addr_to_text(cs_local_addr(cs), RS_NET_ADDR_TEXT_NAME, host);
  if (e != nullptr) {
    es_free(e);
    rope_set_str(host, "<cannot reverse map>");
  }
  os_printf(out, f.first_line, rope_str(host), static_cast<unsigned>(cs_local_port(cs)));
  rope_destroy(host);
  rope_t *banner = rope_create_str(nullptr);
  bp_trans_banner(banner);
  os_write_string(out, "This is ");
  os_write_string(out, rope_str(banner));
  os_write_string(out, " for ");
  os_write_string(out, pl_str(10));
  os_write_line(out, ".\r");
  rope_destroy(banner);
  rope_t *line = rope_create_str(nullptr);
  int result = kEnded;
  for (;;) {
    os_write_string(out, "Command> ");
    os_flush(out);
    // No further line leaves result at kEnded, its starting value.
    if (!server_read_line(cs_input_stream(cs), line)) break;
    // Tested before the line is upper-cased, so "mark" gets no call answer. "MARK" gets it and
    // then also runs on to the "Unknown command" reply. The length test keeps memcmp inside the
    // line.
    if (rope_length(line) >= 4 && memcmp(rope_str(line), BP_TRANS_CALL_WORD, 4) == 0)
      os_write_line(out, BP_TRANS_CALL_ANSWER);
    if (rope_is_empty(line)) continue;
    // Logged before the case change, so the log shows the command as the client typed it.
    BP_LOG(log, LOG_LEVEL_DEBUG, f.log_text, rope_str(line));
    for (uint64_t i = 0; i < rope_length(line); ++i)
      rope_data(line)[i] = static_cast<unsigned char>(toupper(rope_data(line)[i]));
    const char *command = rope_str(line);
    // The whole line must match; a trailing space is enough to make the command unknown.
    if (strcmp(command, f.switch_command) == 0) {
      os_write_line(out, "OK\r");
      os_flush(out);
      result = kSwitched;
      break;
    }
    if (strcmp(command, "QUIT") == 0 || strcmp(command, "EXIT") == 0 ||
        strcmp(command, "LOGOUT") == 0 || strcmp(command, "BYE") == 0) {
      result = kQuit;
      break;
    }
    if (strcmp(command, "HELP") == 0) {
      os_write_line(out, "   HELP            - Writes out this help message.\r");
      os_write_line(out, f.help_switch);
      os_write_line(out, "                     You should only attempt this if you are a computer.\r");
      os_write_line(out, "   QUIT            - Terminates the interactive session.\r");
      os_write_line(out, "                     (EXIT, LOGOUT and BYE also work).\r");
    } else if (strcmp(command, "TESTING123") == 0) {
      os_write_line(out, "Loud and clear!\r");
    } else {
      os_write_string(out, "Unknown command \"");
      os_write_string(out, command);
      os_write_line(out, "\".\r");
    }
  }
  os_flush(out);
  rope_destroy(line);
  return result;
}

}  // namespace

error_stack_t *bp_trans_check_greeting(client_server_t *cs) { return check(cs, kStandard); }

error_stack_t *bp_trans_check_enterprise_greeting(client_server_t *cs) {
  return check(cs, kEnterprise);
}

int bp_trans_interactive_server(client_server_t *cs, log_t *log) {
  // kQuit and kEnded share the result 2, as no transactions follow in either case.
  return interpret(cs, log, kStandard) == kSwitched ? 0 : 2;
}

int bp_trans_interactive_enterprise_server(client_server_t *cs, log_t *log) {
  // Here kQuit is grouped with kSwitched instead, so the caller cannot tell those two apart by the
  // result.
  return interpret(cs, log, kEnterprise) == kEnded ? 0 : 1;
}
