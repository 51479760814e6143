// dbftool: a small command-line front end to the DBF table engine, used by the Python tests to
// compare the engine with independent readers before the Python module exists.
//
//   dbftool dump   <file.dbf> [options]               the table as JSON on stdout
//   dbftool create <file.dbf> --format NAME [options]  < {"columns": [...], "rows": [...]}
//   dbftool append <file.dbf> [options]               < {"rows": [...]}
//   dbftool update <file.dbf> --recno N [options]     < {"values": {...}}
//   dbftool delete <file.dbf> --recno N [--undelete] [options]
//   dbftool pack   <file.dbf> [--memo-only | --records-only] [options]
//   dbftool zap    <file.dbf> [options]
//   dbftool add-column | alter-column <file.dbf> [options]  < {"columns": [one column]}
//   dbftool drop-column <file.dbf> --column NAME [options]
//   dbftool create-index <file.dbf> --column NAME --tag TAG [options]
//   dbftool drop-index <file.dbf> --tag TAG [options]
//   dbftool reindex <file.dbf> [options]
//
// Options: --format NAME (dfVisualFoxPro, vfp, dbase3, ...; default: detected from the file),
// --codepage N (a Windows code page number or a driver name such as dpCyrillicDOS),
// --ignore-data-errors, --ignore-metadata-errors.
//
// Values in JSON: null, true/false, numbers (integers without '.' or exponent), text,
// {"hex": "..."} for bytes, {"date": "yyyy-mm-dd"}, {"datetime": "yyyy-mm-ddThh:nn:ss[.zzz]"},
// {"currency": "123.4567"}. The dump writes dates as ISO text and bytes as {"hex": "..."}.
// Any failure prints its message on stderr and exits with status 1 (usage errors: 2).

#include <charconv>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "dbf/DBFCodecs.h"
#include "dbf/DBFConsts.h"
#include "dbf/DBFDBase.h"
#include "foundation/MemBlob.h"
#include "foundation/TableMembers.h"
#include "foundation/VirtualValues.h"
#include "platform/Exceptions.h"
#include "platform/SysUtils.h"
#include "platform/TextUtils.h"
#include "platform/Variant.h"

namespace travo {
namespace {

// A usage or input error of the tool itself (exit status 2).
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// JSON ------------------------------------------------------------------------------------------

// A parsed JSON value. Numbers keep their literal text so that integers and decimals are read
// without a detour through double.
struct JsonMember;
// Type says which of the other members count; the rest keep their defaults. A default-constructed
// Json is therefore null, which ParseValue uses when it reads the word null.
struct Json {
  enum Kind : uint8_t { jNull, jBool, jNumber, jString, jArray, jObject };
  Kind Type = jNull;
  bool Bool = false;
  std::string Text;  // jNumber: the literal; jString: the UTF-8 text
  std::vector<Json> Items;
  std::vector<JsonMember> Members;  // an object's members in file order

  // Returns null when the key is absent, and also for a value that is not an object, because its
  // Members is empty. The pointer goes into this object and is good only while the object lives
  // unchanged. The body has to follow JsonMember, which is still incomplete here.
  const Json* Find(std::string_view key) const;
};

struct JsonMember {
  std::string Key;
  Json Value;
};

const Json* Json::Find(std::string_view key) const {
  // Keys are compared exactly, case included, and the first of several equal keys wins.
  for (const auto& m : Members)
    if (m.Key == key) return &m.Value;
  return nullptr;
}

// A recursive-descent reader over one text. pos_ is the only moving state: each parsing method
// starts at pos_ and leaves it just behind what it took. Errors leave through Fail as UsageError,
// so a caller gets either a complete value or an exception.
class JsonReader {
 public:
  // The reader keeps a view, not a copy, so the text must live until parsing is done. The Json it
  // returns owns its strings and may outlive both.
  explicit JsonReader(std::string_view text) : s_(text) {}

  Json ParseDocument() {
    Json v = ParseValue(0);
    SkipBlanks();
    // Without this check an input such as {} {} would be accepted and its second value silently
    // ignored.
    if (pos_ != s_.size()) Fail("unexpected text after the value");
    return v;
  }

 private:
  // Each nested array or object costs one level of recursion, so the limit bounds stack use. The
  // outermost value has depth 0; a value at depth 64 is still read and one at depth 65 is refused.
  static constexpr int kMaxDepth = 64;

