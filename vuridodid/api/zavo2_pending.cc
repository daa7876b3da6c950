// Calls not built yet: each answers "Feature unsupported".
#include "zavo2.h"

// Answers public calls with one fixed code, ZAVO2_E_FEATURE_UNSUPPORTED, so that programs using
// them still link and get a plain refusal. No body here reads an argument, keeps state or calls
// another function, so the calls can come in any order and from any thread. They stay outside the
// ZAVO2_CALL frame: there is no entry check, no ENTER or RETURN trace line and no message in
// *text. Output parameters keep whatever the caller had in them.
uint32_t zavo2_handle_create_remote_with_credential(const char *servername, int32_t port, uint32_t reserved, const char *serverid, zavo2_credential_t *credential, uint64_t flags, zavo2_handle_t **handle, char **text) {
  (void)servername; (void)port; (void)reserved; (void)serverid; (void)credential; (void)flags; (void)handle; (void)text;
  // The casts to void use each parameter once, which keeps compilers from warning about unused
  // ones; a parameter added to a signature needs a cast of its own.
  return ZAVO2_E_FEATURE_UNSUPPORTED;
}

uint32_t zavo2_handle_create_remote(const char *servername, int32_t port, uint32_t reserved, uint32_t security_method, const char *serverid, const char *password, uint64_t flags, zavo2_handle_t **handle, char **text) {
  (void)servername; (void)port; (void)reserved; (void)security_method; (void)serverid; (void)password; (void)flags; (void)handle; (void)text;
  return ZAVO2_E_FEATURE_UNSUPPORTED;
}

// *handle is not even set to null, so a caller must go by the return code: a test of the pointer
// would see whatever it held before the call.
uint32_t zavo2_handle_create_remote_string(const char *node, uint32_t reserved, uint64_t flags, zavo2_handle_t **handle, char **text) {
  (void)node; (void)reserved; (void)flags; (void)handle; (void)text;
  return ZAVO2_E_FEATURE_UNSUPPORTED;
}

// The location is not looked at, so a missing directory and an existing one get the same answer.
uint32_t zavo2_handle_create_local(const char *location, uint64_t flags, zavo2_handle_t **handle, char **text) {
  (void)location; (void)flags; (void)handle; (void)text;
  return ZAVO2_E_FEATURE_UNSUPPORTED;
}

// Nothing is created on disk and settings_file is not opened, so a bad settings file is not
// reported here.
uint32_t zavo2_create(const char *location, const char *settings_file, uint64_t flags, char **text) {
  (void)location; (void)settings_file; (void)flags; (void)text;
  return ZAVO2_E_FEATURE_UNSUPPORTED;
}

// Releases nothing and leaves the handle's magic numbers and state alone; a null handle gets the
// same code as a live one.
uint32_t zavo2_handle_destroy(zavo2_handle_t *handle, uint64_t flags, char **text) {
  (void)handle; (void)flags; (void)text;
  return ZAVO2_E_FEATURE_UNSUPPORTED;
}

// The handle's state does not move, so a caller must not go on as if it were connected.
uint32_t zavo2_connect(zavo2_handle_t *handle, uint64_t flags, char **text) {
  (void)handle; (void)flags; (void)text;
  return ZAVO2_E_FEATURE_UNSUPPORTED;
}

uint32_t zavo2_open(zavo2_handle_t *handle, uint64_t flags, char **text) {
  (void)handle; (void)flags; (void)text;
  return ZAVO2_E_FEATURE_UNSUPPORTED;
}

uint32_t zavo2_close(zavo2_handle_t *handle, uint64_t flags, char **text) {
  (void)handle; (void)flags; (void)text;
  return ZAVO2_E_FEATURE_UNSUPPORTED;
}

uint32_t zavo2_disconnect(zavo2_handle_t *handle, uint64_t flags, char **text) {
  (void)handle; (void)flags; (void)text;
  return ZAVO2_E_FEATURE_UNSUPPORTED;
}

