// Error stacks and their pool of 256-byte cells, the four text layouts, the
// layout-2 parser, merging, and the mapping of system error numbers.
#include "lib_quillon_c/core/errstack.h"

#include <cinttypes>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <mutex>

#include "lib_quillon_c/low/low_log.h"
#include "lib_quillon_c/core/mem_thin.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/core/fork_guard.h"
#include "lib_quillon_c/core/rs_mutex.h"

// Builds error stacks from a fixed pool: one cell holds the record and one more holds each
// message, while the rendered text is a separate heap buffer made on demand. Creating and adding
// take cells through a mutex-guarded bitmap, and freeing gives them back. The pool starts on first
// use or by the explicit start, and finalising it invalidates every stack still alive. Since a
// failed assertion may return, the calls go on to a neutral result, and exhaustion yields one
// shared static record that must not be changed.
static_assert(sizeof(error_stack_t) <= ES_CELL_SIZE, "an error stack record fits one cell");

namespace {

constexpr uint64_t kCells = ES_POOL_SIZE / ES_CELL_SIZE;
// The bitmap is scanned in whole words, so cells past the last multiple of 64 would not be handed
// out.
constexpr uint64_t kWords = kCells / 64;
const char kSeparator[] = "\n-\n";
const char kExhausted[] = "Error stack memory exhausted.";

// The pool: a region of cells and the bitmap of the cells in use. Cells are
// taken and returned under the "errstack" mutex only.
struct es_pool {
  char *region = nullptr;
  mutex_t *mutex = nullptr;
  // Equals the number of set bits in bits; both change together under the mutex.
  uint64_t used = 0;
  uint64_t hint = 0;  // first bitmap word that may have a free cell
  uint64_t threshold = 0;
  uint64_t bits[kWords] = {};
  // Set by es_package_init only, to tell a requested start from one made on first use.
  bool explicit_start = false;
};

es_pool g_pool;
std::atomic<bool> g_started{false};
std::atomic<bool> g_warned{false};  // the high-water warning was given; never cleared
std::mutex g_start_lock;             // serialises start and end of the pool

// What es_new hands out when the pool is exhausted and an installed
// assertion handler returned: never freed, never grown, never re-coded.
char g_exhausted_message[ES_CELL_SIZE] = "Error stack memory exhausted.";
// Valid magics and a count of 1 let readers treat this like an ordinary stack; calls that modify
// or free a stack compare its address first.
error_stack_t g_exhausted = {ES_MAGIC1, ES_CODE_ENOMEM, 1, {g_exhausted_message}, nullptr, ES_MAGIC2};

bool is_exhausted_stack(const error_stack_t *s) { return s == &g_exhausted; }

void start_pool_locked() {
  g_pool.region = static_cast<char *>(mem_alloc_large(ES_POOL_SIZE));
  if (!mem_block_is_mapped(g_pool.region)) memset(g_pool.region, 0, ES_POOL_SIZE);
  memset(g_pool.bits, 0, sizeof g_pool.bits);
  g_pool.used = 0;
  g_pool.hint = 0;
  g_pool.threshold = static_cast<uint64_t>(static_cast<float>(kCells) * 0.9f);
  g_pool.mutex = rs_mutex_create("errstack", 0, MUTEX_LEVEL_PACKAGE);
  fork_guard_add(g_pool.mutex);  // a forked child makes error stacks too
  // Set last: take_cell uses the region and mutex without g_start_lock once it sees true.
  g_started.store(true);
}

void ensure_pool() {
  if (g_started.load(std::memory_order_acquire)) return;
  std::lock_guard<std::mutex> guard(g_start_lock);
  // Tested again under the lock, because another thread may have started the pool since the first
  // test.
  if (!g_started.load()) start_pool_locked();
}

// First-fit search from the hint. Returns null on exhaustion if the assertion returns, so callers
// must test the result; the cell still holds its previous contents.
char *take_cell() {
  ensure_pool();
  char *cell = nullptr;
  uint64_t used;
  rs_mutex_lock(g_pool.mutex);
  for (uint64_t w = g_pool.hint; w < kWords; ++w) {
    if (g_pool.bits[w] == ~0ull) continue;
    // The lowest clear bit is the lowest set bit of the inverse. With w = 2 and low bits 0111 it
    // is 3, so the cell is number 2 * 64 + 3 = 131, at byte offset 33536.
    int bit = __builtin_ctzll(~g_pool.bits[w]);
    g_pool.bits[w] |= 1ull << bit;
    // The words below w were all found full, which keeps the hint true.
    g_pool.hint = w;
    cell = g_pool.region + (w * 64 + static_cast<uint64_t>(bit)) * ES_CELL_SIZE;
    ++g_pool.used;
    break;
  }
  // With no free cell left, later calls skip the scan until give_cell lowers the hint.
  if (!cell) g_pool.hint = kWords;
  // Copied under the mutex, so the test below uses the count this call produced.
  used = g_pool.used;
  rs_mutex_unlock(g_pool.mutex);
  // Logged after the unlock, by the call that brings the count exactly to the threshold; the
  // exchange lets one thread through.
  if (used == g_pool.threshold && cell && !g_warned.exchange(true))
    low_log_printf(6, low_log_identifier(), "Error stack high water mark hit: %" PRIu64 ".",
                   static_cast<uint64_t>(used));
  if (!cell) RS_FAIL("%s", kExhausted);
  return cell;
}

// Ignores null and pointers outside the region, so callers need not test what they hand back.
void give_cell(void *p) {
  char *cell = static_cast<char *>(p);
  if (!g_started.load() || cell < g_pool.region || cell >= g_pool.region + ES_POOL_SIZE) return;
  uint64_t index = static_cast<uint64_t>(cell - g_pool.region) / ES_CELL_SIZE;
  rs_mutex_lock(g_pool.mutex);
  uint64_t w = index / 64, bit = 1ull << (index % 64);
  // Returning a cell that is already free changes nothing, so used cannot be lowered twice for it.
  if (g_pool.bits[w] & bit) {
    g_pool.bits[w] &= ~bit;
    --g_pool.used;
    // The hint must not lie above a word with a free cell, or take_cell would miss that cell.
    if (w < g_pool.hint) g_pool.hint = w;
  }
  rs_mutex_unlock(g_pool.mutex);
}

// Replaces each run of CR and LF characters by one space.
void squash_newlines(char *s) {
  // The output never gets ahead of the input, so one buffer serves both: "a\r\n\nb" becomes "a b".
  char *out = s;
  for (const char *in = s; *in;) {
    if (*in == '\r' || *in == '\n') {
      while (*in == '\r' || *in == '\n') ++in;
      *out++ = ' ';
    } else {
      *out++ = *in++;
    }
  }
  *out = '\0';
}

// Leaves a terminated, single-line text in the cell whatever the format yields; an empty one if
// formatting fails.
void format_message(char *cell, const char *format, va_list args) {
  int n = vsnprintf(cell, ES_CELL_SIZE, format, args);
  if (n < 0) {
    RS_FAIL("Printf return error.");
    cell[0] = '\0';
  } else if (n >= ES_CELL_SIZE) {
    // The four bytes include the terminator, so a cut message keeps its first 252 characters and
    // ends in "...".
    memcpy(cell + ES_CELL_SIZE - 4, "...", 4);
  }
  // Needed because es_render asserts on a newline, and the serial separator itself contains
  // newlines.
  squash_newlines(cell);
}

// Appends added to the message in cell as " - added", cut like a formatted
// message: the form a serial text's separators take inside one message.
void fold_message(char *cell, const char *added) {
  // Built aside because cell is both a source and the destination.
  char joined[ES_CELL_SIZE];
  size_t n = 0;
  bool cut = false;
  for (const char *part : {(const char *)cell, " - ", added})
    for (const char *c = part; *c && !cut; ++c) {
      // The cut is noted only when a character is left over, so exactly 255 fit unmarked. Joining
      // 250 and 10 characters makes 263: the result keeps the 250 and " -", then "...".
      if (n == ES_CELL_SIZE - 1)
        cut = true;
      else
        joined[n++] = *c;
    }
  if (cut)
    memcpy(joined + ES_CELL_SIZE - 4, "...", 4);
  else
    joined[n] = '\0';
  memcpy(cell, joined, ES_CELL_SIZE);
}

// A message cell with formatted text, or null when the pool is exhausted.
char *new_message(const char *format, va_list args) {
  char *cell = take_cell();
  if (cell) format_message(cell, format, args);
  return cell;
}

// Takes over first: it becomes the record's message, or goes back to the pool when no cell is left
// for the record.
error_stack_t *new_record(int32_t code, char *first) {
  error_stack_t *s = reinterpret_cast<error_stack_t *>(take_cell());
  if (!s) {
    give_cell(first);
    return &g_exhausted;
  }
  // A reused cell still holds old message text or an old record.
  memset(s, 0, sizeof *s);
  s->magic1 = ES_MAGIC1;
  s->code = code;
  s->count = 1;
  s->messages[0] = first;
  s->text = nullptr;
  s->magic2 = ES_MAGIC2;
  return s;
}

// Each check returns false after its assertion, for handlers that return. The magics are tested
// before count, and the count limit keeps loops over messages inside the array.
bool valid(const error_stack_t *stack) {
  if (!stack) {
    RS_FAIL("Error stack is NULL.");
    return false;
  }
  if (stack->magic1 != ES_MAGIC1) {
    RS_FAIL("Error stack magic1.");
    return false;
  }
  if (stack->magic2 != ES_MAGIC2) {
    RS_FAIL("Error stack magic2.");
    return false;
  }
  if (stack->count > ES_MAX_MESSAGES) {
    RS_FAIL("Error stack too deep.");
    return false;
  }
  return true;
}

// How es_render lays out one form: the indent grows by step after each separator, and is not
// applied to the first message printed.
struct layout_form {
  bool newest_first;
  const char *separator;
  size_t indent;
  size_t step;
  bool final_newline;
};

bool layout_of(int layout, layout_form *f) {
  switch (layout) {
    case ES_LAYOUT_NESTED: *f = {true, "\n", 3, 2, true}; return true;
    case ES_LAYOUT_SERIAL: *f = {false, kSeparator, 0, 0, false}; return true;
    case ES_LAYOUT_LINE: *f = {true, " ", 0, 0, false}; return true;
    case ES_LAYOUT_NESTED_NO_NL: *f = {true, "\n", 3, 2, false}; return true;
    default: return false;
  }
}

}  // namespace

