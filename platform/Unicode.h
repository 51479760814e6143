// UTF-8 and UTF-16 conversions of the system's two string kinds. Invalid input never produces
// invalid output: ill-formed UTF-8 sequences and lone surrogates become U+FFFD.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace travo {

// UTF-16 to UTF-8; a lone surrogate becomes U+FFFD.
std::string UTF16ToUTF8(std::u16string_view text);

// UTF-8 to UTF-16; each maximal ill-formed subsequence becomes one U+FFFD.
std::u16string UTF8ToUTF16(std::string_view text);

// True when the bytes are well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool IsValidUTF8(std::string_view text);

// The length of the longest prefix of `text` that is well-formed UTF-8.
size_t ValidUTF8PrefixLength(std::string_view text);

// The text with every ill-formed subsequence replaced by U+FFFD (unchanged when already valid).
std::string SanitizeUTF8(std::string_view text);

// The number of bytes of the longest prefix of at most `maxBytes` bytes that does not end inside a
// character: a cut that keeps whole characters only.
size_t UTF8CutLength(std::string_view text, size_t maxBytes);

// The length of a prefix of at most `maxUnits` UTF-16 units that does not end between the two
// halves of a surrogate pair.
size_t UTF16CutLength(std::u16string_view text, size_t maxUnits);

// Code points of a UTF-8 text (an ill-formed subsequence counts as one).
size_t UTF8CharCount(std::string_view text);

// Appends the UTF-8 form of one code point (a surrogate or a value above U+10FFFF appends U+FFFD).
void AppendUTF8(std::string& out, char32_t codePoint);

// Decodes the code point at `pos` and advances `pos` past it; an ill-formed subsequence yields
// U+FFFD and advances past its maximal subpart (at least one byte).
char32_t NextUTF8(std::string_view text, size_t& pos);

}  // namespace travo
