// bp_trans_open: Open, Close and End.
#include "vuridodid/lib/proto/bp_trans_open.h"

#include <cstdio>
#include <cstring>

#include "lib_quillon_c/compress/compress.h"
#include "lib_quillon_c/core/endian_conv.h"
#include "lib_quillon_c/io/log.h"
#include "lib_quillon_c/net/clientsv.h"
#include "lib_quillon_c/net/rs_net_addr.h"
#include "lib_quillon_c/sig/blocklet_parser.h"
#include "lib_quillon_c/sig/rs_compress_set.h"
#include "lib_quillon_c/text/rope.h"
#include "lib_quillon_c/text/rs_string.h"
#include "vuridodid/lib/access/bp_config.h"
#include "vuridodid/lib/access/bp_server_registry.h"
#include "vuridodid/lib/handle/bp_handle.h"
#include "vuridodid/lib/base/bp_local_store.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/lib/proto/bp_trans.h"

namespace {

error_stack_t *bad_value(const char *text) { return es_new(ES_CODE_SETTING_RANGE, "%s", text); }

// A decimal channel as a signed 64-bit value; false when it does not convert.
bool read_number(transact_t *tr, uint32_t channel, int64_t *value, bool *empty) {
  char text[BP_TRANS_TEXT_MAX + 1];
  bp_trans_read_text(tr, channel, text, sizeof text);
  // The empty pointer also selects the rule: with null the value is mandatory and empty text makes
  // the function return false; otherwise empty text is accepted as 0 and reported through *empty.
  if (empty != nullptr) *empty = *text == 0;
  if (*text == 0) {
    *value = 0;
    return empty != nullptr;
  }
  // The converter returns null on success and a message otherwise; the message is dropped because
  // each caller reports its own text.
  return rs_string_to_i64(text, value) == nullptr;
}

// The reply values in order; the first one that fails ends the exchange.
error_stack_t *read_settings(transact_t *tr, bp_settings_t *settings, uint32_t *settings_count,
                             uint64_t *compression_set, rope_t *directory) {
  // Values stay signed 64-bit until their range is checked. Narrowed first, a parser number of
  // 4294967297 would turn into 1 and could pass the lookup.
  int64_t parser = 0, min = 0, mean = 0, max = 0, hash = 0, tag = 0, retrieve = 0, store = 0;
  if (!read_number(tr, 2, &parser, nullptr) || parser < 0 || parser > 0xFFFF ||
      blocklet_parser_lookup(static_cast<uint32_t>(parser)) == nullptr)
    return bad_value("The server sent an unknown Vuridodid blocklet parser.");
  // Each value is stored as soon as it is accepted, so after a later failure settings holds a
  // partial mix and must not be used.
  bp_settings_set(settings, BP_SETTING_BLOCKLET_PARSER, parser);
  if (!read_number(tr, 3, &min, nullptr) || min < 0)
    return bad_value("Could not parse minimum blocklet length sent from server.");
  bp_settings_set(settings, BP_SETTING_MINIMUM_BLOCKLET_LENGTH, min);
  if (!read_number(tr, 4, &mean, nullptr) || mean < 0)
    return bad_value("Could not parse mean blocklet length sent from server.");
  bp_settings_set(settings, BP_SETTING_MEAN_BLOCKLET_LENGTH, mean);
  if (!read_number(tr, 5, &max, nullptr) || max < 0)
    return bad_value("Could not parse maximum blocklet length sent from server.");
  // Lengths the cut code cannot run with are refused here, not met there.
  const char *range = blocklet_parser_lengths_check(static_cast<uint32_t>(parser), static_cast<uint64_t>(min),
                                                    static_cast<uint64_t>(mean), static_cast<uint64_t>(max));
  // The three lengths are judged together, which is possible only once the maximum has been read;
  // the minimum and mean are already stored by then. The checker's reason is added to the general
  // error.
  if (range != nullptr) {
    error_stack_t *e = bad_value("The server sent blocklet lengths this client cannot use.");
    es_add(e, "%s", range);
    return e;
  }
  bp_settings_set(settings, BP_SETTING_MAXIMUM_BLOCKLET_LENGTH, max);
  if (!read_number(tr, 6, &hash, nullptr) || hash < 0 || hash > 0xFFFF ||
      bp_settings_hash_signature(hash) == 27)
    return bad_value("The server sent an unknown Vuridodid hash function.");
  bp_settings_set(settings, BP_SETTING_HASH_FUNCTION, hash);
  // Accepts 0, 1 and 2.
  if (!read_number(tr, 7, &tag, nullptr) || tag < 0 || tag >= 3)
    return bad_value("The server sent an unknown BLOB tag algorithm.");
  bp_settings_set(settings, BP_SETTING_BLOB_TAG, tag);
  // Zero is refused along with negative sizes, and the sign test comes first so that the cast
  // cannot turn a negative number into a huge one. Channel 9 is handled before 8, so if both are
  // bad the retrieve size is the one reported.
  if (!read_number(tr, 9, &retrieve, nullptr) || retrieve <= 0 ||
      static_cast<uint64_t>(retrieve) > BP_OPEN_BUFFER_MAX)
    return bad_value("Could not parse retrieve buffer size sent from server.");
  bp_settings_set(settings, BP_SETTING_RETRIEVE_BUFFER_SIZE, retrieve);
  if (!read_number(tr, 8, &store, nullptr) || store <= 0 ||
      static_cast<uint64_t>(store) > BP_OPEN_BUFFER_MAX)
    return bad_value("Could not parse store buffer size sent from server.");
  bp_settings_set(settings, BP_SETTING_STORE_BUFFER_SIZE, store);
  int64_t compression = 0, repository = 0;
  bool empty = false;
  // An empty channel is allowed and stores 0 without a lookup. A value that is sent must lie in 0
  // to 255 and name an algorithm with a description.
  if (!read_number(tr, 11, &compression, &empty) ||
      (!empty && (compression < 0 || compression > 0xFF ||
                  compress_algorithm_description(static_cast<uint32_t>(compression)) == nullptr)))
    return bad_value("Could not parse compression algorithm sent from server.");
  bp_settings_set(settings, BP_SETTING_COMPRESSION_FUNCTION, compression);
  // Negative numbers are deliberately accepted: the server sends the unsigned 64-bit ID as a
  // signed one. An ID of 18446744073709551615 travels as "-1", and the cast below restores it. An
  // empty channel gives 0.
  if (!read_number(tr, 12, &repository, &empty))
    return bad_value("Could not parse repository ID sent from server.");
  bp_settings_set_creation_id(settings, static_cast<uint64_t>(repository));
  char count[BP_TRANS_TEXT_MAX + 1];
  bp_trans_read_text(tr, 14, count, sizeof count);
  *settings_count = 0xFFFFFFFFu;
  // An empty channel leaves the count at 0xFFFFFFFF, which marks that the server sent none.
  if (*count != 0) {
    const char *message = rs_string_to_u32(count, settings_count);
    if (message != nullptr)
      return es_new(ES_CODE_VD_NETWORK, "Could not parse settings count sent from server: %s", message);
  }
  // Empty when the server did not take this client to be on its own host.
  bp_trans_read_rope(tr, 10, directory, 4096);
  uint8_t set[8];
  // The set travels as 8 big-endian bytes. When they cannot be read, it is built from the single
  // algorithm of channel 11, or left at 0 if that was 0 or empty.
  if (bp_trans_read_exact(tr, 13, set, 8)) {
    *compression_set = en_load_be64(set);
  } else {
    *compression_set = 0;
    if (compression != 0) *compression_set = rs_compress_set_add(0, static_cast<uint32_t>(compression));
  }
  return nullptr;
}

void write_number(transact_t *tr, uint32_t channel, int64_t value) {
  // The longest value, -9223372036854775808, needs 20 characters and the terminator.
  char text[32];
  snprintf(text, sizeof text, "%lld", static_cast<long long>(value));
  bp_trans_write_text(tr, channel, text);
}

// A client on the server's own host: its address is one of this host's
// (the one it reached, or loopback).
bool same_host(client_server_t *cs) {
  const rs_net_addr_t *remote = cs_remote_addr(cs);
  // Catches a local client that connected through the host's outward address instead of loopback.
  if (rs_net_addr_equal(remote, cs_local_addr(cs))) return true;
  bool loopback = false;
  error_stack_t *e = rs_net_addr_match(remote, "127.*.*.*,::1", &loopback);
  es_free(e);
  // A failed match counts as not local, so the directory is then withheld. The pointer is only
  // compared with null after es_free, never followed.
  return e == nullptr && loopback;
}

}  // namespace