error_stack_t *es_new_va(int32_t code, const char *format, va_list args) {
  char *first = new_message(format, args);
  // No record is attempted without a message, so a new stack costs two cells or none.
  if (!first) return &g_exhausted;
  return new_record(code, first);
}

error_stack_t *es_new(int32_t code, const char *format, ...) {
  va_list args;
  va_start(args, format);
  error_stack_t *s = es_new_va(code, format, args);
  va_end(args);
  return s;
}

const char *es_add_va(error_stack_t *stack, const char *format, va_list args) {
  // The exhausted record is shared by all its holders, so added text is dropped.
  if (!valid(stack) || is_exhausted_stack(stack)) return nullptr;
  if (stack->count >= ES_MAX_MESSAGES) {
    // A stack rebuilt from a peer's text can arrive full; the context its
    // callers add then joins the last message instead of stopping the process.
    char added[ES_CELL_SIZE];
    format_message(added, format, args);
    char *last = stack->messages[stack->count - 1];
    fold_message(last, added);
    // The whole joined message is returned, not only the added part.
    return last;
  }
  char *cell = new_message(format, args);
  if (!cell) return nullptr;
  // Counted only once the cell is filled. The stack owns the message, and the returned pointer
  // lasts until es_free.
  stack->messages[stack->count++] = cell;
  return cell;
}

