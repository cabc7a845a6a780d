// Text forms of the Jet 4.0 layer: names and values are UTF-8 strings in the
// API; the file holds UCS-2LE, optionally in Jet's compressed form.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace jet {

// UTF-8 to UCS-2LE bytes (characters beyond the BMP become surrogate pairs).
// Invalid UTF-8 sequences raise Error (kErrTypeMismatch).
std::vector<uint8_t> Utf8ToUcs2(const std::string& utf8);
// The same, appended to `out`.
void Utf8ToUcs2Into(const std::string& utf8, std::vector<uint8_t>& out);

// Number of UCS-2 code units the text takes.
size_t Ucs2Length(const std::string& utf8);

// UCS-2LE bytes to UTF-8; an odd trailing byte is ignored, a lone surrogate
// becomes U+FFFD.
std::string Ucs2ToUtf8(const uint8_t* data, size_t size);

// A stored text value: either plain UCS-2LE or the compressed form (FF FE,
// then one byte per character, a 0x00 byte switching between one- and
// two-byte characters).
std::string DecodeJetText(const uint8_t* data, size_t size);

// The UTF-16 units of a stored text value (either form).
std::vector<uint16_t> JetTextUnits(const uint8_t* data, size_t size);

// True when the UTF-8 text is valid.
bool IsValidUtf8(const std::string& text);

// The form in which a Jet object name (UTF-8) compares: without its
// trailing blanks, every letter case-folded (full-width Latin letters, and
// every other cased script, as well as ASCII).  Two names are the same name
// exactly when their keys are equal.  Bytes that are no valid UTF-8 stay as
// they are.
std::string NameKey(const std::string& name);

}  // namespace jet
