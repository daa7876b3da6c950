// References of held tags in the appliance's deduplicating stores: the one
// place the ost handlers reach them, through the stores the back end holds
// (opts.backend, vd_backend.h), for tag hold, read and drop.  Every virtual
// server's store lives under "<store>/vd/"; a tag is found in whichever of
// them holds its BLOB.  Without a back end every call is status 17.
#ifndef ORVIK_TOOLS_APPLIANCE_VD_TAG_REFS_H
#define ORVIK_TOOLS_APPLIANCE_VD_TAG_REFS_H

#include <cstdint>
#include <string>

#include "tools/appliance/appliance.h"

// Whether a store holds the BLOB of tag_hex (even-length hexadecimal, at
// most 64 digits): 0, or an appliance status: 13 no such BLOB, 1 a bad
// tag, 17 the store failed.
int vd_tag_present(const appliance_opts &opts, const std::string &tag_hex);

// Deletes every reference of the tag's BLOB in whichever store holds it
// (what nothing else reaches is freed by the compaction this asks for).  The caller does this once no image
// holds the tag.  0 or a status as above.
int vd_tag_release(const appliance_opts &opts, const std::string &tag_hex);

// Reads up to n bytes of the tag's BLOB from offset; *count is short only
// at the BLOB's end.  0 or a status as above.
int vd_tag_read(const appliance_opts &opts, const std::string &tag_hex, uint64_t offset,
                void *buffer, uint64_t n, uint64_t *count);

// Lets go of the reads kept open in the options' stores; due before the
// back end closes them.
void vd_tag_forget_reads(const appliance_opts &opts);

// Tag text as stores name it: hexadecimal digits in lower case.
std::string vd_tag_lower(std::string tag_hex);

// Tag text fit for a store: hexadecimal, even length, 2 to 64 digits.
bool vd_tag_text_valid(const std::string &tag_hex);

#endif
