// Ost message bodies: the records that follow the ost header on the wire and
// their XDR codecs.  Every codec encodes, decodes and frees (XDR_FREE) its
// record; decoded strings are heap pointers owned by the record.  Strings and
// arrays received from the appliance are bounded, so a hostile length fails
// the message instead of allocating without limit.  A null string is encoded
// as the empty string.
#ifndef ORVIK_PLUGIN_OST_XDR_H
#define ORVIK_PLUGIN_OST_XDR_H

#include <rpc/types.h>
#include <rpc/xdr.h>
#include <stddef.h>
#include <stdint.h>

// Bound of every string the protocol leaves unbounded.
#define OST_XDR_STRING_MAX 65536u
// Bound of the image-record array of an event payload.
#define OST_XDR_ARRAY_MAX 4096u
// Wire bounds the protocol gives.
#define OST_LSU_TEXT_MAX 1024u
// The count leaves out the NUL, so a decoded label of full length occupies 65 bytes.
#define OST_LABEL_MAX 64u
// Applies to the closing message of every event type; the other strings of an event use their own
// bounds.
#define OST_EVENT_TEXT_MAX 2048u
// Sent as raw bytes, so the value may contain zeros and has no NUL at its end. It must not be
// handled as a C string.
#define OST_AUTH_ATTR_LEN 64u
#define OST_DIGEST_LEN 16u
// Part of the wire format. The count is not sent, so another value here would make every field
// after the words decode from the wrong place.
#define OST_CAPABILITY_WORDS 65
// Each flag takes a full four-byte enum on the wire, 32 bytes together.
#define OST_SERVER_FLAGS 8

// Primitive helpers shared by the codecs.
bool_t xdr_ost_string(XDR* x, char** s);                  // bounded by OST_XDR_STRING_MAX
// Decodes into *s if it is not null, and that buffer then needs room for max + 1 bytes. With a
// null *s the string is allocated. Null is accepted for encoding and freeing as well.
bool_t xdr_ost_bounded_string(XDR* x, char** s, u_int max);

// ---- shared records -------------------------------------------------------

typedef struct ost_image_def {
  // The sizes noted here are those of the host fields, not wire limits. A decoded string may be
  // longer, up to the general bound, and is cut only when it is copied to the host: a field of
  // 1024 keeps 1023 characters and the NUL.
  char* base_name;  // host field 1024
  char* date;       // 32
  char* date2;      // 32
  char* text;       // 1024
  uint32_t value_a;
  uint32_t value_b;
  char* short_text;  // 16
} ost_image_def;

// The basic definition comes first, both here and on the wire, and can be passed on its own to
// code that takes an ost_image_def.
typedef struct ost_image_def_v11 {
  ost_image_def def;
  char* app_name;   // 64; the tail matters only for "NetBackup"
  char* app_text;   // 32
  char* tail_text1; // 512
  uint32_t tail_u1;
  uint32_t tail_u2;
  uint32_t tail_u3;
  // Carried as a plain integer. The codec does no range check, so a decoded value may be one that
  // the receiver doesn't know.
  enum_t tail_enum;
  uint32_t tail_u4;
  uint32_t tail_u5;
  char* tail_text2;  // 512
  char* tail_text3;  // 1024
} ost_image_def_v11;

// Owns seven strings: five in def and two of its own. They are released together by
// xdr_ost_image_info under XDR_FREE.
typedef struct ost_image_info {
  ost_image_def def;
  char* text512;
  char* text1024;
  uint64_t u64_a;
  uint64_t u64_b;
  uint32_t u32_a;
  uint32_t u32_b;
} ost_image_info;

// The element type of the payload array. It owns twelve strings, ten of them inside def, so a
// record copied by plain assignment shares them with the original and only one of the two may be
// freed.
typedef struct ost_image_record {
  uint64_t lead;
  ost_image_def_v11 def;
  char* text_a;
  char* text_b;
  uint64_t u64_a;
  uint64_t u64_b;
  uint32_t u32_a;
  uint32_t u32_b;
} ost_image_record;

