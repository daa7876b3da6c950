// blocklets: cuts a file (or standard input) into blocklets as the
// parse-and-hash pipeline does, with the server's defaults unless told, and
// prints one line per blocklet: decimal offset, decimal length and the hash
// in lower-case hexadecimal, separated by single spaces.
//
//   blocklets [--parser ID|NAME] [--min N --mean N --max N] [--hash md5|sha1] FILE|-
//
// Lengths are refused as the client refuses them from a server. Fixed-01
// takes its length from --mean.
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/sig/blocklet_parser.h"
#include "lib_quillon_c/sig/blocklets.h"
#include "lib_quillon_c/sig/signature.h"

namespace {

// Reads the command line into one options_t, resolves the parser by number or name, checks the
// lengths, then runs the input through a blocklets object built over that parser. Results are
// fetched by index from 0 until there are no more, and offsets are summed from the lengths on the
// way. Refused arguments leave through usage with status 2 before any parser exists. A failed
// creation, parse or final flush gives status 1 instead.
struct options_t {
  std::string parser = "5";
  uint64_t min = BLOCKLET_PARSER_SERVER_MIN;
  uint64_t mean = BLOCKLET_PARSER_SERVER_MEAN;
  uint64_t max = BLOCKLET_PARSER_SERVER_MAX;
  uint32_t hash = SF_MD5;
  const char *path = nullptr;
};

int usage(const char *why) {
  if (why != nullptr) std::fprintf(stderr, "blocklets: %s\n", why);
  std::fprintf(stderr,
               "usage: blocklets [--parser ID|NAME] [--min N --mean N --max N] "
               "[--hash md5|sha1] FILE|-\n");
  return 2;
}

// Leaves *value untouched on failure. Digits are checked first because strtoull alone would accept
// leading spaces and a sign, and would turn "-1" into 18446744073709551615.
bool parse_number(const char *text, uint64_t *value) {
  if (text == nullptr || *text == '\0') return false;
  for (const char *p = text; *p; ++p) {
    if (!std::isdigit(static_cast<unsigned char>(*p))) return false;
  }
  // strtoull sets errno on overflow but never clears it, so an old error would otherwise refuse a
  // good number.
  errno = 0;
  char *end = nullptr;
  const unsigned long long v = std::strtoull(text, &end, 10);
  if (errno != 0 || *end != '\0') return false;
  *value = v;
  return true;
}

// Each option takes one value; returns false with a reason on bad input.
bool parse_options(int argc, char **argv, options_t *o, const char **why) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Anything not starting with two hyphens is the input, so "-x" is a file name, and options may
    // stand on either side of it.
    if (a == "-" || a.compare(0, 2, "--") != 0) {
      if (o->path != nullptr) return *why = "only one input is read", false;
      o->path = argv[i];
      continue;
    }
    if (i + 1 >= argc) return *why = "an option lacks its value", false;
    // The next word is taken whatever it looks like: in "--min --max", "--max" is the value and
    // fails as a number. A repeated option keeps its last value.
    const char *v = argv[++i];
    if (a == "--parser") {
      o->parser = v;
    } else if (a == "--min" || a == "--mean" || a == "--max") {
      uint64_t *slot = a == "--min" ? &o->min : a == "--mean" ? &o->mean : &o->max;
      if (!parse_number(v, slot)) return *why = "lengths are decimal numbers", false;
    } else if (a == "--hash") {
      if (std::strcmp(v, "md5") == 0) o->hash = SF_MD5;
      else if (std::strcmp(v, "sha1") == 0) o->hash = SF_SHA1;
      else return *why = "the hash is md5 or sha1", false;
    } else {
      return *why = "unknown option", false;
    }
  }
  if (o->path == nullptr) return *why = "no input given", false;
  return true;
}