  // The offset counts bytes from 0 and is where reading stopped, which can be just behind the
  // offending character, since ParseString and ParseHex4 advance before they check.
  [[noreturn]] void Fail(const std::string& what) const {
    throw UsageError("JSON input, offset " + std::to_string(pos_) + ": " + what);
  }
  void SkipBlanks() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r'))
      ++pos_;
  }
  // Moves pos_ only on a full match, so callers can try one word after another. It does not look
  // at what follows: in "truex" the word true is taken, and the caller then fails on the x.
  bool Consume(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  Json ParseValue(int depth) {
    if (depth > kMaxDepth) Fail("nested too deeply");
    SkipBlanks();
    if (pos_ >= s_.size()) Fail("value expected");
    Json v;
    char c = s_[pos_];
    if (c == '{') {
      v.Type = Json::jObject;
      ++pos_;
      SkipBlanks();
      // The empty object is handled before the loop because the loop demands a member after every
      // comma. That is also why a trailing comma, as in {"a":1,}, is refused.
      if (pos_ < s_.size() && s_[pos_] == '}') { ++pos_; return v; }
      for (;;) {
        SkipBlanks();
        if (pos_ >= s_.size() || s_[pos_] != '"') Fail("member name expected");
        std::string key = ParseString();
        SkipBlanks();
        if (pos_ >= s_.size() || s_[pos_] != ':') Fail("':' expected");
        ++pos_;
        // Members are appended in input order without a check for repeated names. What a repeat
        // means is left to the user of the list: Find takes the first, RowValues lets the last one
        // win.
        v.Members.push_back({std::move(key), ParseValue(depth + 1)});
        SkipBlanks();
        if (pos_ < s_.size() && s_[pos_] == ',') { ++pos_; continue; }
        if (pos_ < s_.size() && s_[pos_] == '}') { ++pos_; return v; }
        Fail("',' or '}' expected");
      }
    }
    if (c == '[') {
      v.Type = Json::jArray;
      ++pos_;
      SkipBlanks();
      if (pos_ < s_.size() && s_[pos_] == ']') { ++pos_; return v; }
      for (;;) {
        v.Items.push_back(ParseValue(depth + 1));
        SkipBlanks();
        if (pos_ < s_.size() && s_[pos_] == ',') { ++pos_; continue; }
        if (pos_ < s_.size() && s_[pos_] == ']') { ++pos_; return v; }
        Fail("',' or ']' expected");
      }
    }
    if (c == '"') {
      v.Type = Json::jString;
      v.Text = ParseString();
      return v;
    }
    if (Consume("true")) { v.Type = Json::jBool; v.Bool = true; return v; }
    if (Consume("false")) { v.Type = Json::jBool; return v; }
    if (Consume("null")) return v;
    // The token is gathered loosely here and checked when it is used. Something like 1-2 becomes
    // one literal, which ToValue refuses because from_chars does not consume all of it.
    if (c == '-' || (c >= '0' && c <= '9')) {
      size_t start = pos_;
      if (s_[pos_] == '-') ++pos_;
      while (pos_ < s_.size() && std::strchr("0123456789.eE+-", s_[pos_]) != nullptr) ++pos_;
      v.Type = Json::jNumber;
      v.Text = std::string(s_.substr(start, pos_ - start));
      return v;
    }
    Fail("value expected");
  }

  uint32_t ParseHex4() {
    if (pos_ + 4 > s_.size()) Fail("truncated \\u escape");
    uint32_t u = 0;
    for (int i = 0; i < 4; ++i) {
      char h = s_[pos_++];
      u <<= 4;
      if (h >= '0' && h <= '9') u |= static_cast<uint32_t>(h - '0');
      else if (h >= 'a' && h <= 'f') u |= static_cast<uint32_t>(h - 'a' + 10);
      else if (h >= 'A' && h <= 'F') u |= static_cast<uint32_t>(h - 'A' + 10);
      else Fail("bad \\u escape");
    }
    return u;
  }

  // Splits a code point into groups of six bits behind a lead byte that tells the length. U+20AC
  // takes the three-byte branch and gives E2 82 AC. The caller has already combined or refused
  // surrogates, so none reach this place.
  static void AppendUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  // Expects pos_ on the opening quote and leaves it behind the closing one. Bytes from 0x80 up are
  // copied as they are, without a UTF-8 check; escapes are turned into the characters they name.
  std::string ParseString() {
    ++pos_;  // the opening quote
    std::string out;
    for (;;) {
      if (pos_ >= s_.size()) Fail("unterminated string");
      char c = s_[pos_++];
      if (c == '"') return out;
      // JSON wants control characters escaped. The cast matters where char is signed, because
      // bytes from 0x80 up would otherwise be negative and fail this test.
      if (static_cast<unsigned char>(c) < 0x20) Fail("control character in string");
      if (c != '\\') { out.push_back(c); continue; }
      if (pos_ >= s_.size()) Fail("unterminated escape");
      char e = s_[pos_++];
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          uint32_t cp = ParseHex4();
          if (cp >= 0xD800 && cp < 0xDC00) {
            if (!Consume("\\u")) Fail("lone surrogate");
            uint32_t lo = ParseHex4();
            if (lo < 0xDC00 || lo >= 0xE000) Fail("bad surrogate pair");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          } else if (cp >= 0xDC00 && cp < 0xE000) {
            Fail("lone surrogate");
          }
          AppendUtf8(out, cp);
          break;
        }
        default: Fail("bad escape");
      }
    }
  }

  std::string_view s_;
  size_t pos_ = 0;
};

// Appends JSON text. Strings are escaped; bytes that are not valid UTF-8 (the engine should
// never hand such text out) become U+FFFD so that the output stays valid JSON.
class JsonWriter {
 public:
  // The text gathered so far. The writer adds no commas and checks no nesting; the caller places
  // the separators and brackets with Raw.
  std::string Out;

  void Raw(std::string_view s) { Out += s; }
  void Key(std::string_view k) {
    String(k);
    Out += ':';
  }
  void String(std::string_view s) {
    Out += '"';
    size_t i = 0;
    while (i < s.size()) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      if (c < 0x80) {
        switch (c) {
          case '"': Out += "\\\""; break;
          case '\\': Out += "\\\\"; break;
          case '\n': Out += "\\n"; break;
          case '\r': Out += "\\r"; break;
          case '\t': Out += "\\t"; break;
          default:
            if (c < 0x20 || c == 0x7F) {
              char buf[8];
              std::snprintf(buf, sizeof buf, "\\u%04x", c);
              Out += buf;
            } else {
              Out += static_cast<char>(c);
            }
        }
        ++i;
        continue;
      }
      size_t n = Utf8SequenceLength(s.substr(i));
      // Only one byte is skipped after a bad sequence, so that valid text right behind it is not
      // lost. A string ending in the cut-off sequence E2 82 therefore gives two replacement
      // characters, one for each byte.
      if (n == 0) {
        Out += "\\ufffd";
        ++i;
      } else {
        Out.append(s.substr(i, n));
        i += n;
      }
    }
    Out += '"';
  }
  void Int(int64_t v) { Out += std::to_string(v); }
  void UInt(uint64_t v) { Out += std::to_string(v); }
  void Double(double v) {
    // JSON has no literal for infinities or NaN, so they are written as an object such as
    // {"float":"nan"}, which keeps the output parseable and the value recognizable.
    if (!std::isfinite(v)) {
      Out += "{\"float\":";
      String(std::isnan(v) ? "nan" : (v > 0 ? "inf" : "-inf"));
      Out += '}';
      return;
    }
    char buf[64];
    // Without a format or precision to_chars writes the shortest text that reads back as the same
    // double, independent of the locale: 0.1 stays 0.1. A whole number comes without a point, so
    // 1.0 is written as 1.
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    Out.append(buf, r.ptr);
  }
  void Hex(std::span<const uint8_t> bytes) {
    static const char* digits = "0123456789abcdef";
    Out += "{\"hex\":\"";
    for (uint8_t b : bytes) {
      Out += digits[b >> 4];
      Out += digits[b & 15];
    }
    Out += "\"}";
  }

 private:
  // The length of the valid UTF-8 sequence at the start of s (0: not valid).
  static size_t Utf8SequenceLength(std::string_view s) {
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(0);
    // The lead byte fixes the length. C0 and C1 are left out because they could only start
    // overlong forms, and F5 and above because they would lie beyond U+10FFFF. Continuation bytes
    // are no lead bytes and give 0 as well.
    size_t n = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
    if (n == 0 || n > s.size()) return 0;
    for (size_t k = 1; k < n; ++k)
      if ((b(k) & 0xC0) != 0x80) return 0;
    if (n == 3 && c == 0xE0 && b(1) < 0xA0) return 0;  // overlong
    if (n == 3 && c == 0xED && b(1) >= 0xA0) return 0;  // surrogate
    if (n == 4 && c == 0xF0 && b(1) < 0x90) return 0;   // overlong
    if (n == 4 && c == 0xF4 && b(1) >= 0x90) return 0;  // above U+10FFFF
    return n;
  }
};

