// SHA-256 of a byte string, for names that must stay short yet never meet.
#pragma once

#include <string>
#include <string_view>

namespace win {

// The digest in lower-case hexadecimal (64 characters).
std::string sha256_hex(std::string_view data);

}  // namespace win
