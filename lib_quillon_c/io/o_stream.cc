// o_stream: output streams fanning bytes out to sinks (see o_stream.h).
#include "lib_quillon_c/io/o_stream.h"

#include <cstdio>
#include <cstring>

#include "lib_quillon_c/core/endian_conv.h"
#include "lib_quillon_c/text/array.h"
#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/io/file.h"
#include "lib_quillon_c/core/mem_thin.h"
#include "lib_quillon_c/text/rope.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/core/rs_mutex.h"

// Passes bytes written to a stream on to its attached sinks, each an object with a write function
// and an optional flush. Public functions take the stream's lock; the helpers ending in _locked
// expect it to be held. Writes are counted and then go straight to the sinks, or into a buffer
// once os_buf has added one. Buffered bytes reach the sinks when a later write does not fit or on
// os_flush, so flush before os_det, os_get_rope_data or os_free if they matter.
#define OS_FAIL(...) rs_assertion_failed("lib_quillon_c/o_stream", "", __LINE__, __VA_ARGS__)

namespace {

// object is handed back to both functions and is also the key by which os_det finds the entry. It
// stays the property of whoever attached it; flush may be null.
struct sink_t {
  void *object;
  os_write_fn write;
  os_flush_fn flush;
};
// Holds where pointers take 8 bytes: three of them make 24.
static_assert(sizeof(sink_t) == 24, "sink elements are 24 bytes");

enum { STACK_FORMAT_SIZE = 1024 };

sink_t *sink_at(const o_stream_t *stream, uint64_t i) {
  return static_cast<sink_t *>(array_get(stream->sinks, i));
}

// Runs the sinks one after another with the caller's lock held, so a slow sink delays every other
// user of the stream.
void to_sinks(o_stream_t *stream, const void *bytes, uint64_t length) {
  for (uint64_t i = 0; i < array_count(stream->sinks); ++i) {
    sink_t *sink = sink_at(stream, i);
    sink->write(sink->object, bytes, length);
  }
}

void drain_buffer(o_stream_t *stream) {
  if (stream->buffer_fill == 0) return;
  // The length is kept aside and the buffer marked empty before the sinks are called.
  uint64_t n = stream->buffer_fill;
  stream->buffer_fill = 0;
  to_sinks(stream, stream->buffer, n);
}

// One write of n bytes; the lock is held.
void write_locked(o_stream_t *stream, const void *bytes, uint64_t n) {
  // Counts bytes as they are accepted, even if they still wait in the buffer.
  stream->bytes_written += n;
  if (!stream->buffer) {
    to_sinks(stream, bytes, n);
    return;
  }
  // Keeps the bytes in order in each case. With a size of 8 and 6 bytes held, 2 more fit and stay;
  // 3 more first drain the 6 and are then buffered; 10 more drain the 6 and go directly to the
  // sinks.
  if (stream->buffer_fill + n <= stream->buffer_size) {
    memcpy(stream->buffer + stream->buffer_fill, bytes, n);
    stream->buffer_fill += n;
    return;
  }
  drain_buffer(stream);
  if (n <= stream->buffer_size) {
    memcpy(stream->buffer, bytes, n);
    stream->buffer_fill = n;
  } else {
    to_sinks(stream, bytes, n);
  }
}

void char_locked(o_stream_t *stream, char c) {
  // Short cut for a buffer with room. Otherwise write_locked takes the character and does the
  // counting, so it is counted once either way.
  if (stream->buffer && stream->buffer_fill < stream->buffer_size) {
    stream->buffer[stream->buffer_fill++] = (unsigned char)c;
    stream->bytes_written += 1;
    return;
  }
  write_locked(stream, &c, 1);
}

// Formats on the stack first and turns to the heap only for long results. Each pass works on its
// own copy of args, because vsnprintf uses up the list it is given.
void vprintf_locked(o_stream_t *stream, const char *format, va_list args) {
  char text[STACK_FORMAT_SIZE];
  va_list first;
  va_copy(first, args);
  int n = vsnprintf(text, sizeof text, format, first);
  va_end(first);
  if (n < 0) {
    OS_FAIL("Failed to get buffer size.");
    return;
  }
  // vsnprintf returns the length without the NUL, so 1023 characters still fit the array and 1024
  // do not.
  if (n < STACK_FORMAT_SIZE) {
    write_locked(stream, text, (uint64_t)n);
    return;
  }
  char *big = static_cast<char *>(mem_alloc((size_t)n + 1));
  va_list second;
  va_copy(second, args);
  int m = vsnprintf(big, (size_t)n + 1, format, second);
  va_end(second);
  if (m != n) {
    OS_FAIL("Incorrect buffer size allocation.");
  } else {
    write_locked(stream, big, (uint64_t)n);
  }
  mem_free(big);
}

void rope_sink_write(void *object, const void *bytes, uint64_t length) {
  rope_append_bytes(static_cast<rope_t *>(object), bytes, length);
}

void file_sink_write(void *object, const void *bytes, uint64_t length) {
  int64_t written = 0;
  es_free(file_write(static_cast<file_t *>(object), bytes, length, &written));
}

void file_sink_flush(void *object) { es_free(file_flush(static_cast<file_t *>(object))); }

// The single string formatted into a scratch rope long enough for a format
// with one "%s"; the lock is held.
void printf_str_locked(o_stream_t *stream, const char *format, const char *text) {
  rope_t scratch;
  // The text replaces the two characters of "%s", so the sum of both lengths is enough: "<%s>"
  // with "abc" reserves 7 for a result of 5.
  rope_init_sized(&scratch, strlen(format) + strlen(text));
  int n = snprintf(rope_str(&scratch), rope_length(&scratch) + 1, format, text);
  if (n < 0) {
    OS_FAIL("Failed to get buffer size.");
    n = 0;
  }
  // Writes what was formatted, not the reserved size, and no more than the scratch rope holds.
  uint64_t len = (uint64_t)n < rope_length(&scratch) ? (uint64_t)n : rope_length(&scratch);
  write_locked(stream, rope_str(&scratch), len);
  rope_finalise(&scratch);
}

}  // namespace

