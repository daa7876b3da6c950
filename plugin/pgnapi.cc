// API version negotiation and entry tables (see pgnapi.h).
#include "plugin/pgnapi.h"

#include "lib/lib_util.h"
#include "plugin/log.h"
#include "plugin/pgnentry.h"

PgnApiVersionRow PgnApiVersion[3];
int32_t pgnChosenApiVersion = PGN_API_V9;

PgnEntryFn pgnApiTableV9[PGN_API_V9_SLOTS];
PgnEntryFn pgnApiTableV10[PGN_API_V10_SLOTS];
PgnEntryFn pgnApiTableV11[PGN_API_V11_SLOTS];

// ---- forwarders --------------------------------------------------------------

int stspi_claim(const char *serverName) {
  if (!serverName) return STS_EINVAL;
  return pgn_claim(serverName);
}

int stspi_terminate() { return pgn_terminate(); }

int stspi_read_image_meta_v9(void *, void *, uint64_t, uint64_t, uint64_t *) {
  PGN_LOG_EXIT(nullptr, "stspi_read_image_meta_v9", STS_ENOTSUP, "\n");
  return STS_ENOTSUP;
}

int stspi_write_image_meta_v9(void *, void *, uint64_t, uint64_t, uint64_t *) {
  PGN_LOG_EXIT(nullptr, "stspi_write_image_meta_v9", STS_ENOTSUP, "\n");
  return STS_ENOTSUP;
}

// ---- tables ------------------------------------------------------------------

namespace {

#define PGN_ENTRY(fn) reinterpret_cast<PgnEntryFn>(fn)

// Slot contents per version, in the host's slot order; a null column is an
// empty slot in that version.  An operation's row appears once its target
// exists.
struct SlotRow {
  int slot;
  PgnEntryFn v11, v10, v9;
};

const SlotRow kSlotRows[] = {
    {PGN_SLOT_CLAIM, PGN_ENTRY(stspi_claim), PGN_ENTRY(stspi_claim), PGN_ENTRY(stspi_claim)},
    {PGN_SLOT_TERMINATE, PGN_ENTRY(stspi_terminate), PGN_ENTRY(stspi_terminate),
     PGN_ENTRY(stspi_terminate)},
    {PGN_SLOT_READ_IMAGE_META, PGN_ENTRY(stspi_read_image_meta_v9),
     PGN_ENTRY(stspi_read_image_meta_v9), PGN_ENTRY(stspi_read_image_meta_v9)},
    {PGN_SLOT_WRITE_IMAGE_META, PGN_ENTRY(stspi_write_image_meta_v9),
     PGN_ENTRY(stspi_write_image_meta_v9), PGN_ENTRY(stspi_write_image_meta_v9)},
};

template <size_t N>
void place(PgnEntryFn (&table)[N], int slot, PgnEntryFn fn) {
  if (fn && slot >= 0 && static_cast<size_t>(slot) < N) table[slot] = fn;
}

__attribute__((constructor)) void pgnInitVersions() {
  PgnApiVersion[0] = {PGN_API_V9, pgnInitApiV9};
  PgnApiVersion[1] = {PGN_API_V10, pgnInitApiV10};
  PgnApiVersion[2] = {PGN_API_V11, pgnInitApiV11};
  for (const SlotRow &r : kSlotRows) {
    place(pgnApiTableV11, r.slot, r.v11);
    place(pgnApiTableV10, r.slot, r.v10);
    place(pgnApiTableV9, r.slot, r.v9);
  }
}

void fillRecord(PgnApiRecord *api, int32_t version, PgnEntryFn *table) {
  api->operating_version = static_cast<uint64_t>(version);
  api->entry_table = table;
  bounded_strcpy(api->vendor_prefix, pgnPrefix, sizeof api->vendor_prefix);
  bounded_strcpy(api->prefix_label, pgnPrefixLabel, sizeof api->prefix_label);
  api->npfx = 1;
  api->flags = 0;
  api->major_build_version = 11;
  api->minor_build_version = 1;
  api->table_version = static_cast<uint64_t>(version);
  bounded_strcpy(api->vendor_version, pgnVendorVersion, sizeof api->vendor_version);
  pgnChosenApiVersion = version;
}

}  // namespace

void pgnInitApiV9(PgnApiRecord *api) { fillRecord(api, PGN_API_V9, pgnApiTableV9); }
void pgnInitApiV10(PgnApiRecord *api) { fillRecord(api, PGN_API_V10, pgnApiTableV10); }
void pgnInitApiV11(PgnApiRecord *api) { fillRecord(api, PGN_API_V11, pgnApiTableV11); }

int pgnSelectApiVersion(uint64_t masterVersion, PgnApiRecord *api) {
  const PgnApiVersionRow *chosen = nullptr;
  for (const PgnApiVersionRow &row : PgnApiVersion)
    if (row.fill && row.version <= masterVersion) chosen = &row;
  if (!chosen) return STS_EVERSION;
  chosen->fill(api);
  OST_INFO(nullptr, "masterVersion=%llu\n", static_cast<unsigned long long>(masterVersion));
  OST_DEBUG(nullptr,
            "\nPGN Operating Version             = %llu"
            "\nPGN Major Build Version           = %llu"
            "\nPGN Minor Build Version           = %llu"
            "\nPGN Flags                         = 0x%08X"
            "\nPGN NPFX                          = %d"
            "\nPGN Version of API Table returned = %llu"
            "\nPGN Vendor Version                = %s"
            "\nPGN Vendor Prefix                 = %s"
            "\nPGN Vendor Prefix Label           = %s\n",
            static_cast<unsigned long long>(api->operating_version),
            static_cast<unsigned long long>(api->major_build_version),
            static_cast<unsigned long long>(api->minor_build_version),
            static_cast<unsigned>(api->flags), api->npfx,
            static_cast<unsigned long long>(api->table_version), api->vendor_version,
            api->vendor_prefix, api->prefix_label);
  return STS_OK;
}
