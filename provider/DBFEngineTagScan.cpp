#include "provider/DBFEngine.h"

#include <algorithm>
#include <cstring>

#include "dbf/DBFCdx.h"
#include "dbf/DBFFoxPro.h"
#include "dbf/DBFIndexes.h"
#include "dbf/DBFParser.h"
#include "dbf/DBFRollbackJournal.h"
#include "foundation/CLRClasses.h"
#include "foundation/MemBlob.h"
#include "foundation/MemData.h"
#include "platform/Exceptions.h"
#include "platform/Format.h"
#include "platform/Streams.h"
#include "platform/SysUtils.h"

namespace travo {

// Tag scans -------------------------------------------------------------------------------------

bool TDBFData::NativeScanNext(const TVirtualConstraint& c, TNativeScan& scan) {
  const std::vector<int32_t>& driver = scan.Lists[static_cast<size_t>(scan.Driver)].RecNos;
  const int64_t count = Table->GetRecordCount();
  while (scan.Position < driver.size()) {
    const int32_t r = driver[scan.Position++];
    if (r < 1 || r > count || r < c.FirstRecNo || r > c.LastRecNo) continue;
    bool inAll = true;
    for (size_t k = 0; inAll && k < scan.Lists.size(); ++k) {
      if (static_cast<int32_t>(k) == scan.Driver || !scan.Lists[k].Usable) continue;
      inAll = std::binary_search(scan.Lists[k].RecNos.begin(), scan.Lists[k].RecNos.end(), r);
    }
    if (!inAll) continue;
    Table->SetRecNo(r - 1);
    if (!ReadListedRecord(driver, scan.Position) || IsCurrentDeleted()) continue;
    // The tags only narrow the records read. SQLite checks every term it hands over on the row
    // (no omit) but the NULL tests, which are checked here.
    if (NullTestOmits(c)) continue;
    return true;
  }
  Table->SetRecNo(count);
  return false;
}

bool TDBFData::NullTestOmits(const TVirtualConstraint& c) {
  for (const TVirtualConstraintItem& item : c.Items)
    if ((item.Operation == voIsNull || item.Operation == voIsNotNull) &&
        !MatchConstraintItem(item))
      return true;
  return false;
}

void TDBFData::SortRecNos(std::vector<int32_t>& list) {
  const int64_t count = Table->GetRecordCount();
  // A list of much of the file: its record numbers as bits, read back in order (entries past
  // the records, which no scan reads, go).
  if (count <= 0 || static_cast<int64_t>(list.size()) < count / 32) {
    std::sort(list.begin(), list.end());
    return;
  }
  std::vector<uint64_t>& bits = FRecNoBits;
  bits.assign(static_cast<size_t>(count / 64 + 1), 0);
  for (const int32_t r : list)
    if (r >= 1 && r <= count) bits[static_cast<size_t>(r - 1) / 64] |= uint64_t{1} << ((r - 1) % 64);
  list.clear();
  for (size_t w = 0; w < bits.size(); ++w)
    for (uint64_t word = bits[w]; word != 0; word &= word - 1)
      list.push_back(static_cast<int32_t>(w * 64 + static_cast<size_t>(__builtin_ctzll(word)) + 1));
}

bool TDBFData::ReadListedRecord(const std::vector<int32_t>& list, size_t next) {
  if (ReadInPlace && next > 0) {
    const size_t ahead = std::min(next - 1 + kListedAhead, list.size() - 1);
    const bool dense = ahead >= next && static_cast<int64_t>(list[ahead]) - list[next - 1] <
                                            Table->ScanBlockRecords();
    if (const uint8_t* record = Table->ReadRecordSkipping(dense)) {
      FRecord = record;
      FRecordIndex = Table->GetRecNo();
      ++RecordsRead;
      return true;
    }
  }
  return ReadCurrent();
}

void TDBFData::PrepareNativeScan(const TVirtualConstraint& c, TNativeScan& scan) {
  SyncRecord();  // key building may read the current record
  scan.Prepared = true;
  scan.Usable = false;
  scan.Driver = -1;
  scan.Position = 0;
  for (TNativeList& list : scan.Lists) {
    list.RecNos.clear();
    list.Usable = false;
  }
  // The terms on one tag's field bound one range of its keys: a BETWEEN reads the entries
  // between its bounds, not everything above the lower one and everything below the upper.
  TDBFIndexFile& index = *Table->GetIndexFile();
  std::vector<TTagRange>& ranges = FTagRanges;
  ranges.clear();
  TBytes low, high;
  for (const TVirtualConstraintItem& item : c.Items) {
    int32_t tag = -1;
    low.clear();
    high.clear();
    if (!ItemTagBounds(item, tag, low, high)) continue;
    auto range = std::find_if(ranges.begin(), ranges.end(),
                              [tag](const TTagRange& r) { return r.Tag == tag; });
    if (range == ranges.end()) {
      range = ranges.insert(ranges.end(), TTagRange());
      range->Tag = tag;
    }
    range->Equal = range->Equal || item.Operation == voEQ;
    const char type = index.GetTagKeyType(tag);
    // The tighter bound of the two: the greater lower bound, the smaller upper one.
    auto tighten = [&](TBytes& bound, const TBytes& key, int sign) {
      if (key.empty()) return;
      if (bound.empty() || index.CompareKeys(key.data(), bound.data(), type,
                                             static_cast<int32_t>(key.size())) * sign > 0)
        bound = key;
    };
    tighten(range->Low, low, 1);
    tighten(range->High, high, -1);
  }
  // An equality first, then a range closed on both sides, then one open on a side; a tag whose
  // range may hold much of the file is read only to confirm another open range.
  auto rank = [](const TTagRange& r) {
    if (r.Equal) return 0;
    return r.Low.empty() || r.High.empty() ? 2 : 1;
  };
  std::stable_sort(ranges.begin(), ranges.end(),
                   [&](const TTagRange& a, const TTagRange& b) { return rank(a) < rank(b); });
  scan.Lists.resize(ranges.size());
  size_t best = SIZE_MAX;
  for (size_t k = 0; k < ranges.size(); ++k) {
    // A few records are read faster than another tag is searched to confirm them.
    if (k > 0 && (best <= kFewTagRecords || (rank(ranges[k]) == 2 && rank(ranges[0]) < 2)))
      break;
    TNativeList& list = scan.Lists[k];
    CollectTagRange(ranges[k].Tag, ranges[k].Low, ranges[k].High, list.RecNos);
    // Record order: the rows come as a whole-file scan gives them.
    SortRecNos(list.RecNos);
    list.Usable = true;
    scan.Usable = true;
    // The shortest list drives; the others only confirm.
    if (list.RecNos.size() < best) {
      best = list.RecNos.size();
      scan.Driver = static_cast<int32_t>(k);
    }
  }
}

// Ordered scans ---------------------------------------------------------------------------------
//
// A character tag over a field alone holds its keys in byte order, each the field's bytes padded
// with blanks; SQLite orders the text the field reads as: NULL (a blank field) first, then the
// UTF-8 text without its trailing blanks and control characters, byte by byte. The two orders
// agree on keys of printable ASCII (0x20 .. 0x7F), which read as themselves: padding with the
// lowest byte of them orders as the shorter text first. So the tag is walked while its keys are
// such, and at the first other key the rest of the rows are read and sorted.
//
// Ascending, the rows given are before all the rest: a given key P and a later key R >= P first
// differ at some i with P[i] < R[i] (R was read whole otherwise, and was equal), R's first i
// bytes are P's and read as themselves. When P[i] is a blank and the rest of P too, P's text
// ends by i and is a prefix of R's (or equal to it). Otherwise P[i] is a character of P's text
// and R[i] > P[i] >= 0x21 is no blank nor control character: R's text has R[i] there, or a
// character of at least 0x80 (UTF-8 bytes 0xC2 and above) where R[i] starts one.
//
// Descending, the same argument fails for a later key R below P with a byte below 0x20 where P
// has its trailing blanks ("ab\x01c" reads above "ab"): before the rows of a key P are given,
// the tag is searched for the first key from P's text followed by zero bytes; unless that is P
// itself, such keys exist and the rest is sorted from P on.

int32_t TDBFData::FindOrderTag(int32_t field) {
  if (Options.IndexOnReading == ikLocal || FTagsUndecided) return -1;
  OpenForReading();
  if (field < 0 || field >= Table->GetFieldCount() || !Table->GetIndexFile()) return -1;
  if (Table->GetNativeIndexKind() == niNone) return -1;
  if (FieldDataType(field) != dbfChar) return -1;
  const uint16_t kind = Fields.at(static_cast<size_t>(field)).DataType;
  if (kind != dkVarChar && kind != dkWVarChar && kind != dkChar && kind != dkWChar) return -1;
  const int32_t tag = FindFieldTag(field);
  if (tag < 0) return -1;
  TDBFIndexFile& index = *Table->GetIndexFile();
  // Keys of the field's bytes whole, after a null flag byte where the field has one (NULLs first
  // in the tag as in SQLite); a binary field's bytes are not read through the code page.
  const int32_t flag = index.IsTagFieldNullable(tag) ? 1 : 0;
  if (index.GetTagKeyType(tag) != 'C' ||
      index.GetTagKeyLength(tag) != Table->GetFieldSize(field) + flag ||
      (Table->GetFieldFlags(field) & 0x04) != 0)
    return -1;
  if (!HighBytesReadHigh()) return -1;
  return tag;
}

bool TDBFData::HighBytesReadHigh() {
  if (FHighBytesEncoding != Table->Encoding) {
    FHighBytesEncoding = Table->Encoding;
    FHighBytesReadHigh = -1;
  }
  if (FHighBytesReadHigh >= 0) return FHighBytesReadHigh != 0;
  FTextDecoder.Use(Table->Encoding);
  bool high = FTextDecoder.KeepsAscii();
  const CodePageConverter* converter = FTextDecoder.Converter();
  const travo::Encoding* encoding = Table->Encoding;
  if (high && encoding != nullptr) {
    // Each byte from 0x80 on, and each pair a lead byte starts, decodes to a first character
    // outside ASCII.
    auto readsHigh = [&](std::span<const uint8_t> bytes) {
      const std::string text = encoding->GetString(bytes);
      return !text.empty() && static_cast<uint8_t>(text[0]) >= 0x80;
    };
    try {
      for (int b = 0x80; b < 0x100 && high; ++b) {
        const uint8_t one[1] = {static_cast<uint8_t>(b)};
        high = readsHigh(std::span<const uint8_t>(one, 1));
        if (converter != nullptr && converter->IsLeadByte(static_cast<uint8_t>(b)))
          for (int t = 0; t < 0x100 && high; ++t) {
            const uint8_t two[2] = {static_cast<uint8_t>(b), static_cast<uint8_t>(t)};
            high = readsHigh(std::span<const uint8_t>(two, 2));
          }
      }
    } catch (const Exception&) {
      high = false;
    }
  }
  FHighBytesReadHigh = high ? 1 : 0;
  return high;
}

bool TDBFData::CanDeliverOrder(const TVirtualConstraint& c, int32_t field, bool descending,
                               bool limited, bool otherTerms) {
  (void)descending;
  // Rows that other terms drop cost the walk a record read each at a random place; without a
  // LIMIT to end it early, a scan in record order and SQLite's sort of the rows left is cheaper.
  if (otherTerms && !limited) return false;
  if (FindOrderTag(field) < 0) {
    if (FindValueOrderTag(field) < 0) return false;
    // A value walk starts at an end of the tag: a range on the field itself reads its rows
    // from the tag's range, and SQLite sorts those.
    for (const TVirtualConstraintItem& item : c.Items)
      if (item.FieldIndex == field && item.Operation >= voEQ && item.Operation <= voLE)
        return false;
  }
  // A term on another field that a tag answers reads fewer records than the walk of this tag.
  for (const TVirtualConstraintItem& item : c.Items) {
    if (item.FieldIndex < 0 || item.FieldIndex == field || item.Operation < voEQ ||
        item.Operation > voLE)
      continue;
    const TDBFDataType type = FieldDataType(item.FieldIndex);
    if ((type == dbfChar || type == dbfVarChar) &&
        (item.Operation != voEQ || item.Collation != vcBinary))
      continue;
    if (FindFieldTag(item.FieldIndex) >= 0) return false;
  }
  return true;
}

namespace {

// A key of printable ASCII, the bytes the tag and SQLite order alike, or of a NULL (the tag's
// null flag: all of them come first).
bool IsPlainKey(const TBytes& key, bool nullable) {
  if (nullable && !key.empty() && key[0] == 0) return true;
  for (size_t i = nullable ? 1 : 0; i < key.size(); ++i)
    if (key[i] < 0x20 || key[i] >= 0x80) return false;
  return true;
}

}  // namespace

int64_t TDBFData::OrderedScanNext(const TVirtualConstraint& c, TOrderScan& scan) {
  const int64_t count = Table->GetRecordCount();
  for (;;) {
    int32_t r = 0;
    if (!scan.Sorting) {
      if (scan.Moved) {
        if (scan.KeyRecNo > 0) FindOrderPlace(scan);
        scan.Moved = false;
      }
      if (!scan.Path) break;
      TDBFIndexFile& index = *Table->GetIndexFile();
      TIndexPathNode* leaf = scan.Path.Leaf();
      if (!index.GetEntry(leaf, scan.Tag, scan.Key, r)) {
        scan.Path.reset();
        break;
      }
      scan.KeyRecNo = r;
      if (!IsPlainKey(scan.Key, scan.Nullable)) {
        SortRest(scan);
        continue;
      }
      // Past the other bound of a range: no key from here on holds for its term.
      if (!scan.Stop.empty()) {
        const int k = std::memcmp(scan.Key.data(), scan.Stop.data(),
                                  std::min(scan.Key.size(), scan.Stop.size()));
        if (c.OrderDescending ? k < 0 : k > 0) {
          scan.Path.reset();
          break;
        }
      }
      if (c.OrderDescending && !NothingAboveBelow(scan)) {
        SortRest(scan);
        continue;
      }
      if (!(c.OrderDescending ? index.PriorEntry(leaf, scan.Tag) : index.NextEntry(leaf, scan.Tag)))
        scan.Path.reset();
    } else {
      if (scan.RestPosition >= scan.Rest.size()) break;
      r = scan.Rest[scan.RestPosition++].RecNo;
    }
    if (r < 1 || r > count || r < c.FirstRecNo || r > c.LastRecNo) continue;
    Table->SetRecNo(r - 1);
    if (!ReadCurrent() || IsCurrentDeleted()) continue;
    if (!c.Items.empty() && RecordOmitted(c, -1)) continue;
    return r;
  }
  Table->SetRecNo(count);
  return -1;
}

bool TDBFData::NothingAboveBelow(TOrderScan& scan) {
  if (scan.Key == scan.Checked) return true;
  // NULLs, last of all.
  if (scan.Nullable && !scan.Key.empty() && scan.Key[0] == 0) return true;
  // The text of the key followed by zero bytes: the first key from there is the key itself, or
  // one that reads as text above it.
  size_t n = scan.Key.size();
  while (n > (scan.Nullable ? 1u : 0u) && scan.Key[n - 1] == ' ') --n;
  scan.Probe.assign(scan.Key.size(), 0);
  std::memcpy(scan.Probe.data(), scan.Key.data(), n);
  TDBFIndexFile& index = *Table->GetIndexFile();
  bool found = false;
  TIndexPath probe = index.SeekKey(scan.Tag, std::span<const uint8_t>(scan.Probe), found);
  TBytes key;
  int32_t r = 0;
  if (!probe || !index.GetEntry(probe.Leaf(), scan.Tag, key, r) || key != scan.Key) return false;
  scan.Checked = scan.Key;
  return true;
}

void TDBFData::SortRest(TOrderScan& scan) {
  scan.Sorting = true;
  scan.Rest.clear();
  scan.RestPosition = 0;
  const int64_t count = Table->GetRecordCount();
  const int64_t first = std::max<int64_t>(1, scan.FirstRecNo);
  const int64_t last = std::min<int64_t>(count, scan.LastRecNo);
  if (scan.Path) {
    // From the entry the walk stands at to the end of the tag in its direction.
    TDBFIndexFile& index = *Table->GetIndexFile();
    TIndexPathNode* leaf = scan.Path.Leaf();
    int32_t r = 0;
    do {
      if (!index.GetEntry(leaf, scan.Tag, scan.Key, r)) break;
      if (r >= first && r <= last) scan.Rest.push_back(TOrderRow{r, true, {}});
    } while (scan.Descending ? index.PriorEntry(leaf, scan.Tag) : index.NextEntry(leaf, scan.Tag));
    scan.Path.reset();
  } else if (scan.Tag < 0) {
    for (int64_t r = first; r <= last; ++r)
      scan.Rest.push_back(TOrderRow{static_cast<int32_t>(r), true, {}});
  }
  // Each row's text as SQLite gets it: the key a local index sorts by.
  SyncRecord();
  for (TOrderRow& row : scan.Rest) {
    TVirtualDBFIndexItem item(row.RecNo);
    LoadItemKey(item, scan.Field);
    row.Null = item.KeyNull;
    row.Text = std::move(item.TextKey);
    row.Number = item.DoubleKey;
  }
  // NULLs first, then the values (the text byte by byte); equal values in record order (the
  // tag's order of equal keys), all reversed for a descending order.
  const bool values = scan.Values;
  auto before = [values](const TOrderRow& a, const TOrderRow& b) {
    if (a.Null != b.Null) return a.Null;
    if (values) {
      if (a.Number != b.Number) return a.Number < b.Number;
    } else if (int k = a.Text.compare(b.Text); k != 0) {
      return k < 0;
    }
    return a.RecNo < b.RecNo;
  };
  if (scan.Descending)
    std::sort(scan.Rest.begin(), scan.Rest.end(),
              [&](const TOrderRow& a, const TOrderRow& b) { return before(b, a); });
  else
    std::sort(scan.Rest.begin(), scan.Rest.end(), before);
}

void TDBFData::StartOrderWalk(const TVirtualConstraint& c, TOrderScan& scan) {
  TDBFIndexFile& index = *Table->GetIndexFile();
  const bool down = scan.Descending;
  // The tightest bounds of printable ASCII text on the field: where the walk starts (the lower
  // bound going up, the upper going down) and where it ends.
  std::string bound, stop, text;
  bool bounded = false, stopped = false;
  for (const TVirtualConstraintItem& item : c.Items) {
    if (item.FieldIndex != scan.Field || item.Collation != vcBinary) continue;
    const uint8_t op = item.Operation;
    const bool lower = op == voGT || op == voGE || op == voEQ;
    const bool upper = op == voLT || op == voLE || op == voEQ;
    if (!lower && !upper) continue;
    if (item.Value.ValueType == vtAnsiText)
      text = item.Value.AnsiValue;
    else if (item.Value.ValueType == vtText)
      text = item.Value.Value.AsString();
    else
      continue;
    if (text.empty() || !std::all_of(text.begin(), text.end(),
                                     [](char ch) { return ch >= 0x20 && ch < 0x7F; }))
      continue;
    if (down ? upper : lower) {
      if (!bounded || (down ? text < bound : text > bound)) bound = text;
      bounded = true;
    }
    if (down ? lower : upper) {
      if (!stopped || (down ? text > stop : text < stop)) stop = text;
      stopped = true;
    }
  }
  const size_t flag = scan.Nullable ? 1 : 0;
  const size_t keyLength = static_cast<size_t>(index.GetTagKeyLength(scan.Tag));
  scan.Stop.clear();
  if (stopped && keyLength > flag) {
    // Going up, the end is the upper bound padded with blanks, going down the lower bound padded
    // with zero bytes: every key past it is past the bound's text (see below).
    scan.Stop.assign(keyLength, down ? 0x00 : 0x20);
    if (flag != 0) scan.Stop[0] = 0x80;
    std::memcpy(scan.Stop.data() + flag, stop.data(), std::min(stop.size(), keyLength - flag));
  }
  if (!bounded) {
    scan.Path = down ? index.LastEntry(scan.Tag) : index.FirstEntry(scan.Tag);
    return;
  }
  // The bound's bytes padded with zero bytes going up, with blanks going down. A key R skipped
  // below B, the bound so padded, first differs from it at a byte R[i] < B[i] of the bound: R's
  // text is below the bound, as the comment above on ordered scans shows byte for byte. A key R
  // skipped above B has R[i] > B[i]: a character above the bound's there (a byte above 0x20
  // reads as itself, or starts a character of 0x80 and above), or, after the bound and blanks, a
  // character that makes R's text longer than the bound. No row skipped holds for the term.
  TBytes key(keyLength, down ? 0x20 : 0x00);
  if (flag != 0) key[0] = 0x80;
  std::memcpy(key.data() + flag, bound.data(), std::min(bound.size(), key.size() - flag));
  bool found = false;
  scan.Path = down ? index.SeekLastKey(scan.Tag, std::span<const uint8_t>(key), found)
                   : index.SeekKey(scan.Tag, std::span<const uint8_t>(key), found);
  if (!scan.Path) {
    // Nothing from the bound on: going down, every entry is below it.
    if (down) scan.Path = index.LastEntry(scan.Tag);
    return;
  }
  if (down && found) return;
  TBytes entry;
  int32_t r = 0;
  TIndexPathNode* leaf = scan.Path.Leaf();
  // Going down: from the first entry above the bound (or past the last) to the one before it;
  // going up: from past the end of a leaf to the next entry.
  if (down ? !index.PriorEntry(leaf, scan.Tag)
           : !index.GetEntry(leaf, scan.Tag, entry, r) && !index.NextEntry(leaf, scan.Tag))
    scan.Path.reset();
}

void TDBFData::FindOrderPlace(TOrderScan& scan) {
  scan.Moved = false;
  TDBFIndexFile& index = *Table->GetIndexFile();
  const bool down = scan.Descending && !scan.InBlanks;
  const std::span<const uint8_t> last(scan.Key);
  bool found = false;
  // The entries of the last key are in record order: the walk goes on after the last record.
  scan.Path = down ? index.SeekLastKey(scan.Tag, last, found) : index.SeekKey(scan.Tag, last, found);
  if (!scan.Path) return;
  TIndexPathNode* leaf = scan.Path.Leaf();
  TBytes key;
  int32_t r = 0;
  if (down && !found) {
    // At the first entry above the key, or past the last entry.
    if (!index.PriorEntry(leaf, scan.Tag)) scan.Path.reset();
    return;
  }
  if (!index.GetEntry(leaf, scan.Tag, key, r) &&
      !(down ? index.PriorEntry(leaf, scan.Tag) : index.NextEntry(leaf, scan.Tag))) {
    scan.Path.reset();
    return;
  }
  while (index.GetEntry(leaf, scan.Tag, key, r) && key == scan.Key &&
         (down ? r >= scan.KeyRecNo : r <= scan.KeyRecNo)) {
    if (!(down ? index.PriorEntry(leaf, scan.Tag) : index.NextEntry(leaf, scan.Tag))) {
      scan.Path.reset();
      return;
    }
  }
}

// Ordered scans of values ----------------------------------------------------------------------
//
// A tag over a numeric, integer or date field alone keys each value so that the keys order as
// the values do, and SQLite orders them alike: numbers by value (a field of at most 15 digits
// reads as an integer or a double that holds it exactly), dates by their text YYYY-MM-DD. Only
// NULLs differ: a blank field reads as NULL, which SQLite orders before every value, and its key
// is the key of a blank (zero, or the empty date) somewhere among the others. A Visual FoxPro
// null flag keys its NULLs before every value, in SQLite's place. So the NULLs of blank fields
// are taken from the entries of the blank key in a phase of their own: before the walk of the
// values going up, after it going down; the walk of the values passes them over.

bool TDBFData::IsValueOrderField(int32_t field) {
  if (field < 0 || field >= Table->GetFieldCount()) return false;
  switch (FieldDataType(field)) {
    case dbfNumeric: case dbfFloat:
      return Table->GetFieldSize(field) <= 15;
    case dbfInteger: case dbfDate:
      return true;
    default:
      return false;
  }
}

int32_t TDBFData::FindValueOrderTag(int32_t field) {
  if (Options.IndexOnReading == ikLocal || FTagsUndecided) return -1;
  OpenForReading();
  if (!Table->GetIndexFile() || Table->GetNativeIndexKind() == niNone) return -1;
  if (!IsValueOrderField(field)) return -1;
  const int32_t tag = FindFieldTag(field);
  if (tag < 0) return -1;
  const char type = Table->GetIndexFile()->GetTagKeyType(tag);
  return type == 'C' || type == 0 ? -1 : tag;
}

bool TDBFData::StartValueWalk(TOrderScan& scan) {
  scan.Phase = -1;
  scan.InBlanks = false;
  scan.Path.reset();
  scan.KeyRecNo = 0;
  scan.BlankKey.clear();
  if (!Table->CanFieldReadNull(scan.Field)) return true;
  // The key of a blank field: that of a blank record, built as the upkeep of the tags builds
  // the key of a record.
  SyncRecord();
  TBytes& record = Table->RecordBytes();
  const TBytes saved = record;
  try {
    Table->InitNewRecord();
    Table->BuildIndexKey(scan.BlankKey, TVirtualValue(), -1, scan.Tag);
  } catch (const Exception&) {
    scan.BlankKey.clear();
  }
  record = saved;
  // Without that key the NULLs are not found: the rows are sorted.
  return static_cast<int32_t>(scan.BlankKey.size()) ==
         Table->GetIndexFile()->GetTagKeyLength(scan.Tag);
}

bool TDBFData::NextValuePhase(TOrderScan& scan) {
  if (++scan.Phase > 1) return false;
  scan.KeyRecNo = 0;
  scan.InBlanks = scan.Descending ? scan.Phase == 1 : scan.Phase == 0;
  TDBFIndexFile& index = *Table->GetIndexFile();
  if (!scan.InBlanks) {
    scan.Path = scan.Descending ? index.LastEntry(scan.Tag) : index.FirstEntry(scan.Tag);
    return true;
  }
  scan.Path.reset();
  if (scan.BlankKey.empty()) return true;
  bool found = false;
  scan.Path = index.SeekKey(scan.Tag, std::span<const uint8_t>(scan.BlankKey), found);
  if (!found) scan.Path.reset();
  return true;
}

bool TDBFData::OrderFieldNull(int32_t field) {
  bool isNull = false;
  if (FieldDataType(field) == dbfDate) {
    int year = 0, month = 0, day = 0;
    if (GetFieldDate(field, year, month, day, isNull)) return isNull;
  } else {
    int64_t integer = 0;
    double real = 0;
    bool isReal = false;
    if (GetFieldNumber(field, integer, real, isReal, isNull)) return isNull;
  }
  return IsFieldNull(field);
}

int64_t TDBFData::ValueOrderNext(const TVirtualConstraint& c, TOrderScan& scan) {
  const int64_t count = Table->GetRecordCount();
  for (;;) {
    if (scan.Moved) {
      if (scan.KeyRecNo > 0) FindOrderPlace(scan);
      scan.Moved = false;
    }
    if (!scan.Path) {
      if (!NextValuePhase(scan)) break;
      continue;
    }
    TDBFIndexFile& index = *Table->GetIndexFile();
    TIndexPathNode* leaf = scan.Path.Leaf();
    int32_t r = 0;
    if (!index.GetEntry(leaf, scan.Tag, scan.Key, r)) {
      scan.Path.reset();
      continue;
    }
    const bool blank = !scan.BlankKey.empty() && scan.Key == scan.BlankKey;
    if (scan.InBlanks && !blank) {
      scan.Path.reset();
      continue;
    }
    scan.KeyRecNo = r;
    const bool down = scan.Descending && !scan.InBlanks;
    if (!(down ? index.PriorEntry(leaf, scan.Tag) : index.NextEntry(leaf, scan.Tag)))
      scan.Path.reset();
    if (r < 1 || r > count || r < c.FirstRecNo || r > c.LastRecNo) continue;
    Table->SetRecNo(r - 1);
    if (!ReadCurrent() || IsCurrentDeleted()) continue;
    // A record of the blank key is a NULL of the phase of the NULLs, or a value (a zero).
    if (blank && OrderFieldNull(scan.Field) != scan.InBlanks) continue;
    if (!c.Items.empty() && RecordOmitted(c, -1)) continue;
    return r;
  }
  Table->SetRecNo(count);
  return -1;
}

bool TDBFData::IsItemTagUsable(const TVirtualConstraintItem& item, int32_t& tag) {
  if (item.FieldIndex < 0 || item.Operation < voEQ || item.Operation > voLE) return false;
  if (!item.ConvertedOk || item.Converted.IsNull() || item.Converted.IsEmpty()) return false;
  switch (FieldDataType(item.FieldIndex)) {
    case dbfChar: case dbfVarChar:
      // Tag keys are the stored bytes in the table's code page, padded: their order is not
      // SQLite's text order, and they know no collation. Only a binary equality is searched.
      if (item.Operation != voEQ || item.Collation != vcBinary) return false;
      break;
    case dbfNumeric: case dbfFloat: case dbfDouble: case dbfInteger: case dbfDate:
      break;
    default:
      return false;
  }
  tag = FindFieldTag(item.FieldIndex);
  return tag >= 0;
}

int32_t TDBFData::FindFieldTag(int32_t field) {
  if (field < 0 || !Table->GetIndexFile()) return -1;
  if (FFieldTags.size() != static_cast<size_t>(Table->GetFieldCount()))
    FFieldTags.assign(static_cast<size_t>(Table->GetFieldCount()), -2);
  int32_t& cached = FFieldTags[static_cast<size_t>(field)];
  if (cached != -2) return cached;
  cached = -1;
  TDBFIndexFile& index = *Table->GetIndexFile();
  const std::string name = Table->GetFieldName(field);
  auto* cdx = dynamic_cast<TCDXFile*>(&index);
  // A tag holds the raw values of the field in ascending key order over every record: its key
  // is the field alone, with no condition, in the order this system builds, and it keeps every
  // record (not only the first record of each key). The field, not its name: a table may name two
  // fields alike, and a key names the first of them.
  auto holdsField = [&](int32_t t) {
    if (t < 0 || t >= index.GetTagCount() || !index.IsTagUsable(t)) return false;
    if (static_cast<size_t>(t) >= index.Expressions.size() || !index.Expressions[t]) return false;
    const TDBFExpression& key = index.GetTagExpression(t);
    if (key.Kind != ekField || key.FieldIndex != field || !index.IsTagTypeKnown(t) ||
        index.IsTagDescending(t) || index.KeepsFirstOfKey(t))
      return false;
    if (cdx && static_cast<size_t>(t) < cdx->TagInfos.size() &&
        !cdx->TagInfos[static_cast<size_t>(t)].ForExpression.empty())
      return false;
    return true;
  };
  // The tag named like the column first, then any tag over the field alone.
  int32_t named = index.IndexOfTag(name);
  if (holdsField(named)) return cached = named;
  for (int32_t t = 0; t < index.GetTagCount(); ++t)
    if (holdsField(t)) return cached = t;
  return cached;
}

bool TDBFData::HasUsableTag() {
  OpenForReading();
  if (!Table->GetIndexFile()) return false;
  for (int i = 0; i < Table->GetFieldCount(); ++i)
    if (FindFieldTag(i) >= 0) return true;
  return false;
}

bool TDBFData::ItemTagBounds(const TVirtualConstraintItem& item, int32_t& tag, TBytes& low,
                             TBytes& high) {
  TBytes key;
  if (IsTextRangeItem(item)) {
    if (!TextRangeKey(item, tag, key)) return false;
  } else {
    if (!IsItemTagUsable(item, tag)) return false;
    TVirtualValue value = KeyValueOf(item.Converted);
    if (value.ValueType == vtNull) return false;
    try {
      Table->BuildIndexKey(key, value, item.FieldIndex, tag);
    } catch (const Exception&) {
      return false;  // a value the tag holds no key for: the records are matched one by one
    }
    if (key.empty()) return false;
  }
  const bool lower = item.Operation == voEQ || item.Operation == voGT || item.Operation == voGE;
  const bool upper = item.Operation == voEQ || item.Operation == voLT || item.Operation == voLE;
  if (upper) high = key;
  if (!lower) return true;
  low = std::move(key);
  // A text field reads without the trim bytes at its end (those up to a blank): "ab\x01" reads
  // as "ab", and keys below "ab" padded with blanks. The keys from the text followed by zero
  // bytes on hold every record that reads as the text or above it.
  const int32_t type = FieldDataType(item.FieldIndex);
  if (type == dbfChar || type == dbfVarChar)
    for (size_t i = low.size(); i > 0 && low[i - 1] == ' '; --i) low[i - 1] = 0;
  return true;
}

bool TDBFData::IsTextRangeItem(const TVirtualConstraintItem& item) {
  if (item.FieldIndex < 0 || item.Operation < voGT || item.Operation > voLE) return false;
  const int32_t type = FieldDataType(item.FieldIndex);
  return type == dbfChar || type == dbfVarChar;
}

// SQLite compares the text a field reads as: its bytes without the trim bytes (those up to a
// blank) at the end, through the code page, byte by byte. FindOrderTag's tag keys the field's
// bytes, which are that text where they are printable ASCII (see the ordered scans). For a bound
// B of printable ASCII: a key below B's bytes followed by zero bytes first differs from them
// inside B, by a lower byte, which reads as itself or ends the text there; a key above B's
// bytes padded with blanks first differs by a byte above a blank, which the text keeps, and
// which reads as itself or starts a character from 0x80 on. So the text of a key below the one
// is below B, and that of a key above the other above B: the keys between hold every record a
// range from B on (up to B) may take. The key returned is B's bytes padded with blanks, which
// ItemTagBounds turns into zero bytes for a lower bound.
bool TDBFData::TextRangeKey(const TVirtualConstraintItem& item, int32_t& tag, TBytes& key) {
  if (item.Collation != vcBinary || !item.ConvertedOk || item.Converted.IsNull() ||
      item.Converted.IsEmpty())
    return false;
  tag = FindOrderTag(item.FieldIndex);
  if (tag < 0) return false;
  const std::string text = item.Converted.AsString();
  for (const char ch : text)
    if (ch < 0x20 || ch > 0x7E) return false;
  TVirtualValue value;
  value.SetText(text);
  try {
    Table->BuildIndexKey(key, value, item.FieldIndex, tag);
  } catch (const Exception&) {
    return false;
  }
  // The text after the null flag (where the tag keys one), then blanks: anything else is a key
  // this reasoning does not cover.
  const size_t flag = Table->GetIndexFile()->IsTagFieldNullable(tag) ? 1 : 0;
  if (key.size() <= flag) return false;
  const size_t n = std::min(text.size(), key.size() - flag);
  if (std::memcmp(key.data() + flag, text.data(), n) != 0) return false;
  for (size_t i = flag + n; i < key.size(); ++i)
    if (key[i] != ' ') return false;
  return true;
}

void TDBFData::CollectTagRange(int32_t tag, const TBytes& low, const TBytes& high,
                               std::vector<int32_t>& list) {
  // The bounds are included (a strict comparison as its inclusive form): a key built from a
  // value the field cannot hold exactly (more decimals than the field) may stand for records
  // that still satisfy the term. Row matching then drops the records that do not.
  Table->GetIndexFile()->CollectKeyRange(tag, std::span<const uint8_t>(low.data(), low.size()),
                                         std::span<const uint8_t>(high.data(), high.size()),
                                         list);
}

}  // namespace travo
