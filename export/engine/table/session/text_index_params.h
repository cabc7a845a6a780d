// The text-index parameters a table keeps in its index file: the stop words
// and the two character sets (space characters end a word, include
// characters are kept in words) that the text index uses.
//
// Storage: raw-data pages (page type 4) of the text index (slot 32).  The
// first page is the text index descriptor's parameter page; further pages
// follow through the page header's next-page link.  Each page carries 4,083
// bytes of one stream:
//
//   u32 w                      number of stop words
//   w times: u32 n, n bytes    a stop word (1 to 255 characters)
//   u32 32, 32 bytes           space characters (bit c for code c, least
//                              significant bit of byte 0 for code 0)
//   u32 32, 32 bytes           include characters
//
// (integers little-endian).  A length and its bytes always lie on one page:
// when the 4 length bytes and the n bytes behind them do not fit in what is
// left of a page, the rest of that page stays zero and the item starts at
// offset 0 of the next page.  A reader therefore moves to the next page when
// fewer than 4 bytes are left or when it meets a length of 0 (no stored item
// is empty).  Every length read is checked against its kind (a word 1..255,
// a set 32) and against the page, and every link against the file: a stream
// that breaks these rules, or a page that cannot be followed or is not a
// raw-data page, is 8965.
#pragma once

#include <cstdint>

#include "engine/library/key_encodings.h"
#include "engine/library/languages.h"

namespace korvax {

class TDataTable;

inline constexpr int kTextParamsPageBytes = 4083;
inline constexpr int kMaxStopWordLength = 255;

// The parameters of the open local table.  stopWords is cleared and filled
// (it keeps its own language and sort order); without a parameter page the
// defaults (GetDefaultTextIndexParams) are given.
void ReadTextIndexParams(TDataTable& table, TLanguageStringList& stopWords, TCharSet& spaceChars,
                         TCharSet& includeChars);

// Writes the parameters into the table's pages (reusing its chain, taking
// free pages as needed and freeing what is left over).  Empty words are not
// stored; longer words are cut to 255 characters.  The pages reach the file
// with the table's next write-back.
void WriteTextIndexParams(TDataTable& table, const TLanguageStringList& stopWords,
                          const TCharSet& spaceChars, const TCharSet& includeChars);

}  // namespace korvax
