#include "typemap/CRConvertBinary.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstring>
#include <string_view>

#include "foundation/CRFunctions.h"
#include "foundation/CRTimeStamp.h"
#include "foundation/MemBlob.h"
#include "foundation/MemHeap.h"
#include "foundation/MemUtils.h"
#include "platform/Unicode.h"
#include "platform/Variant.h"
#include "typemap/CRConvertNumbers.h"
#include "typemap/CRConvertText.h"

namespace travo {
namespace TDataConverters {

namespace {

__extension__ typedef __int128 Int128;

constexpr int32_t kDay18991230 = 693594;              // day number of date-time value 0
constexpr double kDateTimeZeroMs = 59926521600000.0;  // 693594 x 86400000
constexpr char kZeroGuid[] = "{00000000-0000-0000-0000-000000000000}";
constexpr int32_t kGuidTextLength = 38;
const uint8_t kNoBytes[1] = {0};  // a valid address for empty values

// ---------------------------------------------------------------------------------------------
// Cells

TBlob* BlobOfCell(const void* cell) {
  TBlob* blob = static_cast<TBlob*>(LoadCellPointer(cell));
  TRAVO_ASSERT_MSG(blob != nullptr, "Blob cell without a blob");
  return blob;
}

TVariantObject* VariantOfCell(const void* cell) {
  TVariantObject* object = static_cast<TVariantObject*>(LoadCellPointer(cell));
  TRAVO_ASSERT_MSG(object != nullptr, "Variant cell without a variant object");
  return object;
}

uint16_t LoadWord(const void* p) {
  uint16_t value;
  std::memcpy(&value, p, 2);
  return value;
}

void StoreWord(void* p, uint16_t value) {
  std::memcpy(p, &value, 2);
}

// ---------------------------------------------------------------------------------------------
// Fixed-size destinations: the stored value of the kind, taken byte for byte

int32_t FixedSize(TDataKind kind) {
  switch (kind) {
    case dkTinyInt:
    case dkByte:
      return 1;
    case dkSmallInt:
    case dkWord:
    case dkBoolean:
      return 2;
    case dkInteger:
    case dkLongWord:
    case dkReal:
    case dkDate:
    case dkTime:
      return 4;
    case dkBigInt:
    case dkUBigInt:
    case dkFloat:
    case dkMoney:
    case dkExtended:
    case dkBCD:
    case dkDateTime:
      return 8;
    case dkTimeStamp:
      return 16;
    case dkTimeStampOffset:
      return 20;
    case dkFMTBCD:
      return 34;
    default:
      TRAVO_ASSERT_MSG(false, "Not a fixed-size kind");
      return 0;
  }
}

// A milliseconds value of dkDateTime that names a day and a time of day: truncated toward zero it
// is not negative and its day number fits 32 bits (NaN and infinities fail).
bool IsValidDateTimeMilliseconds(double ms) {
  return std::isfinite(ms) && ms > -1.0 && ms < 2147483648.0 * 86400000.0;
}

// Stores n value bytes as the value of `kind` at info.Dest. A size other than the kind's gives
// sizeStatus; with IgnoreConvertErrors the bytes present are taken and the missing ones count as
// zero (never stale bytes of the destination). The date and timestamp kinds then check the value.
// Without IgnoreConvertErrors nothing is written after any failure.
TConvertStatus StoreFixed(TDataKind kind, const uint8_t* data, int64_t n, TConvertInfo& info,
                          TConvertStatus sizeStatus) {
  const int32_t size = FixedSize(kind);
  const bool ignore = info.IgnoreConvertErrors;
  TConvertStatus status = csSuccess;
  if (n != size) {
    status = sizeStatus;
    if (!ignore) return status;
  }
  uint8_t value[34] = {};
  if (n > 0) std::memcpy(value, data, static_cast<size_t>(std::min<int64_t>(n, size)));

  switch (kind) {
    case dkBoolean: {
      const int16_t b = LoadWord(value) != 0 ? -1 : 0;
      std::memcpy(info.Dest, &b, 2);
      return status;
    }
    case dkDate:
    case dkTime: {
      int32_t v;
      std::memcpy(&v, value, 4);
      if (v < 0) {
        status = csInvalidDateTimeValue;
        if (!ignore) return status;
        v = kind == dkDate ? kDay18991230 : 0;
      }
      std::memcpy(info.Dest, &v, 4);
      return status;
    }
    case dkDateTime: {
      double v;
      std::memcpy(&v, value, 8);
      if (status == csSuccess && !IsValidDateTimeMilliseconds(v)) status = csInvalidDateTimeValue;
      if (status != csSuccess) {
        if (!ignore) return status;
        v = kDateTimeZeroMs;
      }
      std::memcpy(info.Dest, &v, 8);
      return status;
    }
    case dkTimeStamp:
    case dkTimeStampOffset: {
      TSQLTimeStamp ts;
      std::memcpy(&ts, value, sizeof ts);
      TConvertStatus check = ValidateSQLTimeStamp(ts);
      std::memcpy(value, &ts, sizeof ts);
      if (kind == dkTimeStampOffset && check == csSuccess) {
        int16_t hour, minute;
        std::memcpy(&hour, value + 16, 2);
        std::memcpy(&minute, value + 18, 2);
        // Minutes are a magnitude 0..59; only an offset of less than an hour east of UTC, which
        // has no hour to carry its sign, keeps it in a negative minute (the record's own form).
        const bool valid = (minute >= 0 && minute <= 59) || (hour == 0 && minute >= -59);
        if (!valid) {
          minute = 0;
          std::memcpy(value + 18, &minute, 2);
          check = csInvalidSQLTimeStampValue;
        }
      }
      if (status == csSuccess) status = check;
      if (status != csSuccess && !ignore) return status;
      std::memcpy(info.Dest, value, static_cast<size_t>(size));
      return status;
    }
    default:
      std::memcpy(info.Dest, value, static_cast<size_t>(size));
      return status;
  }
}

// ---------------------------------------------------------------------------------------------
// Text and byte destinations

// Writes 8-bit text with the writer of dest (dkVarChar or dkExtVarChar); SourceOffset applies.
TConvertStatus PutAnsiText(TDataKind dest, std::string_view text, TConvertInfo& info) {
  const void* source = text.empty() ? static_cast<const void*>(kNoBytes) : text.data();
  info.SourceLength = static_cast<int32_t>(text.size());
  if (dest == dkVarChar)
    return CopyAnsiChars(source, info.SourceOffset, info.SourceLength, info.Dest, info.DestOffset,
                         info.DestLength, info.IgnoreConvertErrors);
  TRAVO_ASSERT(dest == dkExtVarChar);
  return CopyAnsiCharsToHeap(info.StringHeap, source, info.SourceOffset, info.SourceLength,
                             info.Dest, info.DestOffset, info.DestLength, info.IgnoreConvertErrors);
}

// Writes UTF-16 text with the writer of dest (dkWVarChar or dkExtWVarChar).
TConvertStatus PutWideText(TDataKind dest, std::u16string_view text, TConvertInfo& info) {
  static const char16_t kNoUnits[1] = {0};
  const void* source = text.empty() ? static_cast<const void*>(kNoUnits) : text.data();
  info.SourceLength = static_cast<int32_t>(text.size());
  if (dest == dkWVarChar)
    return CopyWideChars(source, info.SourceOffset, info.SourceLength, info.Dest, info.DestOffset,
                         info.DestLength, info.IgnoreConvertErrors);
  TRAVO_ASSERT(dest == dkExtWVarChar);
  return CopyWideCharsToHeap(info.StringHeap, source, info.SourceOffset, info.SourceLength,
                             info.Dest, info.DestOffset, info.DestLength, info.IgnoreConvertErrors);
}

bool IsWideTextKind(TDataKind kind) {
  return kind == dkWVarChar || kind == dkExtWVarChar;
}

// Writes exactly `count` bytes (the room was checked by the caller) at DestOffset of a byte or
// blob destination; DestLength becomes DestOffset + count.
TConvertStatus PutBytes(TDataKind dest, const uint8_t* data, int32_t count, TConvertInfo& info) {
  if (count <= 0) {
    count = 0;
    data = kNoBytes;
  }
  const int32_t offset = std::max(info.DestOffset, 0);
  uint8_t* out = static_cast<uint8_t*>(info.Dest);
  switch (dest) {
    case dkBytes:
      std::memcpy(out + offset, data, static_cast<size_t>(count));
      info.DestLength = offset + count;
      return csSuccess;
    case dkVarBytes:
      std::memcpy(out + 2 + offset, data, static_cast<size_t>(count));
      StoreWord(out, static_cast<uint16_t>(offset + count));
      info.DestLength = offset + count;
      return csSuccess;
    case dkExtBytes:
      if (offset + count == 0) {
        // Nothing to hold: the cell keeps no buffer.
        if (void* old = LoadCellPointer(info.Dest)) {
          TRAVO_ASSERT(info.StringHeap != nullptr);
          info.StringHeap->DisposeBuf(old);
        }
        StoreCellPointer(info.Dest, nullptr);
        info.DestLength = 0;
        return csSuccess;
      }
      [[fallthrough]];
    case dkExtVarBytes: {
      int32_t sourceLength = count;
      info.DestLength = offset + count;
      return dest == dkExtBytes ? CopyBytesToHeap(info.StringHeap, data, 0, sourceLength, info.Dest,
                                                  offset, info.DestLength, false)
                                : CopyVarBytesToHeap(info.StringHeap, data, 0, sourceLength,
                                                     info.Dest, offset, info.DestLength, false);
    }
    case dkBlob:
    case dkText:
    case dkWText: {
      int32_t sourceLength = count;
      info.DestLength = 0;  // no limit
      return CopyBytesToBlob(data, 0, sourceLength, info.Dest, offset, info.DestLength, false);
    }
    default:
      TRAVO_ASSERT_MSG(false, "Not a byte kind");
      return csInvalidDataMapping;
  }
}

// The byte-destination rule of the byte kinds: a = n - SourceOffset bytes into the room
// DestLength - DestOffset (signed comparison); csBinaryTruncated when they do not fit.
TConvertStatus WriteByteValue(TDataKind dest, const uint8_t* data, int32_t n, TConvertInfo& info) {
  const bool ignore = info.IgnoreConvertErrors;
  switch (dest) {
    case dkExtBytes:
      info.SourceLength = n;
      return CopyBytesToHeap(info.StringHeap, data, info.SourceOffset, info.SourceLength, info.Dest,
                             info.DestOffset, info.DestLength, ignore);
    case dkExtVarBytes:
      info.SourceLength = n;
      return CopyVarBytesToHeap(info.StringHeap, data, info.SourceOffset, info.SourceLength,
                                info.Dest, info.DestOffset, info.DestLength, ignore);
    case dkBlob:
    case dkText:
    case dkWText:
      info.SourceLength = n;
      return CopyBytesToBlob(data, info.SourceOffset, info.SourceLength, info.Dest, info.DestOffset,
                             info.DestLength, ignore);
    default:
      break;
  }
  int32_t a = n - info.SourceOffset;
  int32_t room = info.DestLength - info.DestOffset;
  // The length word of dkVarBytes counts at most 65535 bytes.
  if (dest == dkVarBytes) room = std::min(room, 65535 - info.DestOffset);
  info.SourceLength = a;
  TConvertStatus status = csSuccess;
  int32_t count = a;
  if (a > room) {
    status = csBinaryTruncated;
    if (!ignore) {
      info.DestLength = room;
      return status;
    }
    count = room;
  }
  const uint8_t* from = count > 0 ? data + info.SourceOffset : kNoBytes;
  PutBytes(dest, from, count, info);
  return status;
}

// A one-dimensional byte array of the bytes into the Variant held at info.Dest.
TConvertStatus PutByteArray(const uint8_t* data, int32_t count, TConvertInfo& info) {
  if (count < 0) count = 0;
  const int32_t bounds[2] = {0, count - 1};
  Variant array = VarArrayCreateBounds(bounds, varByte);
  if (count > 0) std::memcpy(VarArrayMutableBytes(array).data(), data, static_cast<size_t>(count));
  VariantOfCell(info.Dest)->Value = std::move(array);
  return csSuccess;
}

// The braced upper-case text of sixteen bytes, in their stored order.
std::string GuidTextOfBytes(const uint8_t* bytes) {
  char hex[32];
  BinToHexA(bytes, hex, 16);
  std::string text = "{";
  text.append(hex, 8).append("-").append(hex + 8, 4).append("-").append(hex + 12, 4);
  text.append("-").append(hex + 16, 4).append("-").append(hex + 20, 12).append("}");
  return text;
}

// Writes GUID text (38 characters, already in the stored form) into a dkGuid destination.
TConvertStatus PutGuidText(const std::string& text, TConvertInfo& info) {
  info.SourceLength = kGuidTextLength;
  info.DestLength = kGuidTextLength;
  return CopyAnsiChars(text.data(), 0, info.SourceLength, info.Dest, 0, info.DestLength, false);
}

// ---------------------------------------------------------------------------------------------
// Byte-kind sources

struct TByteValue {
  const uint8_t* Data;
  int32_t Count;
};

TByteValue ByteValueOf(TDataKind kind, const TConvertInfo& info) {
  const uint8_t* source = static_cast<const uint8_t*>(info.Source);
  switch (kind) {
    case dkBytes:
      return {source, std::max(info.SourceLength, 0)};
    case dkVarBytes:
      return {source + 2, LoadWord(source)};
    // A heap buffer never gives more bytes than it holds, whatever the length says.
    case dkExtBytes: {
      const uint8_t* buf = static_cast<const uint8_t*>(LoadCellPointer(source));
      if (buf == nullptr) return {kNoBytes, 0};
      return {buf, std::clamp(info.SourceLength, 0, TStringHeap::BufCapacity(buf))};
    }
    case dkExtVarBytes: {
      const uint8_t* buf = static_cast<const uint8_t*>(LoadCellPointer(source));
      if (buf == nullptr) return {kNoBytes, 0};
      const int32_t held = std::max(TStringHeap::BufCapacity(buf) - 2, 0);
      return {buf + 2, std::min<int32_t>(LoadWord(buf), held)};
    }
    default:
      TRAVO_ASSERT_MSG(false, "Not a byte kind");
      return {kNoBytes, 0};
  }
}

// 8-bit text of byte values: fixed-length values lose their trailing zero padding.
std::string_view AnsiTextOfBytes(TByteValue value, bool fixedLength) {
  int32_t n = value.Count;
  if (fixedLength)
    while (n > 0 && value.Data[n - 1] == 0) --n;
  return {reinterpret_cast<const char*>(value.Data), static_cast<size_t>(n)};
}

// UTF-16 text of byte values, low byte first; an odd last byte is a unit with a zero high byte.
// Fixed-length values lose trailing zero units (and an odd last zero byte).
std::u16string WideTextOfBytes(TByteValue value, bool fixedLength) {
  int32_t n = value.Count;
  if (fixedLength && !(n % 2 == 1 && value.Data[n - 1] != 0)) {
    if (n % 2 == 1) --n;  // the odd last byte is 0
    while (n >= 2 && value.Data[n - 1] == 0 && value.Data[n - 2] == 0) n -= 2;
  }
  std::u16string text(static_cast<size_t>((n + 1) / 2), u'\0');
  for (int32_t i = 0; i < n; ++i)
    text[static_cast<size_t>(i / 2)] |= static_cast<char16_t>(value.Data[i] << ((i % 2) * 8));
  return text;
}

// The whole conversion of a byte-kind value to the destination kind.
TConvertStatus ConvertByteValue(TDataKind sourceKind, TDataKind dest, TConvertInfo& info) {
  const TByteValue value = ByteValueOf(sourceKind, info);
  const bool fixedLength = sourceKind == dkBytes || sourceKind == dkExtBytes;
  switch (dest) {
    case dkVarChar:
    case dkExtVarChar:
      return PutAnsiText(dest, AnsiTextOfBytes(value, fixedLength), info);
    case dkWVarChar:
    case dkExtWVarChar:
      return PutWideText(dest, WideTextOfBytes(value, fixedLength), info);
    case dkBytes:
    case dkVarBytes:
    case dkExtBytes:
    case dkExtVarBytes:
    case dkBlob:
    case dkText:
    case dkWText:
      return WriteByteValue(dest, value.Data, value.Count, info);
    case dkVariant: {
      const int32_t a = value.Count - info.SourceOffset;
      info.SourceLength = std::max(a, 0);
      return PutByteArray(a > 0 ? value.Data + info.SourceOffset : kNoBytes, a, info);
    }
    case dkGuid: {
      if (value.Count != 16) {
        if (!info.IgnoreConvertErrors) return csInvalidGUIDValue;
        PutGuidText(kZeroGuid, info);
        return csInvalidGUIDValue;
      }
      return PutGuidText(GuidTextOfBytes(value.Data), info);
    }
    default:
      return StoreFixed(dest, value.Data, value.Count, info, csInvalidBinaryValue);
  }
}

// ---------------------------------------------------------------------------------------------
// Blob sources

// The blob's bytes [position, position + count) into out (count > 0, inside the contents).
void ReadBlobBytes(const TBlob* blob, int32_t position, int32_t count, void* out) {
  TRAVO_ASSERT(position >= 0 && count > 0);
  blob->Read(static_cast<uint32_t>(position), static_cast<uint32_t>(count), out);
}

// A blob's bytes from byte 0 as the stored value of a fixed-size kind; an empty blob is zero.
TConvertStatus BlobToFixed(TDataKind dest, TConvertInfo& info) {
  const TBlob* blob = BlobOfCell(info.Source);
  const int64_t size = blob->GetSize();
  const int32_t fixed = FixedSize(dest);
  uint8_t value[34] = {};
  if (size == 0) return StoreFixed(dest, value, fixed, info, csInvalidBlobValue);
  if (size != fixed && !info.IgnoreConvertErrors) return csInvalidBlobValue;
  ReadBlobBytes(blob, 0, static_cast<int32_t>(std::min<int64_t>(size, fixed)), value);
  return StoreFixed(dest, value, size, info, csInvalidBlobValue);
}

// A blob's stored bytes from SourceOffset into a byte kind; a negative room means no limit.
TConvertStatus BlobToByteKind(TDataKind dest, TConvertInfo& info) {
  const TBlob* blob = BlobOfCell(info.Source);
  info.SourceLength =
      std::max<int32_t>(static_cast<int32_t>(blob->GetSize()) - info.SourceOffset, 0);
  info.DestLength -= info.DestOffset;
  // An in-place value has exactly its room, and a length word counts at most 65535: for those
  // a negative room holds nothing rather than meaning no limit.
  if (dest == dkBytes || dest == dkVarBytes) info.DestLength = std::max(info.DestLength, 0);
  if (dest == dkVarBytes)
    info.DestLength = std::min(info.DestLength, std::max(65535 - std::max(info.DestOffset, 0), 0));
  int32_t count = info.SourceLength;
  TConvertStatus status = csSuccess;
  if (static_cast<uint32_t>(info.SourceLength) > static_cast<uint32_t>(info.DestLength)) {
    status = csBinaryTruncated;
    if (!info.IgnoreConvertErrors) return status;
    count = info.DestLength;
  }
  std::string bytes(static_cast<size_t>(std::max(count, 0)), '\0');
  if (count > 0) ReadBlobBytes(blob, info.SourceOffset, count, bytes.data());
  PutBytes(dest, reinterpret_cast<const uint8_t*>(bytes.data()), count, info);
  return status;
}

// Memo text handed to the converter of a VarChar holding the same text.
TConvertStatus ConvertMemoText(const std::string& text, int32_t memoLength,
                               TConvertProc varCharProc, TConvertInfo& info) {
  TConvertInfo sub = info;
  sub.Source = text.c_str();
  sub.SourceOffset = 0;
  sub.SourceLength = static_cast<int32_t>(text.size());
  const TConvertStatus status = varCharProc(sub);
  info.DestLength = sub.DestLength;
  info.SourceOffset = 0;
  info.SourceLength = memoLength;
  return status;
}

TConvertStatus TextMemoToValue(TConvertProc varCharProc, TConvertInfo& info) {
  std::string text;
  int32_t offset = info.SourceOffset, length = 0;
  ReadTextBlob(info.Source, offset, length, 0, -1, text);
  return ConvertMemoText(text, length, varCharProc, info);
}

TConvertStatus WideMemoToValue(TConvertProc varCharProc, TConvertInfo& info) {
  std::u16string wide;
  int32_t offset = info.SourceOffset, length = 0;
  ReadWideTextBlob(info.Source, offset, length, 0, -1, wide, true);
  return ConvertMemoText(UTF16ToUTF8(wide), length, varCharProc, info);
}

// The reader's text through the destination's writer. A cut made by the reader without
// IgnoreConvertErrors writes nothing.
TConvertStatus FinishMemoText(TConvertStatus readStatus, TDataKind dest, const std::string* ansi,
                              const std::u16string* wide, TConvertInfo& info) {
  if (readStatus == csStringTruncated && !info.IgnoreConvertErrors) {
    info.DestLength -= info.DestOffset;
    return readStatus;
  }
  info.SourceOffset = 0;
  const TConvertStatus written =
      ansi ? PutAnsiText(dest, *ansi, info) : PutWideText(dest, *wide, info);
  return readStatus == csStringTruncated ? readStatus : written;
}

enum TMemoForm : uint8_t { mfBlob, mfText, mfWText };

TConvertStatus MemoToString(TMemoForm form, TDataKind dest, TConvertInfo& info) {
  int32_t offset = info.SourceOffset, length = 0;
  if (IsWideTextKind(dest)) {
    std::u16string text;
    TConvertStatus status = form == mfText
                                ? ReadTextBlobAsWide(info.Source, offset, length, info.DestOffset,
                                                     info.DestLength, text)
                                : ReadWideTextBlob(info.Source, offset, length, info.DestOffset,
                                                   info.DestLength, text, form == mfWText);
    return FinishMemoText(status, dest, nullptr, &text, info);
  }
  std::string text;
  TConvertStatus status =
      form == mfWText
          ? ReadWideTextBlobAsAnsi(info.Source, offset, length, info.DestOffset, info.DestLength,
                                   text, true)
          : ReadTextBlob(info.Source, offset, length, info.DestOffset, info.DestLength, text);
  return FinishMemoText(status, dest, &text, nullptr, info);
}

// ---------------------------------------------------------------------------------------------
// Variant readings

// The integer value of a Variant, wider than any destination so that every range check sees the
// whole value. Floating-point values round to the nearest integer, ties to even; Currency rounds
// halves upward; text must be an integer. Values beyond about 1E30 saturate there.
bool ReadVariantInteger(const Variant& value, Int128& result) {
  const Variant& v = value.Deref();
  auto fromDouble = [&result](double x) {
    if (std::isnan(x)) return false;
    constexpr double kLimit = 1e30;
    const Int128 saturated = static_cast<Int128>(1) << 100;
    if (x >= kLimit)
      result = saturated;
    else if (x <= -kLimit)
      result = -saturated;
    else
      result = static_cast<Int128>(std::nearbyint(x));
    return true;
  };
  switch (v.VType()) {
    case varEmpty:
      result = 0;
      return true;
    case varNull:
      return false;
    case varShortInt:
    case varSmallint:
    case varInteger:
    case varInt64:
      result = v.RawInt64();
      return true;
    case varByte:
    case varWord:
    case varLongWord:
    case varUInt64:
      result = v.RawUInt64();
      return true;
    case varBoolean:
      result = v.RawBoolean() ? -1 : 0;
      return true;
    case varSingle:
      return fromDouble(v.RawSingle());
    case varDouble:
    case varDate:
      return fromDouble(v.RawDouble());
    case varCurrency: {
      const Int128 shifted = static_cast<Int128>(v.RawInt64()) + 5000;
      result = shifted / 10000 - (shifted % 10000 < 0 ? 1 : 0);  // floor: halves go up
      return true;
    }
    case varString:
    case varOleStr:
    case varUString: {
      const std::string text = v.VType() == varString ? v.StrRef() : UTF16ToUTF8(v.UStrRef());
      std::string_view trimmed = text;
      while (!trimmed.empty() && trimmed.front() == ' ') trimmed.remove_prefix(1);
      while (!trimmed.empty() && trimmed.back() == ' ') trimmed.remove_suffix(1);
      int64_t i;
      uint64_t u;
      if (TryReadIntegerText(trimmed, i))
        result = i;
      else if (TryReadUnsignedText(trimmed, u))
        result = u;
      else
        return false;
      return true;
    }
    default:
      if (v.IsArray()) return false;
      try {
        result = v.AsInt64();
        return true;
      } catch (const EVariantOverflowError&) {
        try {
          result = v.AsUInt64();
          return true;
        } catch (const std::exception&) {
          return false;
        }
      } catch (const std::exception&) {
        return false;
      }
  }
}

// The floating-point value of a Variant; text is a decimal number (group separators of the
// process settings dropped) of at most 255 characters.
bool ReadVariantDouble(const Variant& value, double& result) {
  const Variant& v = value.Deref();
  switch (v.VType()) {
    case varEmpty:
      result = 0;
      return true;
    case varNull:
      return false;
    case varShortInt:
    case varSmallint:
    case varInteger:
    case varInt64:
      result = static_cast<double>(v.RawInt64());
      return true;
    case varByte:
    case varWord:
    case varLongWord:
    case varUInt64:
      result = static_cast<double>(v.RawUInt64());
      return true;
    case varBoolean:
      result = v.RawBoolean() ? -1.0 : 0.0;
      return true;
    case varSingle:
      result = v.RawSingle();
      return true;
    case varDouble:
    case varDate:
      result = v.RawDouble();
      return true;
    case varCurrency:
      result = static_cast<double>(v.RawInt64()) / 10000.0;
      return true;
    case varString:
    case varOleStr:
    case varUString: {
      std::string text = v.VType() == varString ? v.StrRef() : UTF16ToUTF8(v.UStrRef());
      if (text.size() > 255) return false;
      const TFormatSettings& settings = DefaultFormatSettings();
      if (settings.ThousandSeparator != settings.DecimalSeparator)
        std::erase(text, settings.ThousandSeparator);
      return TryStrToFloat(text, result, settings);
    }
    default:
      if (v.IsArray()) return false;
      try {
        result = v.AsDouble();
        return true;
      } catch (const std::exception&) {
        return false;
      }
  }
}

bool ReadVariantBoolean(const Variant& value, bool& result) {
  const Variant& v = value.Deref();
  if (v.IsNull() || v.IsArray()) return false;
  if (v.VType() == varString || v.VType() == varOleStr || v.VType() == varUString) {
    // "True" or "False" in any letter case, or a number (true when not 0).
    std::string text = v.VType() == varString ? v.StrRef() : UTF16ToUTF8(v.UStrRef());
    std::string_view trimmed = text;
    while (!trimmed.empty() && trimmed.front() == ' ') trimmed.remove_prefix(1);
    while (!trimmed.empty() && trimmed.back() == ' ') trimmed.remove_suffix(1);
    auto equalsWord = [trimmed](std::string_view word) {
      return trimmed.size() == word.size() &&
             std::equal(trimmed.begin(), trimmed.end(), word.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) == b;
             });
    };
    if (equalsWord("true") || equalsWord("false")) {
      result = equalsWord("true");
      return true;
    }
    double d;
    Int128 i;
    if (ReadVariantDouble(v, d))
      result = d != 0;
    else if (ReadVariantInteger(v, i))
      result = i != 0;
    else
      return false;
    return true;
  }
  try {
    result = v.AsBoolean();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool ReadVariantDateTime(const Variant& value, double& result) {
  const Variant& v = value.Deref();
  if (v.IsNull() || v.IsArray()) return false;
  try {
    result = v.AsDateTime();
  } catch (const std::exception&) {
    return false;
  }
  // A date-time is a day of 0001-01-01 .. 9999-12-31: beyond, no date kind can hold it.
  return std::isfinite(result) && result > -693594.0 && result < 2958466.0;
}

// The text of a Variant (UTF-8). Null and Empty read as the empty text.
bool ReadVariantText(const Variant& value, std::string& result) {
  const Variant& v = value.Deref();
  switch (v.VType()) {
    case varEmpty:
    case varNull:
      result.clear();
      return true;
    case varShortInt:
    case varSmallint:
    case varInteger:
    case varInt64:
      result = IntToStr(v.RawInt64());
      return true;
    case varByte:
    case varWord:
    case varLongWord:
    case varUInt64:
      result = UIntToStr(v.RawUInt64());
      return true;
    case varBoolean:
      result = v.RawBoolean() ? "True" : "False";
      return true;
    case varSingle:
      result = FloatToNumberText(v.RawSingle(), true);
      return true;
    case varDouble:
      result = FloatToNumberText(v.RawDouble(), false);
      return true;
    case varCurrency:
      result = FloatToNumberText(static_cast<double>(v.RawInt64()) / 10000.0, false);
      return true;
    case varDate: {
      const double d = v.RawDouble();
      if (!std::isfinite(d)) return false;
      try {
        result = FormatDateTime(std::trunc(d) == 0 ? "tt" : "c", d, DefaultFormatSettings());
        return true;
      } catch (const std::exception&) {
        return false;
      }
    }
    case varString:
      result = v.StrRef();
      return true;
    case varOleStr:
    case varUString:
      result = UTF16ToUTF8(v.UStrRef());
      return true;
    default:
      if (v.IsArray()) return false;
      try {
        result = v.AsString();
        return true;
      } catch (const std::exception&) {
        return false;
      }
  }
}

const Variant& SourceVariant(const TConvertInfo& info) {
  return VariantOfCell(info.Source)->Value;
}

template <class T>
void StoreValue(void* dest, T value) {
  std::memcpy(dest, &value, sizeof value);
}

// Integer destinations: range checked on the whole value; the nearer bound with IgnoreErrors.
template <class T>
TConvertStatus VariantToIntegerKind(TConvertInfo& info) {
  constexpr Int128 lo = std::numeric_limits<T>::min();
  constexpr Int128 hi = std::numeric_limits<T>::max();
  Int128 v = 0;
  TConvertStatus status = csSuccess;
  if (!ReadVariantInteger(SourceVariant(info), v)) {
    status = csInvalidIntegerValue;
    v = 0;
  } else if (v < lo || v > hi) {
    status = csValueOutOfRange;
    v = v < lo ? lo : hi;
  }
  if (status != csSuccess && !info.IgnoreConvertErrors) return status;
  StoreValue(info.Dest, static_cast<T>(v));
  return status;
}

// Floating-point and decimal destinations: the double goes through the converter of a dkFloat
// holding it (its ranges and substitutes); a failed reading writes that of 0 with IgnoreErrors.
TConvertStatus VariantThroughFloat(TConvertProc floatProc, TConvertInfo& info) {
  double v = 0;
  const bool ok = ReadVariantDouble(SourceVariant(info), v);
  if (!ok) {
    if (!info.IgnoreConvertErrors) return csInvalidNumericValue;
    v = 0;
  }
  TConvertInfo sub = info;
  sub.Source = &v;
  sub.SourceOffset = 0;
  sub.SourceLength = 8;
  const TConvertStatus status = floatProc ? floatProc(sub) : (StoreValue(info.Dest, v), csSuccess);
  info.DestLength = sub.DestLength;
  return ok ? status : csInvalidNumericValue;
}

enum TDatePart : uint8_t { dpDate, dpTime, dpDateTime };

TConvertStatus VariantToDatePart(TDatePart part, TConvertInfo& info) {
  double value = 0;
  if (!ReadVariantDateTime(SourceVariant(info), value)) {
    if (!info.IgnoreConvertErrors) return csInvalidDateTimeValue;
    if (part == dpDateTime)
      StoreValue(info.Dest, 0.0);
    else
      StoreValue<int32_t>(info.Dest, 0);
    return csInvalidDateTimeValue;
  }
  const TDayTime pair = DateTimeToDayTime(value);
  TConvertStatus status = csSuccess;
  switch (part) {
    case dpDate:
      if (pair.Time != 0) status = csDataTruncated;
      if (status == csSuccess || info.IgnoreConvertErrors)
        StoreValue<int32_t>(info.Dest, pair.Date);
      break;
    case dpTime:
      if (pair.Date != 0 && pair.Date != kDay18991230) status = csDataTruncated;
      if (status == csSuccess || info.IgnoreConvertErrors)
        StoreValue<int32_t>(info.Dest, pair.Time);
      break;
    case dpDateTime:
      StoreValue(info.Dest, static_cast<double>(DayTimeToMilliseconds(pair)));
      break;
  }
  return status;
}

TConvertStatus VariantToText(TDataKind dest, TConvertInfo& info) {
  const Variant& v = SourceVariant(info).Deref();
  TConvertStatus readStatus = csSuccess;
  if (IsWideTextKind(dest) && (v.VType() == varOleStr || v.VType() == varUString))
    return PutWideText(dest, v.UStrRef(), info);  // no round trip through UTF-8
  std::string text;
  if (!ReadVariantText(v, text)) {
    if (!info.IgnoreConvertErrors) return csInvalidDataMapping;
    text.clear();
    readStatus = csInvalidDataMapping;
  }
  const TConvertStatus written = IsWideTextKind(dest) ? PutWideText(dest, UTF8ToUTF16(text), info)
                                                      : PutAnsiText(dest, text, info);
  return readStatus != csSuccess ? readStatus : written;
}

TConvertStatus VariantToByteKind(TDataKind dest, TConvertInfo& info) {
  const void* data = nullptr;
  int32_t count = 0;
  std::array<uint8_t, 8> scratch;
  const TConvertStatus status = GetVariantData(SourceVariant(info), data, count, scratch);
  if (count == 0) {
    info.SourceLength = 0;
    info.DestLength = info.DestOffset;
    return status;
  }
  return WriteByteValue(dest, static_cast<const uint8_t*>(data), count, info);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Blob text readers

TConvertStatus ReadTextBlob(const void* Source, int32_t& SourceOffset, int32_t& SourceLength,
                            int32_t DestOffset, int32_t DestLength, std::string& Text) {
  Text.clear();
  const TBlob* blob = BlobOfCell(Source);
  TRAVO_ASSERT_MSG(!blob->IsUnicode(), "8-bit reader given a UTF-16 blob");
  TRAVO_ASSERT(SourceOffset >= 0);
  SourceLength = static_cast<int32_t>(blob->GetSize()) - SourceOffset;
  const int32_t capacity = DestLength - DestOffset;
  TConvertStatus status = csSuccess;
  int32_t count = SourceLength;
  if (capacity != -1 && capacity < SourceLength) {
    count = capacity;
    status = csStringTruncated;
  }
  if (count > 0) {
    // A cut reads a few bytes more to keep whole characters only.
    const int32_t read = status == csSuccess ? count : std::min(SourceLength, count + 4);
    Text.resize(static_cast<size_t>(read));
    ReadBlobBytes(blob, SourceOffset, read, Text.data());
    if (status != csSuccess) Text.resize(UTF8CutLength(Text, static_cast<size_t>(count)));
  }
  SourceOffset = 0;
  return status;
}

TConvertStatus ReadWideTextBlob(const void* Source, int32_t& SourceOffset, int32_t& SourceLength,
                                int32_t DestOffset, int32_t DestLength, std::u16string& Text,
                                bool CheckUnicode) {
  Text.clear();
  const TBlob* blob = BlobOfCell(Source);
  TRAVO_ASSERT_MSG(!CheckUnicode || blob->IsUnicode(), "UTF-16 reader given an 8-bit blob");
  TRAVO_ASSERT(SourceOffset >= 0);
  SourceLength = static_cast<int32_t>(blob->GetSize() / 2) - SourceOffset;
  const int32_t capacity = DestLength - DestOffset;
  TConvertStatus status = csSuccess;
  int32_t count = SourceLength;
  if (capacity != -1 && capacity < SourceLength) {
    count = capacity;
    status = csStringTruncated;
  }
  if (count > 0) {
    const int32_t read = status == csSuccess ? count : std::min(SourceLength, count + 1);
    Text.resize(static_cast<size_t>(read));
    blob->Read(static_cast<uint32_t>(SourceOffset) * 2, static_cast<uint32_t>(read) * 2,
               Text.data());
    if (status != csSuccess) Text.resize(UTF16CutLength(Text, static_cast<size_t>(count)));
  }
  SourceOffset = 0;
  return status;
}

TConvertStatus ReadTextBlobAsWide(const void* Source, int32_t& SourceOffset, int32_t& SourceLength,
                                  int32_t DestOffset, int32_t DestLength, std::u16string& Text) {
  Text.clear();
  // Up to three UTF-8 bytes make one UTF-16 unit.
  const int64_t room = static_cast<int64_t>(DestLength) - DestOffset;
  const int32_t byteRoom =
      room == -1 ? -1 : static_cast<int32_t>(std::clamp<int64_t>(room * 3, -2, INT32_MAX));
  std::string bytes;
  const TConvertStatus status =
      ReadTextBlob(Source, SourceOffset, SourceLength, 0, byteRoom, bytes);
  Text = UTF8ToUTF16(bytes);
  SourceLength = static_cast<int32_t>(Text.size());
  SourceOffset = 0;
  return status;
}

TConvertStatus ReadWideTextBlobAsAnsi(const void* Source, int32_t& SourceOffset,
                                      int32_t& SourceLength, int32_t DestOffset, int32_t DestLength,
                                      std::string& Text, bool CheckUnicode) {
  Text.clear();
  std::u16string wide;
  const TConvertStatus status = ReadWideTextBlob(Source, SourceOffset, SourceLength, DestOffset,
                                                 DestLength, wide, CheckUnicode);
  Text = UTF16ToUTF8(wide);
  SourceLength = static_cast<int32_t>(Text.size());
  SourceOffset = 0;
  return status;
}

// ---------------------------------------------------------------------------------------------
// From dkBlob, dkText and dkWText

// Blobs to the fixed-size kinds as their stored bytes; memo text to them as a VarChar holding the
// text.
#define TRAVO_MEMO_VALUE(Dst)                       \
  TConvertStatus BlobTo##Dst(TConvertInfo& info) {  \
    return BlobToFixed(dk##Dst, info);              \
  }                                                 \
  TConvertStatus TextTo##Dst(TConvertInfo& info) {  \
    return TextMemoToValue(VarCharTo##Dst, info);   \
  }                                                 \
  TConvertStatus WTextTo##Dst(TConvertInfo& info) { \
    return WideMemoToValue(VarCharTo##Dst, info);   \
  }
TRAVO_MEMO_VALUE_KINDS(TRAVO_MEMO_VALUE)
#undef TRAVO_MEMO_VALUE

// Blob and memo text to the string kinds; blobs to the byte kinds.
#define TRAVO_MEMO_STRING(Src, Dst)                 \
  TConvertStatus Src##To##Dst(TConvertInfo& info) { \
    return MemoToString(mf##Src, dk##Dst, info);    \
  }
TRAVO_MEMO_STRING(Blob, WVarChar)
TRAVO_MEMO_STRING(Blob, ExtWVarChar)
TRAVO_MEMO_STRING(Text, VarChar)
TRAVO_MEMO_STRING(Text, ExtVarChar)
TRAVO_MEMO_STRING(Text, WVarChar)
TRAVO_MEMO_STRING(Text, ExtWVarChar)
TRAVO_MEMO_STRING(WText, VarChar)
TRAVO_MEMO_STRING(WText, ExtVarChar)
TRAVO_MEMO_STRING(WText, WVarChar)
TRAVO_MEMO_STRING(WText, ExtWVarChar)
#undef TRAVO_MEMO_STRING

#define TRAVO_BLOB_BYTES(Dst)                      \
  TConvertStatus BlobTo##Dst(TConvertInfo& info) { \
    return BlobToByteKind(dk##Dst, info);          \
  }
TRAVO_BLOB_BYTES(Bytes)
TRAVO_BLOB_BYTES(VarBytes)
TRAVO_BLOB_BYTES(ExtBytes)
TRAVO_BLOB_BYTES(ExtVarBytes)
#undef TRAVO_BLOB_BYTES

TConvertStatus BlobToVariant(TConvertInfo& info) {
  const TBlob* blob = BlobOfCell(info.Source);
  const int32_t count =
      std::max<int32_t>(0, static_cast<int32_t>(blob->GetSize()) - info.SourceOffset);
  std::string bytes(static_cast<size_t>(count), '\0');
  if (count > 0) ReadBlobBytes(blob, info.SourceOffset, count, bytes.data());
  info.SourceLength = count;
  return PutByteArray(reinterpret_cast<const uint8_t*>(bytes.data()), count, info);
}

TConvertStatus CopyBlobRef(TConvertInfo& info) {
  TBlob* source = static_cast<TBlob*>(LoadCellPointer(info.Source));
  TBlob* old = static_cast<TBlob*>(LoadCellPointer(info.Dest));
  if (source == old) return csSuccess;
  TRefPtr<TBlob> result;
  if (source != nullptr && old != nullptr && source->IsUnicode() != old->IsUnicode()) {
    // The destination's text form differs: it gets the text in its own form, not shared bytes
    // that its readers would misread.
    result = old->CreateSimilar();
    if (result->IsUnicode())
      result->SetAsWideString(source->GetAsWideString());
    else
      result->SetAsAnsiString(source->GetAsAnsiString());
  } else {
    result = TRefPtr<TBlob>::Retain(source);
  }
  StoreCellPointer(info.Dest, result.Detach());
  if (old != nullptr) old->Release();  // the reference the cell held
  return csSuccess;
}

// ---------------------------------------------------------------------------------------------
// From the byte kinds

#define TRAVO_BYTE_CONVERTER(Src, Dst, DstKind)      \
  TConvertStatus Src##To##Dst(TConvertInfo& info) {  \
    return ConvertByteValue(dk##Src, DstKind, info); \
  }
#define TRAVO_BYTE_SOURCE(Src)                                  \
  TRAVO_BYTE_CONVERTER(Src, Boolean, dkBoolean)                 \
  TRAVO_BYTE_CONVERTER(Src, TinyInt, dkTinyInt)                 \
  TRAVO_BYTE_CONVERTER(Src, Byte, dkByte)                       \
  TRAVO_BYTE_CONVERTER(Src, SmallInt, dkSmallInt)               \
  TRAVO_BYTE_CONVERTER(Src, Word, dkWord)                       \
  TRAVO_BYTE_CONVERTER(Src, Integer, dkInteger)                 \
  TRAVO_BYTE_CONVERTER(Src, LongWord, dkLongWord)               \
  TRAVO_BYTE_CONVERTER(Src, BigInt, dkBigInt)                   \
  TRAVO_BYTE_CONVERTER(Src, UBigInt, dkUBigInt)                 \
  TRAVO_BYTE_CONVERTER(Src, Real, dkReal)                       \
  TRAVO_BYTE_CONVERTER(Src, Float, dkFloat)                     \
  TRAVO_BYTE_CONVERTER(Src, Extended, dkExtended)               \
  TRAVO_BYTE_CONVERTER(Src, BCD, dkBCD)                         \
  TRAVO_BYTE_CONVERTER(Src, FMTBCD, dkFMTBCD)                   \
  TRAVO_BYTE_CONVERTER(Src, Date, dkDate)                       \
  TRAVO_BYTE_CONVERTER(Src, Time, dkTime)                       \
  TRAVO_BYTE_CONVERTER(Src, DateTime, dkDateTime)               \
  TRAVO_BYTE_CONVERTER(Src, TimeStamp, dkTimeStamp)             \
  TRAVO_BYTE_CONVERTER(Src, TimeStampOffset, dkTimeStampOffset) \
  TRAVO_BYTE_CONVERTER(Src, VarChar, dkVarChar)                 \
  TRAVO_BYTE_CONVERTER(Src, ExtVarChar, dkExtVarChar)           \
  TRAVO_BYTE_CONVERTER(Src, WVarChar, dkWVarChar)               \
  TRAVO_BYTE_CONVERTER(Src, ExtWVarChar, dkExtWVarChar)         \
  TRAVO_BYTE_CONVERTER(Src, Bytes, dkBytes)                     \
  TRAVO_BYTE_CONVERTER(Src, VarBytes, dkVarBytes)               \
  TRAVO_BYTE_CONVERTER(Src, ExtBytes, dkExtBytes)               \
  TRAVO_BYTE_CONVERTER(Src, ExtVarBytes, dkExtVarBytes)         \
  TRAVO_BYTE_CONVERTER(Src, Variant, dkVariant)                 \
  TRAVO_BYTE_CONVERTER(Src, Blob, dkBlob)                       \
  TRAVO_BYTE_CONVERTER(Src, Guid, dkGuid)
TRAVO_BYTE_SOURCE(Bytes)
TRAVO_BYTE_SOURCE(VarBytes)
TRAVO_BYTE_SOURCE(ExtBytes)
TRAVO_BYTE_SOURCE(ExtVarBytes)
#undef TRAVO_BYTE_SOURCE
#undef TRAVO_BYTE_CONVERTER

// ---------------------------------------------------------------------------------------------
// From dkVariant

TConvertStatus GetVariantData(const Variant& Value, const void*& Data, int32_t& Count,
                              std::array<uint8_t, 8>& Scratch) {
  const Variant& v = Value.Deref();
  Data = nullptr;
  Count = 0;
  auto scalar = [&](const void* bytes, int32_t size) {
    std::memcpy(Scratch.data(), bytes, static_cast<size_t>(size));
    Data = Scratch.data();
    Count = size;
    return csSuccess;
  };
  const int64_t i = v.RawInt64();
  const uint64_t u = v.RawUInt64();
  switch (v.VType()) {
    case varEmpty:
    case varNull:
      return csSuccess;
    case varShortInt: {
      const int8_t x = static_cast<int8_t>(i);
      return scalar(&x, 1);
    }
    case varByte: {
      const uint8_t x = static_cast<uint8_t>(u);
      return scalar(&x, 1);
    }
    case varBoolean: {
      const uint8_t x = v.RawBoolean() ? 0xFF : 0x00;  // low byte of the 16-bit -1
      return scalar(&x, 1);
    }
    case varSmallint: {
      const int16_t x = static_cast<int16_t>(i);
      return scalar(&x, 2);
    }
    case varWord: {
      const uint16_t x = static_cast<uint16_t>(u);
      return scalar(&x, 2);
    }
    case varInteger: {
      const int32_t x = static_cast<int32_t>(i);
      return scalar(&x, 4);
    }
    case varLongWord: {
      const uint32_t x = static_cast<uint32_t>(u);
      return scalar(&x, 4);
    }
    case varSingle: {
      const float x = v.RawSingle();
      return scalar(&x, 4);
    }
    case varDouble:
    case varDate: {
      const double x = v.RawDouble();
      return scalar(&x, 8);
    }
    case varCurrency:
    case varInt64:
      return scalar(&i, 8);
    case varUInt64:
      return scalar(&u, 8);
    case varOleStr: {
      // The text and its closing 16-bit NUL.
      const std::u16string& text = v.UStrRef();
      Data = text.c_str();
      Count = static_cast<int32_t>((text.size() + 1) * 2);
      return csSuccess;
    }
    case varString: {
      const std::string& text = v.StrRef();
      Data = text.c_str();
      Count = static_cast<int32_t>(text.size() + 1);
      return csSuccess;
    }
    default:
      break;
  }
  // Only arrays of bytes have raw bytes; an array of Variants holds objects, not data.
  const TVarArray* array = v.Array();
  if (array != nullptr && array->IsByteArray()) {
    const std::span<const uint8_t> bytes = array->Bytes();
    const int32_t first = array->DimCount() > 0 ? array->Bounds()[0].ElementCount : 0;
    Count = static_cast<int32_t>(
        std::min<size_t>(static_cast<size_t>(std::max(first, 0)), bytes.size()));
    Data = Count > 0 ? bytes.data() : nullptr;
    return csSuccess;
  }
  return csInvalidDataMapping;
}

#define TRAVO_VARIANT_CONVERTER(Dst, ...)             \
  TConvertStatus VariantTo##Dst(TConvertInfo& info) { \
    return __VA_ARGS__;                               \
  }
TRAVO_VARIANT_CONVERTER(TinyInt, VariantToIntegerKind<int8_t>(info))
TRAVO_VARIANT_CONVERTER(Byte, VariantToIntegerKind<uint8_t>(info))
TRAVO_VARIANT_CONVERTER(SmallInt, VariantToIntegerKind<int16_t>(info))
TRAVO_VARIANT_CONVERTER(Word, VariantToIntegerKind<uint16_t>(info))
TRAVO_VARIANT_CONVERTER(Integer, VariantToIntegerKind<int32_t>(info))
TRAVO_VARIANT_CONVERTER(LongWord, VariantToIntegerKind<uint32_t>(info))
TRAVO_VARIANT_CONVERTER(BigInt, VariantToIntegerKind<int64_t>(info))
TRAVO_VARIANT_CONVERTER(UBigInt, VariantToIntegerKind<uint64_t>(info))

TRAVO_VARIANT_CONVERTER(Real, VariantThroughFloat(FloatToReal, info))
TRAVO_VARIANT_CONVERTER(Float, VariantThroughFloat(nullptr, info))
TRAVO_VARIANT_CONVERTER(Extended, VariantThroughFloat(nullptr, info))
TRAVO_VARIANT_CONVERTER(BCD, VariantThroughFloat(FloatToBCD, info))
TRAVO_VARIANT_CONVERTER(FMTBCD, VariantThroughFloat(FloatToFMTBCD, info))

TRAVO_VARIANT_CONVERTER(Date, VariantToDatePart(dpDate, info))
TRAVO_VARIANT_CONVERTER(Time, VariantToDatePart(dpTime, info))
TRAVO_VARIANT_CONVERTER(DateTime, VariantToDatePart(dpDateTime, info))

TRAVO_VARIANT_CONVERTER(VarChar, VariantToText(dkVarChar, info))
TRAVO_VARIANT_CONVERTER(ExtVarChar, VariantToText(dkExtVarChar, info))
TRAVO_VARIANT_CONVERTER(WVarChar, VariantToText(dkWVarChar, info))
TRAVO_VARIANT_CONVERTER(ExtWVarChar, VariantToText(dkExtWVarChar, info))

TRAVO_VARIANT_CONVERTER(Bytes, VariantToByteKind(dkBytes, info))
TRAVO_VARIANT_CONVERTER(VarBytes, VariantToByteKind(dkVarBytes, info))
TRAVO_VARIANT_CONVERTER(ExtBytes, VariantToByteKind(dkExtBytes, info))
TRAVO_VARIANT_CONVERTER(ExtVarBytes, VariantToByteKind(dkExtVarBytes, info))
TRAVO_VARIANT_CONVERTER(Blob, VariantToByteKind(dkBlob, info))
#undef TRAVO_VARIANT_CONVERTER

TConvertStatus VariantToBoolean(TConvertInfo& info) {
  bool value = false;
  if (!ReadVariantBoolean(SourceVariant(info), value)) {
    if (!info.IgnoreConvertErrors) return csInvalidBooleanValue;
    StoreValue<int16_t>(info.Dest, 0);
    return csInvalidBooleanValue;
  }
  StoreValue<int16_t>(info.Dest, value ? -1 : 0);
  return csSuccess;
}

// ---------------------------------------------------------------------------------------------
// From dkGuid

bool GuidTextToBytes(const void* Text, int32_t TextLength, void* Dest, int32_t DestLength,
                     bool IgnoreErrors) {
  const bool cut = DestLength < 16;
  if (cut && !IgnoreErrors) return true;
  std::string text;
  if (TextLength > 0) text.assign(static_cast<const char*>(Text), static_cast<size_t>(TextLength));
  if (!text.empty() && text[0] == '{') text = text.substr(1, 36);
  std::erase(text, '-');
  uint8_t bytes[16] = {};
  // Decoding stops at the first pair that is not hexadecimal (the closing NUL included).
  HexToBinA(text.c_str(), bytes, 16);
  const int32_t count = std::clamp(DestLength, 0, 16);
  if (count > 0) std::memcpy(Dest, bytes, static_cast<size_t>(count));
  return cut;
}

TConvertStatus GuidToVarChar(TConvertInfo& info) {
  return CopyAnsiChars(info.Source, info.SourceOffset, info.SourceLength, info.Dest,
                       info.DestOffset, info.DestLength, info.IgnoreConvertErrors);
}

TConvertStatus GuidToExtVarChar(TConvertInfo& info) {
  return CopyAnsiCharsToHeap(info.StringHeap, info.Source, info.SourceOffset, info.SourceLength,
                             info.Dest, info.DestOffset, info.DestLength, info.IgnoreConvertErrors);
}

namespace {
TConvertStatus GuidToWide(TDataKind dest, TConvertInfo& info) {
  std::string_view text;
  if (info.SourceLength > 0)
    text = {static_cast<const char*>(info.Source), static_cast<size_t>(info.SourceLength)};
  info.SourceOffset = 0;
  return PutWideText(dest, UTF8ToUTF16(text), info);
}
}  // namespace

TConvertStatus GuidToWVarChar(TConvertInfo& info) {
  return GuidToWide(dkWVarChar, info);
}
TConvertStatus GuidToExtWVarChar(TConvertInfo& info) {
  return GuidToWide(dkExtWVarChar, info);
}

namespace {
// The GUID's bytes into a Bytes value, or after the length word of a VarBytes value.
TConvertStatus GuidToByteValue(TConvertInfo& info, bool lengthWord) {
  uint8_t* out = static_cast<uint8_t*>(info.Dest);
  const bool cut = GuidTextToBytes(info.Source, info.SourceLength, lengthWord ? out + 2 : out,
                                   info.DestLength, info.IgnoreConvertErrors);
  info.SourceLength = 16;
  if (cut && !info.IgnoreConvertErrors) return csBinaryTruncated;
  info.DestLength = std::clamp(info.DestLength, 0, 16);
  // The length word never counts more than the bytes written.
  if (lengthWord) StoreWord(out, static_cast<uint16_t>(info.DestLength));
  return cut ? csBinaryTruncated : csSuccess;
}

// The GUID's sixteen bytes (never cut) through a heap writer of the Ext byte kinds.
using THeapBytesWriter = TConvertStatus (*)(TStringHeap*, const void*, int32_t, int32_t&, void*,
                                            int32_t, int32_t&, bool);
TConvertStatus GuidToHeapBytes(TConvertInfo& info, THeapBytesWriter write) {
  uint8_t bytes[16];
  GuidTextToBytes(info.Source, info.SourceLength, bytes, 16, false);
  info.SourceLength = 16;
  return write(info.StringHeap, bytes, 0, info.SourceLength, info.Dest, info.DestOffset,
               info.DestLength, info.IgnoreConvertErrors);
}
}  // namespace

TConvertStatus GuidToBytes(TConvertInfo& info) {
  return GuidToByteValue(info, false);
}
TConvertStatus GuidToVarBytes(TConvertInfo& info) {
  return GuidToByteValue(info, true);
}
TConvertStatus GuidToExtBytes(TConvertInfo& info) {
  return GuidToHeapBytes(info, CopyBytesToHeap);
}
TConvertStatus GuidToExtVarBytes(TConvertInfo& info) {
  return GuidToHeapBytes(info, CopyVarBytesToHeap);
}

}  // namespace TDataConverters
}  // namespace travo
