// Fuzz entry for the page and row decoders: opens the bytes as a Jet file
// image and reads everything reachable (catalog, definitions, rows, long
// values, indexes through the structural checker).  A damaged input may only
// end in jet::Error; anything else (a crash, another exception, a sanitizer
// report) is a bug.
#pragma once

#include <cstddef>
#include <cstdint>

namespace jet {

// Returns 0 when the input was read or refused with jet::Error.
int JetFuzzOneInput(const uint8_t* data, size_t size);

}  // namespace jet
