// Compressible bitmap. Reads that scan (counts, searches, dumps) decode a
// compressed form once into plain bytes and scan those, which gives the same
// answers as testing bit by bit through the method at a fraction of the cost.
#include "lib_quillon_c/store/bitmap.h"

#include <cinttypes>
#include <cstring>
#include <string>
#include <vector>

#include "lib_quillon_c/core/mem_thin.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/io/o_stream.h"
#include "lib_quillon_c/store/rs_bitmap_compress.h"

namespace {

// Implements a bit array that is held either as plain bytes or as a compressed stream in the same
// rope, with the method field telling which. Single-bit calls go to the compression layer with
// that method, while scans build a plain_view once and read ordinary bytes. Bulk edits expand the
// bitmap, change its bytes, clear the bits past the end and try to compress again. The method and
// the rope contents must therefore change together, and the unused bits of the last plain byte
// must stay zero, because later growth and byte-wise work count on it.
uint64_t bytes_for(uint64_t n) { return n / 8 + (n % 8 != 0); }
// Bit 10, for example, is read from byte 1 with a shift of 5, giving mask 0x20. The caller checks
// the range.
bool plain_bit(const uint8_t *p, uint64_t i) { return (p[i / 8] >> (7 - i % 8)) & 1u; }

// The plain bytes of a bitmap: the rope itself, or a decoded copy.
class plain_view {
 public:
  explicit plain_view(const bitmap_t *b) {
    if (b->method == BITMAP_COMPRESS_NULL) {
      data_ = rope_data(&b->rope);
      return;
    }
    owned_.resize(bytes_for(b->n) + 1);  // never empty, so data() is never null
    if (!compress_block(b->method, rope_data(&b->rope), rope_length(&b->rope), owned_.data(),
                        bytes_for(b->n)))
      RS_FAIL("Error decompressing bitmap.");
    data_ = owned_.data();
  }
  const uint8_t *data() const { return data_; }

 private:
  const uint8_t *data_ = nullptr;
  std::vector<uint8_t> owned_;
};

// Bits at or past n in the last byte of a plain form are kept zero.
void clear_tail(bitmap_t *b) {
  // With n = 11 the last byte is byte 1 and the mask is 0xFF00 >> 3, cut to 0xE0, which keeps bits
  // 8 to 10. When n is a multiple of 8 there is no partial byte to clear.
  if (b->n % 8 != 0 && rope_length(&b->rope) > b->n / 8)
    rope_data(&b->rope)[b->n / 8] &= static_cast<uint8_t>(0xFF00u >> (b->n % 8));
}

// A compressed bitmap becomes plain with the same bits.
void make_plain(bitmap_t *b) {
  if (b->method == BITMAP_COMPRESS_NULL) return;
  // The view decodes into its own buffer, so the rope can be overwritten from it on the next line.
  plain_view v(b);
  rope_set_bytes(&b->rope, v.data(), bytes_for(b->n));
  // Changed only after the rope holds plain bytes, since the method says how those bytes are to be
  // read.
  b->method = BITMAP_COMPRESS_NULL;
}

// Compresses a plain bitmap; false leaves it plain and unchanged.
bool try_compress(bitmap_t *b, uint32_t method) {
  const uint64_t length = rope_length(&b->rope);
  if (length == 0) return false;
  // The output buffer is as large as the plain form, so a compressed result is accepted only if it
  // fits within the raw size. The rope is not touched until compression has succeeded.
  std::vector<uint8_t> out(length);
  size_t got = 0;
  if (!compress_bitmap_compress(method, rope_data(&b->rope), length, out.data(), length, &got))
    return false;
  rope_set_bytes(&b->rope, out.data(), got);
  b->method = method;
  return true;
}

// Returns the bit's previous value. The first attempt works on the current form; if that is
// refused, the bitmap is expanded and the second call sees the plain method, because make_plain
// has changed it.
bool set_bit(bitmap_t *b, uint64_t i) {
  bool was = false;
  if (!rs_bitmap_compress_try_set_bit(b->method, &b->rope, i, &was)) {
    make_plain(b);  // the form cannot hold this bit within the raw size
    was = rs_bitmap_compress_set_bit(b->method, &b->rope, i);
  }
  return was;
}

bool range_ok(const bitmap_t *b, uint64_t first, uint64_t last) {
  // Both ends are inclusive, so last must be below n. An empty bitmap has no valid range and is
  // refused here for every first and last.
  if (last < first || last >= b->n) {
    RS_FAIL("Bit out of range. First: %" PRIu64 " Last: %" PRIu64 " Length: %" PRIu64 ".\n", first,
            last, b->n);
    return false;
  }
  return true;
}

bool check_set_index(const bitmap_t *b, uint64_t i) {
  if (i >= b->n) {
    RS_FAIL("Bit out of range. Attempt to set bit %" PRIu64 " of %" PRIu64 ".\n", i, b->n);
    return false;
  }
  return true;
}

// Edits the plain bytes of a bitmap through f and brings back its form.
template <class F>
void edit_plain(bitmap_t *b, F f) {
  // Remembered before make_plain resets it, so that the same method can be tried again after the
  // edit.
  const uint32_t method = b->method;
  make_plain(b);
  // f must fetch the rope's data pointer itself, as the expansion above may have replaced the
  // bytes.
  f();
  // Has to come before compression, because it works on plain bytes and f may have copied in bits
  // past n.
  clear_tail(b);
  // Where the old form no longer fits, the bitmap stays plain.
  if (method != BITMAP_COMPRESS_NULL) try_compress(b, method);
}

}  // namespace

