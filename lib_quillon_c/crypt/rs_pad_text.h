// The 4-byte pad text that lengthens a 20-byte SHA-1 value into a 24-byte
// Triple-DES key. Keyring texts and the authentication exchanges both use
// it, and both ends of a connection must agree on it: changing these bytes
// makes every stored DES keyring text unreadable and every SHA-DES or System
// peer of an older build fail to authenticate.
#pragma once

#include <cstdint>

enum : uint64_t { RS_PAD_TEXT_LENGTH = 4 };

// Not terminated where it is used: exactly RS_PAD_TEXT_LENGTH bytes.
inline constexpr unsigned char RS_PAD_TEXT[RS_PAD_TEXT_LENGTH] = {'Q', 'p', 'a', 'd'};
