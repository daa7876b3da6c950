// The appliance's image store and its answers to the image messages:
// create and open (version 1, 2 and 3), close with the complete flag, space
// reservation and give-back, properties by handle and by name, image lists
// and delete.
//
// A delete first puts down "<base>_<date>.deleting" beside the metadata,
// then removes the data files, the metadata and the held tags' references
// (ost_dedup_forget), and the marker last; a start finishes every delete a
// crash cut short (ost_images_finish_deletes), so no image's references
// outlive it.
//
// Store layout: the metadata of an image lives in
// "<store>/images/<lsu>/<base>_<date>.meta" and the same again in
// "<...>.meta.copy" (one "key hex-value" line per field under a checked
// header, ost_record_files.h), so that a restarted appliance lists and
// serves its images and one damaged copy loses none.  The completion writes
// the image's length and its extent and tag lines into it: a read open
// checks the data file's size and the lists against them, serves the
// record's lists when a list file is damaged, and refuses the image,
// naming the file, when what it needs is not whole.  A create over an
// image whose backup never completed replaces it.  The
// data file is what the plug-in wrote, through the data-mover service
// ("<store>/dm/<server>_<host>/<lsu>/<base>_<date>.img") or on the NAS share
// ("<store>/shares/<server>/<lsu>/...").  Both names of a server's folder
// lead to one directory (one is a link to the other), so an image made on
// the share and then written through the data mover is one file.
//
// Version-3 replies carry DM_FALLBACK and ENCRYPTION when the appliance
// offers TLS (--tls-dir) and the request asked for data-mover encryption,
// unless --dedup offers a deduplicating path (ost_images_reply_flags).  Names with "/" or ".." are
// refused.  Handles of open images and lists are process-wide under one
// mutex; they do not survive a restart, the images do.
#ifndef ORVIK_TOOLS_APPLIANCE_OST_IMAGE_HANDLERS_H
#define ORVIK_TOOLS_APPLIANCE_OST_IMAGE_HANDLERS_H

#include <string>
#include <vector>

#include "tools/appliance/ost_dispatch.h"

int ost_on_create_image(ost_call *call);
int ost_on_create_image_v2(ost_call *call);
int ost_on_create_image_v3(ost_call *call);
int ost_on_open_image(ost_call *call);
int ost_on_open_image_v2(ost_call *call);
int ost_on_open_image_v3(ost_call *call);
int ost_on_close_image(ost_call *call);
int ost_on_reserve_lsuspace(ost_call *call);
int ost_on_write_image(ost_call *call);
int ost_on_get_image_prop(ost_call *call);
int ost_on_get_image_prop_byname(ost_call *call);
int ost_on_delete_image(ost_call *call);
int ost_on_open_image_list(ost_call *call);
int ost_on_list_image(ost_call *call);
int ost_on_close_image_list(ost_call *call);

// Makes the share of a storage server ready for images: a folder per LSU of
// --lsu, and one directory behind the share and data-mover names.
void ost_images_prepare_server(const appliance_opts &opts, const char *server_name);

// Where an image's bytes are, for the copy handlers.
struct ost_image_place {
  std::string path;        // its data file
  std::string server;      // storage-server name of the folder it lives in
  bool complete = false;
};

// The image behind an open handle; false when the handle is unknown or the
// image has no data file.
bool ost_images_by_handle(const appliance_opts &opts, uint64_t handle, ost_image_place *out);

// An image named by LSU and definition; false when unknown, unsafe or
// without a data file.
bool ost_images_by_name(const appliance_opts &opts, const char *lsu, const ost_image_def &d,
                        ost_image_place *out);

// The flags of a version-3 create or open reply to request flags req: the
// data mover unless --dedup offers a deduplicating path.
uint32_t ost_images_reply_flags(const appliance_opts &opts, uint32_t req);

// The path, without extension, of the records of the image open under
// handle ("<store>/images/<lsu>/<base>_<date>"); false for an unknown handle.
bool ost_images_record_base(const appliance_opts &opts, uint64_t handle, std::string *base);

// Whether the delete of the image whose records are at base (as
// ost_images_record_base gives it) has begun: its holds no longer count.
bool ost_images_deleting(const std::string &base);

// Whether a crash cut a delete short, and finishing every such delete;
// due at start, before anything is served.
bool ost_images_unfinished_deletes(const appliance_opts &opts);
void ost_images_finish_deletes(const appliance_opts &opts);

// Names fit for a store path: no "/", backslash or "..", and not empty unless
// allowed.
bool ost_images_safe_component(const std::string &s, bool may_be_empty);

// What the metadata of the image at base (ost_images_record_base) says of
// its lists; no lock taken, the files are replaced whole.
struct ost_image_completion {
  bool readable = false;  // a copy of the metadata checks
  bool complete = false;
  std::vector<std::string> ext, tags;  // the list lines at its completion
};
void ost_images_completion(const std::string &base, ost_image_completion *out);

// At start, before anything is served: false, with why, for a directory
// that holds files but no store, or a store that cannot be written (with
// the Vuridodid service on, the open of its store says that); then the
// temporaries a cut write of metadata left go.
bool ost_images_open_store(const appliance_opts &opts, std::string *why);

#endif
