// XDR codecs of the ost message bodies, built field by field from the
// libtirpc primitives.  Wire order is the order of the fields in ost_xdr.h.
#include "plugin/ost_xdr.h"

#include <string.h>

// Each field step goes through this macro, so the first failing primitive ends the codec with
// FALSE. Fields before it are already done: after a failed decode the record can own some strings
// and still has to be freed with XDR_FREE. The do/while form makes it one statement, which the
// unbraced for loops below rely on.
#define X(call)      \
  do {               \
    if (!(call))     \
      return FALSE;  \
  } while (0)

// Handles the null pointers that xdr_string would refuse to encode. When decoding, xdr_string
// allocates the string if *s is null and otherwise writes into the buffer *s points to, so a
// record must be zeroed before it is decoded. An uninitialised pointer would be taken for a
// buffer.
static bool_t str_with_bound(XDR* x, char** s, u_int max) {
  // The substitute is a local, and only its address goes to xdr_string, so the caller's record
  // keeps its null pointer. On the wire this is just a zero length of four bytes.
  if (x->x_op == XDR_ENCODE && *s == nullptr) {
    char empty[1] = {0};
    char* p = empty;
    return xdr_string(x, &p, max);
  }
  // Lets a partly decoded or zeroed record be freed in one pass, because strings that were never
  // reached count as already released.
  if (x->x_op == XDR_FREE && *s == nullptr)
    return TRUE;
  // The bound counts characters without the NUL. A five-character string takes 12 bytes on the
  // wire: 4 for the length, 5 of text and 3 of padding. Freeing sets *s back to null.
  return xdr_string(x, s, max);
}

// A string of exactly 65536 characters passes and one of 65537 fails, when encoding as well as
// when decoding.
bool_t xdr_ost_string(XDR* x, char** s) { return str_with_bound(x, s, OST_XDR_STRING_MAX); }
bool_t xdr_ost_bounded_string(XDR* x, char** s, u_int max) { return str_with_bound(x, s, max); }

// These short wrappers fix the pointer type for each wire type, so a field whose type is changed
// in the header without its codec fails to compile instead of changing the wire size. The wire
// sizes are 8 bytes for u64 and 4 for u32, i32 and en.
static bool_t u64(XDR* x, uint64_t* v) { return xdr_uint64_t(x, v); }
static bool_t u32(XDR* x, uint32_t* v) { return xdr_uint32_t(x, v); }
static bool_t i32(XDR* x, int32_t* v) { return xdr_int32_t(x, v); }
static bool_t en(XDR* x, enum_t* v) { return xdr_enum(x, v); }
static bool_t str(XDR* x, char** s) { return xdr_ost_string(x, s); }

// ---- shared records -------------------------------------------------------

bool_t xdr_ost_image_def(XDR* x, ost_image_def* r) {
  X(str(x, &r->base_name));
  X(str(x, &r->date));
  X(str(x, &r->date2));
  X(str(x, &r->text));
  X(u32(x, &r->value_a));
  X(u32(x, &r->value_b));
  X(str(x, &r->short_text));
  return TRUE;
}

// The tail always travels, whatever app_name holds. Skipping it for other applications would shift
// every later field, so that choice is left to the copiers.
bool_t xdr_ost_image_def_v11(XDR* x, ost_image_def_v11* r) {
  X(xdr_ost_image_def(x, &r->def));
  X(str(x, &r->app_name));
  X(str(x, &r->app_text));
  X(str(x, &r->tail_text1));
  X(u32(x, &r->tail_u1));
  X(u32(x, &r->tail_u2));
  X(u32(x, &r->tail_u3));
  X(en(x, &r->tail_enum));
  X(u32(x, &r->tail_u4));
  X(u32(x, &r->tail_u5));
  X(str(x, &r->tail_text2));
  X(str(x, &r->tail_text3));
  return TRUE;
}