// May be encoded with any of its four strings null. Zero the record before decoding, since a
// non-null pointer is used as the target buffer.
typedef struct ost_lsu_info {
  char* name;  // host field 1024
  uint32_t u32_a;
  uint32_t u32_b;
  char* text;      // wire bound 1024
  char* text2048;  // host field 2048
  uint32_t u32_c;
  uint32_t u32_d;
  uint64_t u64_a;
  uint64_t u64_b;  // the host record always gets 262144 from a reply
  uint64_t u64_c;
  char* label;  // wire bound 64
} ost_lsu_info;

// Keeps the older record whole as its first member, so code for the older version can work on
// &info without a conversion.
typedef struct ost_lsu_info_v11 {
  ost_lsu_info info;
  uint32_t u32_e;
  uint32_t u32_f;
} ost_lsu_info_v11;

// The strings have two levels of nesting, server_name here and four more in info; the codec frees
// them all.
typedef struct ost_lsu_prop {
  char* server_name;  // 512
  ost_lsu_info info;
  uint64_t figures[5];
} ost_lsu_prop;

// Same members as ost_lsu_prop except for the type of info. The two differ in size and in the
// place of figures, so one must not be cast to the other.
typedef struct ost_lsu_prop_v11 {
  char* server_name;
  ost_lsu_info_v11 info;
  uint64_t figures[5];
} ost_lsu_prop_v11;

// The fixed arrays sit in the record itself; only server_name and text are heap memory.
typedef struct ost_server_info {
  char* server_name;  // 512
  uint32_t u32_a;
  uint32_t u32_b;
  uint32_t u32_c;
  uint32_t capabilities[OST_CAPABILITY_WORDS];
  enum_t flags[OST_SERVER_FLAGS];
  char* text;  // 512
} ost_server_info;

// Look at attr only when kind is 1. With kind 0 the codec leaves these bytes as they were, so they
// may be left over from earlier use.
typedef struct ost_auth_attr {
  enum_t kind;  // 0 none, 1 attribute
  char attr[OST_AUTH_ATTR_LEN];
} ost_auth_attr;

// The user is valid for both kinds. The member that does not belong to the kind is not sent,
// filled or freed, so a password set in a kind 1 record stays the caller's to release.
typedef struct ost_credential {
  enum_t kind;  // 0 user and password, 1 user and digest
  char* user;
  char* password;  // kind 0
  char digest[OST_DIGEST_LEN];  // kind 1
} ost_credential;

// Despite its name, kind selects nothing here: both strings and the kind are always present.
typedef struct ost_lsu_repl_prop {
  char* text_a;
  char* text_b;
  enum_t kind;
} ost_lsu_repl_prop;

// Plain numbers, 12 bytes on the wire with the byte count first. There is nothing to free.
typedef struct ost_async_result {
  uint64_t bytes;
  uint32_t error;
} ost_async_result;

// The arms share memory, so type also tells who owns what. Set it before filling an arm, and don't
// change it until the record has been freed, or the free would take another arm's bytes for string
// pointers.
typedef struct ost_event_detail {
  enum_t type;  // 1 to 5
  union {
    struct { char* text; uint64_t value; int32_t code; char* message; } t1;
    struct { uint64_t value; ost_lsu_prop lsu; char* message; } t2;
    struct { int32_t code; char* text; char* message; } t3;  // also type 4
    struct { uint64_t value; ost_image_record image; char* message; } t5;
  } u;
} ost_event_detail;

// The two forms lie side by side, not in a union, and kind says which of them is valid. A zeroed
// body is a valid kind 0 body with zero values.
typedef struct ost_event_body {
  enum_t kind;  // 0 detached payload, 1 inline
  struct { uint64_t length; enum_t type; int32_t value; } detached;
  ost_event_detail detail;
} ost_event_body;