// A nonzero code from this call says nothing about the handle: valid, destroyed and null ones are
// answered alike.
uint32_t zavo2_handle_is_valid(zavo2_handle_t *handle, uint64_t flags, char **text) {
  (void)handle; (void)flags; (void)text;
  return ZAVO2_E_FEATURE_UNSUPPORTED;
}

// *state keeps its old value, so a variable that was never initialised is still uninitialised
// after the call.
uint32_t zavo2_handle_get_state(zavo2_handle_t *handle, int32_t *state, uint64_t flags, char **text) {
  (void)handle; (void)state; (void)flags; (void)text;
  return ZAVO2_E_FEATURE_UNSUPPORTED;
}

// *identifier is not pointed at the handle's remote_identifier array; it may be read only after a
// call that returned 0.
uint32_t zavo2_handle_get_remote_identifier(zavo2_handle_t *handle, uint64_t flags, const char **identifier, char **text) {
  (void)handle; (void)flags; (void)identifier; (void)text;
  return ZAVO2_E_FEATURE_UNSUPPORTED;
}

// Neither the option number nor its value is checked, so this refusal does not tell whether the
// pair would be acceptable.
uint32_t zavo2_handle_set_socket_option(zavo2_handle_t *handle, uint32_t option, uint64_t value, uint64_t flags, char **text) {
  (void)handle; (void)option; (void)value; (void)flags; (void)text;
  return ZAVO2_E_FEATURE_UNSUPPORTED;
}

// *length is not written, so it must not be used to size a tag or its text form after this call.
uint32_t zavo2_get_tag_length(zavo2_handle_t *handle, uint32_t *length, char **text) {
  (void)handle; (void)length; (void)text;
  return ZAVO2_E_FEATURE_UNSUPPORTED;
}

// *mtime is not set, not even to ZAVO2_NO_MTIME, so it must not be handed on as an expected
// modification time.
uint32_t zavo2_get_file_mtime(const char *path, int64_t *mtime, char **text) {
  (void)path; (void)mtime; (void)text;
  return ZAVO2_E_FEATURE_UNSUPPORTED;
}

// The password is neither read nor copied, and no credential record is allocated, so there is
// nothing to destroy afterwards.
uint32_t zavo2_credential_create_password(uint32_t security_method, const char *password, uint64_t flags, zavo2_credential_t **credential, char **text) {
  (void)security_method; (void)password; (void)flags; (void)credential; (void)text;
  return ZAVO2_E_FEATURE_UNSUPPORTED;
}

// None of the four file names is opened; a missing key file or an unknown format number gives the
// same code as good arguments.
uint32_t zavo2_credential_create_certificate_files(uint32_t security_method, uint32_t certificate_format, const char *cacert_file, const char *cert_file, const char *key_file, const char *crl_file, uint64_t flags, zavo2_credential_t **credential, char **text) {
  (void)security_method; (void)certificate_format; (void)cacert_file; (void)cert_file; (void)key_file; (void)crl_file; (void)flags; (void)credential; (void)text;
  return ZAVO2_E_FEATURE_UNSUPPORTED;
}

// The credential's memory and contents stay as they are, since the pointer is not followed.
uint32_t zavo2_credential_destroy(zavo2_credential_t *credential, uint64_t flags, char **text) {
  (void)credential; (void)flags; (void)text;
  return ZAVO2_E_FEATURE_UNSUPPORTED;
}

// The session pointer stays unset and the handle is not marked as having a session.
uint32_t zavo2_session_create(zavo2_handle_t *handle, uint64_t flags, zavo2_session_t **session, char **text) {
  (void)handle; (void)flags; (void)session; (void)text;
  return ZAVO2_E_FEATURE_UNSUPPORTED;
}

uint32_t zavo2_session_start(zavo2_session_t *session, uint64_t flags, char **text) {
  (void)session; (void)flags; (void)text;
  return ZAVO2_E_FEATURE_UNSUPPORTED;
}

uint32_t zavo2_session_finish(zavo2_session_t *session, uint64_t flags, char **text) {
  (void)session; (void)flags; (void)text;
  return ZAVO2_E_FEATURE_UNSUPPORTED;
}