// Uses the short image definition, without the application tail, so it can't decode what
// xdr_ost_image_record encodes.
bool_t xdr_ost_image_info(XDR* x, ost_image_info* r) {
  X(xdr_ost_image_def(x, &r->def));
  X(str(x, &r->text512));
  X(str(x, &r->text1024));
  X(u64(x, &r->u64_a));
  X(u64(x, &r->u64_b));
  X(u32(x, &r->u32_a));
  X(u32(x, &r->u32_b));
  return TRUE;
}

// With all strings empty one record takes 112 bytes: 8 for lead, 28 for the basic definition, 44
// for the application tail, 8 for the two strings and 24 for the closing numbers.
bool_t xdr_ost_image_record(XDR* x, ost_image_record* r) {
  X(u64(x, &r->lead));
  X(xdr_ost_image_def_v11(x, &r->def));
  X(str(x, &r->text_a));
  X(str(x, &r->text_b));
  X(u64(x, &r->u64_a));
  X(u64(x, &r->u64_b));
  X(u32(x, &r->u32_a));
  X(u32(x, &r->u32_b));
  return TRUE;
}

// Three string bounds apply here: 1024 for text, 64 for label and the general one for name and
// text2048. A label of 65 characters fails the whole message in either direction; it is not cut.
bool_t xdr_ost_lsu_info(XDR* x, ost_lsu_info* r) {
  X(str(x, &r->name));
  X(u32(x, &r->u32_a));
  X(u32(x, &r->u32_b));
  X(xdr_ost_bounded_string(x, &r->text, OST_LSU_TEXT_MAX));
  X(str(x, &r->text2048));
  X(u32(x, &r->u32_c));
  X(u32(x, &r->u32_d));
  X(u64(x, &r->u64_a));
  X(u64(x, &r->u64_b));
  X(u64(x, &r->u64_c));
  X(xdr_ost_bounded_string(x, &r->label, OST_LABEL_MAX));
  return TRUE;
}

bool_t xdr_ost_lsu_info_v11(XDR* x, ost_lsu_info_v11* r) {
  X(xdr_ost_lsu_info(x, &r->info));
  X(u32(x, &r->u32_e));
  X(u32(x, &r->u32_f));
  return TRUE;
}

// Five numbers without a count before them, 40 bytes in all. The array size is lost in the
// pointer, so callers must pass an array of at least five.
static bool_t figures(XDR* x, uint64_t* f) {
  for (int i = 0; i < 5; i++)
    X(u64(x, &f[i]));
  return TRUE;
}

bool_t xdr_ost_lsu_prop(XDR* x, ost_lsu_prop* r) {
  X(str(x, &r->server_name));
  X(xdr_ost_lsu_info(x, &r->info));
  return figures(x, r->figures);
}

// Not an extension of the older layout at the end: the two extra words of the v11 info come before
// the figures and move them by 8 bytes. A reply must therefore be decoded with the codec of its
// own version.
bool_t xdr_ost_lsu_prop_v11(XDR* x, ost_lsu_prop_v11* r) {
  X(str(x, &r->server_name));
  X(xdr_ost_lsu_info_v11(x, &r->info));
  return figures(x, r->figures);
}

// Both arrays have a fixed length that is not sent. With empty strings the record takes 312 bytes:
// 4 + 12 + 260 for the 65 words + 32 for the 8 flags + 4.
bool_t xdr_ost_server_info(XDR* x, ost_server_info* r) {
  X(str(x, &r->server_name));
  X(u32(x, &r->u32_a));
  X(u32(x, &r->u32_b));
  X(u32(x, &r->u32_c));
  for (int i = 0; i < OST_CAPABILITY_WORDS; i++)
    X(u32(x, &r->capabilities[i]));
  for (int i = 0; i < OST_SERVER_FLAGS; i++)
    X(en(x, &r->flags[i]));
  X(str(x, &r->text));
  return TRUE;
}

// The kind goes first because the decoder needs it to know what follows. During XDR_FREE xdr_enum
// does nothing, so the switch then runs on the kind stored in the record.
bool_t xdr_ost_auth_attr(XDR* x, ost_auth_attr* r) {
  X(en(x, &r->kind));
  switch (r->kind) {
    case 0:
      return TRUE;
    case 1:
      // Raw bytes without a length. 64 is a multiple of four, so no padding follows.
      return xdr_opaque(x, r->attr, OST_AUTH_ATTR_LEN);
    default:
      return FALSE;
  }
}