void bitmap_check(const bitmap_t *bitmap) {
  if (bitmap == nullptr) {
    RS_FAIL("Bitmap is NULL.");
    return;
  }
  if (bitmap->magic1 != BITMAP_MAGIC1) RS_FAIL("Bitmap MAG1.");
  if (bitmap->magic2 != BITMAP_MAGIC2) RS_FAIL("Bitmap MAG2.");
}

void bitmap_initialise(bitmap_t *bitmap, uint64_t n) {
  bitmap->magic1 = BITMAP_MAGIC1;
  bitmap->method = BITMAP_COMPRESS_NULL;
  bitmap->n = n;
  rope_init_sized(&bitmap->rope, bytes_for(n));
  rope_zero(&bitmap->rope);
  bitmap->magic2 = BITMAP_MAGIC2;
}

bitmap_t *bitmap_create(uint64_t n) {
  auto *b = static_cast<bitmap_t *>(mem_alloc(sizeof(bitmap_t)));
  bitmap_initialise(b, n);
  return b;
}

void bitmap_finalise(bitmap_t *bitmap) {
  bitmap_check(bitmap);
  rope_finalise(&bitmap->rope);
  // The freed marks make a later bitmap_check on this object fail, as long as its memory has not
  // been reused.
  bitmap->magic1 = BITMAP_MAGIC1_FREED;
  bitmap->magic2 = BITMAP_MAGIC2_FREED;
}

void bitmap_destroy(bitmap_t *bitmap) {
  // Null is accepted here, unlike in most calls. This is for bitmaps from bitmap_create; an
  // embedded one needs bitmap_finalise, since its memory is not a separate allocation.
  if (bitmap == nullptr) return;
  bitmap_finalise(bitmap);
  mem_free(bitmap);
}

bitmap_t *bitmap_duplicate(const bitmap_t *bitmap) {
  bitmap_check(bitmap);
  // Starts with zero bits because bitmap_copy replaces the rope, method and size. The duplicate
  // keeps the source's compressed form.
  bitmap_t *b = bitmap_create(0);
  bitmap_copy(b, bitmap);
  return b;
}

void bitmap_copy(bitmap_t *destination, const bitmap_t *source) {
  bitmap_check(destination);
  bitmap_check(source);
  rope_copy(&destination->rope, &source->rope);
  destination->method = source->method;
  destination->n = source->n;
}

uint64_t bitmap_size(const bitmap_t *bitmap) {
  bitmap_check(bitmap);
  return bitmap->n;
}

// The size of the plain form, even while the bitmap is compressed; bitmap_memory_size counts the
// bytes the rope holds at present.
uint64_t bitmap_byte_size(const bitmap_t *bitmap) {
  bitmap_check(bitmap);
  return bytes_for(bitmap->n);
}

uint64_t bitmap_memory_size(const bitmap_t *bitmap) {
  bitmap_check(bitmap);
  return rope_length(&bitmap->rope) + sizeof(bitmap_t);
}

bool bitmap_is_compressed(const bitmap_t *bitmap) {
  bitmap_check(bitmap);
  return bitmap->method != BITMAP_COMPRESS_NULL;
}

