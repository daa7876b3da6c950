// o_stream: a locked fan-out of bytes. Every write goes to each attached sink
// in attachment order, at once or through an optional staging buffer. A sink
// is any object with a write function and an optional flush function; ropes
// and files have ready-made attach operations, and a stream can be the sink
// of another stream (attach it with os_sink_write / os_sink_flush).
//
// One lock per stream: a whole formatted message or line goes out under one
// hold, so lines of different threads never interleave. Sink functions run
// under the stream's lock and must not write to the same stream. Misuse is an
// assertion; write and flush errors of file sinks are dropped.
#pragma once

#include <cstdarg>
#include <cstdint>

struct array_t;
struct file_t;
struct mutex_t;
struct rope_t;

enum : uint32_t {
  O_STREAM_MAGIC1 = 0x704dd72du,
  O_STREAM_MAGIC2 = 0xe70cfd2fu,
};

typedef void (*os_write_fn)(void *object, const void *bytes, uint64_t length);
typedef void (*os_flush_fn)(void *object);

struct o_stream_t {
  uint32_t magic1;
  mutex_t *lock;           // "output stream mutex"
  uint64_t bytes_written;  // buffered or not
  unsigned char *buffer;   // null when unbuffered
  uint64_t buffer_size;
  uint64_t buffer_fill;
  array_t *sinks;          // 24-byte elements: object, write, flush
  uint32_t magic2;
};

o_stream_t *os_new(void);
void os_free(o_stream_t *stream);
void os_buf(o_stream_t *stream, uint64_t size);
void os_att(o_stream_t *stream, void *object, os_write_fn write, os_flush_fn flush);
void os_att_rope(o_stream_t *stream, rope_t *rope);
void os_att_file(o_stream_t *stream, file_t *file);
void os_det(o_stream_t *stream, void *object);
// Moves what the attached rope caught into the empty destination.
void os_get_rope_data(o_stream_t *stream, rope_t *rope, rope_t *destination);
void os_write(o_stream_t *stream, const void *bytes, uint64_t length);
void os_write_string(o_stream_t *stream, const char *text);
void os_write_u32(o_stream_t *stream, uint32_t value);  // most significant byte first
void os_write_line(o_stream_t *stream, const char *text);
void os_printf(o_stream_t *stream, const char *format, ...) __attribute__((format(printf, 2, 3)));
void os_vprintf(o_stream_t *stream, const char *format, va_list args)
    __attribute__((format(printf, 2, 0)));
void os_printf_str(o_stream_t *stream, const char *format, const char *text);
void os_printf_str_line(o_stream_t *stream, const char *format, const char *text);
void os_flush(o_stream_t *stream);
uint64_t os_count(o_stream_t *stream);
void os_check(const o_stream_t *stream);  // checks nothing in this build

// Sink functions for attaching one stream to another.
void os_sink_write(void *stream, const void *bytes, uint64_t length);
void os_sink_flush(void *stream);
