// The folder tests make their scratch folders in: "/tmp" here (no
// separator at the end).
#ifndef ORVIK_TESTS_SUPPORT_SCRATCH_ROOT_H
#define ORVIK_TESTS_SUPPORT_SCRATCH_ROOT_H

#include <string>

namespace orvik_test {

inline std::string scratch_root() { return "/tmp"; }

}  // namespace orvik_test

#endif