bool bitmap_test(const bitmap_t *bitmap, uint64_t i) {
  bitmap_check(bitmap);
  if (i >= bitmap->n) {
    RS_FAIL("Bit out of range.");
    return false;
  }
  return rs_bitmap_compress_test_bit(bitmap->method, &bitmap->rope, i);
}

int bitmap_set(bitmap_t *bitmap, uint64_t i) {
  bitmap_check(bitmap);
  // A result of 0 therefore also covers an index that was refused, not just a bit that was clear
  // before.
  if (!check_set_index(bitmap, i)) return 0;
  return set_bit(bitmap, i) ? 1 : 0;
}

bool bitmap_put(bitmap_t *bitmap, uint64_t i) {
  bitmap_check(bitmap);
  if (check_set_index(bitmap, i)) set_bit(bitmap, i);
  return true;
}

void bitmap_put_range(bitmap_t *bitmap, uint64_t start, uint64_t count) {
  for (uint64_t i = start; i < start + count; ++i) bitmap_put(bitmap, i);
}

void bitmap_clear(bitmap_t *bitmap, uint64_t i) {
  bitmap_check(bitmap);
  if (i >= bitmap->n) {
    RS_FAIL("Bit out of range. Attempt to clear bit %" PRIu64 " of %" PRIu64 ".\n", i, bitmap->n);
    return;
  }
  rs_bitmap_compress_clear_bit(bitmap->method, &bitmap->rope, i);
}

void bitmap_clear_range(bitmap_t *bitmap, uint64_t start, uint64_t count) {
  for (uint64_t i = start; i < start + count; ++i) bitmap_clear(bitmap, i);
}

void bitmap_clear_all(bitmap_t *bitmap) {
  bitmap_check(bitmap);
  if (bitmap->method != BITMAP_COMPRESS_NULL) {
    RS_FAIL("Not supported on compressed bitmaps.");
    return;
  }
  rope_zero(&bitmap->rope);
}

void bitmap_resize(bitmap_t *bitmap, uint64_t n) {
  bitmap_check(bitmap);
  if (bitmap->method != BITMAP_COMPRESS_NULL) {
    RS_FAIL("Not supported on compressed bitmaps.");
    return;
  }
  if (n == bitmap->n) return;
  const uint64_t old_bytes = rope_length(&bitmap->rope), new_bytes = bytes_for(n);
  rope_set_length(&bitmap->rope, new_bytes);
  // The bytes gained by the longer rope are cleared here so that new bits read as 0.
  if (new_bytes > old_bytes) std::memset(rope_data(&bitmap->rope) + old_bytes, 0, new_bytes - old_bytes);
  // Growing: bits from the old n to the end of its byte were already clear.
  bitmap->n = n;
  // Matters when shrinking: going from 16 to 11 bits keeps two bytes, and old bits 11 to 15 must
  // go, or a later growth would bring them back.
  clear_tail(bitmap);
}

uint64_t bitmap_count(const bitmap_t *bitmap) {
  bitmap_check(bitmap);
  // Without this, n - 1 would wrap round and the range check would fail; an empty bitmap simply
  // counts 0.
  if (bitmap->n == 0) return 0;
  return bitmap_count_range(bitmap, 0, bitmap->n - 1);
}

uint64_t bitmap_count_range(const bitmap_t *bitmap, uint64_t first, uint64_t last) {
  bitmap_check(bitmap);
  if (!range_ok(bitmap, first, last)) return 0;
  plain_view v(bitmap);
  uint64_t total = 0;
  uint64_t i = first;
  // Counts single bits up to a byte boundary, then whole bytes, then the rest. For 5 to 20 that is
  // bits 5 to 7, byte 1, and bits 16 to 20: 3 + 8 + 5 = 16 bits examined.
  for (; i <= last && i % 8 != 0; ++i) total += plain_bit(v.data(), i);
  for (; i + 8 <= last + 1; i += 8) total += static_cast<uint64_t>(__builtin_popcount(v.data()[i / 8]));
  for (; i <= last; ++i) total += plain_bit(v.data(), i);
  return total;
}

