#include "platform/Locale.h"

#include <unicode/ucasemap.h>
#include <unicode/ucol.h>
#include <unicode/ustring.h>

#include <cstdint>
#include <memory>

#include "platform/Exceptions.h"
#include "platform/Format.h"
#include "platform/TextUtils.h"
#include "platform/Unicode.h"

namespace travo {

namespace {

struct CollatorCloser {
  void operator()(UCollator* c) const { ucol_close(c); }
};
using CollatorPtr = std::unique_ptr<UCollator, CollatorCloser>;

struct CaseMapCloser {
  void operator()(UCaseMap* m) const { ucasemap_close(m); }
};

[[noreturn]] void RaiseICU(const char* what, UErrorCode err) {
  throw Exception(Format("%s failed: %s", {what, u_errorName(err)}));
}

// A collator of the root locale with the string-sort settings: punctuation is not ignored, and
// the strength decides whether case counts.
CollatorPtr OpenRootCollator(bool ignoreCase) {
  UErrorCode err = U_ZERO_ERROR;
  CollatorPtr c(ucol_open("", &err));
  if (U_FAILURE(err)) RaiseICU("Opening the root collator", err);
  ucol_setAttribute(c.get(), UCOL_STRENGTH, ignoreCase ? UCOL_SECONDARY : UCOL_TERTIARY, &err);
  ucol_setAttribute(c.get(), UCOL_ALTERNATE_HANDLING, UCOL_NON_IGNORABLE, &err);
  ucol_setAttribute(c.get(), UCOL_NORMALIZATION_MODE, UCOL_ON, &err);
  if (U_FAILURE(err)) RaiseICU("Setting up the root collator", err);
  return c;
}

// ICU collators must not be used by two threads at once: each thread opens its own pair.
UCollator* ThreadCollator(bool ignoreCase) {
  thread_local CollatorPtr caseSensitive;
  thread_local CollatorPtr caseInsensitive;
  CollatorPtr& slot = ignoreCase ? caseInsensitive : caseSensitive;
  if (!slot) slot = OpenRootCollator(ignoreCase);
  return slot.get();
}

int Sign(UCollationResult r) { return r == UCOL_LESS ? -1 : (r == UCOL_GREATER ? 1 : 0); }

int32_t CheckedLength(size_t size) {
  if (size > static_cast<size_t>(INT32_MAX)) throw Exception("Text too long to compare");
  return static_cast<int32_t>(size);
}

// The root-locale case map; ICU allows concurrent use of a const UCaseMap.
const UCaseMap* RootCaseMap() {
  static std::unique_ptr<UCaseMap, CaseMapCloser> map = [] {
    UErrorCode err = U_ZERO_ERROR;
    std::unique_ptr<UCaseMap, CaseMapCloser> m(ucasemap_open("", 0, &err));
    if (U_FAILURE(err)) RaiseICU("Opening the root case map", err);
    return m;
  }();
  return map.get();
}

using Utf8CaseFn = int32_t (*)(const UCaseMap*, char*, int32_t, const char*, int32_t,
                               UErrorCode*);
using Utf16CaseFn = int32_t (*)(UChar*, int32_t, const UChar*, int32_t, const char*,
                                UErrorCode*);

std::string MapUTF8(std::string_view text, Utf8CaseFn fn) {
  if (text.empty()) return std::string();
  // Ill-formed input is read as U+FFFD, as everywhere else in the system.
  std::string sanitized;
  if (!IsValidUTF8(text)) {
    sanitized = SanitizeUTF8(text);
    text = sanitized;
  }
  const int32_t length = CheckedLength(text.size());
  std::string out(text.size() + 8, '\0');
  UErrorCode err = U_ZERO_ERROR;
  int32_t n = fn(RootCaseMap(), out.data(), CheckedLength(out.size()), text.data(), length, &err);
  if (err == U_BUFFER_OVERFLOW_ERROR) {
    out.assign(static_cast<size_t>(n), '\0');
    err = U_ZERO_ERROR;
    n = fn(RootCaseMap(), out.data(), n, text.data(), length, &err);
  }
  if (U_FAILURE(err) && err != U_STRING_NOT_TERMINATED_WARNING) RaiseICU("Case mapping", err);
  out.resize(static_cast<size_t>(n));
  return out;
}

std::u16string MapUTF16(std::u16string_view text, Utf16CaseFn fn) {
  if (text.empty()) return std::u16string();
  const int32_t length = CheckedLength(text.size());
  std::u16string out(text.size() + 8, u'\0');
  UErrorCode err = U_ZERO_ERROR;
  int32_t n = fn(out.data(), CheckedLength(out.size()), text.data(), length, "", &err);
  if (err == U_BUFFER_OVERFLOW_ERROR) {
    out.assign(static_cast<size_t>(n), u'\0');
    err = U_ZERO_ERROR;
    n = fn(out.data(), n, text.data(), length, "", &err);
  }
  if (U_FAILURE(err) && err != U_STRING_NOT_TERMINATED_WARNING) RaiseICU("Case mapping", err);
  out.resize(static_cast<size_t>(n));
  return out;
}

char AsciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }
char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

}  // namespace

int LocaleCompareW(std::u16string_view a, std::u16string_view b, bool ignoreCase) {
  UCollator* c = ThreadCollator(ignoreCase);
  return Sign(ucol_strcoll(c, a.data(), CheckedLength(a.size()), b.data(),
                           CheckedLength(b.size())));
}

int LocaleCompareUTF8(std::string_view a, std::string_view b, bool ignoreCase) {
  UCollator* c = ThreadCollator(ignoreCase);
  UErrorCode err = U_ZERO_ERROR;
  UCollationResult r = ucol_strcollUTF8(c, a.data(), CheckedLength(a.size()), b.data(),
                                        CheckedLength(b.size()), &err);
  if (U_FAILURE(err)) RaiseICU("Comparing text", err);
  return Sign(r);
}

std::string UpperCaseUTF8(std::string_view text) { return MapUTF8(text, ucasemap_utf8ToUpper); }
std::string LowerCaseUTF8(std::string_view text) { return MapUTF8(text, ucasemap_utf8ToLower); }
std::u16string UpperCaseW(std::u16string_view text) { return MapUTF16(text, u_strToUpper); }
std::u16string LowerCaseW(std::u16string_view text) { return MapUTF16(text, u_strToLower); }

std::string AsciiUpperCase(std::string_view text) {
  std::string out(text);
  for (char& ch : out) ch = AsciiUpper(ch);
  return out;
}

std::string AsciiLowerCase(std::string_view text) {
  std::string out(text);
  for (char& ch : out) ch = AsciiLower(ch);
  return out;
}

bool SameText(std::string_view a, std::string_view b) { return SameTextAscii(a, b); }

int CompareText(std::string_view a, std::string_view b) {
  size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) {
    int ca = static_cast<uint8_t>(AsciiUpper(a[i]));
    int cb = static_cast<uint8_t>(AsciiUpper(b[i]));
    if (ca != cb) return ca - cb;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

}  // namespace travo
