// Text encodings and byte buffers: one object per encoding that turns the system's strings into
// byte arrays and back, plus raw memory helpers (Marshal, Buffer) and a growable 8-bit text
// buffer (AnsiStringBuilder).
//
// Program strings are std::string holding UTF-8; wide strings are std::u16string (UTF-16). Byte
// arrays are 0-based; character positions inside strings are 1-based. Encoding objects hold no
// state after construction and may be used from any thread; the objects the accessors hand out
// belong to this unit and live until exit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Exceptions.h"
#include "platform/Types.h"

namespace travo {

class CodePageConverter;

class Encoding {
 public:
  virtual ~Encoding();
  Encoding(const Encoding&) = delete;
  Encoding& operator=(const Encoding&) = delete;

  // True when every character takes one byte.
  bool IsSingleByte() const { return FIsSingleByte; }

  // 1. The bytes of a program string (by default through its UTF-16 form, 3).
  virtual TBytes GetBytes(std::string_view s) const;
  // 2. Writes the characters CharIndex (1-based) .. CharIndex + CharCount - 1 of S into the
  //    existing array from ByteIndex (the array is never resized); returns the bytes written.
  //    By default through the UTF-16 form (4), positions then counting UTF-16 units.
  virtual int32_t GetBytes(std::string_view s, int32_t charIndex, int32_t charCount,
                           TBytes& bytes, int32_t byteIndex) const;
  // 3. The bytes of a wide string.
  virtual TBytes GetBytes(std::u16string_view ws) const;
  // 4. As 2, for a wide string (positions count UTF-16 units).
  virtual int32_t GetBytes(std::u16string_view ws, int32_t charIndex, int32_t charCount,
                           TBytes& bytes, int32_t byteIndex) const;
  // 5, 6. Bytes (all, or Count from Index) to a program string; 5 is 6 over the whole array,
  //       as 7 is 8.
  virtual std::string GetString(std::span<const uint8_t> bytes) const;
  virtual std::string GetString(std::span<const uint8_t> bytes, int32_t index,
                                int32_t count) const;
  // 7, 8. Bytes (all, or Count from Index) to a wide string.
  virtual std::u16string GetWideString(std::span<const uint8_t> bytes) const;
  virtual std::u16string GetWideString(std::span<const uint8_t> bytes, int32_t index,
                                       int32_t count) const;
  // 9, 10. Upper bounds of the encoded and decoded sizes.
  virtual int32_t GetMaxByteCount(int32_t charCount) const;
  virtual int32_t GetMaxCharCount(int32_t byteCount) const;

  // The length of the longest prefix of at most maxBytes bytes that does not end inside a
  // character: where encoded text must be cut to fit a field.
  virtual size_t CutLength(std::span<const uint8_t> bytes, size_t maxBytes) const;

  std::string BytesToString(std::span<const uint8_t> bytes) const { return GetString(bytes); }
  std::string BytesRangeToString(std::span<const uint8_t> bytes, int32_t index,
                                 int32_t count) const {
    return GetString(bytes, index, count);
  }

  // The process-wide encodings.
  static Encoding* GetDefault();
  static Encoding* GetASCII();
  static Encoding* GetUnicode();
  static Encoding* GetBigEndianUnicode();
  static Encoding* GetUTF8();
  static Encoding* GetUTF8Encoding();
  // 1200, 1201, 20127 and 65001 give the objects above, the system ANSI code page the default
  // encoding, any other number a cached CodePageEncoding (made on first use). Thread-safe.
  static Encoding* GetEncoding(uint32_t codePage);

  // The bytes in the source encoding re-encoded in the destination one; with the same object
  // on both sides the bytes are copied as they are.
  static TBytes Convert(const Encoding* srcEncoding, const Encoding* dstEncoding,
                        std::span<const uint8_t> bytes);
  static TBytes Convert(const Encoding* srcEncoding, const Encoding* dstEncoding,
                        std::span<const uint8_t> bytes, int32_t index, int32_t count);

