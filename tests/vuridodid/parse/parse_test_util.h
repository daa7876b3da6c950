// Test helpers for the parsing modules: random bytes, hexadecimal text,
// and running a python3 script over an input text (the checks against
// Python's struct, hashlib and zlib).
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

std::vector<uint8_t> parse_random_bytes(std::mt19937_64 &rng, size_t n);
std::string parse_hex(const void *bytes, size_t n);
std::vector<uint8_t> parse_unhex(const std::string &text);
// Standard output of `python3 script < input`; empty when python3 fails.
std::string parse_run_python(const std::string &script, const std::string &input);
bool parse_have_python(void);
// Lines of a text.
std::vector<std::string> parse_lines(const std::string &text);