// A lookup by name yields only the function, while the length check needs the id. The table ends
// at the row whose function is null.
uint32_t id_of(blocklet_parser_function_t f) {
  for (const blocklet_parser_table_row_t *row = blocklet_parser_table; row->function; ++row) {
    if (row->function == f) return row->id;
  }
  return BLOCKLET_PARSER_ID_NONE;
}

// out needs room for 2 * n + 1 characters; the byte 0xaf becomes "af".
void put_hex(const unsigned char *p, uint64_t n, char *out) {
  static const char digits[] = "0123456789abcdef";
  for (uint64_t i = 0; i < n; ++i) {
    out[2 * i] = digits[p[i] >> 4];
    out[2 * i + 1] = digits[p[i] & 15];
  }
  out[2 * n] = '\0';
}

}  // namespace

int main(int argc, char **argv) {
  options_t o;
  const char *why = nullptr;
  if (!parse_options(argc, argv, &o, &why)) return usage(why);

  uint64_t id = 0;
  // The bound is tested before the cast to 32 bits, which would otherwise turn 4294967301 into 5.
  // A number too large for 64 bits fails parse_number and is tried as a name.
  blocklet_parser_function_t f = parse_number(o.parser.c_str(), &id)
                                     ? (id < BLOCKLET_PARSER_ID_NONE
                                            ? blocklet_parser_lookup(static_cast<uint32_t>(id))
                                            : nullptr)
                                     : blocklet_parser_by_name(o.parser.c_str());
  if (f == nullptr || !blocklet_parser_available(f)) return usage("Unknown parser.");
  const uint32_t parser_id = id_of(f);
  // A null result means the lengths are accepted. Checking before the parser is made leaves
  // nothing to free on this return.
  if (const char *bad = blocklet_parser_lengths_check(parser_id, o.min, o.mean, o.max)) {
    return usage(bad);
  }
  blocklet_parser_t *parser = blocklet_parser_new(f);
  if (parser_id == BLOCKLET_PARSER_ID_FIXED) {
    blocklet_parser_set_mean(parser, o.mean);
  } else {
    blocklet_parser_set_max(parser, o.max);
    blocklet_parser_set_mean(parser, o.mean);
    blocklet_parser_set_min(parser, o.min);
  }

  blocklets_object_t *b = nullptr;
  error_stack_t *e = blocklets_create(nullptr, parser, o.hash, BLOCKLETS_MODE_CALLER,
                                      BLOCKLETS_BATCH_MAX, 0, &b);
  if (e == nullptr) {
    // The parse call takes a path, so standard input is given as one.
    const char *path = std::strcmp(o.path, "-") == 0 ? "/dev/stdin" : o.path;
    e = blocklets_parse_file(b, path);
  }
  int status = 0;
  if (e != nullptr) {
    std::fprintf(stderr, "blocklets: %s\n", es_text(e, 1));
    es_free(e);
    status = 1;
  } else {
    // Static because stdout keeps using this buffer until exit, after main's locals are gone. It
    // must be set before the first output.
    static char out[1 << 16];
    std::setvbuf(stdout, out, _IOFBF, sizeof out);
    unsigned char hash[SF_MAX_WIDTH];
    char text[2 * SF_MAX_WIDTH + 1];
    const uint64_t width = blocklets_hash_width(b);
    uint64_t offset = 0;
    // Lengths of 100 and 50 print offsets 0 and 100: the offset grows only after its line is
    // printed.
    for (uint64_t i = 0; blocklets_wait_parsed(b, i); ++i) {
      const uint64_t length = blocklets_get(b, i, hash);
      put_hex(hash, width, text);
      std::printf("%llu %llu %s\n", static_cast<unsigned long long>(offset),
                  static_cast<unsigned long long>(length), text);
      offset += length;
    }
    // Lines may still sit in the buffer, so a write error can first show here.
    if (std::fflush(stdout) != 0) status = 1;
  }
  // b was created over parser, so it goes first.
  blocklets_destroy(b);
  blocklet_parser_free(parser);
  return status;
}
