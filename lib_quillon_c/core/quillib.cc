// Library start and stop in the fixed stage order, start-up parameters and
// the library module's small services.
#include "lib_quillon_c/core/quillib.h"

#include <pcre.h>

#include <cstring>
#include <string>

#include "lib_quillon_c/compress/compress_header.h"
#include "lib_quillon_c/text/datetime.h"
#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/failpoint.h"
#include "lib_quillon_c/io/file.h"
#include "lib_quillon_c/core/huge_pool.h"
#include "lib_quillon_c/low/low_log.h"
#include "lib_quillon_c/core/mem_huge_page.h"
#include "lib_quillon_c/core/mem_thin.h"
#include "lib_quillon_c/core/objtable.h"
#include "lib_quillon_c/core/quillib_sys.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/core/rs_mutex.h"
#include "lib_quillon_c/net/rs_secure_socket.h"
#include "lib_quillon_c/text/rs_string.h"
#include "lib_quillon_c/core/rs_thread.h"
#include "lib_quillon_c/sig/sf_random.h"
#include "lib_quillon_c/core/usebanks.h"
#include "lib_quillon_c/text/version.h"

namespace {

// Brings the runtime up and down by walking tables of numbered stages, and keeps the start-up
// settings of the process. quillib_init runs the platform's stages and then kStages through start;
// a failed start and a full stop both end in quillib_finalise_from, which walks the same tables
// backwards. Settings flow one way: the embedder fills a param_t after startup_params_init, and
// startup_params_set copies it into the single settings object that the getters and the banner
// read.
const char kQuillonProductFile[] = "0quillon.bom";

// The initialisers are what the getters return while no record has been applied.
// startup_params_set repeats the same fallbacks for null texts, so a changed default must be
// changed in both places. The strings are copies, so the embedder's record may go once it is
// applied.
struct settings {
  bool applied = false;
  bool unbuffered_files = false;
  uint64_t numeric_setting = 10;
  std::string settings_file = "0vuridodid.vxf";
  std::string program_name;
  std::string second_identifier;
  std::string role = "server";
  std::string role_capitalised = "Server";
  uint64_t version = 0;
  std::string revision;
  uint32_t release_date = 0;
  std::string extra_text;
  std::string build_kind;
  uint64_t line_width = 2000;
  std::string product_file = kQuillonProductFile;
};

// The text getters return pointers into this object: one taken before startup_params_set may
// dangle after it, while later ones hold to process end.
settings &applied() {
  static settings *s = new settings;  // lives to process end: log lines may read it late
  return *s;
}

quillib_stage_hook_t g_hook = nullptr;

// The banks own the huge-page allocator, which reports its leaks
// before the banks report theirs.
bool banks_init() {
  if (!usebanks_init(0, MEM_NO_LIMIT)) return false;
  if (!mem_huge_page_init()) {
    // A failing stage is not undone by quillib_finalise_from, which covers lower numbers only, so
    // the banks must be released here.
    usebanks_finalise();
    return false;
  }
  return true;
}
void banks_finalise() {
  mem_huge_page_finalise();
  usebanks_finalise();
}

// These wrappers give each initialiser the bool form of a stage. Those that return a plain true
// can fail only through the hook; mutex_init and failure_points_init pass on a real result.
bool errstack_init() { es_package_init(); return true; }
bool files_init() { file_package_init(); return true; }
bool mutex_init() { return rs_mutex_package_init(); }
bool object_table_init() { ot_register_library_types(); return true; }
bool threads_init() { rs_thread_package_init(); return true; }
bool pcre_init() { quillib_set_pcre_allocator(); return true; }
bool failure_points_init() { return fp_package_init(); }

// Array position decides the running order and the number decides what a failure undoes, so both
// must rise together.
const quillib_stage_t kStages[] = {
    {QUILLIB_STAGE_BANKS, banks_init, true, banks_finalise},
    {QUILLIB_STAGE_ERRSTACK, errstack_init, true, es_package_finalise},
    {QUILLIB_STAGE_FILES, files_init, true, file_package_finalise},
    {QUILLIB_STAGE_MUTEX, mutex_init, true, rs_mutex_package_finalise},
    {QUILLIB_STAGE_OBJECT_TABLE, object_table_init, false, nullptr},
    {QUILLIB_STAGE_THREADS, threads_init, true, rs_thread_package_finalise},
    {QUILLIB_STAGE_RANDOM, sf_random_init, false, nullptr},
    {QUILLIB_STAGE_COMPRESS_HEADER, compress_header_initialise, true, compress_header_finalise},
    {QUILLIB_STAGE_PCRE, pcre_init, false, nullptr},
    {QUILLIB_STAGE_FAILURE_POINTS, failure_points_init, true, fp_package_finalise},
    {QUILLIB_STAGE_HUGE_POOL, huge_pool_init, true, huge_pool_finalise},
    {QUILLIB_STAGE_SECURE_SOCKETS, rs_secure_socket_initialise, true, rs_secure_socket_finalise},
};

constexpr size_t kStageCount = sizeof kStages / sizeof kStages[0];

// Runs the stages in order (numbered from first); false, after undoing what
// was begun, when one fails. A failure of the stage numbered ignored (0:
// none) is not seen.
bool start(const quillib_stage_t *stages, size_t count, int first, int ignored) {
  for (size_t i = 0; i < count; i++) {
    const quillib_stage_t &s = stages[i];
    // Turns the table's number into this platform's: with one platform stage first is 2, and
    // library stage 4 becomes 5.
    int number = s.number + first - 1;
    // The hook is asked first, and its false skips init altogether. A null init counts as success.
    bool ok = (g_hook == nullptr || g_hook(number, false)) && (s.init == nullptr || s.init());
    if (!ok && number != ignored) {
      // A failure at 5 undoes the stages below 5 but not stage 5 itself, so an init that fails
      // must clean up after itself.
      quillib_finalise_from(number);
      return false;
    }
  }
  return true;
}

// Undoes the stages numbered below stage, newest first.
void undo_before(const quillib_stage_t *stages, size_t count, int first, int stage) {
  // The test compares i before lowering it, so the unsigned index ends at 0 without wrapping, and
  // a null table with count 0 is not touched.
  for (size_t i = count; i-- > 0;) {
    const quillib_stage_t &s = stages[i];
    int number = s.number + first - 1;
    // The check comes before the hook, so the hook hears nothing of stages that are not undone.
    if (number >= stage || !s.undone) continue;
    if (g_hook != nullptr) g_hook(number, true);
    if (s.finalise != nullptr) s.finalise();
  }
}

const char *or_default(const char *text, const char *fallback) {
  return text != nullptr ? text : fallback;
}

}  // namespace