 protected:
  Encoding() = default;
  bool FIsSingleByte = false;
};

// Text in the system ANSI code page (1252), unmappable characters written as '?'.
class ANSIEncoding : public Encoding {
 public:
  ANSIEncoding();
  using Encoding::GetBytes;
  using Encoding::GetString;
  using Encoding::GetWideString;
  TBytes GetBytes(std::string_view s) const override;
  TBytes GetBytes(std::u16string_view ws) const override;
  int32_t GetBytes(std::u16string_view ws, int32_t charIndex, int32_t charCount, TBytes& bytes,
                   int32_t byteIndex) const override;
  std::string GetString(std::span<const uint8_t> bytes, int32_t index,
                        int32_t count) const override;
  std::u16string GetWideString(std::span<const uint8_t> bytes, int32_t index,
                               int32_t count) const override;
  size_t CutLength(std::span<const uint8_t> bytes, size_t maxBytes) const override;

 protected:
  const CodePageConverter& FConverter;

 private:
  int32_t EncodeUnits(std::u16string_view ws, int32_t charIndex, int32_t charCount,
                      TBytes& bytes, int32_t byteIndex) const;
  std::span<const uint8_t> CheckedRange(std::span<const uint8_t> bytes, int32_t index,
                                        int32_t count) const;
};

// Code page 20127 by name; converts exactly like ANSIEncoding.
class ASCIIEncoding : public ANSIEncoding {
 public:
  ASCIIEncoding();
};

// UTF-16 little-endian (1200).
class UnicodeEncoding : public Encoding {
 public:
  UnicodeEncoding() = default;
  using Encoding::GetBytes;
  using Encoding::GetString;
  using Encoding::GetWideString;
  TBytes GetBytes(std::u16string_view ws) const override;
  int32_t GetBytes(std::u16string_view ws, int32_t charIndex, int32_t charCount, TBytes& bytes,
                   int32_t byteIndex) const override;
  std::string GetString(std::span<const uint8_t> bytes, int32_t index,
                        int32_t count) const override;
  std::u16string GetWideString(std::span<const uint8_t> bytes, int32_t index,
                               int32_t count) const override;
  int32_t GetMaxByteCount(int32_t charCount) const override;
  int32_t GetMaxCharCount(int32_t byteCount) const override;
  size_t CutLength(std::span<const uint8_t> bytes, size_t maxBytes) const override;

 protected:
  virtual bool BigEndian() const { return false; }
};

// UTF-16 big-endian (1201): only the unit writer and reader differ.
class BigEndianUnicodeEncoding : public UnicodeEncoding {
 public:
  BigEndianUnicodeEncoding() = default;
  using UnicodeEncoding::GetBytes;
  using UnicodeEncoding::GetWideString;
  int32_t GetBytes(std::u16string_view ws, int32_t charIndex, int32_t charCount, TBytes& bytes,
                   int32_t byteIndex) const override;
  std::u16string GetWideString(std::span<const uint8_t> bytes, int32_t index,
                               int32_t count) const override;

 protected:
  bool BigEndian() const override { return true; }
};

// UTF-8 (65001): program strings are already UTF-8.
class UTF8Encoding : public Encoding {
 public:
  UTF8Encoding() = default;
  using Encoding::GetBytes;
  using Encoding::GetString;
  using Encoding::GetWideString;
  TBytes GetBytes(std::string_view s) const override;
  int32_t GetBytes(std::string_view s, int32_t charIndex, int32_t charCount, TBytes& bytes,
                   int32_t byteIndex) const override;
  TBytes GetBytes(std::u16string_view ws) const override;
  int32_t GetBytes(std::u16string_view ws, int32_t charIndex, int32_t charCount, TBytes& bytes,
                   int32_t byteIndex) const override;
  std::string GetString(std::span<const uint8_t> bytes, int32_t index,
                        int32_t count) const override;
  std::u16string GetWideString(std::span<const uint8_t> bytes, int32_t index,
                               int32_t count) const override;
  int32_t GetMaxByteCount(int32_t charCount) const override;
  size_t CutLength(std::span<const uint8_t> bytes, size_t maxBytes) const override;
};

// Any other Windows code page, through the platform converter of that number. A code page the
// platform cannot convert still makes an object (IsSingleByte false); its conversions raise
// EEncodingError naming the code page.
class CodePageEncoding : public Encoding {
 public:
  explicit CodePageEncoding(uint32_t codePage);
  uint32_t CodePage() const { return FCodePage; }