// The kind must be unchanged between decoding and freeing. If a kind 0 record were switched to 1,
// the free would release user but leave password allocated.
bool_t xdr_ost_credential(XDR* x, ost_credential* r) {
  X(en(x, &r->kind));
  switch (r->kind) {
    case 0:
      X(str(x, &r->user));
      return str(x, &r->password);
    case 1:
      X(str(x, &r->user));
      return xdr_opaque(x, r->digest, OST_DIGEST_LEN);
    default:
      return FALSE;
  }
}

bool_t xdr_ost_lsu_repl_prop(XDR* x, ost_lsu_repl_prop* r) {
  X(str(x, &r->text_a));
  X(str(x, &r->text_b));
  return en(x, &r->kind);
}

bool_t xdr_ost_async_result(XDR* x, ost_async_result* r) {
  X(u64(x, &r->bytes));
  return u32(x, &r->error);
}

static bool_t event_text(XDR* x, char** s) { return xdr_ost_bounded_string(x, s, OST_EVENT_TEXT_MAX); }

// The type selects the union arm that is read, written or freed. The arms place their pointers
// differently, so the whole union must be zero before a decode, or old bytes would be taken for
// string buffers. Any type outside 1 to 5 fails in all three operations, including a free, where
// no arm is touched.
bool_t xdr_ost_event_detail(XDR* x, ost_event_detail* r) {
  X(en(x, &r->type));
  switch (r->type) {
    case 1:
      X(str(x, &r->u.t1.text));
      X(u64(x, &r->u.t1.value));
      X(i32(x, &r->u.t1.code));
      return event_text(x, &r->u.t1.message);
    case 2:
      X(u64(x, &r->u.t2.value));
      X(xdr_ost_lsu_prop(x, &r->u.t2.lsu));
      return event_text(x, &r->u.t2.message);
    case 3:
    case 4:
      X(i32(x, &r->u.t3.code));
      X(str(x, &r->u.t3.text));
      return event_text(x, &r->u.t3.message);
    case 5:
      X(u64(x, &r->u.t5.value));
      X(xdr_ost_image_record(x, &r->u.t5.image));
      return event_text(x, &r->u.t5.message);
    default:
      return FALSE;
  }
}

// Kind 0 carries three plain numbers, 16 bytes after the kind, and owns no heap memory. Kind 1
// hands over to the detail codec, which reads its own type next.
bool_t xdr_ost_event_body(XDR* x, ost_event_body* r) {
  X(en(x, &r->kind));
  switch (r->kind) {
    case 0:
      X(u64(x, &r->detached.length));
      X(en(x, &r->detached.type));
      return i32(x, &r->detached.value);
    case 1:
      return xdr_ost_event_detail(x, &r->detail);
    default:
      return FALSE;
  }
}

bool_t xdr_ost_event(XDR* x, ost_event* r) {
  X(u64(x, &r->lead));
  X(u64(x, &r->seq));
  X(str(x, &r->server_name));
  X(u64(x, &r->u64_a));
  return xdr_ost_event_body(x, &r->body);
}

// Only the half chosen by type is touched; the other keeps what it held. A zeroed record has type
// 0, so freeing it walks an empty server information and succeeds.
bool_t xdr_ost_event_payload(XDR* x, ost_event_payload* r) {
  X(en(x, &r->type));
  switch (r->type) {
    case 0:
      X(u64(x, &r->server.value));
      return xdr_ost_server_info(x, &r->server.info);
    case 1: {
      X(str(x, &r->dup.server_name));
      X(u64(x, &r->dup.total_fragments));
      // xdr_array works through a char**, hence the local copy of the pointer. Decoding allocates
      // a zeroed array when it is null, and a count of 0 leaves it null. Freeing releases the
      // strings of each record, then the array, and leaves null here.
      char* p = reinterpret_cast<char*>(r->dup.records.val);
      // The count is checked before anything is allocated, so 4097 records fail without an array.
      // The sizeof is the step from one element to the next in memory, not the wire size, which
      // varies with the strings.
      bool_t ok = xdr_array(x, &p, &r->dup.records.len, OST_XDR_ARRAY_MAX, sizeof(ost_image_record),
                            reinterpret_cast<xdrproc_t>(xdr_ost_image_record));
      // Kept even on failure, so that freeing the record frees a partial array.
      r->dup.records.val = reinterpret_cast<ost_image_record*>(p);
      return ok;
    }
    default:
      return FALSE;
  }
}

