// Toofast codec: state, plain kernel, kernel choice, decoder and codec
// entries (see compress_toofast.h). The vector kernels are in
// compress_toofast_sse.cc.
#include "lib_quillon_c/compress/compress_toofast.h"

#include <atomic>
#include <cstring>

#include "lib_quillon_c/sig/crc32.h"
#include "lib_quillon_c/core/rs_assert.h"

namespace {

uint64_t flag_bytes(uint64_t raw_length) { return raw_length / 8 + (raw_length % 8 != 0); }

inline uint16_t next_context(uint16_t context, uint8_t byte) {
  return static_cast<uint16_t>(((context << 8) | byte) & TOOFAST_CONTEXT_MASK);
}

// Chosen on first use; every thread computes the same value, so a race
// only repeats the choice.
std::atomic<toofast_kernel_t> chosen_kernel{nullptr};

toofast_kernel_t kernel(void) {
  toofast_kernel_t k = chosen_kernel.load(std::memory_order_relaxed);
  if (k == nullptr) {
    k = toofast_select_kernel(rs_cpu_features());
    chosen_kernel.store(k, std::memory_order_relaxed);
  }
  return k;
}

}  // namespace

bool toofast_init(toofast_state_t *state, void *buffer, uint64_t buffer_length,
                  uint64_t raw_length) {
  uint8_t *b = static_cast<uint8_t *>(buffer);
  state->context = 0;
  state->bit = 64;
  state->flag = b;
  state->start = b;
  state->end = b + buffer_length;
  std::memset(state->table, 0, sizeof state->table);
  const uint64_t flags = flag_bytes(raw_length);
  if (flags > buffer_length) {
    // Nothing left to process: every kernel refuses input.
    state->literal = state->end;
    state->remaining = 0;
    return false;
  }
  state->literal = b + flags;
  state->remaining = raw_length;
  return true;
}

uint64_t toofast_output_length(const toofast_state_t *state) {
  return static_cast<uint64_t>(state->literal - state->start);
}

bool toofast_compress_plain(toofast_state_t *state, const uint8_t *input, uint64_t n) {
  if (n > state->remaining) return false;
  uint16_t h = state->context;
  uint8_t bit = state->bit;
  uint8_t *flag = state->flag, *lit = state->literal;
  uint8_t *const end = state->end;
  uint8_t *const table = state->table;
  // Flag bits gather in a register; a flag byte left unfinished by an
  // earlier chunk goes on from what it holds.
  unsigned bits = (bit & 7u) ? *flag : 0u;
  bool ok = true;
  uint64_t i = 0;
  for (; i < n; ++i) {
    if (lit == end) {
      ok = false;
      break;
    }
    const uint8_t b = input[i];
    if (table[h] != b) {
      bits |= 1u << (bit & 7u);
      *lit++ = b;
      table[h] = b;
    }
    ++bit;
    if ((bit & 7u) == 0) {
      *flag++ = static_cast<uint8_t>(bits);
      bits = 0;
    }
    h = next_context(h, b);
  }
  if (bit & 7u) *flag = static_cast<uint8_t>(bits);
  state->context = h;
  state->bit = bit;
  state->flag = flag;
  state->literal = lit;
  state->remaining -= i;
  return ok;
}

toofast_kernel_t toofast_select_kernel(uint32_t features) {
  const uint32_t sse4 = RS_CPU_SSE3 | RS_CPU_SSSE3 | RS_CPU_SSE4_1 | RS_CPU_POPCNT;
  const uint32_t sse41 = RS_CPU_SSE3 | RS_CPU_SSSE3 | RS_CPU_SSE4_1;
  const uint32_t ssse3 = RS_CPU_SSE3 | RS_CPU_SSSE3;
  if ((features & sse4) == sse4) return toofast_compress_sse4;
  if ((features & sse41) == sse41) return toofast_compress_sse41;
  if ((features & ssse3) == ssse3) return toofast_compress_ssse3;
  return toofast_compress_plain;
}

namespace {

// The decoder's two steps; each returns the next context, whose low byte is
// the decoded byte.
inline uint16_t predict(const uint8_t *table, uint16_t h) { return next_context(h, table[h]); }
inline uint16_t learn(uint8_t *table, uint16_t h, uint8_t b) {
  table[h] = b;
  return next_context(h, b);
}

// The eight raw bytes of flag byte F, its bits known when compiling: a
// literal does not wait for the table, so only predicted bytes in a row form
// a chain of dependent loads, and no branch depends on a flag bit (on text
// those branches are taken at random and cost more than the loads).
template <unsigned F>
__attribute__((always_inline)) inline uint16_t decode_flag_byte(uint8_t *table, uint16_t h,
                                                                const uint8_t *&lit,
                                                                uint8_t *out) {
#define TOOFAST_STEP(k)                                                    \
  h = ((F >> (k)) & 1u) ? learn(table, h, *lit++) : predict(table, h); \
  out[k] = static_cast<uint8_t>(h);
  TOOFAST_STEP(0) TOOFAST_STEP(1) TOOFAST_STEP(2) TOOFAST_STEP(3)
  TOOFAST_STEP(4) TOOFAST_STEP(5) TOOFAST_STEP(6) TOOFAST_STEP(7)
#undef TOOFAST_STEP
  return h;
}

}  // namespace

