// The in-memory indexes a plan's key term is searched in, and the source's list of them.
#include <algorithm>
#include <memory>
#include <string>

#include "platform/Exceptions.h"
#include "platform/Locale.h"
#include "virtual/CRVirtualData.h"
#include "virtual/CRVirtualDataInternal.h"

namespace travo {

using namespace virtual_internal;

// TVirtualLocalIndex ---------------------------------------------------------------------------

TVirtualLocalIndex::TVirtualLocalIndex(TVirtualData* data, int32_t capacity) : Data(data) {
  // Only a positive capacity is reserved: a negative one cast to size_t would become a huge
  // request and throw.
  if (capacity > 0) Items.reserve(static_cast<size_t>(capacity));
}

// Raises here, as do the item and key-kind queries below, so a derived index must supply them
// before Sort, FindFirst or MatchPosition can run.
int32_t TVirtualLocalIndex::GetKeyField(int32_t) const { RaiseAbstractError(); }
const void* TVirtualLocalIndex::GetItemRecord(void*) const { RaiseAbstractError(); }
int TVirtualLocalIndex::CompareItems(int32_t, void*, void*, uint8_t, const std::string&) {
  RaiseAbstractError();
}
bool TVirtualLocalIndex::IsIntegerKey(int32_t) const { RaiseAbstractError(); }
bool TVirtualLocalIndex::IsDateTimeKey(int32_t) const { RaiseAbstractError(); }
bool TVirtualLocalIndex::IsFloatKey(int32_t) const { RaiseAbstractError(); }
bool TVirtualLocalIndex::IsAnsiStringKey(int32_t) const { RaiseAbstractError(); }
bool TVirtualLocalIndex::IsWideStringKey(int32_t) const { RaiseAbstractError(); }
int64_t TVirtualLocalIndex::GetItemRecNo(void*) const { RaiseAbstractError(); }
// The default of 0 makes searches start at the first item; an override can move the start past
// leading items that searches should skip.
int32_t TVirtualLocalIndex::FindFirstKeyPosition(int32_t) { return 0; }

void TVirtualLocalIndex::Clear() {
  Items.clear();
  // Reset with the items, since the old start could lie beyond the end of a refilled list.
  FirstKeyPosition = 0;
}

// Finds the item by pointer identity in a linear scan. An unknown item is ignored, and the order
// of the rest is unchanged.
void TVirtualLocalIndex::Remove(void* item) {
  auto it = std::find(Items.begin(), Items.end(), item);
  if (it != Items.end()) Items.erase(it);
}

void TVirtualLocalIndex::Delete(int32_t i) {
  // An out-of-range position is ignored rather than passed to erase, where it would be undefined
  // behavior.
  if (i < 0 || i >= Count()) return;
  Items.erase(Items.begin() + i);
}

// Sorts the inclusive range lo..hi in place by CompareItems. Items with equal keys may change
// their relative order.
void TVirtualLocalIndex::QuickSort(int32_t lo, int32_t hi, int32_t keyField, uint8_t collation,
                                   const std::string& collationName) {
  while (lo < hi) {
    int32_t i = lo, j = hi;
    // The pivot is kept as the item pointer, not as a position, so the swaps below cannot change
    // what the scans compare against.
    void* pivot = Items[static_cast<size_t>(lo + (hi - lo) / 2)];
    while (i <= j) {
      while (CompareItems(keyField, Items[static_cast<size_t>(i)], pivot, collation,
                          collationName) < 0)
        ++i;
      while (CompareItems(keyField, Items[static_cast<size_t>(j)], pivot, collation,
                          collationName) > 0)
        --j;
      // Equality counts too: when both scans stop on the same item, i and j must still pass each
      // other or the loop would never end.
      if (i <= j) {
        std::swap(Items[static_cast<size_t>(i)], Items[static_cast<size_t>(j)]);
        ++i;
        --j;
      }
    }
    // Recurse into the smaller part, iterate over the larger, so the depth stays logarithmic.
    if (j - lo < hi - i) {
      if (lo < j) QuickSort(lo, j, keyField, collation, collationName);
      lo = i;
    } else {
      if (i < hi) QuickSort(i, hi, keyField, collation, collationName);
      hi = j;
    }
  }
}

// Orders the items by the constraint's key term, under that term's collation. With no items or no
// key term it returns early and leaves State and FirstKeyPosition as they were.
void TVirtualLocalIndex::Sort(const TVirtualConstraint& constraint) {
  if (Items.empty() || constraint.KeyItem < 0) return;
  const TVirtualConstraintItem& key = constraint.Items[static_cast<size_t>(constraint.KeyItem)];
  int32_t keyField = GetKeyField(Data->Fields[static_cast<size_t>(key.FieldIndex)].FieldNo);
  QuickSort(0, Count() - 1, keyField, key.Collation, key.CollationName);
  // Runs after the sort because the start position depends on the sorted order.
  FirstKeyPosition = FindFirstKeyPosition(keyField);
  State = isCurrent;
}

// Compares the record at p with the value, choosing the comparison by key kind and then value
// type. Negative means the record sorts below the value. Pairs with no typed comparison, such as
// an integer key against text, fall through to CompareVariant.
int TVirtualLocalIndex::CompareKey(int32_t p, int32_t keyField,
                                   const TVirtualConstraintItem& item, const TVirtualValue& value,
                                   bool variantOnly) {
  const void* record = GetItemRecord(GetItem(p));
  int32_t field = item.FieldIndex;
  if (variantOnly) return Data->CompareVariant(field, record, value.Value);
  if (IsIntegerKey(keyField)) {
    if (value.ValueType == vtInteger) return Data->CompareInt64(field, record, value.Int64Value);
    if (value.ValueType == vtFloat) return Data->CompareDouble(field, record, value.DoubleValue);
  } else if (IsFloatKey(keyField) || IsDateTimeKey(keyField)) {
    if (value.ValueType == vtFloat) return Data->CompareDouble(field, record, value.DoubleValue);
    // An integer value is widened for a float or date key, so 5 is compared as 5.0.
    if (value.ValueType == vtInteger)
      return Data->CompareDouble(field, record, static_cast<double>(value.Int64Value));
  } else if (IsAnsiStringKey(keyField) || IsWideStringKey(keyField)) {
    // The term's own collation is passed on; it has to be the one Sort used, or the binary search
    // would run over a differently ordered list.
    if (value.ValueType == vtWideText)
      return Data->CompareWideString(field, record, value.WideValue, item.Collation,
                                     item.CollationName);
    if (IsTextType(value.ValueType))
      return Data->CompareAnsiString(field, record, value.AnsiValue, item.Collation,
                                     item.CollationName);
  } else {
    return -1;  // a key of no kind the index compares
  }
  return Data->CompareVariant(field, record, value.Value);
}

// Returns the lowest position from FirstKeyPosition on that satisfies the key term, or -1, and
// stores the same result in constraint.Position. The items must already be sorted by this key.
int32_t TVirtualLocalIndex::FindFirst(TVirtualConstraint& constraint) {
  if (constraint.KeyItem < 0) return -1;
  const TVirtualConstraintItem& key = constraint.Items[static_cast<size_t>(constraint.KeyItem)];
  constraint.Position = -1;
  // A null key value matches nothing, whatever the operation.
  if (key.Value.ValueType == vtNull) return -1;
  int32_t keyField = GetKeyField(Data->Fields[static_cast<size_t>(key.FieldIndex)].FieldNo);
  // A value that is not of the key's type is converted to the column's kind first.
  TVirtualValue converted;
  // Points at either the original value or converted, which is declared outside the branch so that
  // it outlives the search.
  const TVirtualValue* value = &key.Value;
  if (!key.KeyTyped) {
    Variant v;
    if (!Data->ConvertConstraintValue(key.FieldIndex, key.Value, v)) return -1;
    if (v.IsNull()) return -1;
    switch (v.VType()) {
      case varSmallint: case varInteger: case varShortInt: case varByte: case varWord:
      case varLongWord: case varInt64: case varBoolean:
        converted.SetInt64(v.AsInt64());
        break;
      // Dates join the floating types because CompareKey compares date keys as doubles.
      case varSingle: case varDouble: case varCurrency: case varDate:
        converted.SetDouble(v.AsDouble());
        break;
      case varUString: case varOleStr:
        converted.SetWideText(v.AsUString());
        break;
      default:
        converted.SetAnsiText(v.AsString());
        break;
    }
    value = &converted;
  }
  int32_t lo = FirstKeyPosition, hi = Count() - 1, result = -1;
  // Each pass is a binary search for some match; a hit starts another pass to its left, until a
  // pass finds none.
  for (;;) {
    int32_t found = -1;
    while (hi >= lo) {
      int32_t mid = lo + (hi - lo) / 2;
      int c = CompareKey(mid, keyField, key, *value, false);
      bool below = c < 0, equal = c == 0;
      bool hit = false;
      switch (key.Operation) {
        // Equality steers both ways, while the other operations move only toward the side where
        // their matches lie: right for greater, left for less.
        case voEQ: hit = equal; if (!hit) (below ? lo = mid + 1 : hi = mid - 1); break;
        case voGT: hit = !below && !equal; if (!hit) lo = mid + 1; break;
        case voLT: hit = below; if (!hit) hi = mid - 1; break;
        case voGE: hit = !below; if (!hit) lo = mid + 1; break;
        case voLE: hit = below || equal; if (!hit) hi = mid - 1; break;
        default: return -1;
      }
      if (hit) {
        found = mid;
        break;
      }
    }
    if (found == -1) break;
    result = found;
    constraint.Position = found;
    hi = found - 1;
    // The next window covers roughly the upper half of what lies before the hit: after a hit at 9
    // it is 4..8. If nothing there matches, item 8 does not match either, so 9 is the first. After
    // a hit at 0, hi is -1 and the search ends.
    lo = std::max(FirstKeyPosition, static_cast<int32_t>((found - 1) * 0.5));
  }
  if (result == -1) constraint.Position = -1;
  return result;
}

// Tests the single position p against the key term without searching, returning p on a match and
// -1 otherwise.
int32_t TVirtualLocalIndex::MatchPosition(int32_t p, TVirtualConstraint& constraint) {
  if (constraint.KeyItem < 0 || p < 0 || p >= Count()) return -1;
  const TVirtualConstraintItem& key = constraint.Items[static_cast<size_t>(constraint.KeyItem)];
  if (key.Value.ValueType == vtNull) return -1;
  int32_t keyField = GetKeyField(Data->Fields[static_cast<size_t>(key.FieldIndex)].FieldNo);
  // An untyped key value is not converted here as in FindFirst, so it is compared as a variant.
  int e = CompareKey(p, keyField, key, key.Value, !key.KeyTyped);
  // Position is recorded even when the item turns out not to match.
  constraint.Position = p;
  // Rejected before the switch, since a plain negative result would satisfy voLT and voLE.
  if (e == -2) return -1;
  switch (key.Operation) {
    case voEQ: return e == 0 ? p : -1;
    case voGT: return e > 0 ? p : -1;
    case voLT: return e < 0 ? p : -1;
    case voGE: return e >= 0 ? p : -1;
    case voLE: return e <= 0 ? p : -1;
    default: return -1;
  }
}

// The base source offers no index, which makes CreateLocalIndex return -1 unless a derived source
// overrides this.
std::unique_ptr<TVirtualLocalIndex> TVirtualData::MakeLocalIndex(const TVirtualConstraint&) {
  return nullptr;
}

// Returns the list position of an index for the constraint, reusing a usable one or building,
// sorting and appending a new one. Dropping an earlier entry shifts the positions after it.
int32_t TVirtualData::CreateLocalIndex(TVirtualConstraint& constraint) {
  if (constraint.KeyItem < 0) return -1;
  int32_t found = FindLocalIndex(constraint);
  if (found >= 0) return found;
  std::unique_ptr<TVirtualLocalIndex> index = MakeLocalIndex(constraint);
  if (!index) return -1;
  index->Sort(constraint);
  LocalIndexes.push_back({GetIndexName(constraint), std::move(index)});
  return static_cast<int32_t>(LocalIndexes.size()) - 1;
}

void TVirtualData::DropLocalIndex(std::string_view name) {
  for (auto it = LocalIndexes.begin(); it != LocalIndexes.end(); ++it)
    if (SameText(it->Name, name)) {
      LocalIndexes.erase(it);
      // Leaves at once, because the erase has invalidated the iterator.
      return;
    }
}

void TVirtualData::RemoveFromLocalIndexes(void* item) {
  // Erasing keeps the remaining items in order, so no index needs sorting again.
  for (TLocalIndexEntry& entry : LocalIndexes) entry.Index->Remove(item);
}

void TVirtualData::ClearLocalIndexes() { LocalIndexes.clear(); }

// Builds the lookup key from the used terms in their order. A field ID with operation 2 gives
// "ID_2;", and with a non-binary collation 3 "ID_2_3;". Different operations on one field
// therefore get separate indexes.
std::string TVirtualData::GetIndexName(const TVirtualConstraint& constraint) const {
  std::string name;
  for (const TVirtualConstraintItem& item : constraint.Items) {
    if (item.FieldIndex == NotUsedFieldIndex) continue;
    name += Fields.at(static_cast<size_t>(item.FieldIndex)).Name;
    name += "_" + std::to_string(item.Operation);
    // An index sorted under one collation does not answer terms of another.
    if (item.Collation != vcBinary) name += "_" + std::to_string(item.Collation);
    name += ";";
  }
  return name;
}

// Matches by name but passes over entries marked isRebuild, so CreateLocalIndex then builds a
// fresh index instead of searching a stale one.
int32_t TVirtualData::FindLocalIndex(const TVirtualConstraint& constraint) const {
  std::string name = GetIndexName(constraint);
  for (size_t i = 0; i < LocalIndexes.size(); ++i)
    if (SameText(LocalIndexes[i].Name, name) &&
        LocalIndexes[i].Index->State != TVirtualLocalIndex::isRebuild)
      return static_cast<int32_t>(i);
  return -1;
}


}  // namespace travo
