// The stream form in which an expression tree travels to and from a remote
// engine server.
//
// Every integer is little-endian.  An item is a u32 length n followed by n
// bytes.  A node is this fixed sequence of items:
//
//   #  item                 length    content
//   1  text                 any       Text, no terminator
//   2  kind                 1         Kind
//   3  code                 1         Code
//   4  optimiser level      1         OptimizeLevel
//   5  column name          0..255    ColumnName
//   6  field number         2         FieldNumber
//   7  data size            4         DataSize
//   8  value                DataSize  the first DataSize bytes of Value
//   9  null flag            1         IsNull
//  10  partial length       4         PartialLength
//  11  partial no-case      1         PartialNoCase
//  12  data type            1         DataType
//  13  sub-type             1         SubType
//  14  scale                1         Scale
//  15  left offset          4         LeftOffset
//  16  right offset         4         RightOffset
//  17  argument count       4         (argument layout) number of Arguments
//      or third offset                (link layout) ThirdOffset
//  18  arguments offset     4         (argument layout only) ArgumentsOffset
//
// A node takes 106 bytes in the argument layout and 98 in the link layout,
// plus its text, column name and value.  TableName, IsParameter and the
// references are not carried.  The root stands at offset 0; each node is
// followed by its Left subtree, its Right subtree, then (link layout) its
// Third subtree or (argument layout) its arguments in list order.  Offsets
// count from the start of the image and say where the first of those images
// starts; 0 says there is none.
//
// The argument layout is used with servers of version 30400 and later and is
// the only one ever read back.  The link layout is written for older servers,
// from a re-linked copy of the tree (LinkFunctionArguments).
#pragma once

#include <cstdint>

#include "engine/library/block_buffer.h"
#include "engine/library/exp_token.h"
#include "engine/errors/engine_error.h"

namespace korvax {

// Raised when a tree cannot be represented in the link layout of older
// servers (an argument would be lost); extra text tells which node.
inline constexpr EngineErrorCode kExpressionNotForOldServerError = KORVAX_REMOTEVERSION;
// Raised when a tree cannot be written in the argument layout (an empty
// argument entry before a filled one, a Third link, an image beyond 2 GB).
inline constexpr EngineErrorCode kExpressionNotWritableError = KORVAX_INVALIDFILTER;
// Raised when an image is damaged: an item length that does not match its
// field, a count or size beyond the bytes that remain, an unknown node kind,
// too deep a nesting.
inline constexpr EngineErrorCode kExpressionStreamDamagedError = KORVAX_INVALIDVCHKSTRUCT;

// Deepest tree the stream form writes and reads.
inline constexpr int kMaxStreamDepth = 2000;

// Writes the tree in the link layout into image and returns the image length
// (0 for a null root; image is then untouched).  Works on a re-linked copy:
// the caller's tree is never changed.  Raises kExpressionNotForOldServerError
// for a tree the layout cannot represent.  The image grows to exactly the
// image length; the caller owns it.
std::int32_t MeasureExpressionStream(const TExpToken* root, BlockBuffer& image);
// The same in the argument layout; the tree is not changed.  Trailing empty
// argument entries are not written.
std::int32_t MeasureExpressionStreamV2(const TExpToken* root, BlockBuffer& image);

// Re-links a tree in place for the link layout: function and predicate
// arguments move into Left, Right and Third (and, for lists, into the Right
// links of the items before them) and the argument lists end empty.  The
// whole tree is checked first; a tree that cannot be re-linked without losing
// an argument raises kExpressionNotForOldServerError and is left unchanged.
void LinkFunctionArguments(TExpToken* root);

// Rebuilds a tree from an argument-layout image of length bytes with nodes
// from the pool and stores it in tree (replacing and freeing what it held);
// returns the offset after the last byte read.  A null image leaves tree
// untouched and returns 0.  A damaged image raises
// kExpressionStreamDamagedError; nothing is stored and no node is kept.
std::int32_t ReadExpressionStream(const std::uint8_t* image, std::int32_t length, ExpTree& tree);

}  // namespace korvax