// Options ---------------------------------------------------------------------------------------

struct Options {
  std::string Command;
  std::string File;
  TDBFFormat Format = dfAuto;
  TDBFCodePage CodePage = dpDefault;
  bool IgnoreDataErrors = false;
  bool IgnoreMetadataErrors = false;
  // Counted from 0. The value -1 means that no --recno was given, which Update and Delete test
  // for; ParseOptions refuses negative numbers, so the two cannot be confused.
  int64_t RecNo = -1;
  bool Undelete = false;
  bool MemoOnly = false;
  bool RecordsOnly = false;
  std::string Column;
  std::string Tag;
};

// Aliases are looked up in lower case, so VFP and vfp are the same. A name that is no alias is
// tried, in its original spelling, as a name of the enumeration. The alias auto gives dfAuto, the
// same as leaving the option out, and so does not satisfy create.
TDBFFormat ParseFormat(std::string_view name) {
  static const std::map<std::string, TDBFFormat> aliases = {
      {"auto", dfAuto},          {"dbase3", dfdBaseIII},     {"dbaseiii", dfdBaseIII},
      {"dbase4", dfdBaseIV},     {"dbaseiv", dfdBaseIV},     {"dbase5", dfdBaseV},
      {"dbasev", dfdBaseV},      {"dbase7", dfdBaseVII},     {"dbasevii", dfdBaseVII},
      {"foxpro", dfFoxPro2},     {"foxpro2", dfFoxPro2},     {"vfp", dfVisualFoxPro},
      {"visualfoxpro", dfVisualFoxPro}, {"hipersix", dfHiPerSix}, {"codebase", dfCodebase},
      {"clipper", dfClipper}};
  std::string lower;
  for (char c : name) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  auto it = aliases.find(lower);
  if (it != aliases.end()) return it->second;
  TDBFFormat value = dfAuto;
  if (TryGetEnumValue(name, value)) return value;
  throw UsageError("unknown format: " + std::string(name));
}

// A code page given as a Windows code page number or as a driver name.
TDBFCodePage ParseCodePage(std::string_view text) {
  TDBFCodePage value = dpDefault;
  if (TryGetEnumValue(text, value)) return value;
  uint32_t number = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), number);
  // The whole text must be a number, so 1252x is refused, and so is 0. The index of the matching
  // table entry is the enumeration value; index 0 is left out of the search, and the first match
  // wins if a number occurs twice.
  if (r.ec == std::errc() && r.ptr == text.data() + text.size() && number != 0) {
    for (int i = 1; i < DBFCodePageCount; ++i)
      if (DBFWindowsCodePages[static_cast<size_t>(i)] == number) return static_cast<TDBFCodePage>(i);
  }
  throw UsageError("unknown code page: " + std::string(text));
}

// Takes the command and the file by position and everything after them as options. The command
// word is not checked here but in Run, so a bad option is reported before an unknown command. A
// repeated option overwrites the earlier one.
Options ParseOptions(int argc, char** argv) {
  if (argc < 3) throw UsageError("usage: dbftool dump|create|append|update|delete|pack|zap|add-column|drop-column|alter-column|create-index|drop-index|reindex <file.dbf> [options]");
  Options o;
  o.Command = argv[1];
  o.File = argv[2];
  for (int i = 3; i < argc; ++i) {
    std::string_view a = argv[i];
    // Advances i, so the loop goes on behind the value. The value is taken as it stands, even if
    // it looks like an option: in --tag --undelete the tag is named --undelete.
    auto next = [&]() -> std::string_view {
      if (i + 1 >= argc) throw UsageError(std::string(a) + " needs a value");
      return argv[++i];
    };
    if (a == "--format") o.Format = ParseFormat(next());
    else if (a == "--codepage") o.CodePage = ParseCodePage(next());
    else if (a == "--ignore-data-errors") o.IgnoreDataErrors = true;
    else if (a == "--ignore-metadata-errors") o.IgnoreMetadataErrors = true;
    else if (a == "--undelete") o.Undelete = true;
    else if (a == "--memo-only") o.MemoOnly = true;
    else if (a == "--records-only") o.RecordsOnly = true;
    else if (a == "--column") o.Column = std::string(next());
    else if (a == "--tag") o.Tag = std::string(next());
    else if (a == "--recno") {
      std::string_view v = next();
      auto r = std::from_chars(v.data(), v.data() + v.size(), o.RecNo);
      if (r.ec != std::errc() || r.ptr != v.data() + v.size() || o.RecNo < 0)
        throw UsageError("bad record number: " + std::string(v));
    } else {
      throw UsageError("unknown option: " + std::string(a));
    }
  }
  return o;
}

// Cuts at the last slash. "t.dbf" gives folder "." and name "t.dbf"; "/t.dbf" would leave an empty
// folder, which is made "/" again. A path ending in a slash has no name and is refused.
void SplitPath(const std::string& file, std::string& folder, std::string& name) {
  size_t slash = file.rfind('/');
  folder = slash == std::string::npos ? std::string(".") : file.substr(0, slash);
  if (folder.empty()) folder = "/";
  name = slash == std::string::npos ? file : file.substr(slash + 1);
  if (name.empty()) throw UsageError("no table file name in " + file);
}