bool_t xdr_ost_status_reply(XDR* x, ost_status_reply* r) { return i32(x, &r->status); }

// The handle is on the wire whatever the status says. That holds for the replies below too: a
// status never decides whether the rest follows, so a failing reply must still carry its full
// body.
bool_t xdr_ost_handle_reply(XDR* x, ost_handle_reply* r) {
  X(i32(x, &r->status));
  return u64(x, &r->handle);
}

// ---- message bodies -------------------------------------------------------

bool_t xdr_ost_no_op_req(XDR* x, ost_no_op_req* r) { return i32(x, &r->value); }
bool_t xdr_ost_no_op_rep(XDR* x, ost_no_op_rep* r) { return en(x, &r->status); }

bool_t xdr_ost_open_server_req(XDR* x, ost_open_server_req* r) {
  X(str(x, &r->server_name));
  return en(x, &r->mode);
}

// The attribute comes before the status here, so a reply with an unknown attribute kind fails
// before its status is read.
bool_t xdr_ost_open_server_rep(XDR* x, ost_open_server_rep* r) {
  X(xdr_ost_auth_attr(x, &r->attr));
  return i32(x, &r->status);
}

// Status first, then the information. The by-name reply below has them the other way round, so the
// two codecs can't stand in for each other.
bool_t xdr_ost_get_server_prop_rep(XDR* x, ost_get_server_prop_rep* r) {
  X(i32(x, &r->status));
  return xdr_ost_server_info(x, &r->info);
}

bool_t xdr_ost_get_server_prop_byname_req(XDR* x, ost_get_server_prop_byname_req* r) {
  return str(x, &r->server_name);
}

bool_t xdr_ost_get_server_prop_byname_rep(XDR* x, ost_get_server_prop_byname_rep* r) {
  X(xdr_ost_server_info(x, &r->info));
  return en(x, &r->status);
}

bool_t xdr_ost_authenticate_client_req(XDR* x, ost_authenticate_client_req* r) {
  return xdr_ost_credential(x, &r->cred);
}

// The whole LSU information is sent, even when it is left empty: a zeroed record gives 56 bytes of
// it plus 4 for the last field.
bool_t xdr_ost_open_lsu_list_req(XDR* x, ost_open_lsu_list_req* r) {
  X(xdr_ost_lsu_info(x, &r->info));
  return i32(x, &r->all);
}

bool_t xdr_ost_list_handle_req(XDR* x, ost_list_handle_req* r) { return u64(x, &r->handle); }

bool_t xdr_ost_list_lsu_rep(XDR* x, ost_list_lsu_rep* r) {
  X(i32(x, &r->status));
  return xdr_ost_lsu_prop(x, &r->prop);
}

bool_t xdr_ost_lsu_name_req(XDR* x, ost_lsu_name_req* r) { return str(x, &r->lsu_name); }

// The length stands between the source and the target fields, unlike in the include request
// further down, where it comes last.
bool_t xdr_ost_copy_extent_req(XDR* x, ost_copy_extent_req* r) {
  X(u64(x, &r->src_handle));
  X(u64(x, &r->src_offset));
  X(u64(x, &r->length));
  X(str(x, &r->target_server));
  X(str(x, &r->target_repl_addr));
  X(str(x, &r->target_base_name));
  X(str(x, &r->target_date));
  X(u64(x, &r->target_offset));
  X(i32(x, &r->value));
  return u32(x, &r->timeout);
}

