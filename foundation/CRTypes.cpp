#include "foundation/CRTypes.h"

#include <algorithm>

#include "platform/Format.h"

namespace travo {

namespace {

inline uint8_t FoldASCII(char c) {
  auto b = static_cast<uint8_t>(c);
  return (b >= 'a' && b <= 'z') ? static_cast<uint8_t>(b - ('a' - 'A')) : b;
}

void CheckIndex(int index, size_t limit) {
  if (index < 0 || static_cast<size_t>(index) >= limit) RaiseListIndexError(index);
}

}  // namespace

int CompareKeys(std::string_view a, std::string_view b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    int d = int(FoldASCII(a[i])) - int(FoldASCII(b[i]));
    if (d != 0) return d;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

// TIntValueStringList ----------------------------------------------------------------------

const std::string& TIntValueStringList::GetKey(int index) const {
  CheckIndex(index, FItems.size());
  return FItems[static_cast<size_t>(index)].Key;
}

int32_t TIntValueStringList::GetValue(int index) const {
  CheckIndex(index, FItems.size());
  return FItems[static_cast<size_t>(index)].Value;
}

bool TIntValueStringList::Find(std::string_view key, int& index) const {
  index = -1;
  if (FSorted) {
    int lo = 0;
    int hi = GetCount() - 1;
    bool found = false;
    while (lo <= hi) {
      int mid = lo + (hi - lo) / 2;
      int cmp = CompareKeys(FItems[static_cast<size_t>(mid)].Key, key);
      if (cmp < 0) {
        lo = mid + 1;
      } else {
        hi = mid - 1;
        if (cmp == 0) {
          found = true;
          lo = mid;
        }
      }
    }
    index = lo;
    return found;
  }
  for (size_t i = 0; i < FItems.size(); ++i) {
    if (CompareKeys(FItems[i].Key, key) == 0) {
      index = static_cast<int>(i);
      return true;
    }
  }
  return false;
}

int TIntValueStringList::IndexOf(std::string_view key) const {
  int index;
  return Find(key, index) ? index : -1;
}

int TIntValueStringList::Add(std::string_view key, int32_t value) {
  int position = GetCount();
  if (FSorted && Find(key, position))
    throw Exception(Format("String \"%s\" is already in the list", {key}));
  Insert(position, key, value);
  return position;
}

void TIntValueStringList::Insert(int index, std::string_view key, int32_t value) {
  CheckIndex(index, FItems.size() + 1);
  FItems.insert(FItems.begin() + index, TIntValueItem{std::string(key), value});
  Changed();
}

void TIntValueStringList::Delete(int index) {
  CheckIndex(index, FItems.size());
  FItems.erase(FItems.begin() + index);
  Changed();
}

void TIntValueStringList::Clear() {
  FItems.clear();
  Changed();
}

void TIntValueStringList::Sort() {
  std::stable_sort(FItems.begin(), FItems.end(),
                   [](const TIntValueItem& a, const TIntValueItem& b) {
                     return CompareKeys(a.Key, b.Key) < 0;
                   });
  FSorted = true;
  Changed();
}

void TIntValueStringList::Assign(const TIntValueStringList& source) {
  if (&source == this) return;  // clearing first would lose the items to copy
  Clear();
  for (const auto& item : source.FItems) Add(item.Key, item.Value);
}

// TStrValueStringList ----------------------------------------------------------------------

const std::string& TStrValueStringList::GetKey(int index) const {
  CheckIndex(index, FItems.size());
  return FItems[static_cast<size_t>(index)].Key;
}

const std::string& TStrValueStringList::GetValue(int index) const {
  CheckIndex(index, FItems.size());
  return FItems[static_cast<size_t>(index)].Value;
}

bool TStrValueStringList::Find(std::string_view key, int& index) const {
  for (size_t i = 0; i < FItems.size(); ++i) {
    if (CompareKeys(FItems[i].Key, key) == 0) {
      index = static_cast<int>(i);
      return true;
    }
  }
  index = -1;
  return false;
}

int TStrValueStringList::IndexOf(std::string_view key) const {
  int index;
  Find(key, index);
  return index;
}

int TStrValueStringList::Add(std::string_view key, std::string_view value) {
  int position = GetCount();
  Insert(position, key, value);
  return position;
}

void TStrValueStringList::Insert(int index, std::string_view key, std::string_view value) {
  CheckIndex(index, FItems.size() + 1);
  BeforeInsert(key, value);
  FItems.insert(FItems.begin() + index, TStrValueItem{std::string(key), std::string(value)});
  Changed();
}

void TStrValueStringList::Delete(int index) {
  CheckIndex(index, FItems.size());
  FItems.erase(FItems.begin() + index);
  Changed();
}

void TStrValueStringList::Clear() {
  FItems.clear();
  Changed();
}

std::string TStrValueStringList::GetValueByKey(std::string_view key) const {
  int index;
  return Find(key, index) ? FItems[static_cast<size_t>(index)].Value : std::string();
}

void TStrValueStringList::SetValueByKey(std::string_view key, std::string_view value) {
  int index;
  if (Find(key, index)) {
    FItems[static_cast<size_t>(index)].Value = std::string(value);
    Changed();
  } else {
    Insert(GetCount(), key, value);
  }
}

void TStrValueStringList::EndUpdate() {
  // An unbalanced EndUpdate must not leave the count negative: that would silence every later
  // notification for good.
  if (UpdateCount > 0) --UpdateCount;
  Changed();
}

void TStrValueStringList::Changed() {
  if (UpdateCount == 0) DoChange();
}

void TStrValueStringList::DoChange() {
  if (OnChange) OnChange(this);
}

void TStrValueStringList::AssignTo(TStrValueStringList& dest) const {
  if (&dest == this) return;  // clearing dest would lose the items to copy
  dest.BeginUpdate();
  try {
    dest.Clear();
    for (const auto& item : FItems) dest.Add(item.Key, item.Value);
  } catch (...) {
    // EndUpdate runs on failure too; the original error is the one reported.
    try {
      dest.EndUpdate();
    } catch (...) {
    }
    throw;
  }
  dest.EndUpdate();
}

}  // namespace travo