bool toofast_decompress(toofast_state_t *state, uint8_t *output, uint64_t raw_length) {
  if (raw_length > state->remaining) return false;
  uint16_t h = state->context;
  uint8_t bit = state->bit;
  // Flags are read only inside the flag area toofast_init placed before the
  // literals; remaining bounds how many are read.
  const uint8_t *flag = state->flag;
  const uint8_t *lit = state->literal;
  const uint8_t *const end = state->end;
  uint8_t *const table = state->table;
  bool ok = true;
  uint64_t o = 0;
  while (o < raw_length) {
    if ((bit & 7u) == 0 && raw_length - o >= 8) {
      const unsigned f = *flag;
      if (f == 0) {
        // A run of all-predicted flag bytes. The table does not change in
        // it, so once a context leads back to itself the rest of the run
        // is its byte (runs of one value, zeros above all).
        uint64_t run = 1;
        const uint64_t most = (raw_length - o) / 8;
        while (run < most && flag[run] == 0) ++run;
        uint8_t *out = output + o;
        const uint64_t n = run * 8;
        for (uint64_t i = 0; i < n; ++i) {
          const uint16_t next = predict(table, h);
          out[i] = static_cast<uint8_t>(next);
          if (next == h) {
            std::memset(out + i + 1, static_cast<uint8_t>(next), n - i - 1);
            break;
          }
          h = next;
        }
        o += n;
        flag += run;
        continue;
      }
      // A flag byte takes at most eight literals: with that many left no
      // per-byte bound check is needed.
      if (end - lit >= 8) {
        uint8_t *out = output + o;
        switch (f) {
#define TOOFAST_CASE(n) \
  case n:               \
    h = decode_flag_byte<n>(table, h, lit, out); \
    break;
#define TOOFAST_CASE4(n) TOOFAST_CASE(n) TOOFAST_CASE(n + 1) TOOFAST_CASE(n + 2) TOOFAST_CASE(n + 3)
#define TOOFAST_CASE16(n) \
  TOOFAST_CASE4(n) TOOFAST_CASE4(n + 4) TOOFAST_CASE4(n + 8) TOOFAST_CASE4(n + 12)
#define TOOFAST_CASE64(n) \
  TOOFAST_CASE16(n) TOOFAST_CASE16(n + 16) TOOFAST_CASE16(n + 32) TOOFAST_CASE16(n + 48)
          TOOFAST_CASE64(0) TOOFAST_CASE64(64) TOOFAST_CASE64(128) TOOFAST_CASE64(192)
#undef TOOFAST_CASE64
#undef TOOFAST_CASE16
#undef TOOFAST_CASE4
#undef TOOFAST_CASE
        }
        o += 8;
        ++flag;
        continue;
      }
    }
    // Partial flag bytes and the last literals, one byte at a time.
    if ((*flag >> (bit & 7u)) & 1u) {
      if (lit == end) {
        ok = false;
        break;
      }
      h = learn(table, h, *lit++);
    } else {
      h = predict(table, h);
    }
    output[o++] = static_cast<uint8_t>(h);
    ++bit;
    if ((bit & 7u) == 0) ++flag;
  }
  state->context = h;
  state->bit = bit;
  state->flag = const_cast<uint8_t *>(flag);
  state->literal = const_cast<uint8_t *>(lit);
  state->remaining -= o;
  return ok;
}

bool cf_toofast_compress(const uint8_t *input, size_t input_length, uint8_t *output,
                         size_t capacity, size_t *output_length) {
  toofast_state_t state;
  if (!toofast_init(&state, output, capacity, input_length)) return false;
  if (!kernel()(&state, input, input_length)) return false;
  const uint64_t length = toofast_output_length(&state);
  if (length > capacity) {
    rs_assertion_failed("lib_quillon_c/cf_toofast", "", __LINE__, "Overflowed output buffer.");
    return false;
  }
  *output_length = length;
  return true;
}

bool cf_toofast_decompress(const uint8_t *body, size_t body_length, uint8_t *output,
                           size_t raw_length) {
  toofast_state_t state;
  // The decoder only reads through the state's pointers.
  if (!toofast_init(&state, const_cast<uint8_t *>(body), body_length, raw_length)) return false;
  return toofast_decompress(&state, output, raw_length);
}

uint64_t cf_toofast_bound(uint64_t n) { return n + flag_bytes(n); }