const char *es_add(error_stack_t *stack, const char *format, ...) {
  va_list args;
  va_start(args, format);
  const char *m = es_add_va(stack, format, args);
  va_end(args);
  return m;
}

error_stack_t *es_add_or_new(error_stack_t *stack, int32_t code, const char *format, ...) {
  va_list args;
  va_start(args, format);
  // An existing stack keeps its own code; the code argument serves only a new one. Callers must
  // keep the returned pointer.
  if (stack)
    es_add_va(stack, format, args);
  else
    stack = es_new_va(code, format, args);
  va_end(args);
  return stack;
}

error_stack_t *es_copy(const error_stack_t *stack) {
  if (!valid(stack)) return nullptr;
  // Messages pass through "%s" so that a percent sign in them is not read as a format. The
  // rendered text is not copied.
  error_stack_t *copy = es_new(stack->code, "%s", stack->messages[0]);
  // If the pool ran out on the first message, copy is the shared record and these adds do nothing.
  for (uint64_t i = 1; i < stack->count; ++i) es_add(copy, "%s", stack->messages[i]);
  return copy;
}

error_stack_t *es_parse(int layout, const char *text) {
  if (layout == ES_LAYOUT_NESTED || layout == ES_LAYOUT_LINE || layout == ES_LAYOUT_NESTED_NO_NL) {
    RS_FAIL("Unimplemented deserialisation.");
    return nullptr;
  }
  if (layout != ES_LAYOUT_SERIAL) {
    RS_FAIL("Unknown error stack text format.");
    return nullptr;
  }
  // Null parses like an empty text, giving a stack with one empty message.
  if (!text) text = "";
  const size_t sep_len = sizeof kSeparator - 1;
  const char *end = text + strlen(text);
  // Every separator ends a message, a trailing one too: "a\n-\n" is "a" and
  // an empty message, as es_text wrote it.  Pieces beyond the twentieth
  // fold into the last message (es_add on a full stack).
  error_stack_t *stack = nullptr;
  const char *piece = text;
  for (;;) {
    const char *next = strstr(piece, kSeparator);
    if (!next) next = end;
    int len = static_cast<int>(next - piece);
    // The serial text carries no code, so the result gets the generic one. For "a\n-\nb" the first
    // piece has length 1 and the next starts at offset 4.
    if (!stack)
      stack = es_new(ES_CODE_GENERIC, "%.*s", len, piece);
    else
      es_add(stack, "%.*s", len, piece);
    if (next == end) break;
    piece = next + sep_len;
  }
  return stack;
}