// The session is not released and its handle is not told, so a caller cannot count this as
// cleanup.
uint32_t zavo2_session_destroy(zavo2_session_t *session, uint64_t flags, char **text) {
  (void)session; (void)flags; (void)text;
  return ZAVO2_E_FEATURE_UNSUPPORTED;
}

uint32_t zavo2_session_get_state(zavo2_session_t *session, int32_t *state, uint64_t flags, char **text) {
  (void)session; (void)state; (void)flags; (void)text;
  return ZAVO2_E_FEATURE_UNSUPPORTED;
}

uint32_t zavo2_session_get_tag_length(zavo2_session_t *session, uint32_t *length, char **text) {
  (void)session; (void)length; (void)text;
  return ZAVO2_E_FEATURE_UNSUPPORTED;
}

// Allocates no tag, whatever the length, zero included; *tag must not be passed to the tag calls
// below on the strength of this call.
uint32_t zavo2_tag_create(zavo2_tag_t **tag, uint32_t length, char **text) {
  (void)tag; (void)length; (void)text;
  return ZAVO2_E_FEATURE_UNSUPPORTED;
}

uint32_t zavo2_tag_destroy(zavo2_tag_t *tag, char **text) {
  (void)tag; (void)text;
  return ZAVO2_E_FEATURE_UNSUPPORTED;
}

// No terminating zero is written to ascii either, so the buffer must not be printed as a string
// after this call.
uint32_t zavo2_tag_to_ascii(const zavo2_tag_t *tag, char *ascii, uint32_t ascii_length, char **text) {
  (void)tag; (void)ascii; (void)ascii_length; (void)text;
  return ZAVO2_E_FEATURE_UNSUPPORTED;
}

// The tag keeps its earlier bytes, so using it afterwards would name whatever it named before.
uint32_t zavo2_ascii_to_tag(const char *ascii, uint32_t ascii_length, zavo2_tag_t *tag, char **text) {
  (void)ascii; (void)ascii_length; (void)tag; (void)text;
  return ZAVO2_E_FEATURE_UNSUPPORTED;
}

uint32_t zavo2_store_create(zavo2_session_t *session, uint64_t flags, zavo2_store_t **store, char **text) {
  (void)session; (void)flags; (void)store; (void)text;
  return ZAVO2_E_FEATURE_UNSUPPORTED;
}

uint32_t zavo2_store_start(zavo2_store_t *store, uint64_t flags, char **text) {
  (void)store; (void)flags; (void)text;
  return ZAVO2_E_FEATURE_UNSUPPORTED;
}

uint32_t zavo2_store_start_shift(zavo2_store_t *store, uint32_t shift, uint64_t flags, char **text) {
  (void)store; (void)shift; (void)flags; (void)text;
  return ZAVO2_E_FEATURE_UNSUPPORTED;
}

// The buffer's offset does not advance, so a loop that waits for it to reach the end must stop on
// the return code.
uint32_t zavo2_store_buffer(zavo2_store_t *store, zavo2_buffer_t *buffer, uint64_t length, uint64_t flags, char **text) {
  (void)store; (void)buffer; (void)length; (void)flags; (void)text;
  return ZAVO2_E_FEATURE_UNSUPPORTED;
}

uint32_t zavo2_store_tag(zavo2_store_t *store, uint64_t flags, zavo2_tag_t *tag, char **text) {
  (void)store; (void)flags; (void)tag; (void)text;
  return ZAVO2_E_FEATURE_UNSUPPORTED;
}

// No data is completed or made durable by this call, and the store context is left unchanged.
uint32_t zavo2_store_finish(zavo2_store_t *store, uint64_t flags, char **text) {
  (void)store; (void)flags; (void)text;
  return ZAVO2_E_FEATURE_UNSUPPORTED;
}

uint32_t zavo2_store_cancel(zavo2_store_t *store, uint64_t flags, char **text) {
  (void)store; (void)flags; (void)text;
  return ZAVO2_E_FEATURE_UNSUPPORTED;
}