// Only server_name and an inline detail hold heap memory. A zeroed event can be freed without
// harm, since its body is then of kind 0.
typedef struct ost_event {
  uint64_t lead;
  uint64_t seq;
  char* server_name;
  uint64_t u64_a;
  ost_event_body body;
} ost_event;

// Server information and duplication data have separate storage, so filling one does not disturb
// the other. Only the one named by type is encoded or freed.
typedef struct ost_event_payload {
  enum_t type;  // 0 server information, 1 image duplication
  struct { uint64_t value; ost_server_info info; } server;
  struct {
    char* server_name;
    // Does not size the array that follows; this has its own len.
    uint64_t total_fragments;
    // Encoding walks len elements from val, so the two must agree, and len must be 0 when val is
    // null. More than 4096 elements can't be encoded in one payload. Freeing clears val but leaves
    // len as it was.
    struct { u_int len; ost_image_record* val; } records;
  } dup;
} ost_event_payload;

typedef struct ost_status_reply {
  int32_t status;
} ost_status_reply;

// Takes 12 bytes on the wire, with the handle directly after the status.
typedef struct ost_handle_reply {
  int32_t status;
  uint64_t handle;
} ost_handle_reply;

// FALSE from any of these codecs leaves the stream in the middle of the record, so the rest of
// that message can't be decoded. To release a record, run the same codec on it with XDR_FREE, for
// instance through xdr_free.
bool_t xdr_ost_image_def(XDR* x, ost_image_def* r);
bool_t xdr_ost_image_def_v11(XDR* x, ost_image_def_v11* r);
bool_t xdr_ost_image_info(XDR* x, ost_image_info* r);
bool_t xdr_ost_image_record(XDR* x, ost_image_record* r);
bool_t xdr_ost_lsu_info(XDR* x, ost_lsu_info* r);
bool_t xdr_ost_lsu_info_v11(XDR* x, ost_lsu_info_v11* r);
bool_t xdr_ost_lsu_prop(XDR* x, ost_lsu_prop* r);
bool_t xdr_ost_lsu_prop_v11(XDR* x, ost_lsu_prop_v11* r);
bool_t xdr_ost_server_info(XDR* x, ost_server_info* r);
bool_t xdr_ost_auth_attr(XDR* x, ost_auth_attr* r);
bool_t xdr_ost_credential(XDR* x, ost_credential* r);
bool_t xdr_ost_lsu_repl_prop(XDR* x, ost_lsu_repl_prop* r);
bool_t xdr_ost_async_result(XDR* x, ost_async_result* r);
// Needs a type from 1 to 5 even for a free. A zeroed detail has type 0 and gives FALSE, though it
// holds nothing to release.
bool_t xdr_ost_event_detail(XDR* x, ost_event_detail* r);
bool_t xdr_ost_event_body(XDR* x, ost_event_body* r);
bool_t xdr_ost_event(XDR* x, ost_event* r);
// Takes the array along with the strings inside its records; callers don't free the records one by
// one.
bool_t xdr_ost_event_payload(XDR* x, ost_event_payload* r);
bool_t xdr_ost_status_reply(XDR* x, ost_status_reply* r);
bool_t xdr_ost_handle_reply(XDR* x, ost_handle_reply* r);

// ---- message bodies (request "_req", reply "_rep") -----------------------

typedef struct ost_no_op_req { int32_t value; } ost_no_op_req;
// An enum and an int32 look the same on the wire, four bytes each, so the different type of this
// status matters only to C++ code.
typedef struct ost_no_op_rep { enum_t status; } ost_no_op_rep;

typedef struct ost_open_server_req { char* server_name; enum_t mode; } ost_open_server_req;
// The members stand in wire order, with the status last, unlike in most replies.
typedef struct ost_open_server_rep { ost_auth_attr attr; int32_t status; } ost_open_server_rep;

typedef struct ost_get_server_prop_rep { int32_t status; ost_server_info info; } ost_get_server_prop_rep;

