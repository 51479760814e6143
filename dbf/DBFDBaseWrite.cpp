// TDBFDBase: writing field values, reading and writing records, and the undo log.

#include "dbf/DBFDBase.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <string>

#include "dbf/DBFCodecs.h"
#include "dbf/DBFDBaseInternal.h"
#include "dbf/DBFDescriptor.h"
#include "dbf/DBFIndexJournal.h"
#include "dbf/DBFIndexes.h"
#include "foundation/CLRClasses.h"
#include "foundation/MemBlob.h"
#include "platform/Endian.h"
#include "platform/Exceptions.h"
#include "platform/FileSystem.h"
#include "platform/Format.h"

namespace travo {

using namespace dbf_internal;

namespace {

// Messages.
constexpr const char* SRead = "Read %d bytes instead of %d";
constexpr const char* SReadWhere = " (record %d at offset %d of %s)";
constexpr const char* SUnknownAction = "Unknown action %d";
constexpr const char* SRecordNotFound = "Record is not found";
constexpr const char* SNumberTooWide =
    "Value %s does not fit the field \"%s\" (width %d, %d decimals)";
constexpr const char* SInvalidLogical = "Invalid logical value \"%s\" for the field \"%s\"";
constexpr const char* STextNotInCodePage =
    "The text for the field \"%s\" has characters its code page cannot hold";

bool IsIntegerText(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string ShortestFixedText(double x) {
  char buf[512];
  auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

// Trailing fraction zeros (and a bare '.') go; "-0" becomes "0".
std::string TrimFraction(std::string s) {
  if (s.find('.') != std::string::npos) {
    while (!s.empty() && s.back() == '0') s.pop_back();
    if (!s.empty() && s.back() == '.') s.pop_back();
  }
  if (s == "-0") s = "0";
  return s;
}

// The text of a text value held as 8-bit text, without a copy; nullptr for other values.
const std::string* PlainTextOf(const TVirtualValue& v) {
  if (v.ValueType == vtAnsiText && v.Value.IsEmpty()) return &v.AnsiValue;
  if ((v.ValueType == vtText || v.ValueType == vtAnsiText) && v.Value.VType() == varString)
    return &v.Value.StrRef();
  return nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Field values: writing

TBytes TDBFDBase::EncodeExactly(int field, const travo::Encoding* encoding,
                                const std::string& text) {
  TBytes bytes = encoding->GetBytes(text);
  // A code page writes '?' for what it cannot hold: such text is refused, never stored changed.
  if (encoding->GetString(bytes) != text)
    throw EConvertError(Msg(STextNotInCodePage, {GetFieldName(field)}));
  return bytes;
}

TBytes TDBFDBase::ValueToFieldBytes(int field, const TVirtualValue& value, bool asBinary,
                                    bool& isText) {
  isText = false;
  switch (value.ValueType) {
    case vtText:
    case vtAnsiText:
    case vtWideText: {
      // Text is in the table's code page (UTF-8 where it names none) in every field, binary
      // ones too: one table never holds text in two encodings.
      std::string s = ValueText(value);
      isText = !asBinary;
      if (Encoding != nullptr) return EncodeExactly(field, Encoding, s);
      return TBytes(s.begin(), s.end());
    }
    case vtBytes: {
      const Variant& v = value.Value;
      if (v.VType() == varByRef) {
        TBlob* blob = BlobOf(v);
        if (blob == nullptr) throw Exception(Msg(SDataTypeMismatch, {GetFieldName(field)}));
        return blob->GetAsBytes();
      }
      if (v.VType() == (varArray | varByte)) return VarArrayToBytes(v);
      throw Exception(Msg(SDataTypeMismatch, {GetFieldName(field)}));
    }
    default:
      throw Exception(Msg(SDataTypeMismatch, {GetFieldName(field)}));
  }
}

bool TDBFDBase::KeepsAscii() {
  if (Encoding == nullptr) return true;  // UTF-8
  if (Encoding != AsciiCheckedEncoding) {
    AsciiTransparent = DBFEncodingKeepsAscii(Encoding);
    AsciiCheckedEncoding = Encoding;
  }
  return AsciiTransparent;
}

bool TDBFDBase::IsPlainAsciiText(const TVirtualValue& value) {
  const std::string* text = PlainTextOf(value);
  return text != nullptr && DBFIsAsciiText(*text) && KeepsAscii();
}

int32_t TDBFDBase::WriteFieldData(int field, bool inRecord, bool asBinary, bool storeLength,
                                  const TVirtualValue& value) {
  CheckField(field);
  if (inRecord) {
    const int32_t size = FieldSizes[field];
    uint8_t* p = FieldData(field);
    std::memset(p, ' ', static_cast<size_t>(size));
    if (value.ValueType == vtNull) return 0;
    size_t count = 0;
    if (IsPlainAsciiText(value)) {
      // ASCII in a page that keeps it as it is: the text's own bytes, cut anywhere.
      const std::string& text = *PlainTextOf(value);
      count = std::min(text.size(), static_cast<size_t>(size));
      if (count > 0) std::memcpy(p, text.data(), count);
      if (storeLength && static_cast<int32_t>(count) < size)
        p[size - 1] = static_cast<uint8_t>(count);
      return static_cast<int32_t>(count);
    }
    if (value.ValueType == vtBytes && value.Value.VType() == varByRef) {
      // A blob is copied piece by piece, only as far as the field goes.
      TBlob* blob = BlobOf(value.Value);
      if (blob == nullptr) throw Exception(Msg(SDataTypeMismatch, {GetFieldName(field)}));
      count = static_cast<size_t>(CopyBlobToField(field, *blob));
      if (storeLength && static_cast<int32_t>(count) < size)
        p[size - 1] = static_cast<uint8_t>(count);
      return static_cast<int32_t>(count);
    }
    bool isText = false;
    TBytes bytes = ValueToFieldBytes(field, value, asBinary, isText);
    count = std::min(bytes.size(), static_cast<size_t>(size));
    // Text that is too long is cut after its last whole character.
    if (isText && count < bytes.size())
      count = DBFCutLength(bytes, static_cast<size_t>(size), Encoding);
    if (count > 0) std::memcpy(p, bytes.data(), count);
    if (storeLength && static_cast<int32_t>(count) < size)
      p[size - 1] = static_cast<uint8_t>(count);
    return static_cast<int32_t>(count);
  }

  // A memo value: stored only when it differs from the one the record refers to, so that an
  // update that keeps a memo does not grow the append-only memo file.
  if (!HasValue(value)) {
    // No value: nothing to store; a stored reference is blanked.
    if (!IsFieldNull(field)) SetMemoBlock(field, 0, 0);
    return 0;
  }
  // A memo holds text or bytes; numbers and dates have no memo form.
  if (!IsTextKind(value.ValueType) && value.ValueType != vtBytes) RaiseDataTypeMismatch(field);
  if (!IsFieldNull(field)) {
    Variant stored;
    bool readable = true;
    try {
      ReadFieldValue(stored, field);
    } catch (const Exception&) {
      readable = false;  // a damaged reference is simply replaced
    }
    BlobValueGuard guard(stored);
    if (readable) {
      TBlob* blob = BlobOf(stored);
      bool isText = false;
      TBytes now;
      if (asBinary || value.ValueType == vtBytes) {
        now = ValueToFieldBytes(field, value, asBinary, isText);
      } else {
        std::string s = ValueText(value);  // the stored text comes back as UTF-8
        now.assign(s.begin(), s.end());
      }
      if (blob != nullptr && blob->GetSize() == now.size()) {
        TBytes old = blob->GetAsBytes();
        if (old == now) return static_cast<int32_t>(now.size());
      }
    }
  }
  if (!MemoFile) {
    if (MemoFileMissing) RaiseMemoFileMissing(field);
    throw Exception(Msg(SNoMemoFile, {GetFieldName(field), FileName}));
  }
  if (value.ValueType != vtBytes && Encoding != nullptr && !IsPlainAsciiText(value)) {
    // Text the memo's code page cannot hold is refused before anything is written.
    bool isText = false;
    ValueToFieldBytes(field, value, asBinary, isText);
  }
  int32_t block = 0;
  int32_t length = MemoFile->WriteValue(value, block);
  SetMemoBlock(field, block, length);
  return length;
}

namespace {

constexpr double Pow10Table[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                 1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};

// The text WriteNumber gives a finite, non-zero-signed double x in a field of `decimals`
// decimals, when x is read back from a number k / 10^decimals with a whole k of at most 50 bits:
// the shortest text that reads back as x is then that number (no other number of as few
// decimals is that close to x), so it is k's digits with the point put in and trailing
// fraction zeros left out. False when x is not such a number: the general path decides.
bool FixedNumberText(double x, int decimals, char* out, size_t& size) {
  if (decimals < 0 || decimals >= static_cast<int>(std::size(Pow10Table))) return false;
  const double scale = Pow10Table[decimals];
  const double scaled = x * scale;
  if (!(std::fabs(scaled) < 0x1p50)) return false;
  const int64_t k = std::llround(scaled);
  // Both exact below 2^53: the division rounds as reading the decimal text would.
  if (static_cast<double>(k) / scale != x) return false;
  uint64_t digits = static_cast<uint64_t>(k < 0 ? -k : k);
  int fraction = decimals;
  while (fraction > 0 && digits % 10 == 0) {
    digits /= 10;
    --fraction;
  }
  char text[24];
  char* end = text + sizeof text;
  char* p = end;
  int written = 0;
  do {
    if (written == fraction && fraction > 0) *--p = '.';
    *--p = static_cast<char>('0' + digits % 10);
    digits /= 10;
    ++written;
  } while (digits != 0 || written <= fraction);
  if (k < 0) *--p = '-';
  size = static_cast<size_t>(end - p);
  std::memcpy(out, p, size);
  return true;
}

}  // namespace

void TDBFDBase::WriteNumber(int field, const TVirtualValue& value) {
  const int32_t size = FieldSizes[field];
  const int decimals = GetFieldDecimals(field);
  uint8_t* p = FieldData(field);
  std::memset(p, ' ', static_cast<size_t>(size));
  {
    // The doubles and 64-bit integers the virtual table reads, straight to their text; what
    // does not fit the field, and every other value, takes the general path below.
    char text[32];
    size_t n = 0;
    bool done = false;
    if (value.ValueType == vtFloat && value.Value.VType() == varDouble) {
      double x = value.Value.RawDouble();
      if (std::isfinite(x)) {
        if (x == 0) x = 0;  // no "-0"
        done = FixedNumberText(x, decimals, text, n);
      }
    } else if (value.ValueType == vtInteger && value.Value.VType() == varInt64) {
      n = static_cast<size_t>(
          std::to_chars(text, text + sizeof text, value.Value.RawInt64()).ptr - text);
      done = true;
    }
    if (done && static_cast<int32_t>(n) <= size) {
      if (NumericAlignments[field] == naLeft)
        std::memcpy(p, text, n);
      else
        std::memcpy(p + size - static_cast<int32_t>(n), text, n);
      return;
    }
  }
  if (!HasValue(value)) return;
  const Variant v = ValueVariant(value);
  // The text is put together in a buffer on the stack: numbers, the common case, take no heap.
  char buf[512];
  std::string_view text;
  std::string owned;  // the text of a text value, or of a number rounded to the decimals
  bool isDouble = false;
  double x = 0;
  switch (value.ValueType) {
    case vtInteger: {
      if (v.VType() == varBoolean) {
        text = v.RawBoolean() ? "1" : "0";
        break;
      }
      const auto r = v.VType() == varUInt64 ? std::to_chars(buf, buf + sizeof buf, v.RawUInt64())
                                            : std::to_chars(buf, buf + sizeof buf, v.AsInt64());
      text = std::string_view(buf, static_cast<size_t>(r.ptr - buf));
      break;
    }
    case vtFloat:
      // A date is no number, although it travels as one.
      if (v.VType() == varDate) RaiseDataTypeMismatch(field);
      x = v.AsDouble();
      isDouble = true;
      break;
    case vtText:
    case vtAnsiText:
    case vtWideText: {
      std::string s(TrimBlanks(ValueText(value)));
      if (s.empty()) return;
      if (IsIntegerText(s)) {
        // Whole numbers are stored digit for digit, whatever their size.
        size_t start = (s[0] == '+') ? 1 : 0;
        owned = s.substr(start);
        if (owned == "-0") owned = "0";
        text = owned;
      } else if (ParseDouble(s, x)) {
        isDouble = true;
      } else {
        RaiseInvalidNumber(field, ValueText(value));
      }
      break;
    }
    default:
      throw Exception(Msg(SDataTypeMismatch, {GetFieldName(field)}));
  }
  if (isDouble) {
    if (!std::isfinite(x))
      RaiseInvalidNumber(field, VarToStr(v));
    if (x == 0) x = 0;  // no "-0"
    // Fixed-point text, never an exponent: the shortest text that reads back as the value,
    // rounded to the field's decimals when it has more (halves away from zero, as STR and the
    // xBase programs round); trailing fraction zeros are left out.
    const auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed);
    size_t n = static_cast<size_t>(r.ptr - buf);
    const std::string_view shortest(buf, n);
    const size_t dot = shortest.find('.');
    const int fraction = dot == std::string_view::npos ? 0 : static_cast<int>(n - dot - 1);
    if (fraction > decimals) {
      owned = TrimFraction(DBFFixedText(x, decimals));
      text = owned;
    } else {
      if (dot != std::string_view::npos) {
        while (n > 0 && buf[n - 1] == '0') --n;
        if (n > 0 && buf[n - 1] == '.') --n;
      }
      text = std::string_view(buf, n);
      if (text == "-0") text = "0";
    }
  }
  if (static_cast<int32_t>(text.size()) > size)
    throw EConvertError(Msg(SNumberTooWide, {isDouble ? ShortestFixedText(x) : std::string(text),
                                             GetFieldName(field), size, decimals}));
  if (NumericAlignments[field] == naLeft)
    std::memcpy(p, text.data(), text.size());
  else
    std::memcpy(p + size - static_cast<int32_t>(text.size()), text.data(), text.size());
}

void TDBFDBase::WriteDate(int field, const TVirtualValue& value) {
  const int32_t size = FieldSizes[field];
  uint8_t* p = FieldData(field);
  std::memset(p, ' ', static_cast<size_t>(size));
  if (size >= 8) {
    // yyyy-mm-dd as SQL gives dates, straight to YYYYMMDD; any other text, or a date that is
    // not in the calendar, takes the general path below (and its messages).
    const std::string* text = PlainTextOf(value);
    if (text != nullptr && text->size() == 10) {
      const char* s = text->data();
      auto digit = [&](int i) { return static_cast<unsigned>(s[i] - '0'); };
      bool digits = s[4] == '-' && s[7] == '-';
      for (int i : {0, 1, 2, 3, 5, 6, 8, 9}) digits = digits && digit(i) <= 9;
      if (digits) {
        const int y = static_cast<int>(digit(0) * 1000 + digit(1) * 100 + digit(2) * 10 + digit(3));
        const int m = static_cast<int>(digit(5) * 10 + digit(6));
        const int d = static_cast<int>(digit(8) * 10 + digit(9));
        TDateTime check;
        if (y >= 1 && TryEncodeDate(y, m, d, check)) {
          std::memcpy(p, s, 4);
          std::memcpy(p + 4, s + 5, 2);
          std::memcpy(p + 6, s + 8, 2);
          return;
        }
      }
    }
  }
  if (!HasValue(value)) return;
  if (size < 8) RaiseWithoutRoom(field);  // a date cut short would read as another date
  const Variant v = ValueVariant(value);
  int y = 0, m = 0, d = 0;
  std::string shown;  // the value as the error message shows it (text only; else made there)
  bool ok = false;
  switch (value.ValueType) {
    case vtFloat: {
      // Only a date value is a date: a plain number would become some day after 1899-12-30.
      if (v.VType() != varDate) RaiseDataTypeMismatch(field);
      double serial = v.AsDouble();
      if (std::isfinite(serial) && serial > -693594.0 && serial < 2958466.0) {
        DecodeDate(serial, y, m, d);
        ok = true;
      }
      break;
    }
    case vtText:
    case vtAnsiText:
    case vtWideText: {
      shown = ValueText(value);  // the message quotes the text whole
      std::string s(TrimBlanks(shown));
      if (s.empty()) return;
      auto digits = [&](size_t from, size_t count, int& out) {
        if (from + count > s.size()) return false;
        int64_t n;
        std::string_view part(s.data() + from, count);
        if (!std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; }))
          return false;
        if (!ParseInt64(part, n)) return false;
        out = static_cast<int>(n);
        return true;
      };
      if (s.size() == 8) {
        ok = digits(0, 4, y) && digits(4, 2, m) && digits(6, 2, d);
      } else if (s.size() >= 10 && s[4] == '-' && s[7] == '-' &&
                 (s.size() == 10 || s[10] == ' ' || s[10] == 'T')) {
        // yyyy-mm-dd, alone or as the date part of a date-time: what follows must be a time (a
        // zone offset after it is refused, never dropped).
        TDateTime time = 0;
        ok = digits(0, 4, y) && digits(5, 2, m) && digits(8, 2, d) &&
             (s.size() == 10 || TryStrToTime(TrimBlanks(std::string_view(s).substr(11)), time,
                                             FormatSettings));
      }
      break;
    }
    case vtInteger:
      break;
    default:
      throw Exception(Msg(SDataTypeMismatch, {GetFieldName(field)}));
  }
  TDateTime check;
  if (!ok || y < 1 || y > 9999 || !TryEncodeDate(y, m, d, check)) {
    if (value.ValueType != vtText && value.ValueType != vtAnsiText &&
        value.ValueType != vtWideText)
      shown = VarToStr(v);
    throw EConvertError(Msg(SInvalidDate, {ShownText(shown), GetFieldName(field)}));
  }
  // YYYYMMDD, digit by digit.
  p[0] = static_cast<uint8_t>('0' + y / 1000);
  p[1] = static_cast<uint8_t>('0' + y / 100 % 10);
  p[2] = static_cast<uint8_t>('0' + y / 10 % 10);
  p[3] = static_cast<uint8_t>('0' + y % 10);
  p[4] = static_cast<uint8_t>('0' + m / 10);
  p[5] = static_cast<uint8_t>('0' + m % 10);
  p[6] = static_cast<uint8_t>('0' + d / 10);
  p[7] = static_cast<uint8_t>('0' + d % 10);
}

void TDBFDBase::WriteLogical(int field, const TVirtualValue& value) {
  uint8_t* p = FieldData(field);
  std::memset(p, ' ', static_cast<size_t>(FieldSizes[field]));
  if (!HasValue(value)) return;
  const Variant v = ValueVariant(value);
  bool flag = false;
  switch (value.ValueType) {
    case vtInteger:
      if (v.VType() == varBoolean) {
        flag = v.RawBoolean();
      } else {
        // SQL has no logical type: 1 and 0 stand for true and false, other numbers for nothing.
        const int64_t n = v.AsInt64();
        if (n != 0 && n != 1)
          throw EConvertError(Msg(SInvalidLogical, {VarToStr(v), GetFieldName(field)}));
        flag = n == 1;
      }
      break;
    case vtText:
    case vtAnsiText:
    case vtWideText: {
      std::string s = AsciiCase(std::string(TrimBlanks(ValueText(value))), true);
      if (s == "T" || s == "TRUE" || s == "Y" || s == "YES" || s == ".T." || s == "1") {
        flag = true;
      } else if (s == "F" || s == "FALSE" || s == "N" || s == "NO" || s == ".F." || s == "0") {
        flag = false;
      } else if (s.empty()) {
        return;
      } else {
        throw EConvertError(
            Msg(SInvalidLogical, {ShownText(ValueText(value)), GetFieldName(field)}));
      }
      break;
    }
    default:
      throw Exception(Msg(SDataTypeMismatch, {GetFieldName(field)}));
  }
  if (LogicalFormats[field] == lfYesNo)
    p[0] = flag ? 'Y' : 'N';
  else
    p[0] = flag ? 'T' : 'F';
}

void TDBFDBase::WriteFieldValue(int field, TVirtualValue& value, bool /*appending*/) {
  if (WithoutRoom(field, value)) return;  // NULL: nothing to write
  char letter = GetFieldType(field);
  switch (letter) {
    case 'B':
    case 'G':
    case 'M':
    case 'W':
      if (HasValue(value))
        WriteFieldData(field, false, letter != 'M', false, value);
      else if (!IsMemoReferenceUnavailable(field))  // NULL is what such a field reads as
        SetMemoBlock(field, 0, 0);
      return;
    case 'C':
      WriteFieldData(field, true, false, false, value);
      return;
    case 'D':
      WriteDate(field, value);
      return;
    case 'F':
    case 'N':
      WriteNumber(field, value);
      return;
    case 'L':
      WriteLogical(field, value);
      return;
    default:
      throw Exception(Msg(SUnknownType, {std::string(1, letter)}));
  }
}

// ---------------------------------------------------------------------------------------------
// Records

void TDBFDBase::SeekRecord() {
  // A record held back is read and written in the file; memo values held back go first, so
  // that no record in the file refers to a value that is not.
  FlushAppends();
  if (MemoFile) MemoFile->FlushTail();
  if (!Stream) OpenFile(true, false);
  if (RecIndex == -1) return;
  if (RecIndex < 0) throw Exception(SSeekError);
  int64_t pos =
      static_cast<int64_t>(GetHeaderSize()) + RecIndex * static_cast<int64_t>(RecordBuffer.size());
  if (Stream->Seek(pos, soBeginning) < 1) throw Exception(SSeekError);
}

// The block a scan reads ahead: large enough to make the system calls few, small enough to stay
// in the caches.
constexpr int64_t kScanBlockBytes = 64 * 1024;

bool TDBFDBase::ReadRecordAhead() {
  const uint8_t* record = RecordAhead();
  if (record == nullptr) return false;
  std::memcpy(RecordBuffer.data(), record, RecordBuffer.size());
  return true;
}

const uint8_t* TDBFDBase::RecordAhead() {
  if (!Stream) return nullptr;
  FlushAppends();
  const int64_t size = static_cast<int64_t>(RecordBuffer.size());
  const int64_t pos = static_cast<int64_t>(GetHeaderSize()) + RecIndex * size;
  if (ScanBlockStamp != 0 && ScanBlockStamp == Stream->ChangeStamp() && pos >= ScanBlockStart &&
      pos - ScanBlockStart <= ScanBlockLength - size)
    return ScanBlock.data() + (pos - ScanBlockStart);
  ScanBlockStamp = 0;
  // Without sharing rules other writers may change records in place at any time: each record
  // is then read when it is asked for, as they stand at that moment. Only file streams stamp
  // every change they make.
  if (ConnectMode == cmUnsafe || dynamic_cast<TFileStream*>(Stream.get()) == nullptr)
    return nullptr;
  // Only the records the header counts, so that records appended since are never taken from
  // the block; the end and short reads are left to the record-by-record path that reports them.
  const int64_t records = std::min(GetRecordCount() - RecIndex, kScanBlockBytes / size);
  if (records < 2) return nullptr;
  if (ScanBlock.size() < static_cast<size_t>(records * size))
    ScanBlock.resize(static_cast<size_t>(kScanBlockBytes / size * size));
  const uint64_t stamp = Stream->ChangeStamp();
  if (Stream->Seek(pos, soBeginning) != pos) return nullptr;
  const int64_t n = Stream->Read(ScanBlock.data(), records * size);
  if (n < size) return nullptr;
  ScanBlockStart = pos;
  ScanBlockLength = n - n % size;
  ScanBlockStamp = stamp;
  return ScanBlock.data();
}

const uint8_t* TDBFDBase::ReadRecordInPlaceFromFile() {
  if (RecIndex < 0 || RecordBuffer.empty() || RecIndex != ScanLastIndex + 1) return nullptr;
  const uint8_t* record = RecordAhead();
  // A record the block does not hold is read by ReadRecord as the next record of a scan whose
  // block gave out: straight from the file.
  ScanLastIndex = record != nullptr ? RecIndex : -2;
  return record;
}

const uint8_t* TDBFDBase::ReadRecordSkipping(bool refill) {
  if (RecIndex < 0 || RecordBuffer.empty() || RecIndex <= ScanLastIndex || !Stream) return nullptr;
  const int64_t size = static_cast<int64_t>(RecordBuffer.size());
  const int64_t pos = static_cast<int64_t>(GetHeaderSize()) + RecIndex * size;
  const uint8_t* record = nullptr;
  if (ScanBlockStamp != 0 && ScanBlockStamp == Stream->ChangeStamp() && AppendBuffer.empty() &&
      pos >= ScanBlockStart && pos - ScanBlockStart <= ScanBlockLength - size)
    record = ScanBlock.data() + (pos - ScanBlockStart);
  else if (refill)
    record = RecordAhead();
  else
    return nullptr;
  ScanLastIndex = record != nullptr ? RecIndex : -2;
  return record;
}

int64_t TDBFDBase::ScanBlockRecords() const {
  return RecordBuffer.empty() ? 0 : kScanBlockBytes / static_cast<int64_t>(RecordBuffer.size());
}

bool TDBFDBase::ReadRecordFromFile() {
  if (RecIndex < 0 || RecordBuffer.empty()) return false;
  // Only the next record of a scan comes from the block read ahead: a record read again, as
  // before it is changed, is read from the file.
  const bool sequential = RecIndex == ScanLastIndex + 1;
  ScanLastIndex = -2;
  if (sequential && ReadRecordAhead()) {
    ScanLastIndex = RecIndex;
    return true;
  }
  const int64_t size = static_cast<int64_t>(RecordBuffer.size());
  // A record written again after a cut is read again; a writer busy with the same place over
  // and over does not keep the reader reading.
  constexpr int kRereads = 3;
  for (int attempt = 0;; ++attempt) {
    SeekRecord();
    const int64_t start = Stream->Position();
    const int64_t n = Stream->Read(RecordBuffer.data(), size);
    if (n == size) {
      ScanLastIndex = RecIndex;
      return true;
    }
    // The data ends here: at the end byte, or at the very end of the file. A header that counts
    // more records is corrected, on disk only by a writer that holds the table: beside other
    // writers the end may be another's rollback, and the count on disk theirs since.
    bool atEnd = (n >= 1 && RecordBuffer[0] == DBFEndOfData) || (n == 0 && start == Stream->Size());
    if (atEnd && RecIndex < GetRecordCount()) {
      SetRecordCount(RecIndex);
      const bool writable = !(OpenReadOnly && ConnectMode != cmExclusive);
      if (writable && (ConnectMode == cmExclusive || HoldsFileAlone())) WriteHeader();
      return false;
    }
    const TShortRecord cause = ShortRecordCause();
    if (cause == TShortRecord::CutOff) return false;
    if (cause == TShortRecord::WrittenAgain && attempt < kRereads) continue;
    if (IgnoreDataErrors) {
      // A record cut off by the end of the file, or one the file does not reach: the table ends
      // at the last complete record, and the bytes read are never handed out as a record. The
      // count is corrected in memory only; reading leaves a damaged file as it is.
      const int64_t complete =
          std::max<int64_t>(0, (Stream->Size() - static_cast<int64_t>(GetHeaderSize())) / size);
      if (RecIndex < GetRecordCount()) SetRecordCount(std::min(RecIndex, complete));
      return false;
    }
    throw Exception(Msg(SRead, {n, size}) +
                    travo::Format(SReadWhere, {RecIndex + 1, start, FileName}));
  }
}

TDBFDBase::TShortRecord TDBFDBase::ShortRecordCause() {
  // Only a shared reader sees another program's changes while it reads; a writer holds the
  // table against them.
  if (ConnectMode == cmExclusive || HoldsFileAlone() || IsHeaderPending())
    return TShortRecord::Damaged;
  // A rollback or a recovery writes the header's old count before it cuts the appended records
  // off: the record is gone when the header now counts no more than the records before it. One
  // that the header counts again and the file holds whole was appended anew since the read (a
  // writer writes the records before the count). A header that counts records the file does
  // not hold whole belongs to a file cut short by damage.
  // The count and the size are read apart: a size that changed around the count's read, or a
  // count past the records, may be a moment's (an append and its rollback in between), and the
  // file is looked at again before it is taken for damaged.
  constexpr int kLooks = 4;
  for (int look = 1;; ++look) {
    const int64_t sizeBefore = Stream->Size();
    uint8_t count[4];
    if (!ReadRecordCountOnDisk(*Stream, count)) return TShortRecord::Damaged;
    const int64_t size = Stream->Size();
    const int64_t counted = LoadLE32(count);
    const int64_t inFile = RecordsInSize(size);
    if (size != sizeBefore || counted > inFile) {
      if (look < kLooks) continue;
      return TShortRecord::Damaged;
    }
    if (counted > RecIndex) return TShortRecord::WrittenAgain;
    SetRecordCount(counted);
    return TShortRecord::CutOff;
  }
}

bool TDBFDBase::RecordChangedInFile(const uint8_t* record) {
  // A reader that holds the memo file keeps writers out of it (GetMemoFileMode): only one
  // that reads it beside a writer can meet another state's value.
  if (!MemoLeftToWriter || ConnectMode == cmExclusive || HoldsFileAlone() || IsHeaderPending() ||
      !Stream || RecIndex < 0 || RecordBuffer.empty())
    return false;
  const int64_t size = static_cast<int64_t>(RecordBuffer.size());
  const int64_t pos = static_cast<int64_t>(GetHeaderSize()) + RecIndex * size;
  RecheckImage.resize(static_cast<size_t>(size));
  // A record cut off since (a rollback of its append) changed too.
  if (Stream->Seek(pos, soBeginning) != pos || Stream->Read(RecheckImage.data(), size) != size)
    return true;
  return std::memcmp(RecheckImage.data(), record, static_cast<size_t>(size)) != 0;
}

void TDBFDBase::WriteRecord() {
  // A record rewritten in place is counted already: the memo header that names the blocks of
  // its new values goes before it, as outside a statement.
  if (MemoFile && MemoFile->HeaderPending()) MemoFile->EndHeldWrites();
  SeekRecord();
  const int64_t size = static_cast<int64_t>(RecordBuffer.size());
  int64_t n = Stream->Write(RecordBuffer.data(), size);
  if (n != size) throw Exception(Msg(SWritten, {n, size}));
}

int64_t TDBFDBase::ReadRecordImages(int64_t first, int64_t count, TBytes& images) {
  const int64_t size = static_cast<int64_t>(RecordBuffer.size());
  count = std::min(count, GetRecordCount() - first);
  if (first < 0 || count <= 0 || size == 0) return 0;
  FlushAppends();
  if (!Stream) return 0;
  const int64_t pos = static_cast<int64_t>(GetHeaderSize()) + first * size;
  images.resize(static_cast<size_t>(count * size));
  if (Stream->Seek(pos, soBeginning) != pos) throw Exception(SSeekError);
  return std::max<int64_t>(Stream->Read(images.data(), count * size), 0) / size;
}

bool TDBFDBase::IsDeleted() const {
  return DeletedFlagByte && !RecordBuffer.empty() && RecordBuffer[0] == DBFDeletedFlag;
}

namespace {
// Records the file sizes after a logged change, also when the change fails half-way.
class LoggedChangeScope {
 public:
  LoggedChangeScope(bool active, std::function<void()> end)
      : active_(active), end_(std::move(end)) {}
  ~LoggedChangeScope() {
    if (!active_) return;
    try {
      end_();
    } catch (...) {
    }
  }
  LoggedChangeScope(const LoggedChangeScope&) = delete;
  LoggedChangeScope& operator=(const LoggedChangeScope&) = delete;