bool bitmap_find_in_range(const bitmap_t *bitmap, int value, uint64_t first, uint64_t last,
                          uint64_t *bit) {
  bitmap_check(bitmap);
  if (!range_ok(bitmap, first, last)) return false;
  plain_view v(bitmap);
  const uint8_t skip = value ? 0x00 : 0xFF;  // bytes without a bit of value
  for (uint64_t i = first; i <= last; ++i) {
    // A byte is skipped only if it lies wholly inside the range and holds no bit of the wanted
    // value. Adding 7 here and 1 in the loop header moves on to the next byte.
    if (i % 8 == 0 && i + 8 <= last + 1 && v.data()[i / 8] == skip) {
      i += 7;
      continue;
    }
    if (plain_bit(v.data(), i) == (value != 0)) {
      *bit = i;
      return true;
    }
  }
  return false;
}

bool bitmap_find_first(const bitmap_t *bitmap, int value, uint64_t *bit) {
  bitmap_check(bitmap);
  // On an empty bitmap n - 1 wraps to the largest value, which the range check refuses with an
  // assertion.
  return bitmap_find_in_range(bitmap, value, 0, bitmap->n - 1, bit);
}

bool bitmap_find_run(const bitmap_t *bitmap, int value, uint64_t length, uint64_t *first_bit) {
  bitmap_check(bitmap);
  plain_view v(bitmap);
  uint64_t run = 0;
  for (uint64_t i = 0; i < bitmap->n; ++i) {
    if (plain_bit(v.data(), i) != (value != 0)) {
      run = 0;
      continue;
    }
    // The run length restarts at each bit of the other value. Searching 0110 for two ones succeeds
    // at i = 2 with run 2, giving first bit 2 + 1 - 2 = 1. A length of 0 acts like 1, since a
    // matching bit must be met first.
    if (++run >= length) {
      *first_bit = i + 1 - run;
      return true;
    }
  }
  return false;
}

bool bitmap_set_bounds(const bitmap_t *bitmap, uint32_t *first, uint32_t *last) {
  bitmap_check(bitmap);
  // Positions are returned in 32 bits, so larger bitmaps are refused rather than having their
  // results cut short.
  if (bitmap->n > 0xFFFFFFFFu) {
    RS_FAIL("Bitmap too large.");
    return false;
  }
  if (bitmap->n == 0) return false;
  plain_view v(bitmap);
  bool found = false;
  for (uint64_t i = 0; i < bitmap->n; ++i)
    if (plain_bit(v.data(), i)) {
      *first = static_cast<uint32_t>(i);
      found = true;
      break;
    }
  // Scans down from n - 1 and runs only if the forward scan found a bit, so it is bound to stop at
  // a set one.
  for (uint64_t i = bitmap->n; found && i-- > 0;)
    if (plain_bit(v.data(), i)) {
      *last = static_cast<uint32_t>(i);
      break;
    }
  return found;
}

bool bitmap_equal(const bitmap_t *a, const bitmap_t *b) {
  bitmap_check(a);
  bitmap_check(b);
  // Compares stored bytes and looks at neither n nor method: sizes 9 and 10 with no bits set both
  // hold two zero bytes and compare equal.
  return rope_equal(&a->rope, &b->rope, false);
}

void bitmap_or(bitmap_t *destination, const bitmap_t *source) {
  bitmap_check(destination);
  bitmap_check(source);
  if (destination->method != BITMAP_COMPRESS_NULL || source->method != BITMAP_COMPRESS_NULL) {
    RS_FAIL("Bitmap is compressed.");
    return;
  }
  const uint64_t dl = rope_length(&destination->rope), sl = rope_length(&source->rope);
  // Only the bytes both ropes have are combined; destination bytes beyond a shorter source stay as
  // they are, and a longer source does not enlarge the destination.
  const uint64_t n = dl < sl ? dl : sl;
  uint8_t *d = rope_data(&destination->rope);
  const uint8_t *s = rope_data(&source->rope);
  uint64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    // Eight bytes at a time, moved through memcpy because the rope data need not be aligned for
    // 64-bit access.
    uint64_t x, y;
    std::memcpy(&x, d + i, 8);
    std::memcpy(&y, s + i, 8);
    x |= y;
    std::memcpy(d + i, &x, 8);
  }
  for (; i < n; ++i) d[i] |= s[i];
  // The source may have more bits in the shared last byte: with sizes 5 and 8, source bits 5 to 7
  // would otherwise land past the destination's end.
  clear_tail(destination);
}

