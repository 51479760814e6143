// Locale-aware comparison and case mapping of text through ICU's root locale, whatever the process
// locale is. Comparison is the string-sort rule: tertiary strength, or secondary to ignore case,
// with punctuation not ignored.
#pragma once

#include <string>
#include <string_view>

namespace travo {

// -1, 0 or 1.
int LocaleCompareW(std::u16string_view a, std::u16string_view b, bool ignoreCase);
int LocaleCompareUTF8(std::string_view a, std::string_view b, bool ignoreCase);

// Full Unicode case mapping (root locale). Invalid UTF-8 input is mapped as U+FFFD.
std::string UpperCaseUTF8(std::string_view text);
std::string LowerCaseUTF8(std::string_view text);
std::u16string UpperCaseW(std::u16string_view text);
std::u16string LowerCaseW(std::u16string_view text);

// ASCII-only case mapping (the runtime's UpperCase/LowerCase/SameText/CompareText).
std::string AsciiUpperCase(std::string_view text);
std::string AsciiLowerCase(std::string_view text);
bool SameText(std::string_view a, std::string_view b);
int CompareText(std::string_view a, std::string_view b);  // <0, 0, >0 after ASCII upper-casing

}  // namespace travo