// The output parameters are complete only when null is returned: a server error leaves them
// untouched, and a bad reply value leaves them partly filled.
error_stack_t *bp_trans_open_client(transact_t *tr, bool foreground, bp_settings_t *settings,
                                    uint32_t *settings_count, uint64_t *compression_set,
                                    rope_t *directory) {
  return bp_trans_client_guard(tr, [&](error_stack_t **held) {
    bp_trans_write_text(tr, 0, "Open");
    bp_trans_write_text(tr, 1, foreground ? "RecoverForeground" : "RecoverBackground");
    tr_send_eot(tr);
    tr_receive_until_eot(tr);
    *held = bp_trans_read_error_stack(tr, 0, 1);
    // The server fills channels 2 to 14 only when the open succeeded, so they are not looked at
    // after an error.
    if (*held == nullptr) *held = read_settings(tr, settings, settings_count, compression_set, directory);
    tr_end(tr);
    return *held;
  });
}

int bp_trans_open_server(transact_t *tr, log_t *log, bp_vserver_t *vserver,
                         bp_server_access_t *access, bp_handle_t **handle) {
  *handle = nullptr;
  // Created outside the guarded body and destroyed in the second callable, so the body itself
  // never has to release it.
  rope_t *directory = rope_create_str(nullptr);
  int result = bp_trans_server_guard(log, [&](error_stack_t **held) {
    tr_receive_until_eot(tr);
    char mode[BP_TRANS_TEXT_MAX + 1];
    bp_trans_read_text(tr, 1, mode, sizeof mode);
    // Any text other than exactly "RecoverForeground", including an empty channel, selects
    // background recovery.
    uint32_t open_mode = strcmp(mode, "RecoverForeground") == 0 ? BP_OPEN_RECOVER_FOREGROUND
                                                                : BP_OPEN_RECOVER_BACKGROUND;
    *held = bp_server_access_open_handle_mode(access, tr, vserver, open_mode, handle);
    bp_trans_write_error_stack(tr, *held, 0, 1);
    // The error has already been written for the client, so it is logged and freed here, and the
    // held pointer is cleared to keep the guard from meeting a freed error. The body still returns
    // 0, since the request was answered.
    if (*held != nullptr) {
      bp_trans_log_and_free(log, *held);
      *held = nullptr;
    } else {
      // The channel numbers below must agree with those in read_settings(), which also refuses
      // out-of-range values.
      bp_settings_t *s = bp_handle_get_settings(*handle);
      write_number(tr, 2, bp_settings_get(s, BP_SETTING_BLOCKLET_PARSER));
      write_number(tr, 3, bp_settings_get(s, BP_SETTING_MINIMUM_BLOCKLET_LENGTH));
      write_number(tr, 4, bp_settings_get(s, BP_SETTING_MEAN_BLOCKLET_LENGTH));
      write_number(tr, 5, bp_settings_get(s, BP_SETTING_MAXIMUM_BLOCKLET_LENGTH));
      write_number(tr, 6, bp_settings_get(s, BP_SETTING_HASH_FUNCTION));
      write_number(tr, 7, bp_settings_get(s, BP_SETTING_BLOB_TAG));
      write_number(tr, 8, bp_settings_get(s, BP_SETTING_STORE_BUFFER_SIZE));
      write_number(tr, 9, bp_settings_get(s, BP_SETTING_RETRIEVE_BUFFER_SIZE));
      // A remote client has no use for the server's paths.
      if (same_host(tr_connection(tr))) bp_handle_get_root_dir(*handle, directory);
      bp_trans_write_text(tr, 10, rope_str(directory));
      write_number(tr, 11, bp_settings_get(s, BP_SETTING_COMPRESSION_FUNCTION));
      // IDs from 2^63 up become negative here; the client's cast back to unsigned undoes it.
      write_number(tr, 12, static_cast<int64_t>(bp_settings_get_creation_id(s)));
      uint8_t set[8];
      en_store_be64(set, rs_compress_set_available());
      tr_write_bytes_eoc(tr, 13, set, 8);
      char count[16];
      // At most ten digits, 4294967295, so 16 bytes are enough.
      snprintf(count, sizeof count, "%u", bp_settings_count(s));
      bp_trans_write_text(tr, 14, count);
    }
    // Reached on both paths: a refused open sends only the error channels before the end of
    // transmission.
    tr_send_eot(tr);
    tr_end(tr);
    return 0;
  }, [&] {
    rope_destroy(directory);
  });
  return result;
}

