// A tag's entries as the engine walks it: (key, record number) from the first entry to the last.
#pragma once

#include <cstdint>
#include <vector>

#include "dbf/DBFIndexes.h"

namespace travo::testing {

struct TagEntry {
  TBytes Key;
  int32_t RecNo;
  bool operator==(const TagEntry&) const = default;
};

inline std::vector<TagEntry> WalkTag(TDBFIndexFile& index, int32_t tag) {
  std::vector<TagEntry> out;
  TIndexPath path = index.FirstEntry(tag);
  TBytes key;
  int32_t recNo = 0;
  do {
    if (index.GetEntry(path.Leaf(), tag, key, recNo)) out.push_back({key, recNo});
  } while (index.NextEntry(path.Leaf(), tag));
  return out;
}

}  // namespace travo::testing