o_stream_t *os_new(void) {
  // Zeroed memory means a new stream has no buffer and a byte count of 0.
  o_stream_t *stream = static_cast<o_stream_t *>(mem_calloc(sizeof(o_stream_t)));
  stream->magic1 = O_STREAM_MAGIC1;
  stream->lock = rs_mutex_create("output stream mutex", 0, MUTEX_LEVEL_PACKAGE);
  if (!stream->lock) OS_FAIL("Could not create the output stream mutex.");
  stream->sinks = array_new(sizeof(sink_t));
  stream->magic2 = O_STREAM_MAGIC2;
  return stream;
}

void os_free(o_stream_t *stream) {
  // The lock is copied out because the stream that points to it is freed before the unlock. No
  // other thread may still be using the stream. Attached objects are not freed.
  mutex_t *lock = stream->lock;
  rs_mutex_lock(lock);
  array_free(stream->sinks);
  mem_free(stream->buffer);
  stream->magic1 = 0;
  stream->magic2 = 0;
  mem_free(stream);
  rs_mutex_unlock(lock);
  rs_mutex_destroy(lock);
}

void os_buf(o_stream_t *stream, uint64_t size) {
  rs_mutex_guard guard(stream->lock);
  if (stream->buffer) {
    OS_FAIL("os_buf: Arg is already buffered.");
    return;
  }
  // A non-null buffer is what marks the stream as buffered, so size 0 still gets one byte; each
  // non-empty write then goes straight through to the sinks.
  stream->buffer = static_cast<unsigned char *>(mem_alloc(size ? size : 1));
  stream->buffer_size = size;
  stream->buffer_fill = 0;
}

void os_att(o_stream_t *stream, void *object, os_write_fn write, os_flush_fn flush) {
  // A stream attached to itself would be called back from its own write while its lock is held.
  if (object == stream) {
    OS_FAIL("os_att: Attempted to connect an output stream to itself.");
    return;
  }
  sink_t sink = {object, write, flush};
  rs_mutex_guard guard(stream->lock);
  array_append(stream->sinks, &sink);
}