uint32_t zavo2_store_destroy(zavo2_store_t *store, uint64_t flags, char **text) {
  (void)store; (void)flags; (void)text;
  return ZAVO2_E_FEATURE_UNSUPPORTED;
}

uint32_t zavo2_store_tell(zavo2_store_t *store, uint64_t flags, uint64_t *offset, char **text) {
  (void)store; (void)flags; (void)offset; (void)text;
  return ZAVO2_E_FEATURE_UNSUPPORTED;
}

uint32_t zavo2_store_get_length(zavo2_store_t *store, uint64_t flags, uint64_t *length, char **text) {
  (void)store; (void)flags; (void)length; (void)text;
  return ZAVO2_E_FEATURE_UNSUPPORTED;
}

uint32_t zavo2_store_seek(zavo2_store_t *store, uint64_t offset, uint64_t flags, char **text) {
  (void)store; (void)offset; (void)flags; (void)text;
  return ZAVO2_E_FEATURE_UNSUPPORTED;
}

// The statistics record is not cleared, so its fields are not zeroes unless the caller made them
// so.
uint32_t zavo2_store_get_link_statistics(zavo2_store_t *store, uint64_t flags, zavo2_link_statistics_t *link_statistics, char **text) {
  (void)store; (void)flags; (void)link_statistics; (void)text;
  return ZAVO2_E_FEATURE_UNSUPPORTED;
}

uint32_t zavo2_store_get_operation_statistics(zavo2_store_t *store, uint64_t flags, zavo2_operation_statistics_t *operation_statistics, char **text) {
  (void)store; (void)flags; (void)operation_statistics; (void)text;
  return ZAVO2_E_FEATURE_UNSUPPORTED;
}

// The count is ignored whatever its sign, and no reference is added or taken away.
uint32_t zavo2_store_increment_reference_count(zavo2_store_t *store, const zavo2_tag_t *tag, int32_t count, uint64_t flags, char **text) {
  (void)store; (void)tag; (void)count; (void)flags; (void)text;
  return ZAVO2_E_FEATURE_UNSUPPORTED;
}

// The path is not opened and the two-element range is not read, so a null for either is not
// noticed.
uint32_t zavo2_store_file(zavo2_store_t *store, const char *path, const uint64_t *range, uint32_t block_size, uint64_t flags, char **text) {
  (void)store; (void)path; (void)range; (void)block_size; (void)flags; (void)text;
  return ZAVO2_E_FEATURE_UNSUPPORTED;
}

// The mtime is not compared with the file, so this code does not mean that the file has changed.
uint32_t zavo2_store_file_mtime(zavo2_store_t *store, const char *path, int64_t mtime, const uint64_t *range, uint32_t block_size, uint64_t flags, char **text) {
  (void)store; (void)path; (void)mtime; (void)range; (void)block_size; (void)flags; (void)text;
  return ZAVO2_E_FEATURE_UNSUPPORTED;
}

uint32_t zavo2_store_file_shift(zavo2_store_t *store, const char *path, const uint64_t *range, uint32_t block_size, uint32_t shift, uint64_t flags, char **text) {
  (void)store; (void)path; (void)range; (void)block_size; (void)shift; (void)flags; (void)text;
  return ZAVO2_E_FEATURE_UNSUPPORTED;
}

uint32_t zavo2_store_read_buffer(zavo2_store_t *store, zavo2_buffer_t *buffer, uint64_t length, uint64_t flags, char **text) {
  (void)store; (void)buffer; (void)length; (void)flags; (void)text;
  return ZAVO2_E_FEATURE_UNSUPPORTED;
}

// zavo2_retrieve.cc defines this function with the same signature, as it does the other retrieve
// calls from here down. A program can hold one definition of each, so the two files cannot be
// linked together as they stand.
uint32_t zavo2_retrieve_create(zavo2_session_t *session, uint64_t flags, zavo2_retrieve_t **retrieve, char **text) {
  (void)session; (void)flags; (void)retrieve; (void)text;
  return ZAVO2_E_FEATURE_UNSUPPORTED;
}

