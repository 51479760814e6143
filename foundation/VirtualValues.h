// The records through which cell values, column descriptions and WHERE plans pass between the
// virtual tables and a data source (the DBF table files), the virtual-layer type codes, and the
// date-time text reader shared by the virtual engine and the DBF function library.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/MemBlob.h"
#include "platform/Types.h"
#include "platform/Variant.h"

namespace travo {

// Virtual-layer type codes: the type a declared column name (or the storage class of an
// undeclared column) stands for.
using TVirtualTypeCode = uint16_t;

constexpr TVirtualTypeCode vqUnknown = 5000;
constexpr TVirtualTypeCode vqString = 5001;
constexpr TVirtualTypeCode vqExtString = 5002;
constexpr TVirtualTypeCode vqWideString = 5003;
constexpr TVirtualTypeCode vqExtWideString = 5004;
constexpr TVirtualTypeCode vqChar = 5005;
constexpr TVirtualTypeCode vqWideChar = 5006;
constexpr TVirtualTypeCode vqTinyInt = 5007;
constexpr TVirtualTypeCode vqByte = 5008;
constexpr TVirtualTypeCode vqSmallInt = 5009;
constexpr TVirtualTypeCode vqInteger = 5010;
constexpr TVirtualTypeCode vqWord = 5011;
constexpr TVirtualTypeCode vqLongWord = 5012;
constexpr TVirtualTypeCode vqInt64 = 5013;
constexpr TVirtualTypeCode vqUInt64 = 5014;
constexpr TVirtualTypeCode vqSingle = 5015;
constexpr TVirtualTypeCode vqFloat = 5016;
constexpr TVirtualTypeCode vqExtended = 5017;
constexpr TVirtualTypeCode vqCurrency = 5018;
constexpr TVirtualTypeCode vqNumeric = 5019;
constexpr TVirtualTypeCode vqBCD = 5020;
constexpr TVirtualTypeCode vqFmtBCD = 5021;
constexpr TVirtualTypeCode vqDate = 5022;
constexpr TVirtualTypeCode vqTime = 5023;
constexpr TVirtualTypeCode vqDateTime = 5024;
constexpr TVirtualTypeCode vqTimestamp = 5025;
constexpr TVirtualTypeCode vqTimestampOffset = 5026;
constexpr TVirtualTypeCode vqBoolean = 5027;
constexpr TVirtualTypeCode vqBytes = 5028;
constexpr TVirtualTypeCode vqVarBytes = 5029;
constexpr TVirtualTypeCode vqExtVarBytes = 5030;
constexpr TVirtualTypeCode vqBLOB = 5031;
constexpr TVirtualTypeCode vqMemo = 5032;
constexpr TVirtualTypeCode vqWideMemo = 5033;
constexpr TVirtualTypeCode vqObject = 5034;
constexpr TVirtualTypeCode vqArray = 5035;
constexpr TVirtualTypeCode vqTable = 5036;
constexpr TVirtualTypeCode vqGUID = 5037;
constexpr TVirtualTypeCode vqCursor = 5038;
constexpr TVirtualTypeCode vqXML = 5039;
constexpr TVirtualTypeCode vqUndeclared = 5040;

// TVirtualValue::ValueType codes.
constexpr uint8_t vtNull = 0;
constexpr uint8_t vtInteger = 1;    // Int64Value
constexpr uint8_t vtFloat = 2;      // DoubleValue (dates as day serials)
constexpr uint8_t vtText = 3;       // text held in Value
constexpr uint8_t vtAnsiText = 4;   // AnsiValue (UTF-8)
constexpr uint8_t vtWideText = 5;   // WideValue (UTF-16)
constexpr uint8_t vtBytes = 6;      // Value: a TBlob by reference (0x4000) or a byte array (0x2011)

// TVirtualValue::ChangeKind codes.
enum TVirtualChangeKind : uint8_t { ckNone, ckInserted, ckUpdated, ckDeleted };

// One cell value.
struct TVirtualValue {
  uint8_t ValueType = vtNull;
  Variant Value;  // the same value as a Variant
  int64_t Int64Value = 0;
  double DoubleValue = 0.0;
  std::string AnsiValue;      // UTF-8
  std::u16string WideValue;   // UTF-16
  uint8_t ChangeKind = ckNone;
  // An UPDATE leaves the column as it is stored: SQLite handed no value for it (the statement
  // does not set it), and the field keeps its bytes unread.
  bool Kept = false;
  Variant OldValue;  // the value before an update
  // Keeps the blob a by-reference Value points to alive as long as the value (a by-reference
  // Variant does not own its object).
  TRefPtr<TSharedObject> ValueObject;