error_stack_t *bp_trans_close_client(transact_t *tr) {
  return bp_trans_client_guard(tr, [&](error_stack_t **held) {
    bp_trans_write_text(tr, 0, "Close");
    tr_send_eot(tr);
    tr_receive_until_eot(tr);
    *held = bp_trans_read_error_stack(tr, 0, 1);
    tr_end(tr);
    return *held;
  });
}

int bp_trans_close_server(transact_t *tr, log_t *log, bp_vserver_t *vserver,
                          bp_server_access_t *access) {
  return bp_trans_server_guard(log, [&](error_stack_t **held) {
    tr_receive_until_eot(tr);
    *held = bp_server_access_close_vuridodid(access, tr, vserver);
    // Replies on channels 0 and 1, where bp_trans_close_client() looks for the error.
    return bp_trans_server_reply(tr, log, held, 0, 1, 0);
  });
}

// Unlike the Open and Close halves, neither End half calls tr_end itself.
error_stack_t *bp_trans_end_client(transact_t *tr) {
  return bp_trans_client_guard(tr, [&](error_stack_t **held) {
    bp_trans_write_text(tr, 0, "End");
    tr_send_eot(tr);
    *held = bp_trans_read_error_stack(tr, 0, 1);
    tr_receive_until_eot(tr);
    return *held;
  });
}

int bp_trans_end_server(transact_t *tr) {
  // There is no operation that could fail, so the reply is always an empty error stack, and no log
  // is handed to the guard.
  return bp_trans_server_guard(nullptr, [&](error_stack_t **) {
    tr_receive_until_eot(tr);
    bp_trans_write_error_stack(tr, nullptr, 0, 1);
    tr_send_eot(tr);
    return 0;
  });
}