typedef struct ost_get_server_prop_byname_req { char* server_name; } ost_get_server_prop_byname_req;
// Has the status after the information, while ost_get_server_prop_rep has it before.
typedef struct ost_get_server_prop_byname_rep { ost_server_info info; enum_t status; } ost_get_server_prop_byname_rep;

// Adds nothing to the credential on the wire; the wrapper only gives the message a type of its
// own.
typedef struct ost_authenticate_client_req { ost_credential cred; } ost_authenticate_client_req;

typedef struct ost_open_lsu_list_req { ost_lsu_info info; int32_t all; } ost_open_lsu_list_req;

typedef struct ost_list_handle_req { uint64_t handle; } ost_list_handle_req;  // close/list LSU, image lists, repl props

typedef struct ost_list_lsu_rep { int32_t status; ost_lsu_prop prop; } ost_list_lsu_rep;

typedef struct ost_lsu_name_req { char* lsu_name; } ost_lsu_name_req;  // LSU props by name (v9, v11)

// All four target strings may be null and are then sent empty, which gives the shortest message,
// 56 bytes.
typedef struct ost_copy_extent_req {
  uint64_t src_handle;
  uint64_t src_offset;
  uint64_t length;
  char* target_server;
  char* target_repl_addr;
  char* target_base_name;
  char* target_date;
  uint64_t target_offset;
  int32_t value;
  uint32_t timeout;
} ost_copy_extent_req;
typedef struct ost_copy_extent_rep { int32_t status; uint64_t bytes; } ost_copy_extent_rep;

// The two strings have different bounds: the general one for the name and 64 for the label.
typedef struct ost_label_lsu_req { char* lsu_name; char* label; } ost_label_lsu_req;

// Create, delete and open (v1 and v2) share one request shape.
typedef struct ost_image_req { char* lsu_name; ost_image_def def; int32_t value; } ost_image_req;
// The shared request with flags added at the end; everything before flags is encoded identically.
typedef struct ost_image_v3_req { char* lsu_name; ost_image_def def; int32_t value; int32_t flags; } ost_image_v3_req;
typedef struct ost_image_v2_rep { int32_t status; uint64_t handle; int32_t dm_port; } ost_image_v2_rep;
// Starts like the v2 reply, but a v2 message lacks the last word and fails to decode with the v3
// codec.
typedef struct ost_image_v3_rep { int32_t status; uint64_t handle; int32_t dm_port; int32_t flags; } ost_image_v3_rep;

typedef struct ost_close_image_req { uint64_t handle; int32_t complete; } ost_close_image_req;
// Has the same 16-byte form as ost_write_image_req, so decoding one as the other goes unnoticed;
// the message type has to tell them apart.
typedef struct ost_reserve_lsuspace_req { uint64_t handle; uint64_t bytes; } ost_reserve_lsuspace_req;
typedef struct ost_write_image_req { uint64_t u64_a; uint64_t u64_b; } ost_write_image_req;
typedef struct ost_image_prop_rep { int32_t status; ost_image_info info; } ost_image_prop_rep;
typedef struct ost_image_prop_byname_req { char* lsu_name; ost_image_def def; } ost_image_prop_byname_req;
typedef struct ost_open_image_list_req { char* lsu_name; int32_t type; } ost_open_image_list_req;
typedef struct ost_list_image_rep { int32_t status; ost_image_def def; } ost_list_image_rep;

// The codec passes all three versions through unchecked, so their order and range are up to the
// two ends.
typedef struct ost_get_version_req {
  char* server_name;
  int32_t min_version;
  int32_t max_version;
  int32_t packed_version;
} ost_get_version_req;
typedef struct ost_get_version_rep { int32_t status; int32_t packed_version; } ost_get_version_rep;

typedef struct ost_config_get_auth_attr_req { enum_t mode; } ost_config_get_auth_attr_req;
// Carries the same attribute as the open reply but puts the status before it.
typedef struct ost_config_get_auth_attr_rep { int32_t status; ost_auth_attr attr; } ost_config_get_auth_attr_rep;

