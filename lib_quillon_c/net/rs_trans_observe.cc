// Observation tables over transaction channels.
#include "lib_quillon_c/net/rs_trans_observe.h"

#include <vector>

#include "lib_quillon_c/core/endian_conv.h"
#include "lib_quillon_c/core/exception.h"
#include "lib_quillon_c/core/objtable.h"
#include "lib_quillon_c/text/rope.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/net/transact.h"

namespace {

// Carries observation tables over transaction channels, either one table's records on a channel
// the caller picks or a list of tables on three fixed channels. For each table in a list the
// sender writes a 4-byte big-endian length, the records and a flag byte; the receiver goes on as
// long as flag bytes are available. Channel calls may raise an exception that does not unwind the
// stack, so reading and the list functions catch tr_error and return it as an error stack, and
// raise other exceptions again.
enum : uint32_t { kLengthChannel = 2, kRecordChannel = 3, kFlagChannel = 4 };

const char kReceiveError[] = "Error receiving observation data.";

void drop_rope(rope_t *rope) {
  if (rope != nullptr) rope_destroy(rope);
}

// What a transaction exception becomes: the transaction's error merged after
// an earlier one, or a plain text when the transaction holds none.
error_stack_t *exception_error(transact_t *tr, error_stack_t *earlier) {
  error_stack_t *e = tr_error_copy(tr);
  if (e == nullptr) e = es_new(ES_CODE_GENERIC, "Network transaction exception error.");
  return es_merge(earlier, e);
}

// Takes exactly n bytes that are already received, or waits for them; false
// when the channel ended first. May raise tr_error.
bool take_exact(transact_t *tr, uint32_t channel, void *buffer, uint64_t n) {
  if (n == 0) return true;
  if (!tr_wait_available(tr, channel, n)) return false;
  return tr_channel_take(tr, channel, buffer, n) == n;
}

// Expects that the caller has seen a flag byte available. The list grows only when a whole table
// was received and decoded.
error_stack_t *receive_one(array_t *list, transact_t *tr) {
  unsigned char flag = 0;
  // Taking the flag is what moves the caller's loop forward; its value is not looked at.
  tr_channel_take(tr, kFlagChannel, &flag, 1);
  unsigned char be[4];
  if (!take_exact(tr, kLengthChannel, be, sizeof be))
    return es_new(ES_CODE_GENERIC, kReceiveError);
  uint64_t length = en_load_be32(be);
  // The length must cover whole records. Zero passes and stands for a table without records.
  if (length % OBSERVE_RECORD_SIZE != 0) return es_new(ES_CODE_GENERIC, kReceiveError);
  // The wait may raise: nothing with a destructor may be alive across it.
  if (length > 0 && !tr_wait_available(tr, kRecordChannel, length))
    return es_new(ES_CODE_GENERIC, kReceiveError);
  std::vector<unsigned char> records(length);
  if (tr_channel_take(tr, kRecordChannel, records.data(), length) != length)
    return es_new(ES_CODE_GENERIC, kReceiveError);
  observe_t *o = nullptr;
  error_stack_t *e = rs_observe_deserialise(length, records.data(), &o);
  if (e != nullptr) {
    // Decoding can fail with an object already made, which nobody else would destroy.
    if (o != nullptr) rs_observe_destroy(o);
    return e;
  }
  // The list's elements are pointers, so the address of the pointer is passed, and the object now
  // belongs to the list's owner.
  array_append(list, &o);
  return nullptr;
}

}  // namespace

error_stack_t *rs_observe_write_channel(observe_t *observe, transact_t *tr, uint32_t channel) {
  uint64_t length = 0;
  rope_t *records = nullptr;
  error_stack_t *e = rs_observe_serialise(observe, &length, &records);
  if (e == nullptr) e = tr_write(tr, channel, rope_data(records), length, true);
  // Released whether or not the write succeeded; the rope may still be null when serialising
  // failed.
  drop_rope(records);
  return e;
}

error_stack_t *rs_observe_read_channel(observe_t *observe, transact_t *tr, uint32_t channel) {
  rs_observe_check(observe, CHECK_QUICK);
  // Locals the protected code changes are volatile: a raise does not unwind.
  unsigned char *volatile bytes = nullptr;
  error_stack_t *volatile result = nullptr;
  exception_t frame;
  if (EX_PUSH(frame) == 0) {
    uint64_t available = tr_channel_available(tr, channel);
    // Takes what has arrived without waiting for more. With nothing available, observe keeps its
    // values and the result is null.
    if (available > 0) {
      bytes = new unsigned char[available];
      uint64_t got = tr_channel_take(tr, channel, bytes, available);
      if (!rs_observe_load_records(observe, got, bytes)) result = es_new(ES_CODE_GENERIC, kReceiveError);
    }
    EX_POP(frame);
  } else {
    // Popped first, so that raising again below reaches the caller's frame and not this one.
    EX_POP(frame);
    if (_exstate()->description != tr_error) {
      // Raising again leaves the function without reaching the delete at its end.
      delete[] bytes;
      _exrai(_exstate()->description);
    }
    result = exception_error(tr, result);
  }
  delete[] bytes;
  return result;
}

void rs_observe_trans_setup(transact_t *tr) {
  for (uint32_t channel : {kLengthChannel, kRecordChannel, kFlagChannel})
    tr_set_buffering(tr, channel, TR_BUFFER_NONE, 1024);
}

error_stack_t *rs_observe_send_list(array_t *list, transact_t *tr) {
  error_stack_t *volatile result = nullptr;
  rope_t *volatile records = nullptr;
  exception_t frame;
  if (EX_PUSH(frame) == 0) {
    for (uint64_t i = 0; i < array_count(list) && result == nullptr; i++) {
      observe_t *o = *static_cast<observe_t **>(array_get(list, i));
      uint64_t length = 0;
      rope_t *r = nullptr;
      result = rs_observe_serialise(o, &length, &r);
      // Copied to the volatile variable so that the handler can release the rope if a write
      // raises.
      records = r;
      if (result != nullptr) break;
      unsigned char be[4];
      // The length travels as 32 bits, so one table's records may take at most 4294967295 bytes.
      en_store_be32(be, static_cast<uint32_t>(length));
      unsigned char flag = 1;
      tr_write_bytes(tr, kLengthChannel, be, sizeof be);
      tr_write_bytes(tr, kRecordChannel, rope_data(records), length);
      // Written last: the receiver starts on a table when it sees this byte.
      tr_write_bytes(tr, kFlagChannel, &flag, 1);
      drop_rope(records);
      // Cleared so that neither the handler nor the final drop destroys the rope a second time.
      records = nullptr;
    }
    EX_POP(frame);
  } else {
    EX_POP(frame);
    if (_exstate()->description != tr_error) {
      drop_rope(records);
      _exrai(_exstate()->description);
    }
    result = exception_error(tr, result);
  }
  drop_rope(records);
  return result;
}

// Tables received before an error stay in the list, so the caller has to destroy them in that case
// too.
error_stack_t *rs_observe_receive_list(array_t *list, transact_t *tr) {
  error_stack_t *volatile result = nullptr;
  exception_t frame;
  if (EX_PUSH(frame) == 0) {
    while (result == nullptr && tr_channel_available(tr, kFlagChannel) > 0) result = receive_one(list, tr);
    EX_POP(frame);
  } else {
    EX_POP(frame);
    if (_exstate()->description != tr_error) _exrai(_exstate()->description);
    result = exception_error(tr, result);
  }
  return result;
}
