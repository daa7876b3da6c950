// The appliance's small record files (image metadata, the ".tags" and
// ".ext" lists of deduplicated images), written through the runtime's file
// layer so a power cut can be played against them.  A name a write makes
// is synced in its directory too: without that a power cut could keep a
// reply's record but lose the file that holds it.
//
// Every record carries its own check, so that a damaged one is never read
// as a different record: a file replaced whole (the metadata) opens with
// "orvik-record 1 <bytes> <crc32>" over the body after that line; each line
// of an appended list ends " #<crc32>" over the line before the mark.  A
// line can only say it is whole; a lost tail of lines is found against the
// image's completion record, which holds the lists as they were then.
#ifndef ORVIK_TOOLS_APPLIANCE_OST_RECORD_FILES_H
#define ORVIK_TOOLS_APPLIANCE_OST_RECORD_FILES_H

#include <string>
#include <vector>

// Appends line, synced unless sync is false; a last line a power cut tore
// (no newline) is first ended so that it reads as no record.  *made (may be null): this
// call created the file, so its directory's sync is owed; with sync the
// directory was synced here.
bool ost_record_append(const std::string &path, const std::string &line, bool sync, bool *made);

// Syncs the file, and its directory when dir_owed.
bool ost_record_sync(const std::string &path, bool dir_owed);

// Replaces the file whole: a synced temporary renamed over it, then the
// directory synced, so a power cut leaves the old text or the new.
bool ost_record_replace(const std::string &path, const std::string &text);

// Syncs the directory that holds path (a name made there).
bool ost_record_sync_parent(const std::string &path);

// The whole of a file of at most cap bytes: 1 read, 0 missing, -1 failed or
// larger (why says which).
int ost_record_read(const std::string &path, size_t cap, std::string *out, std::string *why);

// A body with its header line, and back: false, with why, unless the header
// is there and the body has its length and checksum.
std::string ost_record_seal(const std::string &body);
bool ost_record_unseal(const std::string &all, std::string *body, std::string *why);

// A list's line for payload (no newline in it), and the payloads of the
// lines of all that check, in order.  A torn last line, or one a later
// append ended with "~", is no line; any other line that fails its check
// counts in *bad (may be null).
std::string ost_record_line(const std::string &payload);
std::vector<std::string> ost_record_checked_lines(const std::string &all, size_t *bad);

#endif
