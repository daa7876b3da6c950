// bp_verify_scrub_types: the scrub types a local Vuridodid's verify scrub
// knows (bit 0 "ClustersFast", bit 1 "BLOBsFast"), and the text, parser and
// check of a mask of them (the ScrubTypes setting). Valid masks are below 4.
// Their errors have code 9. Also the check of a verify action mask.
// Re-entrant.
#pragma once

#include <cstdint>

struct error_stack_t;
struct rope_t;

enum : uint64_t {
  BP_VERIFY_SCRUB_CLUSTERS_FAST = 1,
  BP_VERIFY_SCRUB_BLOBS_FAST = 2,
  BP_VERIFY_SCRUB_TYPE_COUNT = 2,
};

// "None" for 0, else the names of the set bits joined by ","; an invalid
// mask gives "Invalid verify scrub type mask.".
rope_t *bp_verify_scrub_types_text(uint64_t mask);
// "None" (any case), or names separated by ","; the mask is 0 on error.
error_stack_t *bp_verify_scrub_types_parse(const char *text, uint64_t *mask);
error_stack_t *bp_verify_scrub_types_verify(uint64_t mask);
bool bp_verify_scrub_mask_valid(uint64_t mask);

enum : uint32_t { BP_VERIFY_ACTION_REFERENCES_ONLINE = 16384 };
// A verify action mask: from 0x8000 up code 8; bit 16384, the online
// reference-count verify, code 7 (this build has no such job); else null.
error_stack_t *bp_verify_actions_check(uint32_t actions);