int32_t es_get_code(const error_stack_t *stack) { return valid(stack) ? stack->code : 0; }

// Null means no error here and gives 0 quietly, whereas es_get_code asserts on it.
int32_t es_code_or_zero(const error_stack_t *stack) { return stack ? es_get_code(stack) : 0; }

void es_set_code(error_stack_t *stack, int32_t code) {
  if (valid(stack) && !is_exhausted_stack(stack)) stack->code = code;
}

uint64_t es_count(const error_stack_t *stack) { return valid(stack) ? stack->count : 0; }

const char *es_message(const error_stack_t *stack, uint64_t index) {
  // An index past the end is an ordinary null result, so callers can loop until null.
  if (!valid(stack) || index >= stack->count) return nullptr;
  return stack->messages[index];
}

// Compares code, count and messages in order; the rendered text plays no part.
int es_equal(const error_stack_t *a, const error_stack_t *b) {
  if (!valid(a) || !valid(b)) return 0;
  if (a->code != b->code || a->count != b->count) return 0;
  for (uint64_t i = 0; i < a->count; ++i)
    if (strcmp(a->messages[i], b->messages[i]) != 0) return 0;
  return 1;
}

// Writes as much as fits and returns the length without the terminator, also stored in length. A
// cut is not reported, and the result is terminated whenever size is above 0.
size_t es_render(const error_stack_t *stack, char *buffer, size_t size, size_t *length, int layout) {
  if (!valid(stack)) return 0;
  if (!length) {
    RS_FAIL("NULL stored pointer.");
    return 0;
  }
  if (!buffer) {
    RS_FAIL("NULL buffer.");
    return 0;
  }
  *length = 0;
  if (size == 0) return 0;
  layout_form f;
  if (!layout_of(layout, &f)) {
    RS_FAIL("Unknown error stack text format.");
    buffer[0] = '\0';
    return 0;
  }
  // One byte is held back for the terminator, so out may reach room but not size.
  const size_t room = size - 1;
  size_t out = 0;
  size_t indent = f.indent;
  const size_t sep_len = strlen(f.separator);
  bool full = false;
  for (uint64_t k = 0; k < stack->count && !full; ++k) {
    const char *m = stack->messages[f.newest_first ? stack->count - 1 - k : k];
    if (k > 0)
      for (size_t i = 0; i < indent && out < room; ++i) buffer[out++] = ' ';
    for (const char *c = m; *c; ++c) {
      if (out >= room) {
        full = true;
        break;
      }
      // If the assertion returns, the newline is still copied.
      if (*c == '\n') RS_FAIL("Newline character found in error stack entry.");
      buffer[out++] = *c;
    }
    // A message that ends exactly at the limit also stops the loop, as nothing could follow it.
    if (full || out >= room) {
      full = true;
      break;
    }
    if (k + 1 < stack->count) {
      // A separator is written whole or not at all, so a cut serial text never ends in part of
      // one.
      if (room - out < sep_len) {
        full = true;
        break;
      }
      memcpy(buffer + out, f.separator, sep_len);
      out += sep_len;
      // Raised before the next message is printed, so in the nested layouts the second line gets 3
      // + 2 = 5 spaces and the third 7.
      indent += f.step;
    }
  }
  // Dropped when the buffer is full: size 4 with "abcdef" gives "abc" and no newline.
  if (f.final_newline && out < room) buffer[out++] = '\n';
  buffer[out] = '\0';
  *length = out;
  return out;
}