rope_t *bitmap_to_rope(const bitmap_t *bitmap) {
  bitmap_check(bitmap);
  plain_view v(bitmap);
  return rope_create_bytes(v.data(), bytes_for(bitmap->n));
}

rope_t *bitmap_rope(bitmap_t *bitmap) {
  bitmap_check(bitmap);
  if (bitmap->method != BITMAP_COMPRESS_NULL) {
    RS_FAIL("Bitmap is compressed.");
    return nullptr;
  }
  // This is the bitmap's own rope, not a copy. Changes made through it alter the bitmap directly,
  // so its length and the zero bits past n become the caller's duty.
  return &bitmap->rope;
}

bool bitmap_compress(bitmap_t *bitmap, uint32_t method) {
  bitmap_check(bitmap);
  if (bitmap->method != BITMAP_COMPRESS_NULL) {
    RS_FAIL("Bitmap is already compressed.");
    return false;
  }
  return try_compress(bitmap, method);
}

void bitmap_decompress(bitmap_t *bitmap) {
  bitmap_check(bitmap);
  if (bitmap->method == BITMAP_COMPRESS_NULL) {
    RS_FAIL("Bitmap is not compressed.");
    return;
  }
  // Decodes into a separate buffer, so on failure the bitmap keeps its compressed bytes and
  // method. The extra byte keeps the buffer non-empty when n is 0.
  std::vector<uint8_t> plain(bytes_for(bitmap->n) + 1);
  if (!compress_block(bitmap->method, rope_data(&bitmap->rope), rope_length(&bitmap->rope),
                      plain.data(), bytes_for(bitmap->n))) {
    RS_FAIL("Error decompressing bitmap.");
    return;
  }
  rope_set_bytes(&bitmap->rope, plain.data(), bytes_for(bitmap->n));
  bitmap->method = BITMAP_COMPRESS_NULL;
}

void bitmap_store_bytes(bitmap_t *bitmap, uint64_t bit_offset, const rope_t *bytes) {
  bitmap_check(bitmap);
  if (bit_offset % 8 != 0) {
    RS_FAIL("First bit invalid, not multiple of 8.");
    return;
  }
  const uint64_t at = bit_offset / 8, length = rope_length(bytes);
  // Testing the offset first makes the subtraction valid, and comparing with the space left avoids
  // an overflow in at + length.
  if (at > bytes_for(bitmap->n) || length > bytes_for(bitmap->n) - at) {
    RS_FAIL("Attempt to store past end of bitmap.");
    return;
  }
  edit_plain(bitmap, [&] { std::memcpy(rope_data(&bitmap->rope) + at, rope_data(bytes), length); });
}

void bitmap_load_bytes(bitmap_t *bitmap, const rope_t *bytes) {
  bitmap_check(bitmap);
  edit_plain(bitmap, [&] {
    const uint64_t size = bytes_for(bitmap->n);
    const uint64_t take = rope_length(bytes) < size ? rope_length(bytes) : size;
    // Zeroed first so that input shorter than the bitmap leaves the remaining bits clear; longer
    // input is cut to the bitmap's size.
    rope_zero(&bitmap->rope);
    std::memcpy(rope_data(&bitmap->rope), rope_data(bytes), take);
  });
}

void bitmap_dump_range(const bitmap_t *bitmap, o_stream_t *stream, const char *title,
                       uint64_t first, uint64_t last) {
  bitmap_check(bitmap);
  if (!range_ok(bitmap, first, last)) return;
  plain_view v(bitmap);
  os_printf(stream, "Bitmap Dump, first=%" PRIu64 " last=%" PRIu64 " size=%" PRIu64 "\n", first,
            last, last - first + 1);
  if (title != nullptr) os_printf(stream, "%s\n", title);
  std::string text;
  for (uint64_t i = first; i <= last; ++i) {
    text += plain_bit(v.data(), i) ? '1' : '0';
    // Lines break at multiples of 70 of the absolute bit number, not of the distance from first. A
    // dump starting at bit 65 has five digits on its first line.
    if (i != 0 && i % 70 == 69) text += '\n';
  }
  text += '\n';
  os_write(stream, text.data(), text.size());
}

void bitmap_dump(const bitmap_t *bitmap, o_stream_t *stream, const char *title) {
  bitmap_check(bitmap);
  bitmap_dump_range(bitmap, stream, title, 0, bitmap->n - 1);
}