uint32_t zavo2_retrieve_start(zavo2_retrieve_t *retrieve, const zavo2_tag_t *tag, uint64_t flags, char **text) {
  (void)retrieve; (void)tag; (void)flags; (void)text;
  return ZAVO2_E_FEATURE_UNSUPPORTED;
}

// Both counts keep their old values here, whereas the body in zavo2_retrieve.cc sets them to 0
// before it looks at the context.
uint32_t zavo2_retrieve_buffer(zavo2_retrieve_t *retrieve, zavo2_buffer_t *buffer, uint64_t length, uint64_t flags, uint64_t *bytes_retrieved, uint64_t *bytes_remaining, char **text) {
  (void)retrieve; (void)buffer; (void)length; (void)flags; (void)bytes_retrieved; (void)bytes_remaining; (void)text;
  return ZAVO2_E_FEATURE_UNSUPPORTED;
}

uint32_t zavo2_retrieve_seek(zavo2_retrieve_t *retrieve, uint64_t offset, uint64_t flags, uint64_t *bytes_remaining, char **text) {
  (void)retrieve; (void)offset; (void)flags; (void)bytes_remaining; (void)text;
  return ZAVO2_E_FEATURE_UNSUPPORTED;
}

uint32_t zavo2_retrieve_tell(zavo2_retrieve_t *retrieve, uint64_t flags, uint64_t *offset, char **text) {
  (void)retrieve; (void)flags; (void)offset; (void)text;
  return ZAVO2_E_FEATURE_UNSUPPORTED;
}

uint32_t zavo2_retrieve_get_length(zavo2_retrieve_t *retrieve, uint64_t flags, uint64_t *length, char **text) {
  (void)retrieve; (void)flags; (void)length; (void)text;
  return ZAVO2_E_FEATURE_UNSUPPORTED;
}

uint32_t zavo2_retrieve_finish(zavo2_retrieve_t *retrieve, uint64_t flags, char **text) {
  (void)retrieve; (void)flags; (void)text;
  return ZAVO2_E_FEATURE_UNSUPPORTED;
}

uint32_t zavo2_retrieve_destroy(zavo2_retrieve_t *retrieve, uint64_t flags, char **text) {
  (void)retrieve; (void)flags; (void)text;
  return ZAVO2_E_FEATURE_UNSUPPORTED;
}

// destination[1] is not reset, so a count left there by an earlier call can be mistaken for bytes
// written by this one.
uint32_t zavo2_retrieve_file(zavo2_retrieve_t *retrieve, const zavo2_tag_t *tag, const uint64_t *range, const char *file_path_name, uint64_t *destination, uint32_t block_size, uint64_t flags, char **text) {
  (void)retrieve; (void)tag; (void)range; (void)file_path_name; (void)destination; (void)block_size; (void)flags; (void)text;
  return ZAVO2_E_FEATURE_UNSUPPORTED;
}

// The body in zavo2_retrieve.cc gives this same code, but through the call frame, so that one also
// leaves a message in *text and trace lines.
uint32_t zavo2_retrieve_request_issue_list(zavo2_retrieve_t *retrieve, const void *requests, uint32_t count, uint64_t flags, char **text) {
  (void)retrieve; (void)requests; (void)count; (void)flags; (void)text;
  return ZAVO2_E_FEATURE_UNSUPPORTED;
}

uint32_t zavo2_retrieve_request_next(zavo2_retrieve_t *retrieve, void **request, uint64_t flags, char **text) {
  (void)retrieve; (void)request; (void)flags; (void)text;
  return ZAVO2_E_FEATURE_UNSUPPORTED;
}

uint32_t zavo2_retrieve_request_cancel(zavo2_retrieve_t *retrieve, void *request, uint64_t flags, char **text) {
  (void)retrieve; (void)request; (void)flags; (void)text;
  return ZAVO2_E_FEATURE_UNSUPPORTED;
}