bool_t xdr_ost_copy_extent_rep(XDR* x, ost_copy_extent_rep* r) {
  X(i32(x, &r->status));
  return u64(x, &r->bytes);
}

bool_t xdr_ost_label_lsu_req(XDR* x, ost_label_lsu_req* r) {
  X(str(x, &r->lsu_name));
  return xdr_ost_bounded_string(x, &r->label, OST_LABEL_MAX);
}

bool_t xdr_ost_image_req(XDR* x, ost_image_req* r) {
  X(str(x, &r->lsu_name));
  X(xdr_ost_image_def(x, &r->def));
  return i32(x, &r->value);
}

bool_t xdr_ost_image_v3_req(XDR* x, ost_image_v3_req* r) {
  X(str(x, &r->lsu_name));
  X(xdr_ost_image_def(x, &r->def));
  X(i32(x, &r->value));
  return i32(x, &r->flags);
}

// XDR adds no alignment padding: the handle starts at byte 4 and the message is 16 bytes long. The
// struct in memory may be laid out differently, so it can't be copied to the wire directly.
bool_t xdr_ost_image_v2_rep(XDR* x, ost_image_v2_rep* r) {
  X(i32(x, &r->status));
  X(u64(x, &r->handle));
  return i32(x, &r->dm_port);
}

// The v2 reply with one more word at the end, 20 bytes in all.
bool_t xdr_ost_image_v3_rep(XDR* x, ost_image_v3_rep* r) {
  X(i32(x, &r->status));
  X(u64(x, &r->handle));
  X(i32(x, &r->dm_port));
  return i32(x, &r->flags);
}

bool_t xdr_ost_close_image_req(XDR* x, ost_close_image_req* r) {
  X(u64(x, &r->handle));
  return i32(x, &r->complete);
}

bool_t xdr_ost_reserve_lsuspace_req(XDR* x, ost_reserve_lsuspace_req* r) {
  X(u64(x, &r->handle));
  return u64(x, &r->bytes);
}

bool_t xdr_ost_write_image_req(XDR* x, ost_write_image_req* r) {
  X(u64(x, &r->u64_a));
  return u64(x, &r->u64_b);
}

bool_t xdr_ost_image_prop_rep(XDR* x, ost_image_prop_rep* r) {
  X(i32(x, &r->status));
  return xdr_ost_image_info(x, &r->info);
}

bool_t xdr_ost_image_prop_byname_req(XDR* x, ost_image_prop_byname_req* r) {
  X(str(x, &r->lsu_name));
  return xdr_ost_image_def(x, &r->def);
}

bool_t xdr_ost_open_image_list_req(XDR* x, ost_open_image_list_req* r) {
  X(str(x, &r->lsu_name));
  return i32(x, &r->type);
}

bool_t xdr_ost_list_image_rep(XDR* x, ost_list_image_rep* r) {
  X(i32(x, &r->status));
  return xdr_ost_image_def(x, &r->def);
}

bool_t xdr_ost_get_version_req(XDR* x, ost_get_version_req* r) {
  X(str(x, &r->server_name));
  X(i32(x, &r->min_version));
  X(i32(x, &r->max_version));
  return i32(x, &r->packed_version);
}

bool_t xdr_ost_get_version_rep(XDR* x, ost_get_version_rep* r) {
  X(i32(x, &r->status));
  return i32(x, &r->packed_version);
}

bool_t xdr_ost_config_get_auth_attr_req(XDR* x, ost_config_get_auth_attr_req* r) {
  return en(x, &r->mode);
}

bool_t xdr_ost_config_get_auth_attr_rep(XDR* x, ost_config_get_auth_attr_rep* r) {
  X(i32(x, &r->status));
  return xdr_ost_auth_attr(x, &r->attr);
}

