// comline: command-line parser with a caret error report.
#include "lib_quillon_c/text/comline.h"

#include <string.h>

#include <string>

#include "lib_quillon_c/core/mem_thin.h"
#include "lib_quillon_c/core/rs_assert.h"

namespace {

bool is_name(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z'); }
char to_upper(char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; }
bool valid_sign(uint8_t s) { return s == CL_MINUS || s == CL_PLUS || s == CL_NEUTRAL; }

// Index of a name, or -1 (after the assertion) for a bad one.
int index_of(char name) {
  // cl_cti answers 100 for a bad name, and the range test turns that into -1.
  int i = cl_cti(name);
  return i < CL_PARAMS ? i : -1;
}

}  // namespace

void cl_check(const comline_t *cl) {
  if (cl == nullptr) {
    RS_FAIL("p_cl==NULL!");
    return;
  }
  if (cl->magic1 != COMLINE_MAGIC1) RS_FAIL("Magic1 failed!");
  if (cl->magic2 != COMLINE_MAGIC2) RS_FAIL("Magic2 failed!");
}

// Each slot gets its own empty rope here, so the other routines can use values[i] without a null
// test.
comline_t *cl_new(void) {
  comline_t *cl = static_cast<comline_t *>(mem_alloc(sizeof(comline_t)));
  cl->magic1 = COMLINE_MAGIC1;
  for (int i = 0; i < CL_PARAMS; i++) {
    cl->signs[i] = CL_NEUTRAL;
    cl->values[i] = rope_create_str("");
  }
  cl->caller_int = 0;
  cl->caller_ptr = nullptr;
  cl->magic2 = COMLINE_MAGIC2;
  return cl;
}

void cl_free(comline_t *cl) {
  cl_check(cl);
  cl->magic1 = cl->magic2 = 0;
  cl->caller_int = 0;
  cl->caller_ptr = nullptr;
  // The ropes must go before the record, which holds the only pointers to them used here.
  for (int i = 0; i < CL_PARAMS; i++) rope_destroy(cl->values[i]);
  mem_free(cl);
}

// Values are copied into the new object's own ropes, but caller_ptr is copied as a bare pointer,
// so both objects then refer to the same caller data.
comline_t *cl_dup(const comline_t *cl) {
  cl_check(cl);
  comline_t *d = cl_new();
  for (int i = 0; i < CL_PARAMS; i++) {
    d->signs[i] = cl->signs[i];
    rope_copy(d->values[i], cl->values[i]);
  }
  d->caller_int = cl->caller_int;
  d->caller_ptr = cl->caller_ptr;
  return d;
}

// Empties the ropes but keeps them, so the object is ready for another parse.
void cl_reset(comline_t *cl) {
  cl_check(cl);
  for (int i = 0; i < CL_PARAMS; i++) {
    cl->signs[i] = CL_NEUTRAL;
    rope_clear(cl->values[i]);
  }
  cl->caller_int = 0;
  cl->caller_ptr = nullptr;
}

// Columns count from 1 and refer to the echoed command line at the top of the report: column 3
// writes two spaces and then the caret. Several messages may follow one another in one report.
void errmess(rope_t *report, uint64_t column, const char *message) {
  if (column == 0) {
    RS_FAIL("errmess: Position argument is zero.");
    return;
  }
  for (uint64_t i = 1; i < column; i++) rope_append_char(report, ' ');
  rope_append_str(report, "^\n");
  rope_append_str(report, message);
  rope_append_char(report, '\n');
}

// Returns null on success, otherwise a report rope that the caller must destroy. For the line -a
// foo "+bx y", A gets a minus, slot 0 gets "foo", and B gets a plus with the value "x y". Old
// contents are dropped first, and any error empties the object again, caller fields included, so
// no half-parsed result remains.
rope_t *cl_par(comline_t *cl, const char *line, int32_t caller_int, void *caller_ptr,
               bool os_line) {
  cl_reset(cl);
  cl->caller_int = caller_int;
  cl->caller_ptr = caller_ptr;
  std::string text(line);
  size_t n = text.size();
  rope_t *report = rope_create_str("");
  std::string marks;
  size_t replaced = 0;
  for (size_t i = 0; i < n; i++) {
    // The unsigned type puts bytes from 128 up above 126, so they count as non-printable instead
    // of turning negative.
    unsigned char c = static_cast<unsigned char>(text[i]);
    bool printable = c >= 32 && c <= 126;
    rope_append_char(report, printable ? c : '?');
    marks += printable ? ' ' : '^';
    replaced += !printable;
  }
  rope_append_char(report, '\n');
  if (replaced) {
    // Cuts the blanks after the last caret, so the marker line ends there.
    marks.erase(marks.find_last_of('^') + 1);
    rope_append_str(report, marks.c_str());
    rope_append_str(report, "\nNon-printable character");
    if (replaced > 1) rope_append_char(report, 's');
    rope_append_str(report, " in command line.\n");
    cl_reset(cl);
    return report;
  }
  bool error = false;
  int unnamed = 0;
  size_t i = 0;
  for (;;) {
    while (i < n && text[i] == ' ') i++;
    if (i >= n) break;
    size_t token = i;
    bool quoted = text[i] == '"';
    size_t begin = quoted ? i + 1 : i;  // first byte of the token's content
    size_t term;
    if (quoted) {
      term = text.find('"', begin);
    } else {
      term = text.find(' ', begin);
      // An unquoted token may run to the end of the line, whereas a missing closing quote stays
      // npos and is reported further down.
      if (term == std::string::npos) term = n;
    }
    size_t after = term == std::string::npos ? n : (quoted ? term + 1 : term);
    char first = begin < n ? text[begin] : '\0';
    int param = -1;
    size_t value = begin;
    bool ignore = false, bad = false;
    uint8_t sign = 0;
    if ((first == '+' || first == '-' || first == '=') && (quoted ? begin < n : true)) {
      // An equals sign leaves sign at 0, which later means "do not touch": after +a =a5, A is
      // still plus and has the value 5.
      sign = first == '+' ? CL_PLUS : first == '-' ? CL_MINUS : 0;
      size_t at = begin + 1;
      // The name must lie inside the token. A lone sign, quoted or not, yields a NUL here and so
      // ends in the "name character expected" error.
      char name = at < n && (term == std::string::npos || at < term) ? to_upper(text[at]) : '\0';
      if (name == '-') {
        ignore = true;  // "--word": skipped without a message
      } else if (!is_name(name)) {
        errmess(report, at + 1, "Argument name character expected.");
        error = bad = true;
      } else if (os_line && name >= '0' && name <= '9') {
        // On the OS line digit names move up by one, so -0 fills slot 1 and -8 fills slot 9. A 9
        // would land in slot 10, which belongs to A, and is refused.
        if (name == '9') {
          errmess(report, at + 1, "Arguments -9 and +9 can't be specified on the OS command line.");
          error = bad = true;
        } else {
          param = name - '0' + 1;
        }
      } else {
        param = cl_cti(name);
      }
      value = at + 1;
    } else {
      // Unnamed arguments take slots 0 to 9 in order, sharing them with the digit names. An
      // eleventh stops the parse at once.
      if (unnamed == 10) {
        errmess(report, token + 1, "Too many unnamed arguments (max is 10).");
        cl_reset(cl);
        return report;
      }
      param = unnamed++;
    }
    if (quoted && term == std::string::npos) {
      // The caret goes one column past the end of the line, where the quote was expected.
      errmess(report, n + 1, "Missing closing double quote.");
      error = true;
      break;
    }
    if (!ignore && !bad && param >= 0) {
      if (sign != 0) cl->signs[param] = sign;
      // An empty value does not overwrite an earlier one: -a1 +a leaves A with a plus and the
      // value 1. An empty pair of quotes still uses up an unnamed slot.
      if (term > value) rope_set_bytes(cl->values[param], text.data() + value, term - value);
    }
    i = after;
    // Only a quoted token can end next to a non-blank, as in "a"b. Parsing goes on from that byte,
    // so later mistakes are reported as well.
    if (i < n && text[i] != ' ') {
      errmess(report, i + 1, "Arguments must be separated by one or more spaces.");
      error = true;
    }
  }
  if (error) {
    cl_reset(cl);
    return report;
  }
  rope_destroy(report);
  return nullptr;
}

// Writes a line that cl_par can read back with os_line false; the OS rule would shift the digit
// names. An unnamed foo comes out as =0foo.
void cl_unp(const comline_t *cl, rope_t *rope) {
  cl_check(cl);
  if (!rope_is_empty(rope)) RS_FAIL("cl_unp: Argument rope is non-empty.");
  bool first = true;
  for (int i = 0; i < CL_PARAMS; i++) {
    const rope_t *v = cl->values[i];
    if (cl->signs[i] == CL_NEUTRAL && rope_is_empty(v)) continue;
    bool space = strchr(rope_str(v), ' ') != nullptr;
    if (space && strchr(rope_str(v), '"') != nullptr)
      RS_FAIL("cl_unp: Parameter string contains both ' ' and '\"'.");
    if (!first) rope_append_char(rope, ' ');
    first = false;
    // The quotes enclose the sign and name as well, because cl_par looks for the sign right after
    // the opening quote.
    if (space) rope_append_char(rope, '"');
    rope_append_str(rope, cl_sign_char(cl->signs[i]));
    rope_append_char(rope, cl_index_char(i));
    rope_append_rope(rope, v);
    if (space) rope_append_char(rope, '"');
  }
}

// Digits map to 0 to 9 and capitals to 10 to 35. Lower case is refused here; cl_par converts it
// beforehand.
int cl_cti(char name) {
  if (name >= '0' && name <= '9') return name - '0';
  if (name >= 'A' && name <= 'Z') return name - 'A' + 10;
  RS_FAIL("comline.cl_cti: Bad parameter name argument!");
  RS_FAIL("comline.cl_cti: Bad function result.");
  return 100;
}

// The inverse of cl_cti: 10 gives 'A' and 35 gives 'Z'.
char cl_index_char(int index) {
  if (index < 0 || index > 35) {
    RS_FAIL("Argument is out of range.");
    return '?';
  }
  char c = index < 10 ? char('0' + index) : char('A' + index - 10);
  if (!is_name(c)) RS_FAIL("Bad function result.");
  return c;
}

const char *cl_sign_char(uint8_t sign) {
  switch (sign) {
    case CL_MINUS: return "-";
    case CL_PLUS: return "+";
    case CL_NEUTRAL: return "=";
    default:
      RS_FAIL("Bad sign.");
      RS_FAIL("Fell through.");
      return nullptr;
  }
}

uint8_t cl_g_b(const comline_t *cl, char name) {
  cl_check(cl);
  int i = index_of(name);
  // A bad name reads as neutral once the assertion has been raised.
  if (i < 0) return CL_NEUTRAL;
  if (!valid_sign(cl->signs[i])) RS_FAIL("cl_g_b: About to return bad value.");
  return cl->signs[i];
}

void cl_s_b(comline_t *cl, char name, uint8_t sign) {
  cl_check(cl);
  int i = index_of(name);
  if (i < 0) return;
  if (!valid_sign(sign)) RS_FAIL("cl_s_b: Sign argument has bad value.");
  cl->signs[i] = sign;
}

// For switches that must have been given, since neutral asserts. Use cl_ihb where a missing switch
// has a default.
bool cl_is(const comline_t *cl, char name) {
  uint8_t s = cl_g_b(cl, name);
  if (s == CL_NEUTRAL) RS_FAIL("cl_is: Parameter has unspecified value.");
  return s == CL_PLUS;
}

bool cl_ihb(const comline_t *cl, char name, bool default_value) {
  switch (cl_g_b(cl, name)) {
    case CL_PLUS: return true;
    case CL_MINUS: return false;
    case CL_NEUTRAL: return default_value;
    default:
      RS_FAIL("cl_ihb: Switch defaulted.");
      RS_FAIL("comline.cl_ihb: Fell through.");
      return false;
  }
}

const char *cl_value(const comline_t *cl, char name) {
  cl_check(cl);
  int i = index_of(name);
  return i < 0 ? "" : rope_str(cl->values[i]);
}

// A bad name also counts as empty, because cl_value answers "" for it.
bool cl_value_empty(const comline_t *cl, char name) { return cl_value(cl, name)[0] == '\0'; }

void cl_set_value(comline_t *cl, char name, const char *text) {
  cl_check(cl);
  int i = index_of(name);
  if (i >= 0) rope_set_str(cl->values[i], text);
}

void cl_set(comline_t *cl, char name, uint8_t sign, const char *text) {
  cl_s_b(cl, name, sign);
  cl_set_value(cl, name, text);
}

// Sign and value are filled in separately. If the user gave only -a, a default of plus with "5"
// keeps the minus and still sets the value to 5.
void cl_default(comline_t *cl, char name, uint8_t sign, const char *text) {
  if (cl_g_b(cl, name) == CL_NEUTRAL) cl_s_b(cl, name, sign);
  if (cl_value_empty(cl, name)) cl_set_value(cl, name, text);
}

int32_t cl_caller_int(const comline_t *cl) {
  cl_check(cl);
  return cl->caller_int;
}

void *cl_caller_ptr(const comline_t *cl) {
  cl_check(cl);
  return cl->caller_ptr;
}

rope_t *cl_dump(const comline_t *cl) {
  cl_check(cl);
  rope_t *r = rope_create_str("--<Start of command line parameters dump>--\n");
  rope_append_str(r, "Parameters are 0-9 and A-Z. Only non-neutral ones are listed.\n");
  for (int i = 0; i < CL_PARAMS; i++) {
    if (cl->signs[i] == CL_NEUTRAL && rope_is_empty(cl->values[i])) continue;
    rope_append_printf(r, "   %s%c: \"%s\"\n", cl_sign_char(cl->signs[i]), cl_index_char(i),
                       rope_str(cl->values[i]));
  }
  rope_append_str(r, "--<End of command line parameters dump>--\n");
  return r;
}

// Digits are listed for their values and letters for their signs, capital for plus and small for
// minus. With foo +a -c the result is 0Ac. A letter that has a value but no sign is left out. The
// caller owns the rope.
rope_t *cl_switch_summary(const comline_t *cl) {
  cl_check(cl);
  rope_t *r = rope_create_str("");
  for (int i = 0; i < 10; i++)
    if (!rope_is_empty(cl->values[i])) rope_append_char(r, '0' + i);
  for (int i = 10; i < CL_PARAMS; i++) {
    if (cl->signs[i] == CL_PLUS) rope_append_char(r, 'A' + i - 10);
    if (cl->signs[i] == CL_MINUS) rope_append_char(r, 'a' + i - 10);
  }
  return r;
}
