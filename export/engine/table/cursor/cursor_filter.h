// TFilter: one filter of a cursor (at most 64 per cursor).
//
// An expression filter holds a typed boolean expression tree over the
// table's columns; a call-back filter holds a function that decides record
// by record.  Each filter keeps the records it accepts as a record bitmap
// (Records); the cursor ANDs the bitmaps of its active filters with its live
// and range records into VisibleRecords, through which navigation runs.
//
// An expression filter is answered from the table's indexes as far as its
// Level says (2 entirely, 1 an AND of which one side is, 0 per record):
// comparisons of an indexed column with a constant, IN lists, BETWEEN,
// partial matches and TEXTSEARCH become key range scans; the rest is
// evaluated per record over the records the index part left.
//
// The cursor creates, owns and destroys its filters; the caller's handle is
// the TFilter object.
#pragma once

#include <cstdint>

#include "engine/library/exp_token.h"
#include "engine/library/records_bitmap.h"

namespace korvax {

class TDataCursor;

// True keeps record n (record: the record image).
using FilterRecordCallback = bool (*)(void* userData, TDataCursor& cursor, const std::uint8_t* record,
                                      std::int32_t n);

inline constexpr std::size_t kMaxCursorFilters = 64;

class TFilter {
 public:
  TFilter(TDataCursor& cursor, FilterRecordCallback callback, void* userData, bool costCheck,
          bool estimateCounts, bool narrowByPrevious, bool ownsExpression, TExpToken* tree,
          int ratedLevel = -1);
  ~TFilter();
  TFilter(const TFilter&) = delete;
  TFilter& operator=(const TFilter&) = delete;

  // Frees the old tree (when owned), takes the new one and rates it anew.
  void SetExpression(TExpToken* tree);
  // Rebuilds Records from the candidates already in it.
  void Apply(bool& restart);
  // Narrows or recomputes candidates for node (see the cursor's filter code).
  void ApplyCondition(TRecordsBitmap& candidates, TExpToken* node, bool& restart,
                      std::uint8_t parentCode);
  // The records whose field holds every search word of text ("word*": a
  // word that begins so) through the text index.  Stop words are never
  // required (a search of stop words alone keeps every candidate), as per
  // record; false, with the candidates untouched, for a prefix that a stop
  // word begins with (only per-record evaluation sees those words).  The
  // constant text is not changed.
  bool ScanTextSearch(TRecordsBitmap& candidates, std::uint16_t field, bool& restart, const char* text,
                      std::int32_t length);

  TDataCursor& Cursor;
  bool OwnsExpression = false;
  TExpToken* Expression = nullptr;
  void* UserData = nullptr;
  FilterRecordCallback RecordCallback = nullptr;
  TRecordsBitmap* Records = nullptr;
  bool Active = false;
  bool IsCallbackFilter = false;
  std::uint8_t Level = 0;
  bool NarrowByPrevious = false;
  bool EstimateCounts = false;
  bool CostCheck = false;
  std::uint32_t ServerHandle = 0;

 private:
  std::uint8_t UseIndexForNode(const TExpToken& node, std::int32_t candidates) const;
  void EvaluateRecords(TRecordsBitmap& candidates, const TExpToken* node, bool& restart,
                       std::uint8_t parentCode);
  // found: what a scan for node (its positive form when negative) found,
  // made exact by comparing each found record again.
  void CompareFoundAgain(TRecordsBitmap& found, const TExpToken* node, bool negative, bool& restart);
  void ScanComparison(TRecordsBitmap& candidates, std::uint8_t code, bool& restart,
                      std::int32_t partialLength, const TExpToken* constant, const TExpToken& column);
  void ScanBetween(TRecordsBitmap& candidates, std::uint8_t code, bool& restart,
                   const TExpToken* high, const TExpToken* low, const TExpToken& column);
  void ScanComplement(TRecordsBitmap& candidates, std::uint8_t code, bool& restart,
                      const std::uint8_t* low, const std::uint8_t* high, bool descending,
                      std::int32_t partialLength, int keyLength, std::uint8_t fieldType);
};

// A boolean result node's value: false for NULL or a node without value.
bool BooleanValue(const TExpToken& n);
// Turns the comparisons >, <, >=, <= of a value with a NULL constant into
// the constant FALSE (they match no record), freeing what hung below them.
bool FoldNullComparisons(TExpToken* node);

}  // namespace korvax