// A table object of the given (or detected) format with the tool's options applied.
std::unique_ptr<TDBFDBase> MakeTable(const Options& o, TDBFFormat format) {
  std::string folder, name;
  SplitPath(o.File, folder, name);
  TDBFClass cls = TDBFDBase::GetDBFClass(format);
  std::unique_ptr<TDBFDBase> table = cls(folder, name, format);
  // The options are set on the fresh object, before OpenTable opens it or Create creates the file
  // through it.
  table->CodePage = o.CodePage;
  table->IgnoreDataErrors = o.IgnoreDataErrors;
  table->IgnoreMetadataErrors = o.IgnoreMetadataErrors;
  return table;
}

std::unique_ptr<TDBFDBase> OpenTable(const Options& o, bool readOnly) {
  // The format has to be settled before there is an object, because the table class is chosen by
  // it. A format given on the command line is passed along.
  TDBFFormat format = DetectFormat(o.File, o.Format);
  std::unique_ptr<TDBFDBase> table = MakeTable(o, format);
  table->Open();
  table->OpenFile(readOnly, false);
  return table;
}

// Dump ------------------------------------------------------------------------------------------

void WriteDate(JsonWriter& w, TDateTime value, bool withTime) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, ms = 0;
  DecodeDateTime(value, y, mo, d, h, mi, s, ms);
  char buf[48];
  if (!withTime)
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", y, mo, d);
  else if (ms == 0)
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", y, mo, d, h, mi, s);
  else
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", y, mo, d, h, mi, s, ms);
  w.String(buf);
}

void WriteCurrency(JsonWriter& w, Currency c) {
  // Exact decimal text with four places; a JSON number, read as Decimal by the tests.
  uint64_t magnitude = c.Value < 0 ? 0 - static_cast<uint64_t>(c.Value) : static_cast<uint64_t>(c.Value);
  // The sign is written separately because the integer division loses it for small amounts: a raw
  // value of -5 has the whole part 0 and must give -0.0005. The magnitude is formed in unsigned
  // arithmetic, since negating the smallest int64 would overflow.
  std::string text = c.Value < 0 ? "-" : "";
  text += std::to_string(magnitude / 10000);
  char frac[8];
  std::snprintf(frac, sizeof frac, ".%04u", static_cast<unsigned>(magnitude % 10000));
  text += frac;
  w.Raw(text);
}

// Writes one field value of the current record as the data layer reads it: the null test
// first, then the value. Memo blobs are released here.
void WriteValue(JsonWriter& w, TDBFDBase& table, int field, char letter) {
  if (table.IsFieldNull(field)) {
    w.Raw("null");
    return;
  }
  Variant v;
  table.ReadFieldValue(v, field);
  // Runs on every way out of the function, exceptions included. It is declared after v and so is
  // destroyed before it, while the variant it refers to still exists.
  struct Release {
    Variant& v;
    ~Release() { TDBFDBase::ReleaseBlobValue(v); }
  } release{v};
  // Decides the output form in three steps: a reference is a memo blob, an array is raw bytes, and
  // what is left is a plain value chosen by its type code.
  const TVarType type = v.VType();
  if (type == varByRef) {
    TBlob* blob = dynamic_cast<TBlob*>(TSharedObject::FromVariant(v));
    if (blob == nullptr) throw Exception("memo value without a blob");
    // Text memos (M) come decoded to UTF-8; every other memo letter holds bytes.
    if (letter == 'M' || blob->IsUnicode()) {
      w.String(blob->GetAsString());
    } else {
      TBytes bytes = blob->GetAsBytes();
      w.Hex(bytes);
    }
    return;
  }
  if (VarIsArray(v)) {
    TBytes bytes = VarArrayToBytes(v);
    w.Hex(bytes);
    return;
  }
  // The mask strips the flag bits, leaving the base type for the cases. Signed and unsigned
  // integers are kept apart so that large unsigned values are not printed as negative.
  switch (type & varTypeMask) {
    case varEmpty: case varNull: w.Raw("null"); return;
    case varBoolean: w.Raw(v.AsBoolean() ? "true" : "false"); return;
    case varSmallint: case varInteger: case varShortInt: case varInt64:
      w.Int(v.AsInt64());
      return;
    case varByte: case varWord: case varLongWord: case varUInt64:
      w.UInt(v.AsUInt64());
      return;
    case varSingle: case varDouble: w.Double(v.AsDouble()); return;
    case varCurrency: WriteCurrency(w, v.AsCurrency()); return;
    // Only field letter D drops the time of day; any other field that yields a date value is
    // written with it.
    case varDate: WriteDate(w, v.AsDateTime(), letter != 'D'); return;
    case varString: case varOleStr: case varUString: w.String(v.AsString()); return;
    default:
      // A value kind the dump does not know yet (a custom timestamp or BCD type): its text.
      w.String(VarToStr(v));
      return;
  }
}

