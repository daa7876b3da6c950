// Test helpers for the zavo2 API: the API started once per program, and
// message texts taken and freed.
#pragma once

#include <cstdint>
#include <string>

// Starts the API; call from a namespace-scope initialiser.
bool zavo2_test_start(void);

// The message, freed; the pointer is cleared for the next call.
std::string zavo2_take(char *&text);

// A fresh scratch folder for this program (made once).
std::string zavo2_scratch(const std::string &leaf);
