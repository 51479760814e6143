// Conversion between the bytes of a Windows code page and the system's UTF-16 and UTF-8 text.
//
// Each supported code page is a converter object built once from ICU's mapping tables (with
// ICU's fallback mappings, close to the platform's best-fit behaviour) and corrected where ICU's
// IBM tables differ from the Windows ones; Mazovia (620) and Kamenicky (895) come from built-in
// tables. Single-byte and double-byte code pages are supported. Converters are immutable once
// built, so one object serves every thread; the process-wide cache behind GetCodePage is guarded.
//
// Decoding never produces invalid text: a byte or byte pair without a mapping decodes to U+FFFD,
// a lead byte without a valid trail byte decodes to U+FFFD and the following byte is decoded on
// its own. Encoding writes the default character '?' for a character the code page cannot
// represent (a surrogate pair or a lone surrogate counts as one character).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/Types.h"

namespace travo {

// The code page the system uses where the platform's ANSI code page (GetACP) would decide.
constexpr uint32_t SystemAnsiCodePage = 1252;
inline uint32_t GetACP() { return SystemAnsiCodePage; }

// Code page numbers with their own meaning in the encoding layer.
constexpr uint32_t CodePageUTF16LE = 1200;
constexpr uint32_t CodePageUTF16BE = 1201;
constexpr uint32_t CodePageASCII = 20127;
constexpr uint32_t CodePageUTF8 = 65001;
constexpr uint32_t CodePageMazovia = 620;
constexpr uint32_t CodePageKamenicky = 895;

class CodePageConverter {
 public:
  // Builds the converter; raises EEncodingError when the code page is not supported. Prefer the
  // cached objects of GetCodePage.
  explicit CodePageConverter(uint32_t codePage);
  ~CodePageConverter();
  CodePageConverter(const CodePageConverter&) = delete;
  CodePageConverter& operator=(const CodePageConverter&) = delete;

  uint32_t CodePage() const { return codePage_; }
  // True when every character takes one byte (maximum character size 1).
  bool IsSingleByte() const { return maxCharSize_ == 1; }
  int MaxCharSize() const { return maxCharSize_; }
  // The byte written for a character the code page cannot represent.
  static constexpr uint8_t DefaultChar = '?';
  // True when the byte starts a two-byte character.
  bool IsLeadByte(uint8_t b) const { return lead_[b]; }

  // Bytes to text (appending forms add to `out`).
  void AppendUTF16(std::span<const uint8_t> bytes, std::u16string& out) const;
  void AppendUTF8(std::span<const uint8_t> bytes, std::string& out) const;
  std::u16string ToUTF16(std::span<const uint8_t> bytes) const;
  std::string ToUTF8(std::span<const uint8_t> bytes) const;

  // Text to bytes. Ill-formed UTF-8 is read as U+FFFD, which encodes as the default character.
  void AppendBytes(std::u16string_view text, TBytes& out) const;
  void AppendBytes(std::string_view utf8, TBytes& out) const;
  TBytes FromUTF16(std::u16string_view text) const;
  TBytes FromUTF8(std::string_view utf8) const;
  // The number of bytes the text encodes to.
  size_t ByteCount(std::u16string_view text) const;

  // Encodes whole characters of `text` into dest[0 .. capacity) and stops before the first
  // character that does not fit; returns the bytes written. `unitsRead`, when given, receives the
  // number of UTF-16 units consumed.
  size_t EncodeInto(std::u16string_view text, uint8_t* dest, size_t capacity,
                    size_t* unitsRead = nullptr) const;
  size_t EncodeInto(std::string_view utf8, uint8_t* dest, size_t capacity) const;

  // The length of the longest prefix of at most `maxBytes` bytes that does not end between the
  // two bytes of a character.
  size_t CutLength(std::span<const uint8_t> bytes, size_t maxBytes) const;

 private:
  static constexpr char16_t kInvalidTrail = 0xFFFF;  // pair table: trail byte not part of it
  static constexpr uint16_t kUnmapped = 0x0100;       // encode table: no mapping
  using PairRow = std::array<char16_t, 256>;
  using EncodePage = std::array<uint16_t, 256>;

  void BuildFromTable(const char16_t* upperHalf);
  void BuildFromICU();
  void PatchWindowsDifferences();
  void SetDecode(uint8_t b, char16_t c);
  void SetEncode(char16_t c, uint16_t bytes, bool overwrite);
  // The bytes of one code point: below 0x100 one byte, else lead byte * 256 + trail byte; the
  // default character when unmapped.
  uint16_t EncodeCodePoint(char32_t cp) const;
  template <class Sink>
  void Decode(std::span<const uint8_t> bytes, Sink&& sink) const;

  uint32_t codePage_;
  int maxCharSize_ = 1;
  std::array<char16_t, 256> single_{};
  // Single-byte pages: each byte's UTF-8 form (at most three bytes) and its length, so that
  // text is converted with one look-up a byte.
  std::array<std::array<char, 4>, 256> utf8_{};
  std::array<uint8_t, 256> utf8Length_{};
  bool utf8Table_ = false;
  std::array<bool, 256> lead_{};
  std::array<std::unique_ptr<PairRow>, 256> pairs_{};
  std::array<std::unique_ptr<EncodePage>, 256> encode_{};
};

// The process-wide converter of a code page, made on first use and kept until exit; raises
// EEncodingError naming the code page when it is not supported. Thread-safe.
const CodePageConverter& GetCodePage(uint32_t codePage);

// As GetCodePage, but nullptr when the code page is not supported (the platform's code-page
// information call failing).
const CodePageConverter* FindCodePage(uint32_t codePage);

// Text stored with no code page: the bytes as UTF-8 where they are well-formed UTF-8; each byte
// of an ill-formed sequence is decoded through `fallbackCodePage` (single-byte) instead, so the
// result is always valid UTF-8 and nothing is dropped.
std::string UTF8WithCodePageFallback(std::span<const uint8_t> bytes,
                                     uint32_t fallbackCodePage = SystemAnsiCodePage);

}  // namespace travo