 private:
  bool active_;
  std::function<void()> end_;
};
}  // namespace

void TDBFDBase::SetDeleted(bool flag) {
  if (!DeletedFlagByte) throw Exception(SNotSupported);
  OpenFile(false, false);
  if (!ReadRecord()) throw Exception(SRecordNotFound);
  FillPendingUndoState();
  if (InTransaction) BeginLoggedChange();
  LoggedChangeScope scope(InTransaction, [this] { EndLoggedChange(); });
  if (InTransaction) {
    // A live record deleted is recalled by the rollback; anything else gets its image back.
    if (flag && RecordBuffer[0] == DBFLiveFlag)
      LogChange(RecIndex, taDeleted, {});
    else
      LogChange(RecIndex, taUpdated, RecordBuffer);
  }
  const TBytes before = RecordBuffer;
  RecordBuffer[0] = flag ? DBFDeletedFlag : DBFLiveFlag;
  // The index first: a key it refuses (a recalled record's key in a unique tag) leaves the
  // record as it was. A flag that stays as it was changes no key.
  const bool indexOpen = IndexFile && NativeIndexKind != niNone &&
                         before[0] != RecordBuffer[0];
  if (indexOpen) {
    try {
      IndexRecordDeleted(flag);
    } catch (...) {
      RecordBuffer = before;
      throw;
    }
  }
  try {
    WriteRecord();
  } catch (...) {
    if (indexOpen) {
      try {
        IndexRecordRestored(RecordBuffer, before);
      } catch (const Exception&) {
      }
    }
    throw;
  }
}

void TDBFDBase::AppendRecord(TVirtualValues& values) {
  OpenFile(false, false);
  FillPendingUndoState();  // before the pending header below is written
  const bool held = HoldsFileAlone();
  // Appends that follow other writers' counts start from the count on disk: what earlier
  // appends left pending is written first.
  if (!held) WritePendingHeader();
  int64_t count = GetRecordCount();
  int64_t diskCount = count;
  const int64_t recordSize = static_cast<int64_t>(RecordBuffer.size());
  if (!(held && HeaderPending)) {
    // Another table object on the file (cmUnsafe) may have appended since the header was read:
    // the count on disk is the one to continue, or its records would be overwritten. (Once a
    // held statement has appended, its own count is the one: nobody else writes the file.)
    uint8_t disk[4];
    if (ReadRecordCountOnDisk(*Stream, disk))
      StoreLE32(Header.data() + DBFHeaderRecordCount, LoadLE32(disk));
    count = GetRecordCount();
    diskCount = count;
    // A header that counts more records than the file holds would leave a hole of garbage
    // records before the new one: the new record goes right after the last one present.
    const int64_t fileSize = Stream->Size();
    const int64_t present = recordSize > 0 ? (fileSize - GetHeaderSize()) / recordSize : 0;
    if (count > present) count = std::max<int64_t>(present, 0);
    PendingFileSize = held ? fileSize : -1;
  }
  if (count >= std::numeric_limits<uint32_t>::max())
    throw Exception(Msg(STooManyRecords, {FileName}));
  RecIndex = count;
  if (InTransaction) {
    BeginLoggedChange();
    LogAppend(RecIndex);
  }
  LoggedChangeScope scope(InTransaction, [this] { EndLoggedChange(); });
  if (held && MemoFile) MemoFile->BeginHeldWrites();
  // A new record starts blank, never from the bytes of the record read last.
  InitNewRecord();
  const int n = std::min<int>(FieldCount, static_cast<int>(values.size()));
  // Autoincrement counters advance in the descriptors while the fields are written; an append
  // that fails gives the numbers it took back.
  AppendDescriptors.assign(Descriptors.begin(), Descriptors.end());  // reuses its capacity
  try {
    for (int i = 0; i < n; ++i) WriteFieldValue(i, values[i], true);
  } catch (...) {
    RestoreDescriptors(AppendDescriptors);
    throw;
  }
  const bool indexOpen = IndexFile && NativeIndexKind != niNone;
  // The record and the end byte first, its keys next, the count last: a process that dies in
  // between leaves at most an uncounted record and its keys, which the next opening cuts off
  // (RecoverInterruptedAppends).
  const int64_t pos = static_cast<int64_t>(GetHeaderSize()) + count * recordSize;
  if (indexOpen && held) {
    // The record joins those held back before its keys go in: whatever writes the index pages
    // held back writes the records first.
    const int64_t sizeBefore = PendingFileSize >= 0 ? PendingFileSize : Stream->Size();
    try {
      BufferAppendedRecord(pos);
    } catch (...) {
      RestoreDescriptors(AppendDescriptors);
      PendingFileSize = -1;
      throw;
    }
    try {
      IndexRecordAppended(values);
    } catch (...) {
      RestoreDescriptors(AppendDescriptors);
      // The record goes again: out of the records held back, or else out of the file.
      const size_t bytes = AppendBuffer.size();
      if (bytes > static_cast<size_t>(recordSize) &&
          AppendBufferStart + static_cast<int64_t>(bytes) - 1 - recordSize == pos) {
        AppendBuffer.resize(bytes - static_cast<size_t>(recordSize));
        AppendBuffer.back() = DBFEndOfData;
        if (AppendBuffer.size() == 1) AppendBuffer.clear();
      } else {
        AppendBuffer.clear();
        PendingFileSize = -1;
        DropUncountedTail(pos, sizeBefore);
      }
      throw;
    }
  } else if (indexOpen) {
    const int64_t sizeBefore = PendingFileSize >= 0 ? PendingFileSize : Stream->Size();
    try {
      WriteAppendedRecord(pos);
    } catch (...) {
      RestoreDescriptors(AppendDescriptors);
      PendingFileSize = -1;
      DropUncountedTail(pos, sizeBefore);
      throw;
    }
    try {
      IndexRecordAppended(values);
    } catch (...) {
      RestoreDescriptors(AppendDescriptors);
      PendingFileSize = -1;
      DropUncountedTail(pos, sizeBefore);
      throw;
    }
  }
  try {
    if (!indexOpen) {
      if (held)
        BufferAppendedRecord(pos);
      else
        WriteAppendedRecord(pos);
    }
    SetRecordCount(count + 1);
    if (held) {
      if (!HeaderPending) PendingDiskCount = diskCount;
      HeaderPending = true;
      if (PendingFileSize >= 0) PendingFileSize = std::max(PendingFileSize, pos + recordSize + 1);
    } else {
      try {
        WriteHeader();
      } catch (...) {
        SetRecordCount(count);  // the record is not counted on disk, so not here either
        throw;
      }
    }
  } catch (...) {
    PendingFileSize = -1;  // the write may have grown the file part-way
    // The keys of a record that was not added go again.
    if (indexOpen) {
      try {
        IndexRecordRestored(RecordBuffer, TBytes());
      } catch (const Exception&) {
      }
    }
    throw;
  }
}

namespace {

bool IsIntegerVariant(TVarType t) {
  switch (t) {
    case varSmallint:
    case varInteger:
    case varShortInt:
    case varByte:
    case varWord:
    case varLongWord:
    case varInt64:
    case varUInt64:
    case varBoolean:
      return true;
    default:
      return false;
  }
}

bool IsNumberVariant(TVarType t) {
  return IsIntegerVariant(t) || t == varSingle || t == varDouble || t == varCurrency;
}

bool IsTextVariant(TVarType t) {
  return t == varString || t == varOleStr || t == varUString;
}

// One number held exactly: an integer, a currency amount in ten-thousandths, or a double.
struct ExactNumber {
  enum Kind : uint8_t { Integer, Unsigned, Money, Real } kind = Real;
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;
};

ExactNumber ToExactNumber(const Variant& v) {
  ExactNumber n;
  switch (v.VType()) {
    case varBoolean:
      n.kind = ExactNumber::Integer;
      n.i = v.RawBoolean() ? 1 : 0;
      break;
    case varUInt64:
      n.kind = ExactNumber::Unsigned;
      n.u = v.RawUInt64();
      break;
    case varCurrency:
      n.kind = ExactNumber::Money;
      n.i = v.AsCurrency().Value;
      break;
    case varSingle:
    case varDouble:
    case varDate:
      n.d = v.AsDouble();
      break;
    default:
      n.kind = ExactNumber::Integer;
      n.i = v.AsInt64();
      break;
  }
  if (n.kind == ExactNumber::Unsigned && n.u <= static_cast<uint64_t>(INT64_MAX)) {
    n.kind = ExactNumber::Integer;
    n.i = static_cast<int64_t>(n.u);
  }
  return n;
}

// A double that is a whole number inside the 64-bit range, as that integer.
bool WholeDouble(double d, int64_t& i) {
  if (!std::isfinite(d) || d != std::trunc(d)) return false;
  if (d < -9223372036854775808.0 || d >= 9223372036854775808.0) return false;
  i = static_cast<int64_t>(d);
  return true;
}

// Numeric equality without rounding either side: 2 equals 2.0, 1.25 equals the currency 1.25,
// but no integer beyond 2^53 equals the double next to it.
bool SameNumber(const ExactNumber& a, const ExactNumber& b) {
  using K = ExactNumber;
  if (a.kind == K::Unsigned || b.kind == K::Unsigned) {
    if (a.kind == K::Unsigned && b.kind == K::Unsigned) return a.u == b.u;
    const ExactNumber& other = a.kind == K::Unsigned ? b : a;
    const uint64_t u = a.kind == K::Unsigned ? a.u : b.u;
    return other.kind == K::Real && other.d == static_cast<double>(u) &&
           static_cast<double>(u) < 18446744073709551616.0 &&
           static_cast<uint64_t>(other.d) == u;
  }
  if (a.kind == b.kind) {
    if (a.kind == K::Real) return a.d == b.d;
    return a.i == b.i;
  }
  if (a.kind == K::Real || b.kind == K::Real) {
    const ExactNumber& r = a.kind == K::Real ? a : b;
    const ExactNumber& o = a.kind == K::Real ? b : a;
    if (o.kind == K::Money)  // what the currency reads as when taken as a double
      return static_cast<double>(o.i) / Currency::Scale == r.d;
    int64_t whole = 0;
    return WholeDouble(r.d, whole) && whole == o.i;
  }
  // An integer and a currency amount.
  const int64_t money = a.kind == K::Money ? a.i : b.i;
  const int64_t whole = a.kind == K::Money ? b.i : a.i;
  return money % Currency::Scale == 0 && money / Currency::Scale == whole;
}

// A number written as text ("42", "-1.25"), as ExactNumber.
bool TextToExactNumber(std::string_view text, ExactNumber& n) {
  text = TrimBlanks(text);
  int64_t i = 0;
  if (IsIntegerText(text) && ParseInt64(text, i)) {
    n.kind = ExactNumber::Integer;
    n.i = i;
    return true;
  }
  double d = 0;
  if (!ParseDouble(text, d)) return false;
  n.kind = ExactNumber::Real;
  n.d = d;
  return true;
}

// A date or date-time written as text the way the table writes them: "yyyymmdd", "yyyy-mm-dd",
// with " hh:mm:ss" or "Thh:mm:ss" after it.
bool TextToDateTime(std::string_view text, const TFormatSettings& settings, TDateTime& value) {
  std::string s(TrimBlanks(text));
  if (s.size() == 8 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return TryEncodeDate(std::stoi(s.substr(0, 4)), std::stoi(s.substr(4, 2)),
                         std::stoi(s.substr(6, 2)), value);
  if (s.size() > 10 && s[10] == 'T') s[10] = ' ';
  return TryStrToDateTime(s, value, settings);
}

const TFormatSettings& TableDateTimeSettings() {
  static const TFormatSettings settings = [] {
    TFormatSettings f;
    f.DateSeparator = '-';
    f.TimeSeparator = ':';
    f.ShortDateFormat = "yyyy-mm-dd";
    f.LongDateFormat = "yyyy-mm-dd";
    f.ShortTimeFormat = "hh:mm:ss";
    f.LongTimeFormat = "hh:mm:ss";
    return f;
  }();
  return settings;
}

// The bytes of a byte value (a blob or a byte array); false for anything else.
bool ValueBytes(const Variant& v, TBytes& bytes) {
  if (TBlob* blob = BlobOf(v)) {
    bytes = blob->GetAsBytes();
    return true;
  }
  if (v.VType() == (varArray | varByte)) {
    bytes = VarArrayToBytes(v);
    return true;
  }
  return false;
}

// Whether `value` is the value `stored` (a field's value as read back, NULL for no value): the
// same text, the same number whatever its kind, the same date or date-time, the same bytes. A
// value of another kind than the field holds is never the same, so that its writer judges it.
bool SameValue(const Variant& stored, const TVirtualValue& value) {
  const bool storedNull = stored.IsEmpty() || stored.IsNull();
  const Variant v = ValueVariant(value);
  const bool valueNull = value.ValueType == vtNull || v.IsEmpty() || v.IsNull();
  if (storedNull || valueNull) return storedNull && valueNull;
  const TVarType st = stored.VType();
  TBytes old;
  if (ValueBytes(stored, old)) {
    // A memo or byte value: text compares as its UTF-8 bytes, as text memos are read.
    if (IsTextKind(value.ValueType)) {
      const std::string text = ValueText(value);
      return old.size() == text.size() && std::equal(old.begin(), old.end(), text.begin(),
                                                     [](uint8_t b, char c) {
                                                       return b == static_cast<uint8_t>(c);
                                                     });
    }
    TBytes now;
    return value.ValueType == vtBytes && ValueBytes(v, now) && now == old;
  }
  if (IsTextVariant(st))
    return IsTextKind(value.ValueType) && ValueText(value) == stored.AsString();
  if (st == varDate) {
    TDateTime dt = 0;
    if (IsTextKind(value.ValueType))
      return TextToDateTime(ValueText(value), TableDateTimeSettings(), dt) &&
             dt == stored.AsDouble();
    if (value.ValueType == vtFloat) return v.AsDouble() == stored.AsDouble();
    return false;
  }
  if (st == varBoolean) {
    if (value.ValueType != vtInteger) return false;
    ExactNumber n = ToExactNumber(v);
    return n.kind == ExactNumber::Integer && (n.i == 0 || n.i == 1) &&
           (n.i == 1) == stored.RawBoolean();
  }
  if (IsNumberVariant(st)) {
    ExactNumber n;
    if (IsTextKind(value.ValueType)) {
      if (!TextToExactNumber(ValueText(value), n)) return false;
    } else if ((value.ValueType == vtInteger || value.ValueType == vtFloat) &&
               v.VType() != varDate) {
      n = ToExactNumber(v);
    } else {
      return false;
    }
    return SameNumber(ToExactNumber(stored), n);
  }
  return false;
}

}  // namespace

bool TDBFDBase::ValueChanged(const TVirtualValue& oldValue, const TVirtualValue& newValue) {
  try {
    return !SameValue(oldValue.ValueType == vtNull ? Variant::Null() : ValueVariant(oldValue),
                      newValue);
  } catch (const Exception&) {
    return true;
  }
}

bool TDBFDBase::IsAutoIncrementField(int /*field*/) {
  return false;
}

bool TDBFDBase::ReadStoredValue(int field, Variant& value) {
  value.Clear();
  try {
    if (IsFieldNull(field)) {
      value = Variant::Null();
      return true;
    }
    ReadFieldValue(value, field);
    return true;
  } catch (const Exception&) {
    ReleaseBlobValue(value);
    return false;
  }
}

void TDBFDBase::CheckAutoIncrementValue(int field, const TVirtualValue& value,
                                        const Variant* stored) {
  if (!HasValue(value)) return;
  if (stored) {
    try {
      if (SameValue(*stored, value)) return;
    } catch (const Exception&) {
      // a value that cannot be compared is no number of the field
    }
  }
  throw Exception(Msg(SAutoincGiven, {GetFieldName(field)}));
}

void TDBFDBase::UpdateRecord(TVirtualValues& values) {
  OpenFile(false, false);
  if (!ReadRecord()) throw Exception(SRecordNotFound);
  TBytes oldRecord = RecordBuffer;
  FillPendingUndoState();
  if (InTransaction) {
    BeginLoggedChange();
    LogChange(RecIndex, taUpdated, oldRecord);
  }
  LoggedChangeScope scope(InTransaction, [this] { EndLoggedChange(); });
  const int n = std::min<int>(FieldCount, static_cast<int>(values.size()));
  // Callers hand the whole row, changed or not (SQLite does on every UPDATE). A field whose
  // value is the one stored keeps its bytes exactly: encoding it again could change them (text
  // of another code page, more decimals than the field declares, milliseconds the reading
  // rounds, bytes the code page cannot convert back).
  for (int i = 0; i < n; ++i) {
    TVirtualValue& value = values[static_cast<size_t>(i)];
    value.ChangeKind = ckNone;
    if (value.Kept || IsNullFlagsField(i)) continue;
    Variant stored;
    const bool readable = ReadStoredValue(i, stored);
    BlobValueGuard guard(stored);
    // Autoincrement numbers are given by appends only; the writers never change them.
    if (IsAutoIncrementField(i)) {
      CheckAutoIncrementValue(i, value, readable ? &stored : nullptr);
      continue;
    }
    bool same = false;
    if (readable) {
      try {
        same = SameValue(stored, value);
      } catch (const Exception&) {
        same = false;  // a value that cannot be compared is left to its writer
      }
    }
    if (same) continue;
    value.ChangeKind = ckUpdated;
    // The old value outlives this call: a memo value is handed on as its text or bytes, not as
    // the blob released below. A stored value that cannot be read is handed on as NULL.
    if (TBlob* blob = BlobOf(stored)) {
      TBytes bytes = blob->GetAsBytes();
      value.OldValue = GetFieldType(i) == 'M' ? Variant(std::string(bytes.begin(), bytes.end()))
                                              : VarArrayFromBytes(bytes);
    } else {
      value.OldValue = readable ? stored : Variant::Null();
    }
    WriteFieldValue(i, value, false);
  }
  const bool indexOpen = IndexFile && NativeIndexKind != niNone;
  if (indexOpen) IndexRecordUpdated(oldRecord, values);
  try {
    WriteRecord();
  } catch (...) {
    if (indexOpen) {
      try {
        IndexRecordRestored(RecordBuffer, oldRecord);
      } catch (const Exception&) {
      }
    }
    throw;
  }
}

// ---------------------------------------------------------------------------------------------
// The undo log

void TDBFDBase::BeginLoggedChange() {
  if (!RollbackJournal && ConnectMode != cmUnsafe)
    RollbackJournal = std::make_unique<TDBFRollbackJournal>(FileName);
  JournalRollback = 0;  // changes go on: a rollback that failed before is not to be finished
  AttachIndexJournal(true);  // before the change writes the index file
  if (UndoFileSize >= 0 || !Stream) return;
  WritePendingHeader();  // the snapshot is of the files as they stand
  const int32_t headerSize = GetHeaderSize();
  UndoHeaderArea.assign(static_cast<size_t>(headerSize), 0);
  Stream->Seek(0, soBeginning);
  int64_t n = Stream->Read(UndoHeaderArea.data(), headerSize);
  UndoHeaderArea.resize(static_cast<size_t>(std::max<int64_t>(n, 0)));
  UndoFileSize = Stream->Size();
  UndoFileSizeAfter = UndoFileSize;
  UndoRecordCount = GetRecordCount();
  // Appends overwrite what follows the last record (the end byte, or whatever another writer
  // left there): keep it when it is small enough to give back.
  UndoTailOffset = static_cast<int64_t>(headerSize) +
                   UndoRecordCount * static_cast<int64_t>(RecordBuffer.size());
  UndoTail.clear();
  UndoTailKept = false;
  if (UndoTailOffset <= UndoFileSize && UndoFileSize - UndoTailOffset <= 65536) {
    UndoTail.assign(static_cast<size_t>(UndoFileSize - UndoTailOffset), 0);
    Stream->Seek(UndoTailOffset, soBeginning);
    int64_t t = Stream->Read(UndoTail.data(), static_cast<int64_t>(UndoTail.size()));
    UndoTailKept = t == static_cast<int64_t>(UndoTail.size());
  }
  UndoMemoSize = -1;
  UndoMemoHeader.clear();
  if (MemoFile && MemoFile->Stream()) {
    TStream* memo = MemoFile->Stream();
    UndoMemoSize = memo->Size();
    UndoMemoSizeAfter = UndoMemoSize;
    UndoMemoHeader.assign(static_cast<size_t>(std::min<int64_t>(UndoMemoSize, 512)), 0);
    memo->Seek(0, soBeginning);
    int64_t m = memo->Read(UndoMemoHeader.data(), static_cast<int64_t>(UndoMemoHeader.size()));
    UndoMemoHeader.resize(static_cast<size_t>(std::max<int64_t>(m, 0)));
  }
  if (JournalAppends) StartJournal();
}

void TDBFDBase::StartJournal() {
  if (!RollbackJournal || RollbackJournal->Active() || UndoFileSize < 0) return;
  // The snapshot on disk before the first change: appends are cut off by the old sizes, the
  // header area gives the count and the counters back. Memo values are only ever appended; the
  // header is all they change in place.
  try {
    TDBFRollbackJournal& journal = *RollbackJournal;
    journal.DeclareFile(TDBFRollbackJournal::jfTable, FileName, UndoFileSize, false, Stream.get());
    journal.AddImage(TDBFRollbackJournal::jfTable, 0, UndoHeaderArea.data(),
                     static_cast<int64_t>(UndoHeaderArea.size()), false);
    if (UndoTailKept)
      journal.AddImage(TDBFRollbackJournal::jfTable, UndoTailOffset, UndoTail.data(),
                       static_cast<int64_t>(UndoTail.size()), false);
    if (UndoMemoSize >= 0) {
      journal.DeclareFile(TDBFRollbackJournal::jfMemo, MemoFile->FileName(), UndoMemoSize, false,
                          MemoFile->Stream());
      journal.AddImage(TDBFRollbackJournal::jfMemo, 0, UndoMemoHeader.data(),
                       static_cast<int64_t>(UndoMemoHeader.size()), false);
    }
    journal.Flush();
  } catch (...) {
    // Nothing is changed yet: the next change starts over.
    UndoFileSize = -1;
    RollbackJournal->Remove();
    throw;
  }
  // The index file's old blocks follow before each first write of them.
  if (IndexJournal) IndexJournal->Disk = RollbackJournal.get();
}

void TDBFDBase::JournalRecord(int64_t recNo, const uint8_t* image) {
  // Records appended in the transaction go with the old size.
  if (!RollbackJournal || recNo < 0 || recNo >= UndoRecordCount) return;
  StartJournal();  // a statement that appended only so far journals from its first other change
  if (!RollbackJournal->Active() || !JournaledRecords.insert(recNo).second) return;
  const int64_t recordSize = static_cast<int64_t>(RecordBuffer.size());
  try {
    RollbackJournal->AddImage(TDBFRollbackJournal::jfTable,
                              static_cast<int64_t>(GetHeaderSize()) + recNo * recordSize, image,
                              recordSize);
  } catch (...) {
    JournaledRecords.erase(recNo);
    throw;
  }
}

void TDBFDBase::LogAppend(int64_t recNo) {
  if (!UndoLog.empty()) {
    TDBFTransactionBuffer& last = UndoLog.back();
    if (last.Action == taAppended && last.RecNo + last.Count == recNo) {
      ++last.Count;
      ++UndoLogged;
      return;
    }
  }
  UndoLog.push_back({recNo, taAppended, {}, 1});
  ++UndoLogged;
}

void TDBFDBase::LogChange(int64_t recNo, uint8_t action, TBytes data) {
  // A delete logs no image: the record buffer holds the record as it is.
  JournalRecord(recNo, data.empty() ? RecordBuffer.data() : data.data());
  UndoLog.push_back({recNo, action, std::move(data), 1});
  ++UndoLogged;
}

TDBFTransactionBuffer TDBFDBase::PopUndoRecord() {
  TRAVO_ASSERT(!UndoLog.empty());
  TDBFTransactionBuffer& last = UndoLog.back();
  --UndoLogged;
  if (last.Count > 1) {
    --last.Count;
    return {last.RecNo + last.Count, taAppended, {}, 1};
  }
  TDBFTransactionBuffer entry = std::move(last);
  UndoLog.pop_back();
  return entry;
}

void TDBFDBase::DropLoggedAppendsFrom(int64_t count) {
  size_t kept = 0;
  for (size_t i = 0; i < UndoLog.size(); ++i) {
    TDBFTransactionBuffer& entry = UndoLog[i];
    if (entry.Action == taAppended && entry.RecNo + entry.Count > count) {
      const int64_t keep = std::max<int64_t>(count - entry.RecNo, 0);
      UndoLogged -= entry.Count - keep;
      entry.Count = keep;
      if (keep == 0) continue;
    }
    if (kept != i) UndoLog[kept] = std::move(entry);
    ++kept;
  }
  UndoLog.resize(kept);
}

void TDBFDBase::EndLoggedChange() {
  if (Stream)
    UndoFileSizeAfter = HeaderPending && PendingFileSize >= 0 ? PendingFileSize : Stream->Size();
  if (MemoFile && MemoFile->Stream()) UndoMemoSizeAfter = MemoFile->CurrentFileSize();
}

void TDBFDBase::ClearUndoLog() {
  PendingUndoState.reset();  // the points go with the transaction
  // The statement's end: its appends are counted before the log that could undo them goes, so
  // that a failure leaves the log. Where this runs while an error unwinds (a rollback that
  // failed) nothing may be raised: the appends then stay uncounted on disk.
  if (IsHeaderPending()) {
    if (std::uncaught_exceptions() == 0) {
      WritePendingHeader();
    } else {
      try {
        WritePendingHeader();
      } catch (...) {
      }
    }
  }
  ClearIndexJournal();
  // The files hold the outcome: the journal goes.
  const uint8_t rollback = JournalRollback;
  JournalRollback = 0;
  JournaledRecords.clear();
  if (RollbackJournal && RollbackJournal->Active()) {
    if (rollback == 1) {
      // A rollback that failed half-way is finished from the journal, with our files closed:
      // recovery opens them alone. Where that fails too, the next opening of the table does it.
      RollbackJournal->Close();
      try {
        CloseFiles();
        RecoverJournal();
      } catch (...) {
      }
    } else if (!RollbackJournal->Remove() && rollback == 0 && std::uncaught_exceptions() == 0) {
      // Left behind, it would undo the committed changes at the next opening.
      throw Exception(Msg("Cannot delete the rollback journal %s. %s",
                          {RollbackJournal->FileName(), SysErrorMessage(errno)}));
    }
  }
  for (auto& entry : UndoLog) TBytes().swap(entry.Data);
  UndoLog.clear();
  UndoLogged = 0;
  UndoHeaderArea.clear();
  UndoTail.clear();
  UndoTailKept = false;
  UndoFileSize = -1;
  UndoFileSizeAfter = -1;
  UndoRecordCount = 0;
  UndoMemoHeader.clear();
  UndoMemoSize = -1;
  UndoMemoSizeAfter = -1;
}

void TDBFDBase::PrepareCommit(const std::string& superJournalFileName) {
  WritePendingHeader();
  if (RollbackJournal && RollbackJournal->Active())
    RollbackJournal->NameSuperJournal(superJournalFileName);
}

void TDBFDBase::RestoreSnapshot(bool& restored) {
  restored = false;
  if (UndoFileSize < 0 || !Stream) return;
  // Only when nobody else wrote the file since our last change: same size, same record count.
  if (Stream->Size() != UndoFileSizeAfter) return;
  uint8_t head[12];
  Stream->Seek(0, soBeginning);
  if (Stream->Read(head, sizeof head) != static_cast<int64_t>(sizeof head)) return;
  // (While appends leave the count pending, the file holds the count from before them.)
  if (LoadLE32(head + DBFHeaderRecordCount) !=
      (HeaderPending ? PendingDiskCount : GetRecordCount()))
    return;
  restored = UndoTailKept;
}

void TDBFDBase::RollbackUndoLog() {
  if (UndoLog.empty() && UndoFileSize < 0) return;
  JournalRollback = 1;
  OpenFile(false, false);
  // What appends held back goes to the files, which the undo then works on, and so do the index
  // pages held back (those a failure did not let through are forgotten: the journal gives back
  // what reached the file).
  FlushAppends();
  if (MemoFile) MemoFile->FlushTail();
  if (IndexPagesHeld && IndexFile) {
    try {
      IndexFile->WriteDirtyPages();
    } catch (const Exception&) {
    }
  }
  IndexPagesHeld = false;
  bool truncate = false;
  RestoreSnapshot(truncate);
  // The index file given back from its page images, or else repaired key by key: where the
  // file cannot be cut back the appends undone stay (deleted) and need keys the images lack.
  const bool indexImages = truncate && BeginIndexRollback();
  const bool indexOpen =
      !indexImages && IndexFile && NativeIndexKind != niNone;
  // One record of an entry undone.
  auto undo = [&](const TDBFTransactionBuffer& entry, int64_t recNo) {
    // Records appended in the transaction go away with the file's old size.
    if (truncate && recNo >= UndoRecordCount) {
      if (indexOpen && entry.Action == taAppended) {
        SetRecNo(recNo);
        if (ReadRecord()) IndexRecordRestored(RecordBuffer, TBytes());
      }
      return;
    }
    // An append held back whose write failed is neither counted nor whole in the file: nothing
    // to undo there.
    if (entry.Action == taAppended && recNo >= GetRecordCount() &&
        GetHeaderSize() + (recNo + 1) * static_cast<int64_t>(RecordBuffer.size()) >
            Stream->Size())
      return;
    SetRecNo(recNo);
    if (!ReadRecord()) return;  // never written (a failed append)
    TBytes current = RecordBuffer;
    switch (entry.Action) {
      case taAppended:
        if (!DeletedFlagByte) return;
        RecordBuffer[0] = DBFDeletedFlag;
        break;
      case taUpdated:
        TRAVO_ASSERT(entry.Data.size() == RecordBuffer.size());
        RecordBuffer = entry.Data;
        break;
      case taDeleted:
        RecordBuffer[0] = DBFLiveFlag;
        break;
    }
    WriteRecord();
    // An append undone leaves a deleted record behind, with the keys of a deleted record (a
    // unique key it took is free again), while a delete undone changes only the keys that look
    // at the deletion flag.
    if (indexOpen && entry.Action == taAppended)
      IndexAppendUndone(current);
    else if (indexOpen)
      IndexRecordRestored(current, RecordBuffer);
  };
  for (auto it = UndoLog.rbegin(); it != UndoLog.rend(); ++it) {
    const TDBFTransactionBuffer& entry = *it;
    if (entry.Action > taDeleted) throw Exception(Msg(SUnknownAction, {entry.Action}));
    // A run of appends that the old size cuts off whole needs no record read.
    if (truncate && !indexOpen && entry.RecNo >= UndoRecordCount) continue;
    for (int64_t recNo = entry.RecNo + std::max<int64_t>(entry.Count, 1) - 1;
         recNo >= entry.RecNo; --recNo)
      undo(entry, recNo);
  }
  if (truncate) {
    // The header area (record count, descriptors with their counters) and the file size as
    // they were before the first change.
    if (Stream->Seek(0, soBeginning) != 0) throw Exception(SSeekError);
    int64_t n = Stream->Write(UndoHeaderArea.data(), static_cast<int64_t>(UndoHeaderArea.size()));
    if (n != static_cast<int64_t>(UndoHeaderArea.size()))
      throw Exception(Msg(SWritten, {n, static_cast<int64_t>(UndoHeaderArea.size())}));
    Stream->SetSize(UndoFileSize);
    if (!UndoTail.empty()) {
      if (Stream->Seek(UndoTailOffset, soBeginning) != UndoTailOffset) throw Exception(SSeekError);
      int64_t t = Stream->Write(UndoTail.data(), static_cast<int64_t>(UndoTail.size()));
      if (t != static_cast<int64_t>(UndoTail.size()))
        throw Exception(Msg(SWritten, {t, static_cast<int64_t>(UndoTail.size())}));
    }
    // The header and the counters are the ones before the transaction again: nothing of the
    // appends undone is left to write.
    HeaderPending = false;
    DescriptorsPending = false;
    PendingFileSize = -1;
    std::memcpy(Header.data(), UndoHeaderArea.data(),
                std::min<size_t>(UndoHeaderArea.size(), static_cast<size_t>(HeaderLength)));
    size_t descBytes = Descriptors.size();
    if (UndoHeaderArea.size() >= static_cast<size_t>(HeaderLength) + descBytes)
      std::memcpy(Descriptors.data(), UndoHeaderArea.data() + HeaderLength, descBytes);
    UndoFileSizeAfter = UndoFileSize;
    // The memo file loses the values written since, unless someone else wrote to it.
    if (MemoFile && MemoFile->Stream() && UndoMemoSize >= 0 &&
        MemoFile->Stream()->Size() == UndoMemoSizeAfter) {
      TStream* memo = MemoFile->Stream();
      MemoFile->DropHeldWrites();  // its header image goes with the values undone
      memo->Seek(0, soBeginning);
      int64_t m = memo->Write(UndoMemoHeader.data(), static_cast<int64_t>(UndoMemoHeader.size()));
      if (m != static_cast<int64_t>(UndoMemoHeader.size()))
        throw Exception(Msg(SWritten, {m, static_cast<int64_t>(UndoMemoHeader.size())}));
      memo->SetSize(UndoMemoSize);
      MemoFile->OpenFile();
      UndoMemoSizeAfter = UndoMemoSize;
    }
  }
  // Where the files could not be cut back, the records undone stay (deleted): they are counted.
  WritePendingHeader();
  if (indexImages) EndIndexRollback();
  RecIndex = -1;
  JournalRollback = 2;
}

}  // namespace travo