// Shared by the three request versions. The record itself doesn't say which one it is for: the
// codec chosen by the caller decides, and v2 and v3 must be filled when that codec sends them.
typedef struct ost_zavo_set_extent_req {
  uint64_t u64_a;
  uint64_t u64_b;
  char* tag;
  uint64_t values[7];   // the last is a time in milliseconds
  uint64_t v2[3];       // version 2 and 3 only
  uint64_t v3[6];       // version 3 only
} ost_zavo_set_extent_req;
typedef struct ost_zavo_get_extent_req { uint64_t handle; uint64_t offset; } ost_zavo_get_extent_req;
// The tag is allocated when the reply is decoded, so the reply has to be freed even if only the
// numbers are used.
typedef struct ost_zavo_get_extent_rep { int32_t status; char* tag; uint64_t u64_a; uint64_t u64_b; } ost_zavo_get_extent_rep;
typedef struct ost_zavo_tag_req { uint64_t value; char* tag; } ost_zavo_tag_req;  // hold and drop

typedef struct ost_server_name_req { char* server_name; } ost_server_name_req;  // server config
typedef struct ost_get_server_config_rep { int32_t status; uint64_t config; uint32_t value; } ost_get_server_config_rep;

typedef struct ost_include_in_image_req {
  uint64_t src_handle;
  uint64_t src_offset;
  uint64_t target_handle;
  uint64_t target_offset;
  uint64_t length;
} ost_include_in_image_req;
typedef struct ost_include_in_image_rep { int32_t status; uint64_t bytes; } ost_include_in_image_rep;

typedef struct ost_get_status_info_req { int32_t subject; } ost_get_status_info_req;
typedef struct ost_status_text_rep { int32_t status; char* text; } ost_status_text_rep;  // status info, async op id, translated address

typedef struct ost_lsu_repl_prop_open_req { char* lsu_name; uint32_t u32_a; uint32_t u32_b; } ost_lsu_repl_prop_open_req;
typedef struct ost_lsu_repl_prop_list_rep { int32_t status; ost_lsu_repl_prop prop; } ost_lsu_repl_prop_list_rep;

// The members alternate between strings and definitions in wire order. The source and the
// destination each own ten strings, and they must not share pointers if the request is freed with
// its codec.
typedef struct ost_async_copy_image_req {
  char* text_a;
  int32_t i32_a;
  ost_image_def_v11 src;
  char* text_b;
  ost_image_def_v11 dst;
  char* text_c;
  int32_t i32_b;
} ost_async_copy_image_req;
typedef struct ost_async_op_req { char* op_id; } ost_async_op_req;  // cancel
typedef struct ost_async_wait_req { char* op_id; int32_t value; } ost_async_wait_req;
// The result is present for every status; a zero status therefore does not stand for a zero error
// field.
typedef struct ost_async_wait_rep { int32_t status; ost_async_result result; } ost_async_wait_rep;

typedef struct ost_lsu_prop_v11_rep { int32_t status; ost_lsu_prop_v11 prop; } ost_lsu_prop_v11_rep;

typedef struct ost_get_event_req { uint64_t next_seq; int32_t flags; char* server_name; } ost_get_event_req;
// The event may nest an LSU or a full image record, so one reply can own many strings. Free it
// with its codec rather than member by member.
typedef struct ost_get_event_rep { int32_t status; ost_event event; } ost_get_event_rep;
typedef struct ost_get_event_payload_req { uint64_t seq; int32_t start_fragment; char* server_name; } ost_get_event_payload_req;
// Set type and payload.type to the same value before encoding. Only the second one steers the
// codec.
typedef struct ost_get_event_payload_rep { int32_t status; enum_t type; ost_event_payload payload; } ost_get_event_payload_rep;
typedef struct ost_delete_event_req { uint64_t seq; char* text; } ost_delete_event_req;
// Names the payload type three times: as an int32, as an enum and inside the payload. All three
// are sent, and the last one selects the data.
typedef struct ost_add_detached_event_req {
  char* server_name;
  int32_t payload_type_i;
  enum_t payload_type;
  ost_event_payload payload;
  int32_t more;
} ost_add_detached_event_req;
typedef struct ost_add_detached_event_rep { int32_t status; uint64_t event_id; } ost_add_detached_event_rep;
// Has the same payload type as the first request, so the limit of 4096 records holds for each
// request separately.
typedef struct ost_add_detached_event_contd_req {
  char* server_name;
  uint64_t event_id;
  enum_t payload_type;
  ost_event_payload payload;
  int32_t more;
} ost_add_detached_event_contd_req;

