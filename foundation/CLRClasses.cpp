#include "foundation/CLRClasses.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/CodePages.h"
#include "platform/Endian.h"
#include "platform/Format.h"
#include "platform/Unicode.h"

namespace travo {

namespace {

const char* const SInvalidBufferLength = "Invalid buffer length";

std::string_view AsChars(std::span<const uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Callers keep Index and Index + Count inside the array; a call that does not would read outside
// it, so it stops here.
std::span<const uint8_t> AssertedRange(std::span<const uint8_t> bytes, int32_t index,
                                       int32_t count) {
  TRAVO_ASSERT_MSG(index >= 0 && count >= 0 &&
                       static_cast<uint64_t>(index) + static_cast<uint64_t>(count) <=
                           bytes.size(),
                   "Byte range outside the array");
  return bytes.subspan(static_cast<size_t>(index), static_cast<size_t>(count));
}

// Room for `count` bytes from byteIndex in an existing array.
void AssertRoom(const TBytes& bytes, int32_t byteIndex, int64_t count) {
  TRAVO_ASSERT_MSG(byteIndex >= 0 && int64_t{byteIndex} + count <=
                                         static_cast<int64_t>(bytes.size()),
                   "Byte array too small");
}

// The characters CharIndex (1-based) .. CharIndex + CharCount - 1 of a string the caller keeps
// inside it.
template <class View>
View AssertedChars(View s, int32_t charIndex, int32_t charCount) {
  TRAVO_ASSERT_MSG(charIndex >= 1 && charCount >= 0 &&
                       static_cast<uint64_t>(charIndex - 1) + static_cast<uint64_t>(charCount) <=
                           s.size(),
                   "Character range outside the string");
  return s.substr(static_cast<size_t>(charIndex - 1), static_cast<size_t>(charCount));
}

int32_t ClampedSize(size_t n) {
  if (n > static_cast<size_t>(INT32_MAX)) throw EEncodingError("Text too long for a byte array");
  return static_cast<int32_t>(n);
}

int32_t MulClamped(int32_t n, int32_t factor) {
  int64_t r = int64_t{n} * factor;
  if (r > INT32_MAX) return INT32_MAX;
  if (r < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(r);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Encoding

Encoding::~Encoding() = default;

// A program string goes through its UTF-16 form unless an encoding has a shorter way.
TBytes Encoding::GetBytes(std::string_view s) const {
  return GetBytes(std::u16string_view(UTF8ToUTF16(s)));
}
int32_t Encoding::GetBytes(std::string_view s, int32_t charIndex, int32_t charCount,
                           TBytes& bytes, int32_t byteIndex) const {
  return GetBytes(std::u16string_view(UTF8ToUTF16(s)), charIndex, charCount, bytes, byteIndex);
}
TBytes Encoding::GetBytes(std::u16string_view) const { RaiseAbstractError(); }
int32_t Encoding::GetBytes(std::u16string_view, int32_t, int32_t, TBytes&, int32_t) const {
  RaiseAbstractError();
}
// The whole array is the range of all its bytes.
std::string Encoding::GetString(std::span<const uint8_t> bytes) const {
  return GetString(bytes, 0, ClampedSize(bytes.size()));
}
std::string Encoding::GetString(std::span<const uint8_t>, int32_t, int32_t) const {
  RaiseAbstractError();
}
std::u16string Encoding::GetWideString(std::span<const uint8_t> bytes) const {
  return GetWideString(bytes, 0, ClampedSize(bytes.size()));
}
std::u16string Encoding::GetWideString(std::span<const uint8_t>, int32_t, int32_t) const {
  RaiseAbstractError();
}
int32_t Encoding::GetMaxByteCount(int32_t charCount) const { return charCount; }
int32_t Encoding::GetMaxCharCount(int32_t byteCount) const { return byteCount; }
size_t Encoding::CutLength(std::span<const uint8_t> bytes, size_t maxBytes) const {
  return maxBytes < bytes.size() ? maxBytes : bytes.size();
}

namespace {

// The unit's encoding objects. The code-page cache is guarded: connections on other threads
// (the pool's validation thread among them) may ask for new code pages at the same time.
struct EncodingObjects {
  ASCIIEncoding ascii;
  UnicodeEncoding unicode;
  BigEndianUnicodeEncoding bigEndianUnicode;
  UTF8Encoding utf8;
  std::unique_ptr<ANSIEncoding> ownDefault;
  Encoding* defaultEncoding = nullptr;
  std::mutex cacheLock;
  std::vector<std::unique_ptr<CodePageEncoding>> cache;  // in creation order

  EncodingObjects() {
    switch (GetACP()) {
      case CodePageUTF16LE:
        defaultEncoding = &unicode;
        break;
      case CodePageUTF16BE:
        defaultEncoding = &bigEndianUnicode;
        break;
      case CodePageASCII:
        defaultEncoding = &ascii;
        break;
      case CodePageUTF8:
        defaultEncoding = &utf8;
        break;
      default:
        ownDefault = std::make_unique<ANSIEncoding>();
        defaultEncoding = ownDefault.get();
        break;
    }
  }
};

EncodingObjects& Objects() {
  static EncodingObjects objects;
  return objects;
}

}  // namespace

Encoding* Encoding::GetDefault() { return Objects().defaultEncoding; }
Encoding* Encoding::GetASCII() { return &Objects().ascii; }
Encoding* Encoding::GetUnicode() { return &Objects().unicode; }
Encoding* Encoding::GetBigEndianUnicode() { return &Objects().bigEndianUnicode; }
Encoding* Encoding::GetUTF8() { return &Objects().utf8; }
Encoding* Encoding::GetUTF8Encoding() { return &Objects().utf8; }

Encoding* Encoding::GetEncoding(uint32_t codePage) {
  EncodingObjects& objects = Objects();
  switch (codePage) {
    case CodePageUTF16LE:
      return &objects.unicode;
    case CodePageUTF16BE:
      return &objects.bigEndianUnicode;
    case CodePageASCII:
      return &objects.ascii;
    case CodePageUTF8:
      return &objects.utf8;
    default:
      break;
  }
  if (codePage == GetACP()) return objects.defaultEncoding;
  std::lock_guard<std::mutex> guard(objects.cacheLock);
  for (const auto& e : objects.cache) {
    if (e->CodePage() == codePage) return e.get();
  }
  objects.cache.push_back(std::make_unique<CodePageEncoding>(codePage));
  return objects.cache.back().get();
}

TBytes Encoding::Convert(const Encoding* srcEncoding, const Encoding* dstEncoding,
                         std::span<const uint8_t> bytes) {
  return Convert(srcEncoding, dstEncoding, bytes, 0, ClampedSize(bytes.size()));
}

TBytes Encoding::Convert(const Encoding* srcEncoding, const Encoding* dstEncoding,
                         std::span<const uint8_t> bytes, int32_t index, int32_t count) {
  TRAVO_ASSERT(srcEncoding != nullptr && dstEncoding != nullptr);
  if (srcEncoding == dstEncoding) {
    // The part of the range that lies inside the array, copied as it is.
    int64_t from = index < 0 ? 0 : index;
    int64_t to = int64_t{index} + count;
    if (to > static_cast<int64_t>(bytes.size())) to = static_cast<int64_t>(bytes.size());
    if (to <= from) return TBytes();
    return TBytes(bytes.begin() + from, bytes.begin() + to);
  }
  return dstEncoding->GetBytes(srcEncoding->GetWideString(bytes, index, count));
}

// ---------------------------------------------------------------------------------------------
// ANSIEncoding, ASCIIEncoding

ANSIEncoding::ANSIEncoding() : FConverter(GetCodePage(GetACP())) {
  FIsSingleByte = FConverter.IsSingleByte();
}

ASCIIEncoding::ASCIIEncoding() { FIsSingleByte = true; }

TBytes ANSIEncoding::GetBytes(std::string_view s) const { return FConverter.FromUTF8(s); }

TBytes ANSIEncoding::GetBytes(std::u16string_view ws) const { return FConverter.FromUTF16(ws); }

int32_t ANSIEncoding::GetBytes(std::u16string_view ws, int32_t charIndex, int32_t charCount,
                               TBytes& bytes, int32_t byteIndex) const {
  if (charCount < 1) return 0;
  return EncodeUnits(ws, charIndex, charCount, bytes, byteIndex);
}

// Encodes the units of the range into the array from byteIndex; what does not fit is dropped,
// whole characters at a time.
int32_t ANSIEncoding::EncodeUnits(std::u16string_view ws, int32_t charIndex, int32_t charCount,
                                  TBytes& bytes, int32_t byteIndex) const {
  if (bytes.empty() || byteIndex < 0 || static_cast<size_t>(byteIndex) >= bytes.size()) {
    throw EEncodingError(
        Format("Byte index %d is outside the array of %d bytes", {byteIndex, bytes.size()}));
  }
  if (charIndex < 1 ||
      static_cast<uint64_t>(charIndex - 1) + static_cast<uint64_t>(charCount) > ws.size()) {
    throw EEncodingError(Format("Character range %d, %d is outside the text of %d characters",
                                {charIndex, charCount, ws.size()}));
  }
  std::u16string_view units = ws.substr(static_cast<size_t>(charIndex - 1),
                                        static_cast<size_t>(charCount));
  size_t room = bytes.size() - static_cast<size_t>(byteIndex);
  return static_cast<int32_t>(FConverter.EncodeInto(units, bytes.data() + byteIndex, room));
}

std::span<const uint8_t> ANSIEncoding::CheckedRange(std::span<const uint8_t> bytes,
                                                    int32_t index, int32_t count) const {
  if (index < 0 || static_cast<size_t>(index) >= bytes.size() || count < 0 ||
      static_cast<uint64_t>(index) + static_cast<uint64_t>(count) > bytes.size()) {
    throw EEncodingError(Format("Byte range %d, %d is outside the array of %d bytes",
                                {index, count, bytes.size()}));
  }
  return bytes.subspan(static_cast<size_t>(index), static_cast<size_t>(count));
}

std::string ANSIEncoding::GetString(std::span<const uint8_t> bytes, int32_t index,
                                    int32_t count) const {
  if (count == 0) return std::string();
  return FConverter.ToUTF8(CheckedRange(bytes, index, count));
}

std::u16string ANSIEncoding::GetWideString(std::span<const uint8_t> bytes, int32_t index,
                                           int32_t count) const {
  if (count == 0) return std::u16string();
  return FConverter.ToUTF16(CheckedRange(bytes, index, count));
}

size_t ANSIEncoding::CutLength(std::span<const uint8_t> bytes, size_t maxBytes) const {
  return FConverter.CutLength(bytes, maxBytes);
}

// ---------------------------------------------------------------------------------------------
// UnicodeEncoding, BigEndianUnicodeEncoding

TBytes UnicodeEncoding::GetBytes(std::u16string_view ws) const {
  const int32_t length = ClampedSize(ws.size());
  TBytes bytes(ws.size() * 2);
  GetBytes(ws, 1, length, bytes, 0);
  return bytes;
}

int32_t UnicodeEncoding::GetBytes(std::u16string_view ws, int32_t charIndex, int32_t charCount,
                                  TBytes& bytes, int32_t byteIndex) const {
  if (charCount <= 0) return 0;  // nothing written
  std::u16string_view units = AssertedChars(ws, charIndex, charCount);
  AssertRoom(bytes, byteIndex, int64_t{charCount} * 2);
  uint8_t* p = bytes.data() + byteIndex;
  for (char16_t u : units) {
    StoreLE16(p, u);
    p += 2;
  }
  return charCount * 2;
}

std::string UnicodeEncoding::GetString(std::span<const uint8_t> bytes, int32_t index,
                                       int32_t count) const {
  return UTF16ToUTF8(GetWideString(bytes, index, count));
}

std::u16string UnicodeEncoding::GetWideString(std::span<const uint8_t> bytes, int32_t index,
                                              int32_t count) const {
  if (count == 0) return std::u16string();
  std::span<const uint8_t> range = AssertedRange(bytes, index, count);
  std::u16string out(range.size() / 2, u'\0');  // an odd last byte is ignored
  for (size_t i = 0; i < out.size(); ++i) out[i] = LoadLE16(range.data() + 2 * i);
  return out;
}

int32_t UnicodeEncoding::GetMaxByteCount(int32_t charCount) const {
  return MulClamped(charCount, 2);
}

int32_t UnicodeEncoding::GetMaxCharCount(int32_t byteCount) const { return byteCount / 2; }

// Whole units, and never between the halves of a surrogate pair.
size_t UnicodeEncoding::CutLength(std::span<const uint8_t> bytes, size_t maxBytes) const {
  size_t n = (maxBytes < bytes.size() ? maxBytes : bytes.size()) & ~size_t{1};
  if (n >= 2 && n + 2 <= bytes.size()) {
    const uint8_t* last = bytes.data() + n - 2;
    uint16_t u = BigEndian() ? LoadBE16(last) : LoadLE16(last);
    if (u >= 0xD800 && u <= 0xDBFF) n -= 2;
  }
  return n;
}

int32_t BigEndianUnicodeEncoding::GetBytes(std::u16string_view ws, int32_t charIndex,
                                           int32_t charCount, TBytes& bytes,
                                           int32_t byteIndex) const {
  int32_t written = UnicodeEncoding::GetBytes(ws, charIndex, charCount, bytes, byteIndex);
  for (int32_t i = 0; i < written; i += 2) {
    std::swap(bytes[static_cast<size_t>(byteIndex + i)],
              bytes[static_cast<size_t>(byteIndex + i + 1)]);
  }
  return written;
}

std::u16string BigEndianUnicodeEncoding::GetWideString(std::span<const uint8_t> bytes,
                                                       int32_t index, int32_t count) const {
  if (count == 0) return std::u16string();
  std::span<const uint8_t> range = AssertedRange(bytes, index, count);
  std::u16string out(range.size() / 2, u'\0');
  for (size_t i = 0; i < out.size(); ++i) out[i] = LoadBE16(range.data() + 2 * i);
  return out;
}

// ---------------------------------------------------------------------------------------------
// UTF8Encoding

TBytes UTF8Encoding::GetBytes(std::string_view s) const { return TBytes(s.begin(), s.end()); }

int32_t UTF8Encoding::GetBytes(std::string_view s, int32_t charIndex, int32_t charCount,
                               TBytes& bytes, int32_t byteIndex) const {
  if (charCount <= 0) return 0;  // nothing written
  std::string_view part = AssertedChars(s, charIndex, charCount);
  // A range that ends inside a character keeps only the whole characters before it.
  size_t n = UTF8CutLength(s.substr(static_cast<size_t>(charIndex - 1)), part.size());
  AssertRoom(bytes, byteIndex, static_cast<int64_t>(n));
  if (n) std::memcpy(bytes.data() + byteIndex, part.data(), n);
  return static_cast<int32_t>(n);
}

TBytes UTF8Encoding::GetBytes(std::u16string_view ws) const {
  std::string s = UTF16ToUTF8(ws);
  return TBytes(s.begin(), s.end());
}

int32_t UTF8Encoding::GetBytes(std::u16string_view ws, int32_t charIndex, int32_t charCount,
                               TBytes& bytes, int32_t byteIndex) const {
  size_t from = charIndex < 1 ? 0 : static_cast<size_t>(charIndex - 1);
  size_t count = charCount < 0 ? 0 : static_cast<size_t>(charCount);
  if (from > ws.size()) from = ws.size();
  if (count > ws.size() - from) count = ws.size() - from;
  std::string encoded = UTF16ToUTF8(ws.substr(from, count));
  if (byteIndex < 0 ||
      int64_t{byteIndex} + static_cast<int64_t>(encoded.size()) >
          static_cast<int64_t>(bytes.size())) {
    throw Exception(SInvalidBufferLength);
  }
  if (!encoded.empty()) std::memcpy(bytes.data() + byteIndex, encoded.data(), encoded.size());
  return ClampedSize(encoded.size());
}

// Ill-formed bytes become U+FFFD, as in GetWideString: text leaving here is always valid UTF-8.
std::string UTF8Encoding::GetString(std::span<const uint8_t> bytes, int32_t index,
                                    int32_t count) const {
  if (count == 0) return std::string();
  return SanitizeUTF8(AsChars(AssertedRange(bytes, index, count)));
}

std::u16string UTF8Encoding::GetWideString(std::span<const uint8_t> bytes, int32_t index,
                                           int32_t count) const {
  if (count == 0) return std::u16string();
  return UTF8ToUTF16(AsChars(AssertedRange(bytes, index, count)));
}

int32_t UTF8Encoding::GetMaxByteCount(int32_t charCount) const {
  return MulClamped(charCount, 3);
}

size_t UTF8Encoding::CutLength(std::span<const uint8_t> bytes, size_t maxBytes) const {
  return UTF8CutLength(AsChars(bytes), maxBytes);
}

// ---------------------------------------------------------------------------------------------
// CodePageEncoding

CodePageEncoding::CodePageEncoding(uint32_t codePage)
    : FCodePage(codePage), FConverter(FindCodePage(codePage)) {
  FIsSingleByte = FConverter != nullptr && FConverter->IsSingleByte();
}

const CodePageConverter& CodePageEncoding::Converter() const {
  if (!FConverter) {
    throw EEncodingError(Format("Code page %d is not supported", {FCodePage}));
  }
  return *FConverter;
}

TBytes CodePageEncoding::GetBytes(std::u16string_view ws) const {
  if (ws.empty()) return TBytes();
  return Converter().FromUTF16(ws);
}

int32_t CodePageEncoding::GetBytes(std::u16string_view ws, int32_t charIndex, int32_t charCount,
                                   TBytes& bytes, int32_t byteIndex) const {
  if (charCount <= 0) return 0;
  const CodePageConverter& converter = Converter();
  std::u16string_view units = AssertedChars(ws, charIndex, charCount);
  size_t needed = converter.ByteCount(units);
  if (byteIndex < 0 || static_cast<size_t>(byteIndex) > bytes.size() ||
      needed > bytes.size() - static_cast<size_t>(byteIndex)) {
    throw EEncodingError(Format("Code page %d: the text needs %d bytes, the array has room for %d",
                                {FCodePage, needed,
                                 byteIndex < 0 ? int64_t{0}
                                               : static_cast<int64_t>(bytes.size()) - byteIndex}));
  }
  return static_cast<int32_t>(converter.EncodeInto(units, bytes.data() + byteIndex, needed));
}

std::string CodePageEncoding::GetString(std::span<const uint8_t> bytes, int32_t index,
                                        int32_t count) const {
  if (count <= 0) return std::string();
  return Converter().ToUTF8(AssertedRange(bytes, index, count));
}

std::u16string CodePageEncoding::GetWideString(std::span<const uint8_t> bytes, int32_t index,
                                               int32_t count) const {
  if (count <= 0) return std::u16string();
  return Converter().ToUTF16(AssertedRange(bytes, index, count));
}

int32_t CodePageEncoding::GetMaxByteCount(int32_t charCount) const {
  return MulClamped(charCount, FConverter ? FConverter->MaxCharSize() : 1);
}

size_t CodePageEncoding::CutLength(std::span<const uint8_t> bytes, size_t maxBytes) const {
  return Converter().CutLength(bytes, maxBytes);
}

// ---------------------------------------------------------------------------------------------
// Marshal, Buffer

void* Marshal::AllocBuffer(int64_t size) {
  TRAVO_ASSERT_MSG(size >= 0, "Negative buffer size");
  void* p = std::malloc(size > 0 ? static_cast<size_t>(size) : 1);
  if (!p) throw EOutOfMemory(Format("Out of memory (%d bytes)", {size}));
  return p;
}

void* Marshal::ReallocBuffer(void* p, int64_t size) {
  TRAVO_ASSERT_MSG(size >= 0, "Negative buffer size");
  void* q = std::realloc(p, size > 0 ? static_cast<size_t>(size) : 1);
  if (!q) throw EOutOfMemory(Format("Out of memory (%d bytes)", {size}));
  return q;
}

void Marshal::FreeBuffer(void* p) { std::free(p); }

void Marshal::WriteInt32(void* p, int32_t offset, int32_t value) {
  StoreLE32(static_cast<uint8_t*>(p) + offset, static_cast<uint32_t>(value));
}

void Marshal::CopyFromPtr(const void* source, int32_t offset, void* dest, int32_t count) {
  if (count <= 0) return;
  std::memmove(dest, static_cast<const uint8_t*>(source) + offset, static_cast<size_t>(count));
}

void Marshal::CopyToPtr(const void* source, void* dest, int32_t offset, int32_t count) {
  if (count <= 0) return;
  std::memmove(static_cast<uint8_t*>(dest) + offset, source, static_cast<size_t>(count));
}

void Buffer::BlockCopy(const void* src, int32_t srcOffset, void* dst, int32_t dstOffset,
                       int32_t count) {
  if (count <= 0) return;
  std::memmove(static_cast<uint8_t*>(dst) + dstOffset,
               static_cast<const uint8_t*>(src) + srcOffset, static_cast<size_t>(count));
}

// ---------------------------------------------------------------------------------------------
// AnsiStringBuilder

AnsiStringBuilder::AnsiStringBuilder(int32_t capacity) {
  TRAVO_ASSERT_MSG(capacity >= 0, "Negative capacity");
  FBuffer.resize(static_cast<size_t>(capacity));
}

void AnsiStringBuilder::Grow(int64_t newCapacity) {
  if (newCapacity > INT32_MAX) throw EOutOfMemory("AnsiStringBuilder: text too long");
  if (newCapacity > Capacity()) FBuffer.resize(static_cast<size_t>(newCapacity), '\0');
}

void AnsiStringBuilder::Append(std::string_view s) {
  if (s.empty()) return;
  const int64_t n = static_cast<int64_t>(s.size());
  if (Capacity() - FLength < n) Grow(n + FLength + Capacity() / 2);
  std::memcpy(FBuffer.data() + FLength, s.data(), s.size());
  FLength += static_cast<int32_t>(n);
}

void AnsiStringBuilder::Append(char c) {
  if (FLength >= Capacity()) Grow(int64_t{Capacity() / 2} + FLength + 1);
  FBuffer[static_cast<size_t>(FLength)] = c;
  ++FLength;
}

void AnsiStringBuilder::SetLength(int32_t newLength) {
  TRAVO_ASSERT_MSG(newLength >= 0, "Negative length");
  if (Capacity() - FLength < newLength) Grow(int64_t{Capacity() / 2} + newLength + FLength);
  FLength = newLength;
}

std::string AnsiStringBuilder::ToString() const {
  if (FLength <= 0) return std::string();
  return std::string(FBuffer.data(), static_cast<size_t>(FLength));
}

}  // namespace travo
