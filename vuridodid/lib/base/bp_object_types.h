// bp_object_types: the start magic and display name of every Vuridodid
// record type, registered in the runtime's object-type table so that
// diagnostics can name what a pointer refers to. Registered once at API
// start (after the runtime starts); registering again only counts repeats.
#pragma once

#include <cstddef>
#include <cstdint>

struct bp_object_type_t {
  uint32_t magic;
  const char *name;
};

enum { BP_OBJECT_TYPE_COUNT = 120 };

extern const bp_object_type_t bp_object_types[BP_OBJECT_TYPE_COUNT];

void bp_register_object_types(void);