// One body for the three request versions, where each version adds its numbers after those of the
// one before. With an empty tag the lengths are 76, 100 and 148 bytes.
static bool_t set_extent_fields(XDR* x, ost_zavo_set_extent_req* r, int version) {
  X(u64(x, &r->u64_a));
  X(u64(x, &r->u64_b));
  X(str(x, &r->tag));
  for (int i = 0; i < 7; i++)
    X(u64(x, &r->values[i]));
  // Tests with >= because version 3 also carries the version 2 block. Arrays above the given
  // version are neither read nor written, so after a decode they hold what the caller put there.
  if (version >= 2)
    for (int i = 0; i < 3; i++)
      X(u64(x, &r->v2[i]));
  if (version >= 3)
    for (int i = 0; i < 6; i++)
      X(u64(x, &r->v3[i]));
  return TRUE;
}

// The version is set by the choice of codec, not by a field. Only tag is heap memory, so any of
// the three can free the record.
bool_t xdr_ost_zavo_set_extent_req(XDR* x, ost_zavo_set_extent_req* r) { return set_extent_fields(x, r, 1); }
bool_t xdr_ost_zavo_set_extent_v2_req(XDR* x, ost_zavo_set_extent_req* r) { return set_extent_fields(x, r, 2); }
bool_t xdr_ost_zavo_set_extent_v3_req(XDR* x, ost_zavo_set_extent_req* r) { return set_extent_fields(x, r, 3); }

bool_t xdr_ost_zavo_get_extent_req(XDR* x, ost_zavo_get_extent_req* r) {
  X(u64(x, &r->handle));
  return u64(x, &r->offset);
}

bool_t xdr_ost_zavo_get_extent_rep(XDR* x, ost_zavo_get_extent_rep* r) {
  X(i32(x, &r->status));
  X(str(x, &r->tag));
  X(u64(x, &r->u64_a));
  return u64(x, &r->u64_b);
}

bool_t xdr_ost_zavo_tag_req(XDR* x, ost_zavo_tag_req* r) {
  X(u64(x, &r->value));
  return str(x, &r->tag);
}

bool_t xdr_ost_server_name_req(XDR* x, ost_server_name_req* r) { return str(x, &r->server_name); }

bool_t xdr_ost_get_server_config_rep(XDR* x, ost_get_server_config_rep* r) {
  X(i32(x, &r->status));
  X(u64(x, &r->config));
  return u32(x, &r->value);
}

// Five fixed numbers, always 40 bytes, and nothing to free.
bool_t xdr_ost_include_in_image_req(XDR* x, ost_include_in_image_req* r) {
  X(u64(x, &r->src_handle));
  X(u64(x, &r->src_offset));
  X(u64(x, &r->target_handle));
  X(u64(x, &r->target_offset));
  return u64(x, &r->length);
}

bool_t xdr_ost_include_in_image_rep(XDR* x, ost_include_in_image_rep* r) {
  X(i32(x, &r->status));
  return u64(x, &r->bytes);
}

bool_t xdr_ost_get_status_info_req(XDR* x, ost_get_status_info_req* r) { return i32(x, &r->subject); }

// The text is present on failure too, if only as an empty string, and has to be freed whatever the
// status is.
bool_t xdr_ost_status_text_rep(XDR* x, ost_status_text_rep* r) {
  X(i32(x, &r->status));
  return str(x, &r->text);
}

bool_t xdr_ost_lsu_repl_prop_open_req(XDR* x, ost_lsu_repl_prop_open_req* r) {
  X(str(x, &r->lsu_name));
  X(u32(x, &r->u32_a));
  return u32(x, &r->u32_b);
}

bool_t xdr_ost_lsu_repl_prop_list_rep(XDR* x, ost_lsu_repl_prop_list_rep* r) {
  X(i32(x, &r->status));
  return xdr_ost_lsu_repl_prop(x, &r->prop);
}

// Carries two full v11 definitions, so up to 23 strings. If the second definition fails to decode,
// the first is already allocated and is released by freeing the whole request.
bool_t xdr_ost_async_copy_image_req(XDR* x, ost_async_copy_image_req* r) {
  X(str(x, &r->text_a));
  X(i32(x, &r->i32_a));
  X(xdr_ost_image_def_v11(x, &r->src));
  X(str(x, &r->text_b));
  X(xdr_ost_image_def_v11(x, &r->dst));
  X(str(x, &r->text_c));
  return i32(x, &r->i32_b);
}

