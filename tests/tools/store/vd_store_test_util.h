// Helpers of the simple store's own tests (hexadecimal text is
// parse_test_util's): random data, a store opened
// through the seam for one call, whole BLOBs stored through a store stream
// and read back through a retrieve stream, drops, and what the store's
// files take on disk (as du counts it).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct error_stack_t;

std::string vdt_random(size_t n, unsigned seed);

// Opens the store at dir through the seam for one call of fn(store).
error_stack_t *vdt_with_store(const std::string &dir, const std::function<error_stack_t *(void *store)> &fn);

// Stores data through a store stream of the open store with a filter mode,
// in writes of random sizes; *tag_hex its tag. No test macros: children
// call it too.
error_stack_t *vdt_put(void *store, const std::string &data, uint8_t mode, unsigned seed, std::string *tag_hex);
// The same in a store opened for it; "" when it failed (a test failure).
std::string vdt_store_stream(const std::string &dir, const std::string &data, uint8_t mode, unsigned seed);

// A whole BLOB through a retrieve stream of the open store, "missing" or
// "unreadable".
std::string vdt_read(void *store, const std::string &tag_hex);
std::string vdt_read_back(const std::string &dir, const std::string &tag_hex);

// Every reference of the tag deleted through the admin table.
error_stack_t *vdt_delete(void *store, const std::string &tag_hex);
error_stack_t *vdt_drop(const std::string &dir, const std::string &tag_hex);

// Bytes the tree at path takes on disk, by du; size of one file.
uint64_t vdt_du(const std::string &path);
uint64_t vdt_file_size(const std::string &path);