// Builds the whole document in memory and prints it at the end. An exception halfway, say on a
// damaged record, therefore leaves stdout empty instead of holding half a JSON text.
int Dump(const Options& o) {
  std::unique_ptr<TDBFDBase> table = OpenTable(o, true);
  JsonWriter w;
  w.Raw("{");
  w.Key("format");
  w.String(GetEnumName(table->GetFormat()));
  w.Raw(",");
  w.Key("version");
  w.Int(table->GetHeaderBytes()[0]);
  w.Raw(",");
  w.Key("header_size");
  w.Int(table->GetHeaderSize());
  w.Raw(",");
  w.Key("record_size");
  w.Int(table->GetRecordSize());
  w.Raw(",");
  w.Key("has_memo");
  w.Raw(table->GetHasMemo() ? "true" : "false");
  w.Raw(",");
  w.Key("codepage");
  // The code page text is read with: the one asked for, else the one the header names.
  uint32_t codePage = o.CodePage != dpDefault
                          ? DBFWindowsCodePages[o.CodePage]
                          : DBFHeaderCodePage(table->GetHeaderFormat(), table->GetHeaderBytes());
  w.Int(codePage);
  w.Raw(",");
  w.Key("fields");
  w.Raw("[");
  const int count = table->GetFieldCount();
  // Type letters and null-flag marks are collected while the field list is written and used again
  // for each record, so the record loop need not ask the table for them.
  std::vector<char> letters(static_cast<size_t>(count));
  std::vector<bool> nullFlags(static_cast<size_t>(count));
  int32_t counter = 1;
  for (int i = 0; i < count; ++i) {
    TVirtualFieldDesc desc;
    table->GetFieldDesc(i, counter, desc);
    // The raw type letter is kept because WriteValue needs it to tell text memos from byte memos
    // and dates from date-times.
    letters[static_cast<size_t>(i)] = table->GetFieldType(i);
    nullFlags[static_cast<size_t>(i)] = table->IsNullFlagsField(i);
    if (i > 0) w.Raw(",");
    w.Raw("{");
    w.Key("name");
    w.String(table->GetFieldName(i));
    w.Raw(",");
    w.Key("type");
    w.String(std::string(1, letters[static_cast<size_t>(i)]));
    w.Raw(",");
    w.Key("length");
    w.Int(table->GetFieldSize(i));
    w.Raw(",");
    w.Key("decimals");
    w.Int(table->GetFieldDecimals(i));
    w.Raw(",");
    w.Key("flags");
    w.Int(table->GetFieldFlags(i));
    w.Raw(",");
    w.Key("nullable");
    w.Raw(desc.Required ? "false" : "true");
    w.Raw(",");
    w.Key("hidden");
    // The null-flags field is reported as hidden whatever its descriptor says, since it carries
    // bookkeeping bits and not a user's value. Its bytes are still dumped with each record.
    w.Raw(desc.Hidden || nullFlags[static_cast<size_t>(i)] ? "true" : "false");
    w.Raw(",");
    w.Key("subtype");
    w.Int(desc.SubType);
    w.Raw("}");
  }
  w.Raw("],");
  w.Key("records");
  w.Raw("[");
  // Counts the records written and serves to place the commas. The record_count member below comes
  // from the table instead, so a reader can compare it with the length of the list. Deleted
  // records are listed with their mark if the table's iteration yields them.
  int64_t n = 0;
  for (table->First(); !table->Eof(); table->Next()) {
    if (!table->ReadRecord()) break;
    if (n++ > 0) w.Raw(",");
    w.Raw("{");
    w.Key("deleted");
    w.Raw(table->IsDeleted() ? "true" : "false");
    w.Raw(",");
    w.Key("values");
    w.Raw("[");
    for (int i = 0; i < count; ++i) {
      if (i > 0) w.Raw(",");
      if (nullFlags[static_cast<size_t>(i)]) {
        // The null-flag bits themselves, as stored.
        const size_t offset = static_cast<size_t>(table->GetFieldOffset(i));
        const size_t size = static_cast<size_t>(table->GetFieldByteSize(i));
        // The span below reads the record buffer directly, so offset and size from the field
        // description are checked against the buffer first.
        if (offset + size > table->RecordBytes().size())
          throw Exception("field outside the record");
        w.Hex(std::span<const uint8_t>(table->RecordBytes().data() + offset, size));
        continue;
      }
      WriteValue(w, *table, i, letters[static_cast<size_t>(i)]);
    }
    w.Raw("]}");
  }
  w.Raw("],");
  w.Key("record_count");
  w.Int(table->GetRecordCount());
  w.Raw("}\n");
  table->CloseFiles();
  std::fwrite(w.Out.data(), 1, w.Out.size(), stdout);
  // A full disk or closed pipe may show only when the buffer is flushed, so the flush result
  // decides the exit status.
  return std::fflush(stdout) == 0 ? 0 : 1;
}

// Writing ---------------------------------------------------------------------------------------

std::string ReadStdin() {
  std::string text((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  return text;
}

// Two digits make one byte, high half first: "1f" gives 1 * 16 + 15 = 31. Empty text is valid and
// gives no bytes.
TBytes ParseHexText(std::string_view hex) {
  if (hex.size() % 2 != 0) throw UsageError("hex text of odd length");
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw UsageError("bad hex digit");
  };
  TBytes out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2)
    out.push_back(static_cast<uint8_t>(nibble(hex[i]) * 16 + nibble(hex[i + 1])));
  return out;
}

// Accepts plain digits only, so signs and blanks inside a date are refused. The length check comes
// before any indexing; callers ask for at most four digits, which cannot overflow an int.
int ParseDigits(std::string_view text, size_t pos, size_t count) {
  if (pos + count > text.size()) throw UsageError("bad date: " + std::string(text));
  int v = 0;
  for (size_t i = pos; i < pos + count; ++i) {
    if (text[i] < '0' || text[i] > '9') throw UsageError("bad date: " + std::string(text));
    v = v * 10 + (text[i] - '0');
  }
  return v;
}

// "yyyy-mm-dd" with an optional "Thh:nn:ss[.zzz]" (or a blank instead of the T).
TDateTime ParseIsoDateTime(std::string_view text) {
  // The last ParseDigits call needs characters 8 and 9, so a text shorter than ten characters has
  // already been refused when the separators at 4 and 7 are looked at.
  int y = ParseDigits(text, 0, 4), mo = ParseDigits(text, 5, 2), d = ParseDigits(text, 8, 2);
  if (text.size() < 10 || text[4] != '-' || text[7] != '-') throw UsageError("bad date: " + std::string(text));
  TDateTime date = 0;
  if (!TryEncodeDate(y, mo, d, date)) throw UsageError("bad date: " + std::string(text));
  if (text.size() == 10) return date;
  if (text.size() < 19 || (text[10] != 'T' && text[10] != ' ') || text[13] != ':' || text[16] != ':')
    throw UsageError("bad date-time: " + std::string(text));
  int h = ParseDigits(text, 11, 2), mi = ParseDigits(text, 14, 2), s = ParseDigits(text, 17, 2);
  int ms = 0;
  if (text.size() > 19) {
    // A fraction must have exactly three digits, because the number is taken as milliseconds: .5
    // would otherwise have to be scaled to 500.
    if (text[19] != '.' || text.size() != 23) throw UsageError("bad date-time: " + std::string(text));
    ms = ParseDigits(text, 20, 3);
  }
  TDateTime time = 0;
  if (!TryEncodeTime(h, mi, s, ms, time)) throw UsageError("bad time: " + std::string(text));
  // Before 1899-12-30 the day serial is negative and the time of day its fraction: the
  // engine's own composition, never a plain sum.
  return ComposeDateTime(date, time);
}