// QUILLIB_STAGE_ALL, 13, stays 13 without platform stages and becomes 14 with one.
int quillib_stage_number(int library_stage) {
  size_t platform = 0;
  quillib_sys_stages(&platform);
  return library_stage + static_cast<int>(platform);
}

// A failed platform stage ends the start before any library stage runs. Stage numbers begin at 1,
// so the 0 passed for the platform's table ignores none of its failures.
bool quillib_init(void) {
  size_t platform = 0;
  const quillib_stage_t *own = quillib_sys_stages(&platform);
  // The start does not see a failure of the secure-socket stage.
  return start(own, platform, 1, 0) &&
         start(kStages, kStageCount, quillib_stage_number(QUILLIB_STAGE_BANKS),
               quillib_stage_number(QUILLIB_STAGE_SECURE_SOCKETS));
}

// The platform's stages are undone last: on Windows nothing touches a
// socket after the Winsock clean-up.
void quillib_finalise_from(int stage) {
  size_t platform = 0;
  const quillib_stage_t *own = quillib_sys_stages(&platform);
  // Stage 1 is valid but undoes nothing. No record is kept of which stages ran, so a second call
  // runs the same finalisers again.
  if (stage < 1 || stage > quillib_stage_number(QUILLIB_STAGE_ALL)) return;
  undo_before(kStages, kStageCount, quillib_stage_number(QUILLIB_STAGE_BANKS), stage);
  undo_before(own, platform, 1, stage);
}

// Returns true in every case, since finalisers have no result to pass on.
bool quillib_finalise(void) {
  quillib_finalise_from(quillib_stage_number(QUILLIB_STAGE_ALL));
  return true;
}

void quillib_set_stage_hook(quillib_stage_hook_t hook) { g_hook = hook; }

// The zeroed text pointers mean "use the default" to startup_params_set, so the embedder fills in
// only what differs. version_separator has no such fallback: a 0 left there is applied as 0.
void startup_params_init(param_t *p) {
  if (p == nullptr) return;
  memset(p, 0, sizeof *p);
  p->magic1 = PARAM_MAGIC1;
  p->numeric_setting = 10;
  p->line_width = 2000;
  p->product_file = kQuillonProductFile;
  p->magic2 = PARAM_MAGIC2;
}