// The buffer belongs to the stack and is reused, so each call overwrites the text returned before,
// whatever its layout, and es_free ends its life. Two threads must not render one stack this way
// at once.
const char *es_text(error_stack_t *stack, int layout) {
  if (!valid(stack)) return "";
  // Constant texts are used so that the shared record never gets a buffer.
  if (is_exhausted_stack(stack))
    return layout == ES_LAYOUT_NESTED ? "Error stack memory exhausted.\n" : kExhausted;
  if (!stack->text) stack->text = static_cast<char *>(mem_alloc(ES_TEXT_CAPACITY));
  size_t length = 0;
  // Leaves an empty string if es_render refuses the layout.
  stack->text[0] = '\0';
  es_render(stack, stack->text, ES_TEXT_CAPACITY, &length, layout);
  return stack->text;
}

void es_print_stderr(error_stack_t *stack) { fputs(es_text(stack, ES_LAYOUT_NESTED), stderr); }

void es_check(const error_stack_t *stack) { valid(stack); }

// Appends the nested form after the text already present, overwriting its terminator.
void es_check_callback(const void *object, char *text, size_t size) {
  const error_stack_t *stack = static_cast<const error_stack_t *>(object);
  if (!valid(stack) || !text) return;
  size_t len = strnlen(text, size);
  // Stops when not even one character would fit, and when no terminator lies within size.
  if (len + 1 >= size) return;
  size_t written = 0;
  es_render(stack, text + len, size - len, &written, ES_LAYOUT_NESTED);
}

void es_free(error_stack_t *stack) {
  if (!stack || is_exhausted_stack(stack)) return;
  if (!valid(stack)) return;
  stack->magic1 = ES_MAGIC1_FREED;
  // The messages go back before the record, whose cell holds their count and pointers.
  for (uint64_t i = 0; i < stack->count; ++i) give_cell(stack->messages[i]);
  mem_free(stack->text);
  stack->text = nullptr;
  stack->magic2 = ES_MAGIC2_FREED;
  // Comes last because another thread may take and overwrite the cell at once.
  give_cell(stack);
}

// Takes over both stacks and returns the one to keep. Either may be null, and neither argument may
// be used afterwards except through the result.
error_stack_t *es_merge(error_stack_t *first, error_stack_t *second) {
  if (first) {
    es_free(second);
    return first;
  }
  return second;
}

// Here code marks the less wanted error: first gives way only if it has that code and second has
// another. Otherwise first wins as in es_merge.
error_stack_t *es_merge_prefer(error_stack_t *first, error_stack_t *second, int32_t code) {
  if (first && second && es_get_code(first) == code && es_get_code(second) != code) {
    es_free(first);
    return second;
  }
  return es_merge(first, second);
}

// The reverse of es_merge_prefer: second wins only if it alone has code.
error_stack_t *es_merge_prefer_code(error_stack_t *first, error_stack_t *second, int32_t code) {
  if (first && second && es_get_code(first) != code && es_get_code(second) == code) {
    es_free(first);
    return second;
  }
  return es_merge(first, second);
}

error_stack_t *es_from_error_va(int number, const char *format, va_list args) {
  // The system's text is the oldest message and the caller's context the next, so newest-first
  // layouts print the context first.
  error_stack_t *s = es_new(rs_errno_to_code(number), "%s.", rs_errno_text(number));
  es_add_va(s, format, args);
  return s;
}

error_stack_t *es_from_error(int number, const char *format, ...) {
  va_list args;
  va_start(args, format);
  error_stack_t *s = es_from_error_va(number, format, args);
  va_end(args);
  return s;
}