  using Encoding::GetBytes;
  using Encoding::GetString;
  using Encoding::GetWideString;
  TBytes GetBytes(std::u16string_view ws) const override;
  int32_t GetBytes(std::u16string_view ws, int32_t charIndex, int32_t charCount, TBytes& bytes,
                   int32_t byteIndex) const override;
  std::string GetString(std::span<const uint8_t> bytes, int32_t index,
                        int32_t count) const override;
  std::u16string GetWideString(std::span<const uint8_t> bytes, int32_t index,
                               int32_t count) const override;
  int32_t GetMaxByteCount(int32_t charCount) const override;
  size_t CutLength(std::span<const uint8_t> bytes, size_t maxBytes) const override;

 private:
  const CodePageConverter& Converter() const;

  uint32_t FCodePage;
  const CodePageConverter* FConverter;  // nullptr when the code page is not supported
};

// Raw heap blocks and byte copies through pointers.
class Marshal {
 public:
  Marshal() = delete;
  // A new block of Size bytes, not initialised; raises EOutOfMemory when none can be had.
  static void* AllocBuffer(int64_t size);
  // The block resized, content kept up to the smaller size; the address may change.
  static void* ReallocBuffer(void* p, int64_t size);
  static void FreeBuffer(void* p);
  // Nothing: the buffer belongs to the string it came from.
  static void FreeStringBuffer(void*) {}
  // Stores Value little-endian at P + Offset (no alignment needed).
  static void WriteInt32(void* p, int32_t offset, int32_t value);
  // Count bytes from Source + Offset to Dest; Count <= 0 copies nothing.
  static void CopyFromPtr(const void* source, int32_t offset, void* dest, int32_t count);
  // Count bytes from Source to Dest + Offset; Count <= 0 copies nothing.
  static void CopyToPtr(const void* source, void* dest, int32_t offset, int32_t count);
};

// Block copies between arrays; offsets and Count are in bytes, overlapping ranges copy as if
// through a temporary, Count <= 0 copies nothing.
class Buffer {
 public:
  Buffer() = delete;
  static void BlockCopy(const void* src, int32_t srcOffset, void* dst, int32_t dstOffset,
                        int32_t count);

  // Arrays of any element kind (byte arrays, 32- and 64-bit word arrays, fixed arrays); the
  // ranges are checked against the arrays.
  template <class Src, class Dst>
    requires requires(const Src& s, Dst& d) {
      s.data();
      s.size();
      d.data();
      d.size();
    }
  static void BlockCopy(const Src& src, int32_t srcOffset, Dst& dst, int32_t dstOffset,
                        int32_t count) {
    if (count <= 0) return;
    const int64_t srcBytes = static_cast<int64_t>(src.size() * sizeof(*src.data()));
    const int64_t dstBytes = static_cast<int64_t>(dst.size() * sizeof(*dst.data()));
    TRAVO_ASSERT_MSG(srcOffset >= 0 && int64_t{srcOffset} + count <= srcBytes,
                     "Buffer.BlockCopy source range outside the array");
    TRAVO_ASSERT_MSG(dstOffset >= 0 && int64_t{dstOffset} + count <= dstBytes,
                     "Buffer.BlockCopy destination range outside the array");
    BlockCopy(static_cast<const void*>(src.data()), srcOffset, static_cast<void*>(dst.data()),
              dstOffset, count);
  }
};

// A growable buffer of 8-bit characters used to assemble text (SQL) piece by piece.
class AnsiStringBuilder {
 public:
  explicit AnsiStringBuilder(int32_t capacity);

  void Append(std::string_view s);
  void Append(char c);
  // Sets the number of characters in use (mainly to cut trailing text); growing keeps whatever
  // the buffer holds between the old and the new length.
  void SetLength(int32_t newLength);

  int32_t Length() const { return FLength; }
  int32_t Capacity() const { return static_cast<int32_t>(FBuffer.size()); }
  const char* Data() const { return FBuffer.data(); }
  std::string ToString() const;

 private:
  void Grow(int64_t newCapacity);

  std::vector<char> FBuffer;  // its size is the capacity
  int32_t FLength = 0;
};

}  // namespace travo
