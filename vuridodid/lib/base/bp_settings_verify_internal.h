// bp_settings_verify_internal: the range rows of the settings rules, held
// by bp_settings_verify_ranges.cc and applied by bp_settings_verify.cc. Not
// for other callers.
//
// A row bounds one setting and carries the one message its failure gives;
// a setting's rows are tested in table order, the first failing row
// deciding the message. The table holds only constant bounds: rules that
// read other settings are functions in bp_settings_verify.cc.
#pragma once

#include <cstddef>
#include <cstdint>

// What a row's message is given, in order.
enum bp_range_text_t : uint32_t {
  BP_RANGE_PLAIN,           // nothing
  BP_RANGE_LOW_HIGH,        // low, high
  BP_RANGE_HIGH,            // high
  BP_RANGE_SIZE_LOW,        // size text of low
  BP_RANGE_SIZE_HIGH,       // size text of high
  BP_RANGE_LOW_SIZE_HIGH,   // low, size text of high
  BP_RANGE_LOW_SIZE_ABOVE,  // low, size text of high + 1 (a "less than" bound)
  BP_RANGE_SIZE_UNIT,       // size text of the unit
  BP_RANGE_NAME,            // the setting's name
  BP_RANGE_NAME_LOW_HIGH,   // name, low, high
  BP_RANGE_VALUE,           // the value
  BP_RANGE_HIGH_VALUE,      // high, the value
};

// Row flags.
enum : uint32_t {
  BP_RANGE_OR_ZERO = 1,       // 0 ("Disabled") passes as well
  BP_RANGE_POWER_OF_TWO = 2,  // and the value is a power of two
};

// The value lies in low to high (both included) and, with a unit, is a
// multiple of it.
struct bp_setting_range_t {
  uint32_t id;
  int64_t low, high;
  bp_range_text_t text;
  const char *message;
  const char *then = nullptr;  // a second message, or null
  uint32_t flags = 0;
  int64_t unit = 0;
};

extern const bp_setting_range_t bp_settings_ranges[];
extern const size_t bp_settings_range_count;
