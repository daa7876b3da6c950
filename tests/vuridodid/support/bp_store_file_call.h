// One file store through a session with default options: bytes [offset,
// offset + length) of path (length 0: to its end), the tag sized from the
// session's settings.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vuridodid/lib/handle/bp_handle.h"
#include "vuridodid/lib/handle/bp_handle_store.h"

inline error_stack_t *bp_test_store_file(bp_session_handle_t *session, const std::string &path,
                                         uint64_t offset, uint64_t length, bool bnp,
                                         std::vector<uint8_t> *tag, uint64_t *stored,
                                         uint64_t *link = nullptr) {
  bp_store_file_t file;
  bp_store_file_init(&file);
  file.path = path.c_str();
  file.offset = offset;
  file.length = length;
  bp_stream_filter_options_t filter;
  bp_store_options_t options;
  bp_stream_filter_options_init(&filter);
  bp_store_options_init(&options);
  tag->assign(bp_session_handle_get_tag_width(session), 0);
  return bp_handle_store_file(session, nullptr, nullptr, &file, &filter, &options, false, false, bnp,
                              nullptr, tag->data(), stored, link, nullptr);
}