bool_t xdr_ost_async_op_req(XDR* x, ost_async_op_req* r) { return str(x, &r->op_id); }

bool_t xdr_ost_async_wait_req(XDR* x, ost_async_wait_req* r) {
  X(str(x, &r->op_id));
  return i32(x, &r->value);
}

bool_t xdr_ost_async_wait_rep(XDR* x, ost_async_wait_rep* r) {
  X(i32(x, &r->status));
  return xdr_ost_async_result(x, &r->result);
}

bool_t xdr_ost_lsu_prop_v11_rep(XDR* x, ost_lsu_prop_v11_rep* r) {
  X(i32(x, &r->status));
  return xdr_ost_lsu_prop_v11(x, &r->prop);
}

bool_t xdr_ost_get_event_req(XDR* x, ost_get_event_req* r) {
  X(u64(x, &r->next_seq));
  X(i32(x, &r->flags));
  return str(x, &r->server_name);
}

bool_t xdr_ost_get_event_rep(XDR* x, ost_get_event_rep* r) {
  X(i32(x, &r->status));
  return xdr_ost_event(x, &r->event);
}

bool_t xdr_ost_get_event_payload_req(XDR* x, ost_get_event_payload_req* r) {
  X(u64(x, &r->seq));
  X(i32(x, &r->start_fragment));
  return str(x, &r->server_name);
}

// The type travels twice, once here and once at the head of the payload. The payload's own copy
// selects what is decoded, so an encoder has to set both.
bool_t xdr_ost_get_event_payload_rep(XDR* x, ost_get_event_payload_rep* r) {
  X(i32(x, &r->status));
  X(en(x, &r->type));
  return xdr_ost_event_payload(x, &r->payload);
}

bool_t xdr_ost_delete_event_req(XDR* x, ost_delete_event_req* r) {
  X(u64(x, &r->seq));
  return str(x, &r->text);
}

// The payload has a variable length, and more can be read only after it has been decoded
// completely.
bool_t xdr_ost_add_detached_event_req(XDR* x, ost_add_detached_event_req* r) {
  X(str(x, &r->server_name));
  X(i32(x, &r->payload_type_i));
  X(en(x, &r->payload_type));
  X(xdr_ost_event_payload(x, &r->payload));
  return i32(x, &r->more);
}

bool_t xdr_ost_add_detached_event_rep(XDR* x, ost_add_detached_event_rep* r) {
  X(i32(x, &r->status));
  return u64(x, &r->event_id);
}

// Differs from the first request in its second field: a 64-bit event_id in place of
// payload_type_i.
bool_t xdr_ost_add_detached_event_contd_req(XDR* x, ost_add_detached_event_contd_req* r) {
  X(str(x, &r->server_name));
  X(u64(x, &r->event_id));
  X(en(x, &r->payload_type));
  X(xdr_ost_event_payload(x, &r->payload));
  return i32(x, &r->more);
}

// Five strings in array order with no count before them; a null entry is sent as an empty string
// and keeps its position.
bool_t xdr_ost_lsu_autorep_register_req(XDR* x, ost_lsu_autorep_register_req* r) {
  for (int i = 0; i < 5; i++)
    X(str(x, &r->texts[i]));
  return i32(x, &r->value);
}

bool_t xdr_ost_translate_rep_ipaddr_req(XDR* x, ost_translate_rep_ipaddr_req* r) {
  return str(x, &r->address);
}

// The text passes with the general string bound here. The shorter limit noted in the header is for
// the caller to keep.
bool_t xdr_ost_admin_alert_req(XDR* x, ost_admin_alert_req* r) {
  X(u64(x, &r->handle));
  X(u64(x, &r->pid));
  X(u64(x, &r->elapsed));
  X(str(x, &r->text));
  return u64(x, &r->flags);
}
