// The bytes of a compound index node and the accessors of its fields, shared by the units
// that read and write nodes (DBFCdx*.cpp).
#pragma once

#include <cstdint>

#include "dbf/DBFCdx.h"
#include "platform/Endian.h"

namespace travo::cdx {

constexpr int32_t CDXNodeSize = 512;
constexpr int32_t CDXHeaderSize = 1024;
constexpr int32_t CDXDirectoryKeyLength = 10;
constexpr int32_t CDXInteriorRoom = 500;   // entry bytes of an interior node
constexpr int32_t CDXLeafRoom = 488;       // bytes of a leaf after its 24-byte head
constexpr int32_t CDXMaxDepth = 32;


// The bytes of the file. Numbers are little-endian, but for the record number and child offset of
// an entry, which are big-endian.
//
// A node, 512 bytes at a multiple of 512:
//
//   0     2  attributes: bit 0 the root, bit 1 a leaf (3: a root that is a leaf)
//   2     2  the number of keys, n
//   4     4  the offset of the left neighbour on the same level; -1: none
//   8     4  the offset of the right neighbour; -1: none
//
// An interior node holds from byte 12 on n entries of K + 8 bytes, K the tag's key length (at
// most 500 bytes of them; the rest of the node zero). The keys of any node decoded take the same
// form (a leaf entry's child offset 0):
//
//   0     K  the key: the last key of the child's subtree
//   K     4  its record number, big-endian
//   K+4   4  the offset of the child node, big-endian
//
// A leaf holds its keys compressed:
//
//   12    2  free bytes, between the entry information and the stored keys
//   14    4  record number mask
//   18    1  duplicate count mask
//   19    1  trailing count mask
//   20    1  record number bits
//   21    1  duplicate count bits
//   22    1  trailing count bits
//   23    1  bytes of one entry's information, B (1 to 8)
//   24  n*B  the entries' information in key order, B bytes each: from the lowest bit on the
//            record number, the duplicate count d (leading bytes shared with the key before),
//            the trailing count t (blanks of a text key, zeros of another, left off its end)
//   .. 511   the keys' stored bytes (K - d - t each), packed down from the end of the node in key
//            order: key 0's end at byte 511, key 1's where key 0's begin, and so on
//
// The file header (the tag directory's) and each tag's header, 1024 bytes:
//
//   0     4  the offset of the root node
//   4     4  free node list: written 0 (no node is taken from it)
//   12    2  key length K (the tag directory: 10)
//   14    1  options: 0x01 unique, 0x04 candidate, 0x08 FOR condition; written 0x60 for a tag
//            (0x64 a candidate), 0xE0 for the file header
//   15    1  signature: 1
//   494   8  the name of the collation sequence (Visual FoxPro), zero-padded
//   502   2  descending when not 0
//   504   2  the key expression's length with its ending zero byte
//   506   2  the FOR expression's length with its ending zero byte
//   510   2  the key expression's length again
//   512 512  the key expression, then the FOR expression, each ending in a zero byte
constexpr int32_t CDXAttributesAt = 0, CDXCountAt = 2, CDXLeftAt = 4, CDXRightAt = 8;
constexpr int32_t CDXInteriorEntriesAt = 12;
constexpr int32_t CDXFreeAt = 12, CDXRecMaskAt = 14, CDXDupMaskAt = 18, CDXTrailMaskAt = 19,
                  CDXRecBitsAt = 20, CDXDupBitsAt = 21, CDXTrailBitsAt = 22, CDXInfoBytesAt = 23,
                  CDXLeafInfoAt = 24;
constexpr int32_t CDXRootAt = 0, CDXKeyLengthAt = 12, CDXOptionsAt = 14, CDXSignatureAt = 15,
                  CDXDescendingAt = 502, CDXKeyTextLengthAt = 504, CDXForTextLengthAt = 506,
                  CDXKeyTextLengthAgainAt = 510, CDXExpressionsAt = 512;
constexpr int32_t CDXExpressionRoom = CDXHeaderSize - CDXExpressionsAt;
constexpr uint8_t CDXOptionUnique = 0x01, CDXOptionCandidate = 0x04;
constexpr uint8_t CDXTagOptions = 0x60, CDXFileOptions = 0xE0;
static_assert(CDXInteriorRoom == CDXNodeSize - CDXInteriorEntriesAt &&
              CDXLeafRoom == CDXNodeSize - CDXLeafInfoAt);

// A node's head.
inline uint16_t NodeAttributes(const uint8_t* node) { return LoadLE16(node + CDXAttributesAt); }
inline bool IsLeafNode(const uint8_t* node) { return (NodeAttributes(node) & CDXLeafNode) != 0; }
inline int32_t NodeCount(const uint8_t* node) { return LoadLE16(node + CDXCountAt); }
inline int32_t NodeLeft(const uint8_t* node) {
  return static_cast<int32_t>(LoadLE32(node + CDXLeftAt));
}
inline int32_t NodeRight(const uint8_t* node) {
  return static_cast<int32_t>(LoadLE32(node + CDXRightAt));
}
inline void SetNodeAttributes(uint8_t* node, uint16_t attributes) {
  StoreLE16(node + CDXAttributesAt, attributes);
}
inline void SetNodeCount(uint8_t* node, int32_t count) {
  StoreLE16(node + CDXCountAt, static_cast<uint16_t>(count));
}
inline void SetNodeLeft(uint8_t* node, int32_t offset) {
  StoreLE32(node + CDXLeftAt, static_cast<uint32_t>(offset));
}
inline void SetNodeRight(uint8_t* node, int32_t offset) {
  StoreLE32(node + CDXRightAt, static_cast<uint32_t>(offset));
}

// Entries of K + 8 bytes: an interior node's, and the decoded keys of any node.
constexpr int32_t CDXEntryLength(int32_t keyLength) { return keyLength + 8; }
inline const uint8_t* InteriorEntries(const uint8_t* node) { return node + CDXInteriorEntriesAt; }
inline uint32_t EntryRecNo(const uint8_t* entry, int32_t k) { return LoadBE32(entry + k); }
inline int32_t EntryChild(const uint8_t* entry, int32_t k) {
  return static_cast<int32_t>(LoadBE32(entry + k + 4));
}
inline void SetEntryRecNo(uint8_t* entry, int32_t k, uint32_t recNo) {
  StoreBE32(entry + k, recNo);
}
inline void SetEntryChild(uint8_t* entry, int32_t k, int32_t offset) {
  StoreBE32(entry + k + 4, static_cast<uint32_t>(offset));
}

// A leaf's head.
inline int64_t LeafInfoAt(int32_t i, int32_t infoBytes) {
  return CDXLeafInfoAt + int64_t{i} * infoBytes;
}
inline void SetLeafFree(uint8_t* node, int32_t free) {
  StoreLE16(node + CDXFreeAt, static_cast<uint16_t>(free));
}
// The widths of a leaf's entry information; the masks follow from them.
inline void SetLeafWidths(uint8_t* node, int32_t recBits, int32_t countBits, int32_t infoBytes) {
  StoreLE32(node + CDXRecMaskAt, recBits >= 32 ? 0xFFFFFFFFu : (1u << recBits) - 1);
  node[CDXDupMaskAt] = node[CDXTrailMaskAt] = static_cast<uint8_t>((1u << countBits) - 1);
  node[CDXRecBitsAt] = static_cast<uint8_t>(recBits);
  node[CDXDupBitsAt] = node[CDXTrailBitsAt] = static_cast<uint8_t>(countBits);
  node[CDXInfoBytesAt] = static_cast<uint8_t>(infoBytes);
}

// The information of leaf entry i (record number, shared leading bytes, left-off trailing
// bytes), its bytes little-endian.
inline uint64_t LeafInfo(const uint8_t* node, int32_t i, int32_t infoBytes, uint64_t infoMask) {
  const int64_t at = LeafInfoAt(i, infoBytes);
  if (at + 8 <= CDXNodeSize) return LoadLE64(node + at) & infoMask;
  uint64_t info = 0;
  for (int32_t b = infoBytes; b-- > 0;) info = (info << 8) | node[at + b];
  return info;
}

inline void StoreLeafInfo(uint8_t* node, int32_t i, int32_t infoBytes, uint64_t info) {
  for (int32_t b = 0; b < infoBytes; ++b)
    node[LeafInfoAt(i, infoBytes) + b] = static_cast<uint8_t>(info >> (8 * b));
}

}  // namespace travo::cdx