void os_att_rope(o_stream_t *stream, rope_t *rope) { os_att(stream, rope, rope_sink_write, nullptr); }

void os_att_file(o_stream_t *stream, file_t *file) {
  os_att(stream, file, file_sink_write, file_sink_flush);
}

// Removes the first match only, so an object attached twice has to be detached twice.
void os_det(o_stream_t *stream, void *object) {
  rs_mutex_guard guard(stream->lock);
  for (uint64_t i = 0; i < array_count(stream->sinks); ++i) {
    if (sink_at(stream, i)->object == object) {
      array_remove(stream->sinks, i);
      return;
    }
  }
  OS_FAIL("os_det: Argument object is not attached.");
}

void os_get_rope_data(o_stream_t *stream, rope_t *rope, rope_t *destination) {
  rs_mutex_guard guard(stream->lock);
  bool attached = false;
  for (uint64_t i = 0; i < array_count(stream->sinks) && !attached; ++i) {
    attached = sink_at(stream, i)->object == rope;
  }
  if (!attached) {
    OS_FAIL("os_get_rope_data: Rope is not attached to output stream!");
    return;
  }
  if (!rope_is_empty(destination)) {
    OS_FAIL("os_get_rope_data: Dest rope isn't empty!");
    return;
  }
  // Moves the collected text: the rope is emptied after the copy but stays attached and gathers
  // what is written next.
  rope_copy(destination, rope);
  rope_clear(rope);
}

void os_write(o_stream_t *stream, const void *bytes, uint64_t length) {
  rs_mutex_guard guard(stream->lock);
  write_locked(stream, bytes, length);
}

void os_write_string(o_stream_t *stream, const char *text) { os_write(stream, text, strlen(text)); }

void os_write_u32(o_stream_t *stream, uint32_t value) {
  unsigned char b[4];
  // Most significant byte first on any host: 0x01020304 goes out as 01 02 03 04.
  en_store_be32(b, value);
  os_write(stream, b, 4);
}

void os_write_line(o_stream_t *stream, const char *text) {
  // One lock covers the text and its newline, so output from another thread cannot fall between
  // them.
  rs_mutex_guard guard(stream->lock);
  write_locked(stream, text, strlen(text));
  char_locked(stream, '\n');
}

void os_vprintf(o_stream_t *stream, const char *format, va_list args) {
  rs_mutex_guard guard(stream->lock);
  vprintf_locked(stream, format, args);
}

void os_printf(o_stream_t *stream, const char *format, ...) {
  va_list args;
  va_start(args, format);
  os_vprintf(stream, format, args);
  va_end(args);
}

void os_printf_str(o_stream_t *stream, const char *format, const char *text) {
  rs_mutex_guard guard(stream->lock);
  printf_str_locked(stream, format, text);
}

void os_printf_str_line(o_stream_t *stream, const char *format, const char *text) {
  rs_mutex_guard guard(stream->lock);
  printf_str_locked(stream, format, text);
  char_locked(stream, '\n');
}

void os_flush(o_stream_t *stream) {
  rs_mutex_guard guard(stream->lock);
  // The stream's own buffer goes first, otherwise the sinks would flush without the latest bytes.
  drain_buffer(stream);
  for (uint64_t i = 0; i < array_count(stream->sinks); ++i) {
    sink_t *sink = sink_at(stream, i);
    if (sink->flush) sink->flush(sink->object);
  }
}

// Each byte counts once, however many sinks receive it.
uint64_t os_count(o_stream_t *stream) {
  rs_mutex_guard guard(stream->lock);
  return stream->bytes_written;
}

void os_check(const o_stream_t *) {}

// Together with os_sink_flush this has the form os_att expects, so one stream can serve as a sink
// of another.
void os_sink_write(void *stream, const void *bytes, uint64_t length) {
  os_write(static_cast<o_stream_t *>(stream), bytes, length);
}

void os_sink_flush(void *stream) { os_flush(static_cast<o_stream_t *>(stream)); }