// Works in integers throughout, in units of a ten-thousandth, so that no amount is rounded through
// double. The sign is taken off first and applied to the finished sum; left on the whole part, it
// would vanish in -0.5, whose whole part is 0.
Currency ParseCurrency(std::string_view text) {
  bool negative = !text.empty() && text[0] == '-';
  if (negative) text.remove_prefix(1);
  size_t dot = text.find('.');
  std::string_view whole = text.substr(0, dot);
  std::string_view frac = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
  if (whole.empty() || frac.size() > 4) throw UsageError("bad currency: " + std::string(text));
  int64_t units = 0;
  auto r = std::from_chars(whole.data(), whole.data() + whole.size(), units);
  if (r.ec != std::errc() || r.ptr != whole.data() + whole.size() || units < 0)
    throw UsageError("bad currency: " + std::string(text));
  int64_t f = 0;
  // Missing places count as zeros: "1.5" gives f = 5000 and "1.05" gives 0500, that is 500. More
  // than four places were refused above instead of being rounded.
  for (size_t i = 0; i < 4; ++i) {
    char c = i < frac.size() ? frac[i] : '0';
    if (c < '0' || c > '9') throw UsageError("bad currency: " + std::string(text));
    f = f * 10 + (c - '0');
  }
  // Tests for overflow before multiplying. 922337203685477.5807 just fits: the limit for f = 5807
  // is 922337203685477. With .5808 the limit drops by one and the amount is refused.
  if (units > (INT64_MAX - f) / 10000) throw UsageError("currency out of range: " + std::string(text));
  int64_t raw = units * 10000 + f;
  return Currency::FromRaw(negative ? -raw : raw);
}

// Turns one JSON value into the form the table's write methods take. The JSON type alone decides
// the result; the target field is not known here, so fitting the value to the field is left to the
// table.
TVirtualValue ToValue(const Json& j) {
  TVirtualValue v;
  switch (j.Type) {
    case Json::jNull: v.SetNull(); break;
    case Json::jBool: v.SetBoolean(j.Bool); break;
    case Json::jString: v.SetText(j.Text); break;
    case Json::jNumber: {
      const std::string& t = j.Text;
      const char* end = t.data() + t.size();
      // A literal without point or exponent becomes an integer, so 1 and 1.0 arrive as different
      // kinds. An integer too large for int64 falls through to the double branch:
      // 9223372036854775808 is passed on as a floating-point value.
      if (t.find_first_of(".eE") == std::string::npos) {
        int64_t i = 0;
        auto r = std::from_chars(t.data(), end, i);
        if (r.ec == std::errc() && r.ptr == end) {
          v.SetInt64(i);
          break;
        }
      }
      double d = 0;
      auto r = std::from_chars(t.data(), end, d);
      if (r.ec != std::errc() || r.ptr != end) throw UsageError("bad number: " + t);
      v.SetDouble(d);
      break;
    }
    case Json::jObject: {
      // The first key that is present with a string value decides, in the order hex, date,
      // datetime, currency. A known key with another type, such as {"hex": 5}, ends in the error
      // below.
      if (const Json* hex = j.Find("hex"); hex && hex->Type == Json::jString) {
        TBytes bytes = ParseHexText(hex->Text);
        v.SetBytes(bytes);
      } else if (const Json* date = j.Find("date"); date && date->Type == Json::jString) {
        TDateTime dt = ParseIsoDateTime(date->Text);
        // A date travels twice: as the plain serial number in DoubleValue and as a Variant of date
        // type in Value, so the receiver can still tell it from an ordinary number. The datetime
        // branch does the same.
        v.ValueType = vtFloat;
        v.DoubleValue = dt;
        v.Value = Variant::FromDate(dt);
      } else if (const Json* dtime = j.Find("datetime"); dtime && dtime->Type == Json::jString) {
        TDateTime dt = ParseIsoDateTime(dtime->Text);
        v.ValueType = vtFloat;
        v.DoubleValue = dt;
        v.Value = Variant::FromDate(dt);
      } else if (const Json* cur = j.Find("currency"); cur && cur->Type == Json::jString) {
        Currency c = ParseCurrency(cur->Text);
        v.ValueType = vtFloat;
        // The double is only an approximation for large amounts; the exact four-place value is in
        // the Variant set next.
        v.DoubleValue = static_cast<double>(c.Value) / 10000.0;
        v.Value = Variant(c);
      } else {
        throw UsageError("unknown value object (hex, date, datetime or currency expected)");
      }
      break;
    }
    case Json::jArray: throw UsageError("an array is no field value");
  }
  return v;
}

// The fields a row's values go to: every field but the null-flags field, in table order.
std::vector<int> DataFields(TDBFDBase& table) {
  std::vector<int> fields;
  for (int i = 0; i < table.GetFieldCount(); ++i)
    if (!table.IsNullFlagsField(i)) fields.push_back(i);
  return fields;
}

// A full value list for the table from a JSON row: an array (values of the data fields in
// order) or an object (field name -> value; absent fields are null).
TVirtualValues RowValues(TDBFDBase& table, const Json& row) {
  // The list has one slot for each table field, the null-flags field included, and is indexed by
  // table field number. If field 2 of four holds the null flags, DataFields gives 0, 1, 3 and the
  // third item of an array row goes to slot 3. Slots without a value keep their default.
  TVirtualValues values(static_cast<size_t>(table.GetFieldCount()));
  std::vector<int> fields = DataFields(table);
  if (row.Type == Json::jArray) {
    if (row.Items.size() > fields.size()) throw UsageError("row has more values than the table has fields");
    for (size_t k = 0; k < row.Items.size(); ++k)
      values[static_cast<size_t>(fields[k])] = ToValue(row.Items[k]);
    return values;
  }
  if (row.Type != Json::jObject) throw UsageError("a row is an array or an object");
  for (const auto& [name, value] : row.Members) {
    int found = -1;
    for (int f : fields)
      if (SameTextAscii(table.GetFieldName(f), name)) found = f;
    if (found < 0) throw UsageError("no field " + name);
    values[static_cast<size_t>(found)] = ToValue(value);
  }
  return values;
}