// The array is part of the record, and only the strings it points to are heap memory. The codec
// frees all five and skips null entries.
typedef struct ost_lsu_autorep_register_req { char* texts[5]; int32_t value; } ost_lsu_autorep_register_req;
typedef struct ost_translate_rep_ipaddr_req { char* address; } ost_translate_rep_ipaddr_req;

typedef struct ost_admin_alert_req {
  uint64_t handle;
  uint64_t pid;
  uint64_t elapsed;
  char* text;  // at most 1023 characters
  uint64_t flags;
} ost_admin_alert_req;

bool_t xdr_ost_no_op_req(XDR* x, ost_no_op_req* r);
bool_t xdr_ost_no_op_rep(XDR* x, ost_no_op_rep* r);
bool_t xdr_ost_open_server_req(XDR* x, ost_open_server_req* r);
// The reply owns no heap memory, so a decoded one may simply be dropped.
bool_t xdr_ost_open_server_rep(XDR* x, ost_open_server_rep* r);
bool_t xdr_ost_get_server_prop_rep(XDR* x, ost_get_server_prop_rep* r);
bool_t xdr_ost_get_server_prop_byname_req(XDR* x, ost_get_server_prop_byname_req* r);
bool_t xdr_ost_get_server_prop_byname_rep(XDR* x, ost_get_server_prop_byname_rep* r);
bool_t xdr_ost_authenticate_client_req(XDR* x, ost_authenticate_client_req* r);
bool_t xdr_ost_open_lsu_list_req(XDR* x, ost_open_lsu_list_req* r);
bool_t xdr_ost_list_handle_req(XDR* x, ost_list_handle_req* r);
bool_t xdr_ost_list_lsu_rep(XDR* x, ost_list_lsu_rep* r);
bool_t xdr_ost_lsu_name_req(XDR* x, ost_lsu_name_req* r);
bool_t xdr_ost_copy_extent_req(XDR* x, ost_copy_extent_req* r);
bool_t xdr_ost_copy_extent_rep(XDR* x, ost_copy_extent_rep* r);
bool_t xdr_ost_label_lsu_req(XDR* x, ost_label_lsu_req* r);
bool_t xdr_ost_image_req(XDR* x, ost_image_req* r);
bool_t xdr_ost_image_v3_req(XDR* x, ost_image_v3_req* r);
bool_t xdr_ost_image_v2_rep(XDR* x, ost_image_v2_rep* r);
bool_t xdr_ost_image_v3_rep(XDR* x, ost_image_v3_rep* r);
bool_t xdr_ost_close_image_req(XDR* x, ost_close_image_req* r);
bool_t xdr_ost_reserve_lsuspace_req(XDR* x, ost_reserve_lsuspace_req* r);
bool_t xdr_ost_write_image_req(XDR* x, ost_write_image_req* r);
bool_t xdr_ost_image_prop_rep(XDR* x, ost_image_prop_rep* r);
bool_t xdr_ost_image_prop_byname_req(XDR* x, ost_image_prop_byname_req* r);
bool_t xdr_ost_open_image_list_req(XDR* x, ost_open_image_list_req* r);
bool_t xdr_ost_list_image_rep(XDR* x, ost_list_image_rep* r);
bool_t xdr_ost_get_version_req(XDR* x, ost_get_version_req* r);
bool_t xdr_ost_get_version_rep(XDR* x, ost_get_version_rep* r);
bool_t xdr_ost_config_get_auth_attr_req(XDR* x, ost_config_get_auth_attr_req* r);
bool_t xdr_ost_config_get_auth_attr_rep(XDR* x, ost_config_get_auth_attr_rep* r);
// These three take the same record type, so the compiler can't catch a codec that doesn't match
// the message. A version 1 message read with the v3 codec fails when its bytes run out.
bool_t xdr_ost_zavo_set_extent_req(XDR* x, ost_zavo_set_extent_req* r);
bool_t xdr_ost_zavo_set_extent_v2_req(XDR* x, ost_zavo_set_extent_req* r);
bool_t xdr_ost_zavo_set_extent_v3_req(XDR* x, ost_zavo_set_extent_req* r);
bool_t xdr_ost_zavo_get_extent_req(XDR* x, ost_zavo_get_extent_req* r);
bool_t xdr_ost_zavo_get_extent_rep(XDR* x, ost_zavo_get_extent_rep* r);
bool_t xdr_ost_zavo_tag_req(XDR* x, ost_zavo_tag_req* r);
bool_t xdr_ost_server_name_req(XDR* x, ost_server_name_req* r);
bool_t xdr_ost_get_server_config_rep(XDR* x, ost_get_server_config_rep* r);
bool_t xdr_ost_include_in_image_req(XDR* x, ost_include_in_image_req* r);
bool_t xdr_ost_include_in_image_rep(XDR* x, ost_include_in_image_rep* r);
bool_t xdr_ost_get_status_info_req(XDR* x, ost_get_status_info_req* r);
bool_t xdr_ost_status_text_rep(XDR* x, ost_status_text_rep* r);
bool_t xdr_ost_lsu_repl_prop_open_req(XDR* x, ost_lsu_repl_prop_open_req* r);
bool_t xdr_ost_lsu_repl_prop_list_rep(XDR* x, ost_lsu_repl_prop_list_rep* r);
bool_t xdr_ost_async_copy_image_req(XDR* x, ost_async_copy_image_req* r);
bool_t xdr_ost_async_op_req(XDR* x, ost_async_op_req* r);
bool_t xdr_ost_async_wait_req(XDR* x, ost_async_wait_req* r);
bool_t xdr_ost_async_wait_rep(XDR* x, ost_async_wait_rep* r);
bool_t xdr_ost_lsu_prop_v11_rep(XDR* x, ost_lsu_prop_v11_rep* r);
bool_t xdr_ost_get_event_req(XDR* x, ost_get_event_req* r);
bool_t xdr_ost_get_event_rep(XDR* x, ost_get_event_rep* r);
bool_t xdr_ost_get_event_payload_req(XDR* x, ost_get_event_payload_req* r);
// Frees by payload.type, not by the outer type, so the payload's type must be kept until the reply
// has been released.
bool_t xdr_ost_get_event_payload_rep(XDR* x, ost_get_event_payload_rep* r);
bool_t xdr_ost_delete_event_req(XDR* x, ost_delete_event_req* r);
bool_t xdr_ost_add_detached_event_req(XDR* x, ost_add_detached_event_req* r);
bool_t xdr_ost_add_detached_event_rep(XDR* x, ost_add_detached_event_rep* r);
bool_t xdr_ost_add_detached_event_contd_req(XDR* x, ost_add_detached_event_contd_req* r);
bool_t xdr_ost_lsu_autorep_register_req(XDR* x, ost_lsu_autorep_register_req* r);
bool_t xdr_ost_translate_rep_ipaddr_req(XDR* x, ost_translate_rep_ipaddr_req* r);
// Only text is heap memory in this request; a null text is sent as an empty string.
bool_t xdr_ost_admin_alert_req(XDR* x, ost_admin_alert_req* r);

#endif