error_stack_t *es_from_errno(const char *format, ...) {
  // Read before anything else, since formatting or allocation could change the error number.
  int number = rs_errno_get();
  va_list args;
  va_start(args, format);
  error_stack_t *s = es_from_error_va(number, format, args);
  va_end(args);
  return s;
}

error_stack_t *es_from_sock_errno(const char *format, ...) {
  int number = rs_errno_sock_get();
  va_list args;
  va_start(args, format);
  error_stack_t *s = es_from_error_va(number, format, args);
  va_end(args);
  return s;
}

error_stack_t *es_internal_reference(int number, const char *reference) {
  // The reference comes first and the error text second, the opposite of es_from_error_va.
  error_stack_t *s = es_new(rs_errno_to_code(number), "Internal reference %s.", reference);
  es_add(s, "%s.", rs_errno_text(number));
  return s;
}

error_stack_t *es_internal_reference_errno(const char *reference) {
  return es_internal_reference(rs_errno_get(), reference);
}

void es_package_init(void) {
  std::lock_guard<std::mutex> guard(g_start_lock);
  // Only a second explicit start is refused; finalising clears the flag and permits a new one.
  if (g_started.load() && g_pool.explicit_start) {
    RS_FAIL("errstack package already initialised.");
    return;
  }
  // A pool that started on first use is adopted by the runtime's start.
  if (!g_started.load()) start_pool_locked();
  g_pool.explicit_start = true;
}

bool es_leak_dump(void) {
  if (!g_started.load()) return false;
  bool found = false;
  char text[ES_TEXT_CAPACITY];
  // Held for the whole scan so that no cell is taken or returned meanwhile.
  rs_mutex_lock(g_pool.mutex);
  for (uint64_t w = 0; w < kWords; ++w) {
    // Clears the lowest set bit each round: 0110 visits bit 1, then bit 2.
    for (uint64_t bits = g_pool.bits[w]; bits; bits &= bits - 1) {
      const char *cell = g_pool.region + (w * 64 + static_cast<uint64_t>(__builtin_ctzll(bits))) * ES_CELL_SIZE;
      uint32_t m1, m2;
      memcpy(&m1, cell, sizeof m1);
      memcpy(&m2, cell + offsetof(error_stack_t, magic2), sizeof m2);
      // The bitmap does not tell records from messages, so only cells with both magics in place
      // count as stacks.
      if (m1 != ES_MAGIC1 || m2 != ES_MAGIC2) continue;
      size_t length = 0;
      es_render(reinterpret_cast<const error_stack_t *>(cell), text, sizeof text, &length,
                ES_LAYOUT_NESTED);
      low_log_printf(6, low_log_identifier(),
                     "AN ERROR STACK LEAK HAS OCCURRED\n================================\n"
                     "es_leak_dump: Dumping errstack\n%s",
                     text);
      found = true;
    }
  }
  rs_mutex_unlock(g_pool.mutex);
  return found;
}

void es_package_finalise(void) {
  if (!g_started.load()) return;
  // Must run while the bitmap and region still exist.
  es_leak_dump();
  std::lock_guard<std::mutex> guard(g_start_lock);
  // Every cell is given up, so stacks still held elsewhere point into freed memory after this
  // call.
  memset(g_pool.bits, 0, sizeof g_pool.bits);
  g_pool.used = 0;
  mem_free(g_pool.region);
  g_pool.region = nullptr;
  fork_guard_remove(g_pool.mutex);
  rs_mutex_destroy(g_pool.mutex);
  g_pool.mutex = nullptr;
  g_pool.explicit_start = false;
  // Lets the next es_new start a fresh pool; other threads must have stopped using error stacks
  // before finalising.
  g_started.store(false);
}

uint64_t es_pool_cells_used(void) {
  // Asking for the count does not start the pool.
  if (!g_started.load()) return 0;
  rs_mutex_lock(g_pool.mutex);
  uint64_t used = g_pool.used;
  rs_mutex_unlock(g_pool.mutex);
  return used;
}

uint64_t es_pool_bytes_used(void) { return es_pool_cells_used() * ES_CELL_SIZE; }
uint64_t es_pool_cells_total(void) { return kCells; }
// Repeats the formula of start_pool_locked so that it answers before the pool starts; the two must
// stay equal.
uint64_t es_high_water_threshold(void) { return static_cast<uint64_t>(static_cast<float>(kCells) * 0.9f); }