void startup_params_set(const param_t *p) {
  settings &s = applied();
  // A refused record leaves s.applied false, so a valid one can still follow; after the first
  // success further records are silently ignored.
  if (p == nullptr || p->magic1 != PARAM_MAGIC1 || p->magic2 != PARAM_MAGIC2 || s.applied) return;
  s.applied = true;
  s.unbuffered_files = p->unbuffered_files != 0;
  s.numeric_setting = p->numeric_setting == 0 ? 10 : p->numeric_setting;
  s.settings_file = or_default(p->settings_file, "0vuridodid.vxf");
  s.program_name = or_default(p->program_name, "");
  s.second_identifier = or_default(p->second_identifier, "");
  s.role = or_default(p->role, "server");
  s.role_capitalised = or_default(p->role_capitalised, "Server");
  s.version = p->version;
  s.revision = or_default(p->revision, "");
  s.release_date = p->release_date;
  s.extra_text = or_default(p->extra_text, "");
  s.build_kind = or_default(p->build_kind, "");
  // Widths of 0 and 79 both become 80, whereas a record fresh from startup_params_init carries
  // 2000.
  s.line_width = p->line_width < 80 ? 80 : p->line_width;
  s.product_file = or_default(p->product_file, kQuillonProductFile);
  if (s.product_file == "0quillon.bom") s.product_file = kQuillonProductFile;
  version_separator = static_cast<char>(p->version_separator);
  file_set_buffering_default(!s.unbuffered_files);
  // Passes the settings' own copy, which outlives the embedder's record and is not assigned again.
  low_log_set_identifier(s.program_name.c_str());
}

// With its magics overwritten the record is refused by startup_params_set until it is initialised
// anew. The texts it points to are not freed.
void startup_params_finalise(param_t *p) {
  if (p == nullptr) return;
  p->magic1 = PARAM_MAGIC1_FREED;
  p->magic2 = PARAM_MAGIC2_FREED;
}

void startup_params_version_text(rope_t *rope) {
  const settings &s = applied();
  char version[VERSION_TEXT_SIZE];
  char date[DATETIME_TEXT_SIZE];
  // Only the low 32 bits of the packed version reach the text.
  version_to_text(static_cast<uint32_t>(s.version), version);
  datetime_format_date(s.release_date, date);
  rope_append_printf(rope, "%s (%s)", version, date);
  if (!s.revision.empty()) rope_append_printf(rope, " r%s", s.revision.c_str());
}

rope_t *startup_params_banner(bool underline) {
  rope_t *rope = rope_create_printf("%s ", applied().program_name.c_str());
  startup_params_version_text(rope);
  if (underline) {
    // Measured before the newline goes in, so a banner of 30 characters gets 30 dashes; no newline
    // follows them.
    uint64_t n = rope_length(rope);
    rope_append_char(rope, '\n');
    for (uint64_t i = 0; i < n; i++) rope_append_char(rope, '-');
  }
  return rope;
}

const char *startup_params_program_name(void) { return applied().program_name.c_str(); }
const char *startup_params_second_identifier(void) { return applied().second_identifier.c_str(); }
const char *startup_params_role(void) { return applied().role.c_str(); }
const char *startup_params_role_capitalised(void) { return applied().role_capitalised.c_str(); }
const char *startup_params_settings_file(void) { return applied().settings_file.c_str(); }
const char *startup_params_product_file(void) { return applied().product_file.c_str(); }
const char *startup_params_build_kind(void) { return applied().build_kind.c_str(); }
const char *startup_params_extra_text(void) { return applied().extra_text.c_str(); }
uint64_t startup_params_numeric_setting(void) { return applied().numeric_setting; }
uint64_t startup_params_line_width(void) { return applied().line_width; }
bool startup_params_unbuffered_files(void) { return applied().unbuffered_files; }

const char *quillib_version(void) { return "1.0"; }

// The date and time are those of compiling this source file, fixed into the literal.
const char *quillib_banner(void) {
  return "Quillib DLL V1.0, built " __DATE__ " " __TIME__ " from the Orvik utility runtime";
}

bool quillib_set_banks(void) {
  root_bank_t *static_bank = mem_static_bank();
  root_bank_t *default_bank = mem_thin_base_bank();
  if (default_bank == nullptr) {
    RS_FAIL("Default memory bank is NULL");
    return false;
  }
  if (static_bank == nullptr) {
    RS_FAIL("Static memory bank is NULL");
    return false;
  }
  // Both banks were checked first, so a missing one leaves the root bank setting untouched. The
  // default bank is set last.
  mem_set_root_bank(static_bank);
  mem_set_root_bank(default_bank);
  return true;
}

void quillib_prefork(void) {}

// Both hooks must change together, because PCRE releases through pcre_free what it got from
// pcre_malloc. A pattern compiled before the switch must not be freed after it.
void quillib_set_pcre_allocator(void) {
  pcre_malloc = mem_alloc;
  pcre_free = mem_free;
}

int cache_aging_from_name(const char *name) {
  // A null name gets the same answer as an unknown one.
  if (name == nullptr) return 3;
  if (rs_string_equal(name, "LRU", rs_case_insensitive)) return 0;
  if (rs_string_equal(name, "LFU", rs_case_insensitive)) return 1;
  if (rs_string_equal(name, "None", rs_case_insensitive)) return 2;
  return 3;
}