  // Convenience setters that keep Value and the typed field in step.
  void SetNull();
  void SetInt64(int64_t value);
  // A Boolean is a value, not "no value": ValueType 1 with 0 or 1, Value a Boolean Variant.
  void SetBoolean(bool value);
  void SetDouble(double value);
  void SetText(std::string value);        // ValueType 3
  void SetAnsiText(std::string value);    // ValueType 4
  void SetWideText(std::u16string value); // ValueType 5
  void SetBlob(TRefPtr<TBlob> blob);      // ValueType 6, Value of type 0x4000
  void SetBytes(std::span<const uint8_t> bytes);  // ValueType 6, Value of type 0x2011
};

using TVirtualValues = std::vector<TVirtualValue>;

// One column as the virtual layer sees it.
struct TVirtualFieldDesc {
  std::string Name;
  uint16_t SubType = 0;   // the provider's type code (DBF: 501-552)
  uint16_t DataType = 0;  // TDataKind
  uint16_t Length = 0;
  uint16_t Scale = 0;
  bool Indexed = false;  // the planner prefers searches on it: a tag names it, or autoincrement
  bool Required = false;
  bool Hidden = false;
  Variant DefaultValue;
  int32_t FieldNo = 0;
};

using TVirtualFieldDescs = std::vector<TVirtualFieldDesc>;

class TVirtualLocalIndex;

// TVirtualConstraintItem::FieldIndex of a WHERE term the plan does not use.
constexpr int32_t NotUsedFieldIndex = -100;

// TVirtualConstraintItem::Operation codes.
constexpr uint8_t voEQ = 1;
constexpr uint8_t voGT = 2;
constexpr uint8_t voLT = 3;
constexpr uint8_t voGE = 4;
constexpr uint8_t voLE = 5;
constexpr uint8_t voNE = 6;
constexpr uint8_t voIsNull = 40;
constexpr uint8_t voIsNotNull = 41;

// TVirtualConstraintItem::Collation codes.
constexpr uint8_t vcBinary = 0;
constexpr uint8_t vcNoCase = 1;
constexpr uint8_t vcRTrim = 2;
constexpr uint8_t vcOther = 3;

// One WHERE term usable by a source.
struct TVirtualConstraintItem {
  int32_t FieldIndex = NotUsedFieldIndex;
  int32_t ArgIndex = 0;  // 1-based position among the filter arguments; 0 when not used
  uint8_t Operation = 0;
  TVirtualValue Value;   // the right-hand value, filled when a scan starts
  bool Comparable = false;
  bool KeyTyped = false;  // Value holds the typed form of the local index's key
  uint8_t Collation = vcBinary;
  std::string CollationName;
  // The value converted to the column's kind once per scan, so that records are not converted
  // one by one; ConvertedOk is false when the value does not take the column's kind.
  Variant Converted;
  bool ConvertedOk = false;
  // SQLite left the term to the source alone (omit): the cursor checks it on every row.
  bool Omitted = false;
};

// A WHERE plan and, inside a cursor, the scan state.
struct TVirtualConstraint {
  int32_t LocalIndex = -1;  // position in the source's local-index list
  int32_t Position = -1;    // position inside that index
  int32_t KeyItem = -1;     // position in Items of the term the index answers
  std::vector<TVirtualConstraintItem> Items;
  // The record numbers the rowid terms leave to a scan, FirstRecNo >= 1 (none when
  // FirstRecNo > LastRecNo): a source that seeks by record number reads only these.
  int64_t FirstRecNo = 1;
  int64_t LastRecNo = INT64_MAX;
  bool HasRecNoRange() const { return FirstRecNo > 1 || LastRecNo < INT64_MAX; }
  // Few enough records that reading them beats a tag or local-index search.
  bool IsNarrowRecNoRange() const {
    return FirstRecNo > LastRecNo || LastRecNo - FirstRecNo < 256;
  }
  // The field whose order the scan delivers its rows in (ORDER BY consumed), -1 for none.
  int32_t OrderField = -1;
  bool OrderDescending = false;
  // The cursor ran a scan before in this statement (a join's inner table, once per outer row):
  // what the source checked of its files for the statement's first scan still holds.
  bool Repeated = false;
  // The index a running scan reads: held so that a data change that drops the source's indexes
  // does not free it under the scan.
  std::shared_ptr<TVirtualLocalIndex> Index;
};

using TVirtualConstraints = std::vector<TVirtualConstraint>;

// The date-time the text denotes for the data kind (dkDate keeps the date, dkTime the time of
// day, any other kind both). The text is read first with the fixed forms "yyyy-mm-dd" and
// "hh:nn:ss" (an optional fraction of seconds allowed), then with the default format settings;
// text that neither reading accepts raises EConvertError rather than giving some other date.
TDateTime VirtualStrToDateTime(uint16_t kind, std::string_view text);

}  // namespace travo