void AppendRows(TDBFDBase& table, const Json* rows) {
  // A missing "rows" member is allowed and appends nothing, so create can make an empty table.
  if (rows == nullptr) return;
  if (rows->Type != Json::jArray) throw UsageError("\"rows\" must be an array");
  for (const Json& row : rows->Items) {
    // Rows are converted and appended one at a time. If the third row is bad, the first two have
    // already been handed to the table when the error is thrown.
    TVirtualValues values = RowValues(table, row);
    table.AppendRecord(values);
  }
}

// Reads the column list shared by create, add-column and alter-column. Only the name is required.
// A type or flag that is missing or of the wrong JSON type leaves the TColumnInfo default, whereas
// a wrong length or scale is an error.
TTableMembers ParseColumns(const Json& spec) {
  const Json* columns = spec.Find("columns");
  if (columns == nullptr || columns->Type != Json::jArray || columns->Items.empty())
    throw UsageError("\"columns\" must be a non-empty array");
  TTableMembers members;
  for (const Json& c : columns->Items) {
    if (c.Type != Json::jObject) throw UsageError("a column is an object");
    TColumnInfo info;
    const Json* name = c.Find("name");
    if (name == nullptr || name->Type != Json::jString) throw UsageError("a column needs a name");
    info.Name = name->Text;
    if (const Json* type = c.Find("type"); type && type->Type == Json::jString) info.DataType = type->Text;
    // Returns def when the key is absent; both calls pass -1, so "not given" stays different from
    // an explicit 0. A quoted "10" is refused although its digits parse, because the JSON type is
    // checked too.
    auto number = [&](const char* key, int32_t def) {
      const Json* n = c.Find(key);
      if (n == nullptr) return def;
      int32_t value = 0;
      auto r = std::from_chars(n->Text.data(), n->Text.data() + n->Text.size(), value);
      if (n->Type != Json::jNumber || r.ec != std::errc() || r.ptr != n->Text.data() + n->Text.size())
        throw UsageError(std::string("column ") + key + " must be an integer");
      return value;
    };
    info.Length = number("length", -1);
    info.Scale = number("scale", -1);
    if (const Json* nn = c.Find("notnull"); nn && nn->Type == Json::jBool) info.NotNull = nn->Bool ? 1 : 0;
    if (const Json* ai = c.Find("autoinc"); ai && ai->Type == Json::jBool) info.AutoIncrement = ai->Bool ? 1 : 0;
    members.Columns.push_back(std::move(info));
  }
  return members;
}

int Create(const Options& o) {
  if (o.Format == dfAuto) throw UsageError("create needs --format");
  // The temporary string lives until the end of this statement, long enough for the reader's view
  // of it. The description is parsed and checked before CreateTable, so a malformed one creates no
  // file.
  Json spec = JsonReader(ReadStdin()).ParseDocument();
  if (spec.Type != Json::jObject) throw UsageError("the table description is a JSON object");
  TTableMembers members = ParseColumns(spec);
  Options opt = o;
  // The command line wins over the code page in the description. Text holds the literal of a
  // number as well as the text of a string, so both 1252 and a driver name in quotes work.
  if (const Json* cp = spec.Find("codepage"); cp && opt.CodePage == dpDefault)
    opt.CodePage = ParseCodePage(cp->Text);
  std::string folder, name;
  SplitPath(o.File, folder, name);
  std::unique_ptr<TDBFDBase> table = MakeTable(opt, o.Format);
  table->CreateTable(folder, name, members);
  AppendRows(*table, spec.Find("rows"));
  table->CloseFiles();
  return 0;
}

int Append(const Options& o) {
  // The input is read and parsed before the table is opened for writing, so a syntax error never
  // touches the file.
  Json spec = JsonReader(ReadStdin()).ParseDocument();
  if (spec.Type != Json::jObject) throw UsageError("the input is a JSON object with \"rows\"");
  std::unique_ptr<TDBFDBase> table = OpenTable(o, false);
  AppendRows(*table, spec.Find("rows"));
  table->CloseFiles();
  return 0;
}

// Record numbers start at 0, so a table with three records accepts 0 to 2. The check turns a wrong
// number into a usage error before the table is moved.
void SeekRecordNo(TDBFDBase& table, int64_t recNo) {
  if (recNo < 0 || recNo >= table.GetRecordCount())
    throw UsageError("record " + std::to_string(recNo) + " does not exist");
  table.SetRecNo(recNo);
}

// The stored value of a field as a value to write back unchanged.
TVirtualValue CurrentValue(TDBFDBase& table, int field) {
  TVirtualValue out;
  // Nulls are handled before any value is read; the untouched result stands for null, as it does
  // for the absent fields in RowValues.
  if (table.IsFieldNull(field)) return out;
  Variant v;
  table.ReadFieldValue(v, field);
  struct Release {
    Variant& v;
    ~Release() { TDBFDBase::ReleaseBlobValue(v); }
  } release{v};
  if (v.VType() == varByRef) {
    TBlob* blob = dynamic_cast<TBlob*>(TSharedObject::FromVariant(v));
    if (blob == nullptr) throw Exception("memo value without a blob");
    if (table.GetFieldType(field) == 'M') {
      out.SetText(blob->GetAsString());
    } else {
      TBytes bytes = blob->GetAsBytes();
      out.SetBytes(bytes);
    }
    return out;
  }
  if (VarIsArray(v)) {
    TBytes bytes = VarArrayToBytes(v);
    out.SetBytes(bytes);
    return out;
  }
  switch (TDBFDBase::GetValueKind(v)) {
    case 0: out.SetNull(); break;
    case 1:
      // Booleans share this kind with the integers and are split off by their Variant type, so
      // that a logical field gets a boolean back and not a number.
      if ((v.VType() & varTypeMask) == varBoolean) out.SetBoolean(v.AsBoolean());
      else out.SetInt64(v.AsInt64());
      break;
    case 2:
      out.ValueType = vtFloat;
      out.DoubleValue = v.AsDouble();
      // The Variant itself is kept beside the double, so a currency or date keeps its own type and
      // exact value on the way back.
      out.Value = v;
      break;
    default: out.SetText(v.AsString()); break;
  }
  return out;
}

