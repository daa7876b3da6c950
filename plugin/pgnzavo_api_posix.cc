// The adapter's zavo2 calls bound to the deduplication library (the Linux
// builds; the Windows DLL has its own table, platforms/win).
#include <time.h>
#include <unistd.h>

#include "plugin/pgnzavo.h"

namespace {

double wallNow() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void sleepSeconds(unsigned s) { sleep(s); }

}  // namespace

const PgnZavoApi pgnZavoLibraryApi = {
    zavo2_register_assert_handler,
    zavo2_initialize,
    zavo2_finalize,
    zavo2_error_string,
    zavo2_free_string,
    zavo2_credential_create_password,
    zavo2_credential_create_certificate_files,
    zavo2_credential_destroy,
    zavo2_handle_create_remote_with_credential,
    zavo2_handle_destroy,
    zavo2_connect,
    zavo2_open,
    zavo2_disconnect,
    zavo2_get_tag_length,
    zavo2_session_create,
    zavo2_session_start,
    zavo2_session_finish,
    zavo2_session_destroy,
    zavo2_store_create,
    zavo2_store_start,
    zavo2_store_buffer,
    zavo2_store_tag,
    zavo2_store_finish,
    zavo2_store_destroy,
    zavo2_store_get_link_statistics,
    zavo2_store_get_operation_statistics,
    zavo2_retrieve_create,
    zavo2_retrieve_start,
    zavo2_retrieve_seek,
    zavo2_retrieve_buffer,
    zavo2_retrieve_finish,
    zavo2_retrieve_destroy,
    zavo2_buffer_create,
    zavo2_buffer_destroy,
    zavo2_buffer_detach,
    zavo2_buffer_attach_memory,
    zavo2_buffer_attach_tag,
    zavo2_buffer_seek,
    zavo2_tag_to_ascii,
    zavo2_ascii_to_tag,
    wallNow,
    sleepSeconds,
};
