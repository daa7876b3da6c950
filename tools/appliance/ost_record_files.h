// The appliance's small record files (image metadata, the ".tags" and
// ".ext" lists of deduplicated images), written through the runtime's file
// layer so a power cut can be played against them.  A name a write makes
// is synced in its directory too: without that a power cut could keep a
// reply's record but lose the file that holds it.
#ifndef ORVIK_TOOLS_APPLIANCE_OST_RECORD_FILES_H
#define ORVIK_TOOLS_APPLIANCE_OST_RECORD_FILES_H

#include <string>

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

#endif