// Replaces the named fields of one record. The order matters: the record must be sought and read
// before CurrentValue can supply the fields that were not named.
int Update(const Options& o) {
  if (o.RecNo < 0) throw UsageError("update needs --recno");
  Json spec = JsonReader(ReadStdin()).ParseDocument();
  const Json* given = spec.Type == Json::jObject ? spec.Find("values") : nullptr;
  if (given == nullptr || given->Type != Json::jObject) throw UsageError("the input is {\"values\": {name: value}}");
  std::unique_ptr<TDBFDBase> table = OpenTable(o, false);
  SeekRecordNo(*table, o.RecNo);
  if (!table->ReadRecord()) throw UsageError("record " + std::to_string(o.RecNo) + " cannot be read");
  // Fields not named are handed back as read, the whole row as SQL would hand it; the table
  // keeps the stored bytes of every field whose value did not change.
  TVirtualValues values = RowValues(*table, *given);
  // In values an absent field looks the same as one explicitly set to null, so the names in the
  // input are searched again. Only fields not named there are filled from the record; {"a": null}
  // still sets a to null.
  for (int f : DataFields(*table)) {
    bool named = false;
    for (const auto& m : given->Members) named = named || SameTextAscii(table->GetFieldName(f), m.Key);
    if (!named) values[static_cast<size_t>(f)] = CurrentValue(*table, f);
  }
  table->UpdateRecord(values);
  table->CloseFiles();
  return 0;
}

int Delete(const Options& o) {
  if (o.RecNo < 0) throw UsageError("delete needs --recno");
  std::unique_ptr<TDBFDBase> table = OpenTable(o, false);
  SeekRecordNo(*table, o.RecNo);
  // Sets or clears the deletion mark, and --undelete is the same call with false. The record keeps
  // its place and number, so it can be addressed again with the same --recno.
  table->SetDeleted(!o.Undelete);
  table->CloseFiles();
  return 0;
}

int Pack(const Options& o) {
  std::unique_ptr<TDBFDBase> table = OpenTable(o, false);
  // Each option switches off the other half of the work: no option gives Pack(true, true),
  // --memo-only gives Pack(true, false) and --records-only gives Pack(false, true).
  table->Pack(!o.RecordsOnly, !o.MemoOnly);
  table->CloseFiles();
  return 0;
}

int Zap(const Options& o) {
  std::unique_ptr<TDBFDBase> table = OpenTable(o, false);
  table->Zap();
  table->CloseFiles();
  return 0;
}

// Serves three commands. Dropping needs only a name, taken from --column; adding and altering need
// a full description, read from stdin with the same parser as create.
int ChangeColumn(const Options& o) {
  std::unique_ptr<TDBFDBase> table = OpenTable(o, false);
  TTableMembers members;
  if (o.Command == "drop-column") {
    if (o.Column.empty()) throw UsageError("drop-column needs --column");
    TColumnInfo column;
    column.Name = o.Column;
    members.Columns.push_back(column);
    table->DropColumn(members);
  } else {
    Json spec = JsonReader(ReadStdin()).ParseDocument();
    if (spec.Type != Json::jObject) throw UsageError("the input is {\"columns\": [column]}");
    members = ParseColumns(spec);
    // Run lets only three commands in and drop-column was handled above, so whatever is not
    // add-column here is alter-column.
    if (o.Command == "add-column")
      table->AddColumn(members);
    else
      table->AlterColumn(members);
  }
  table->CloseFiles();
  return 0;
}

// CREATE INDEX tag ON table (column), DROP INDEX tag, REINDEX.
int IndexCommand(const Options& o) {
  std::unique_ptr<TDBFDBase> table = OpenTable(o, false);
  if (o.Command == "reindex") {
    table->Reindex();
  } else {
    if (o.Tag.empty()) throw UsageError(o.Command + " needs --tag");
    TTableMembers members;
    TConstraintInfo constraint;
    // The tag name travels as the name of a constraint, for creating as well as for dropping; a
    // drop needs nothing else.
    constraint.Name = o.Tag;
    if (o.Command == "create-index") {
      if (o.Column.empty()) throw UsageError("create-index needs --column");
      TColumnInfo column;
      column.Name = o.Column;
      members.Columns.push_back(column);
      // The column is named in members.Columns and also given by its position in the table, which
      // is why the table has to be open before the request can be built.
      constraint.Columns.push_back({table->IndexOfField(o.Column), 0});
      members.Constraints.push_back(constraint);
      table->CreateIndex(members);
    } else {
      members.Constraints.push_back(constraint);
      table->DropIndex(members);
    }
  }
  table->CloseFiles();
  return 0;
}

// Options are parsed completely before any command runs, so a usage error found there leaves the
// table untouched. Options a command does not use are accepted and ignored.
int Run(int argc, char** argv) {
  Options o = ParseOptions(argc, argv);
  if (o.Command == "dump") return Dump(o);
  if (o.Command == "create") return Create(o);
  if (o.Command == "append") return Append(o);
  if (o.Command == "update") return Update(o);
  if (o.Command == "delete") return Delete(o);
  if (o.Command == "pack") return Pack(o);
  if (o.Command == "zap") return Zap(o);
  if (o.Command == "add-column" || o.Command == "alter-column" || o.Command == "drop-column")
    return ChangeColumn(o);
  if (o.Command == "create-index" || o.Command == "drop-index" || o.Command == "reindex")
    return IndexCommand(o);
  throw UsageError("unknown command: " + o.Command);
}

}  // namespace
}  // namespace travo

int main(int argc, char** argv) {
  try {
    return travo::Run(argc, argv);
  } catch (const travo::UsageError& e) {
    std::fprintf(stderr, "dbftool: %s\n", e.what());
    return 2;
  } catch (const travo::Exception& e) {
    std::fprintf(stderr, "%s\n", e.Message.c_str());
    return 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
