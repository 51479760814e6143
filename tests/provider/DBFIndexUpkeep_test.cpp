// Index upkeep through SQL, checked against keys the test computes itself. Each variant is a
// table and a production index laid out byte by byte by the test builders (CDX for FoxPro 2 and
// Visual FoxPro, MDX for dBase IV and dBase 7), with tags over blank, NULL and repeated values:
// a UNIQUE tag (only the first record of each key), a candidate tag (duplicates refused),
// expressions over two fields, UPPER() of a nullable field, numbers and integers with zero and
// negatives, a descending tag. A seeded run of INSERT, UPDATE, DELETE, PACK and REINDEX
// statements goes through a provider connection; every few statements each tag, read with an
// independent reader, must hold exactly the keys computed here from the records, in order with
// their record numbers, and searches on the indexed columns must find exactly the model's rows.
//
// A deleted record keeps its keys until PACK, as in FoxPro and dBase: the tags cover every record
// in the file, and a key held by a deleted record still counts as taken in a candidate tag.
// TRAVO_UPKEEP_SEED=n runs every variant with seed n.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "foundation/MemData.h"
#include "platform/SysUtils.h"
#include "provider/DBFConnection.h"
#include "tests/dbf/CdxBuilder.h"
#include "tests/dbf/DbfBuilder.h"
#include "tests/dbf/DbfTestFiles.h"
#include "tests/dbf/IndexTagReader.h"
#include "tests/dbf/MdxBuilder.h"
#include "tests/provider/DBFTestQuery.h"
#include "tests/provider/DBFTestReaders.h"

namespace travo {
namespace {

using testing::Snapshot;
using testing::Exec;
using testing::ErrorOf;
using testing::Query;
using testing::TempFolder;

constexpr const char* kDuplicate = "Attemp to insert duplicate values to a unique index";

// ---------------------------------------------------------------------------------------------
// Key bytes, computed from the values as the formats define them

std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string Pad(std::string s, size_t n) {
  s.resize(n, ' ');
  return s;
}

std::string Upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

std::string BigEndian(uint64_t v, int bytes) {
  std::string s(static_cast<size_t>(bytes), '\0');
  for (int i = bytes - 1; i >= 0; --i, v >>= 8)
    s[static_cast<size_t>(i)] = static_cast<char>(v & 0xFF);
  return s;
}

// CDX number (N, F, B, D): the IEEE double big-endian, the sign bit flipped for values from
// zero up, every bit flipped for negatives, so that the bytes sort as the numbers.
std::string CdxDouble(double d) {
  uint64_t bits;
  std::memcpy(&bits, &d, 8);
  bits = d >= 0 ? bits ^ 0x8000000000000000ull : ~bits;
  return BigEndian(bits, 8);
}

// Integer key (CDX I, dBase 7 I): big-endian with the sign bit flipped; 0 is 80 00 00 00.
std::string SortableInt(int32_t v) {
  return BigEndian(static_cast<uint32_t>(v) ^ 0x80000000u, 4);
}

// MDX number (N): byte 0 is 0x34 plus the digits before the decimal point, byte 1 the sign
// (0x80), the digit count shifted left by 2 and 0x01, then the digits packed two a byte. Zero
// has no digits.
std::string MdxNumber(int64_t v) {
  std::string key(12, '\0');
  const std::string digits = v == 0 ? "" : std::to_string(v < 0 ? -v : v);
  key[0] = static_cast<char>(0x34 + digits.size());
  key[1] = static_cast<char>((v < 0 ? 0x80 : 0) | (digits.size() << 2) | 0x01);
  for (size_t i = 0; i < digits.size(); ++i)
    key[2 + i / 2] = static_cast<char>(key[2 + i / 2] | ((digits[i] - '0') << (i % 2 ? 0 : 4)));
  return key;
}

struct Date {
  int Year = 2000, Month = 1, Day = 1;
  // Julian day number (proleptic Gregorian).
  int Julian() const {
    const int a = (14 - Month) / 12, y = Year + 4800 - a, m = Month + 12 * a - 3;
    return Day + (153 * m + 2) / 5 + 365 * y + y / 4 - y / 100 + y / 400 - 32045;
  }
  std::string Iso() const {
    char s[16];
    std::snprintf(s, sizeof s, "%04d-%02d-%02d", Year, Month, Day);
    return s;
  }
  std::string Dtos() const {
    char s[16];
    std::snprintf(s, sizeof s, "%04d%02d%02d", Year, Month, Day);
    return s;
  }
};

// MDX date (D): the Julian day number as a little-endian double.
std::string MdxDate(const Date& d) {
  const double julian = d.Julian();
  uint64_t bits;
  std::memcpy(&bits, &julian, 8);
  std::string key = BigEndian(bits, 8);
  std::reverse(key.begin(), key.end());
  return key;
}

// STR(n, width): the whole number right-aligned in width characters.
std::string Str(int64_t v, size_t width) {
  std::string s = std::to_string(v);
  return s.size() >= width ? s : std::string(width - s.size(), ' ') + s;
}

// ---------------------------------------------------------------------------------------------
// The records and the tags of a variant

struct Record {
  int32_t Id = 0;
  int32_t Amt = 0;
  std::string LName, FName, Code;
  std::optional<std::string> City;  // null only where the field is nullable
  std::optional<int32_t> Qty;       // null only where the field is nullable
  Date D;
  bool Deleted = false;
};

enum class KeyOf { Id, Amt, Names, AmtDate, Code, UpperCity, Qty, D };

struct Tag {
  std::string Name;
  KeyOf Key;
  std::string Expression;
  uint16_t Length;
  char MdxType = 'C';       // the key type of an MDX tag
  bool KeepFirst = false;   // UNIQUE: one entry per key, the first record's
  bool Refuses = false;     // candidate (CDX) or unique (MDX): duplicates refused
  bool Descending = false;  // MDX: the tag's pages hold the keys in descending order
  std::string Column;       // the column a search answers through the tag; "" when none
};

struct Variant_ {
  const char* Name;
  TDBFFormat Format;
  bool Cdx;
  bool Nullable;  // Visual FoxPro: CITY and QTY carry null flags
  bool HasQty;    // an integer field QTY
  bool IntegerId;
  unsigned Seed;
};

void PrintTo(const Variant_& v, std::ostream* os) { *os << v.Name; }

std::vector<Tag> TagsOf(const Variant_& v) {
  auto tag = [](std::string name, KeyOf key, std::string expression, int length, char mdxType,
                std::string column) {
    Tag t;
    t.Name = std::move(name);
    t.Key = key;
    t.Expression = std::move(expression);
    t.Length = static_cast<uint16_t>(length);
    t.MdxType = mdxType;
    t.Column = std::move(column);
    return t;
  };
  const char id = v.Cdx ? 'C' : v.IntegerId ? 'I' : 'N';
  std::vector<Tag> tags = {
      tag("ID", KeyOf::Id, "ID", v.IntegerId ? 4 : v.Cdx ? 8 : 12, id, "ID"),
      tag("AMT", KeyOf::Amt, "AMT", v.Cdx ? 8 : 12, v.Cdx ? 'C' : 'N', "AMT"),
      tag("NAMES", KeyOf::Names, "L_NAME+F_NAME", 16, 'C', ""),
      tag("AMTDATE", KeyOf::AmtDate, "STR(AMT,8)+DTOS(D)", 16, 'C', ""),
      tag("CODE", KeyOf::Code, "CODE", 4, 'C', "CODE"),
      tag("UCITY", KeyOf::UpperCity, "UPPER(CITY)", v.Nullable ? 13 : 12, 'C', "")};
  tags[0].Refuses = true;       // candidate (CDX), unique (MDX)
  tags[4].KeepFirst = v.Cdx;    // UNIQUE (CDX)
  if (!v.Cdx) {
    tags.push_back(tag("D", KeyOf::D, "D", 8, 'D', "D"));
    tags.back().Descending = true;
  }
  if (v.HasQty) tags.push_back(tag("QTY", KeyOf::Qty, "QTY", v.Nullable ? 5 : 4, 'I', "QTY"));
  return tags;
}

// The whole key of a record in a tag, as the format stores it.
std::string KeyBytes(const Variant_& v, const Tag& tag, const Record& r) {
  switch (tag.Key) {
    case KeyOf::Id:
      if (v.IntegerId) return SortableInt(r.Id);
      return v.Cdx ? CdxDouble(r.Id) : MdxNumber(r.Id);
    case KeyOf::Amt: return v.Cdx ? CdxDouble(r.Amt) : MdxNumber(r.Amt);
    case KeyOf::Names: return Pad(r.LName, 8) + Pad(r.FName, 8);  // a blank part is its blanks
    case KeyOf::AmtDate: return Str(r.Amt, 8) + r.D.Dtos();
    case KeyOf::Code: return Pad(r.Code, 4);
    case KeyOf::UpperCity: {
      const std::string value = Upper(Pad(r.City.value_or(""), 12));
      // The key one byte longer than the expression: a leading null flag, 0x80 for a value.
      if (tag.Length == 13) return r.City ? "\x80" + value : std::string(1, '\0') + Pad("", 12);
      return value;
    }
    case KeyOf::Qty:
      if (v.Nullable) return r.Qty ? "\x80" + SortableInt(*r.Qty) : std::string(5, '\0');
      return SortableInt(r.Qty.value_or(0));
    case KeyOf::D: return MdxDate(r.D);
  }
  return {};
}

// A string whose byte order is the tag's key order (before a descending tag reverses it): MDX
// numbers and dates compare as numbers, every other key as its bytes.
std::string OrderBytes(const Variant_& v, const Tag& tag, const Record& r) {
  if (!v.Cdx && tag.MdxType == 'N') {
    const int64_t n = tag.Key == KeyOf::Id ? r.Id : r.Amt;
    return BigEndian(static_cast<uint64_t>(n) ^ 0x8000000000000000ull, 8);
  }
  if (!v.Cdx && tag.MdxType == 'D') return BigEndian(static_cast<uint32_t>(r.D.Julian()), 4);
  return KeyBytes(v, tag, r);
}

// A CDX leaf stores no trailing blanks or zero bytes; both readers give them back as they choose.
std::string Trimmed(std::string key) {
  while (!key.empty() && (key.back() == ' ' || key.back() == '\0')) key.pop_back();
  return key;
}

using Entries = std::vector<std::pair<std::string, uint32_t>>;  // (key bytes, record number)

// What a tag must hold for the records (every record in the file: a deleted one keeps its keys),
// in the tag's order.
Entries ExpectedEntries(const Variant_& v, const Tag& tag, const std::vector<Record>& records) {
  struct E {
    std::string Order, Key;
    uint32_t RecNo;
  };
  std::vector<E> all;
  std::set<std::string> seen;
  for (size_t i = 0; i < records.size(); ++i) {
    const std::string key = KeyBytes(v, tag, records[i]);
    if (tag.KeepFirst && !seen.insert(key).second) continue;  // the first record keeps the key
    all.push_back({OrderBytes(v, tag, records[i]), key, static_cast<uint32_t>(i + 1)});
  }
  std::stable_sort(all.begin(), all.end(), [&](const E& a, const E& b) {
    if (a.Order != b.Order) return tag.Descending ? a.Order > b.Order : a.Order < b.Order;
    return a.RecNo < b.RecNo;
  });
  Entries out;
  for (const E& e : all) out.emplace_back(v.Cdx ? Trimmed(e.Key) : e.Key, e.RecNo);
  return out;
}

// The entries of a tag as read: CDX keys without trailing blanks or zeros; an MDX tag keeps equal
// keys in the order they came, which the model does not follow, so runs of equal keys are put in
// record order.
Entries Normalised(const Variant_& v, Entries entries) {
  if (v.Cdx) {
    for (auto& e : entries) e.first = Trimmed(e.first);
    return entries;
  }
  for (size_t i = 0; i < entries.size();) {
    size_t j = i;
    while (j < entries.size() && entries[j].first == entries[i].first) ++j;
    std::sort(entries.begin() + static_cast<long>(i), entries.begin() + static_cast<long>(j),
              [](const auto& a, const auto& b) { return a.second < b.second; });
    i = j;
  }
  return entries;
}

// A CDX tag over a number keeps binary keys, whose trailing bytes left out of a leaf are zeros.
bool BinaryCdxKey(const Tag& tag) {
  return tag.Key == KeyOf::Id || tag.Key == KeyOf::Amt || tag.Key == KeyOf::Qty;
}

// Every tag of the index file as the independent reader walks it, by tag name.
std::map<std::string, Entries> ReadTags(const Variant_& v, const std::vector<Tag>& tags,
                                        const std::vector<uint8_t>& file) {
  std::map<std::string, Entries> read;
  if (v.Cdx) {
    for (const auto& info : testing::ReadCdxTags(file)) {
      char trailing = ' ';
      for (const Tag& tag : tags)
        if (tag.Name == info.Name && BinaryCdxKey(tag)) trailing = '\0';
      read[info.Name] = testing::ReadCdxTreeKeys(file, info.Root, info.KeyLength, trailing);
    }
    return read;
  }
  for (const auto& info : testing::ReadMdxTags(file)) {
    const size_t header = size_t{info.Header} * 512;
    const uint32_t recordLength = static_cast<uint32_t>(file.at(header + 18)) |
                                  static_cast<uint32_t>(file.at(header + 19)) << 8;
    read[info.Name] = testing::ReadMdxTreeKeys(file, info.Root, info.KeyLength, recordLength);
  }
  return read;
}

std::string Describe(const Entries& entries, size_t at) {
  if (at >= entries.size()) return "(none)";
  return "record " + std::to_string(entries[at].second) + " key " + Hex(entries[at].first);
}

// ---------------------------------------------------------------------------------------------
// The files of a variant

void WriteFiles(const Variant_& v, const std::string& folder) {
  const uint8_t version = v.Format == dfVisualFoxPro ? 0x30 : v.Format == dfdBaseVII ? 0x04 : 0x03;
  testing::DbfBuilder b(version);
  if (v.Format == dfdBaseVII) b.Level7();
  if (v.IntegerId)
    b.Field("ID", 'I', 4);
  else
    b.Field("ID", 'N', 6);
  b.Field("AMT", 'N', 5)
      .Field("L_NAME", 'C', 8)
      .Field("F_NAME", 'C', 8)
      .Field("CODE", 'C', 4)
      .Field("CITY", 'C', 12, 0, v.Nullable ? 0x02 : 0)
      .Field("D", 'D', 8);
  if (v.HasQty) b.Field("QTY", 'I', 4, 0, v.Nullable ? 0x02 : 0);
  if (v.Nullable) b.Field("_NullFlags", '0', 1, 0, 0x05);
  if (v.Format == dfVisualFoxPro) b.Backlink(263);
  b.Flags(0x01).Write(folder + "/t.dbf");

  if (v.Cdx) {
    std::vector<testing::CdxTagDefinition> cdx;
    for (const Tag& t : TagsOf(v)) {
      const uint8_t options = static_cast<uint8_t>(0x60 | (t.KeepFirst ? 0x01 : 0) |
                                                   (t.Refuses ? 0x04 : 0));
      cdx.push_back({t.Name, t.Expression, t.Length, options, false, ""});
    }
    testing::WriteFileBytes(folder + "/t.cdx", testing::EmptyCdx(cdx));
  } else {
    std::vector<testing::MdxTagDefinition> mdx;
    // A tag that refuses duplicates carries the unique bit and 2 in header byte 23 (the bit alone
    // is dBase's UNIQUE, which keeps the first record of each key).
    for (const Tag& t : TagsOf(v))
      mdx.push_back({t.Name, t.Expression, t.MdxType, t.Length, 0,
                     static_cast<uint8_t>(0x10 | (t.Refuses ? 0x40 : 0) |
                                          (t.Descending ? 0x08 : 0)),
                     static_cast<uint8_t>(t.Refuses ? 2 : 0)});
    testing::WriteFileBytes(folder + "/t.mdx",
                            testing::BuildMdx("t", mdx, v.Format == dfdBaseVII));
  }
}

// ---------------------------------------------------------------------------------------------
// The run

class DBFIndexUpkeep : public ::testing::TestWithParam<Variant_> {
 protected:
  void SetUp() override {
    const Variant_& v = GetParam();
    seed = v.Seed;
    if (const char* s = std::getenv("TRAVO_UPKEEP_SEED"); s != nullptr && *s != '\0')
      seed = static_cast<unsigned>(std::strtoul(s, nullptr, 10));
    rng.seed(seed);
    tags = TagsOf(v);
    WriteFiles(v, dir.Path());
    c = CreateConnection<TDBFConnection>();
    c->SetProp(pkDBFDirect, true);
    c->SetProp(pkDBFFormat, static_cast<int32_t>(v.Format));
    c->SetProp(pkDatabase, Variant(dir.Path()));
    c->Connect("");
  }

  int Pick(int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); }
  template <class T, size_t N>
  const T& OneOf(const T (&values)[N]) {
    return values[Pick(static_cast<int>(N))];
  }

  // Values with repeats, blanks, zero and negatives.
  int32_t Amount() {
    static const int32_t amounts[] = {-9999, -120, -12, -1, 0, 0, 1, 5, 12, 120, 1000, 99999};
    return Pick(3) == 0 ? Pick(101) - 50 : OneOf(amounts);
  }
  std::string Name() {
    static const char* names[] = {"", "", "Smith", "smith", "Lee", "O Neil", "Zz", "Abcdefgh"};
    return OneOf(names);
  }
  std::string Code() {
    static const char* codes[] = {"", "A", "AB", "ab", "X1", "ZZZZ", "A B"};
    return OneOf(codes);
  }
  std::optional<std::string> City() {
    static const char* cities[] = {"",       "oslo",     "Oslo",        "OSLO",
                                   "Bergen", "new york", "Trondheimsfj"};
    if (GetParam().Nullable && Pick(5) == 0) return std::nullopt;
    return std::string(OneOf(cities));
  }
  std::optional<int32_t> Qty() {
    if (!GetParam().HasQty) return std::nullopt;
    if (GetParam().Nullable && Pick(5) == 0) return std::nullopt;
    static const int32_t extremes[] = {-2147483647, 2147483647, -65536, 65536};
    return Pick(6) == 0 ? OneOf(extremes) : Pick(7) - 3;
  }
  Date RandomDate() { return {1990 + Pick(40), 1 + Pick(12), 1 + Pick(28)}; }

  // An id no record in the file holds (deleted records keep theirs until PACK).
  int32_t FreeId() {
    for (;;) {
      const int32_t id = Pick(1001) - 500;
      if (!IdTaken(id)) return id;
    }
  }
  bool IdTaken(int32_t id) const {
    return std::any_of(records.begin(), records.end(), [&](const Record& r) { return r.Id == id; });
  }
  // A live record's index, or -1 when there is none.
  int AnyLive() {
    std::vector<int> live;
    for (size_t i = 0; i < records.size(); ++i)
      if (!records[i].Deleted) live.push_back(static_cast<int>(i));
    return live.empty() ? -1 : live[static_cast<size_t>(Pick(static_cast<int>(live.size())))];
  }

  static Variant Opt(const std::optional<std::string>& s) {
    return s ? Variant(*s) : Variant::Null();
  }
  static Variant Opt(const std::optional<int32_t>& i) {
    return i ? Variant(*i) : Variant::Null();
  }

  // A statement the model expects to succeed touching `rows` rows; one that fails is a fault
  // (reported once per message) and leaves the model as it was.
  bool Run(const std::string& sql, const std::vector<Variant>& params, int rows) {
    std::string error;
    int32_t affected = -1;
    try {
      affected = Exec(*c, sql, params);
    } catch (const std::exception& e) {
      error = e.what();
    }
    if (!error.empty()) {
      if (reported.insert("fails: " + error).second)
        ADD_FAILURE() << "seed " << seed << ", statement " << step << ": " << sql
                      << " failed: " << error;
      return false;
    }
    EXPECT_EQ(affected, rows) << "seed " << seed << ", statement " << step << ": " << sql;
    return true;
  }

  std::string Columns() const {
    return GetParam().HasQty ? "ID, AMT, L_NAME, F_NAME, CODE, CITY, D, QTY"
                             : "ID, AMT, L_NAME, F_NAME, CODE, CITY, D";
  }
  std::vector<Variant> Values(const Record& r) const {
    std::vector<Variant> p = {Variant(r.Id),    Variant(r.Amt),  Variant(r.LName),
                              Variant(r.FName), Variant(r.Code), Opt(r.City),
                              Variant(r.D.Iso())};
    if (GetParam().HasQty) p.push_back(Opt(r.Qty));
    return p;
  }

  void Insert() {
    Record r;
    r.Id = FreeId();
    r.Amt = Amount();
    r.LName = Name();
    r.FName = Name();
    r.Code = Code();
    r.City = City();
    r.Qty = Qty();
    r.D = RandomDate();
    const std::string marks = GetParam().HasQty ? "?, ?, ?, ?, ?, ?, ?, ?" : "?, ?, ?, ?, ?, ?, ?";
    if (Run("INSERT INTO t (" + Columns() + ") VALUES (" + marks + ")", Values(r), 1))
      records.push_back(r);
  }

  // Some fields of one live record.
  void Update() {
    const int i = AnyLive();
    if (i < 0) return;
    Record r = records[static_cast<size_t>(i)];
    std::string set;
    std::vector<Variant> params;
    auto assign = [&](const char* column, Variant value) {
      set += std::string(set.empty() ? "" : ", ") + column + " = ?";
      params.push_back(std::move(value));
    };
    while (set.empty()) {
      if (Pick(2)) assign("AMT", r.Amt = Amount());
      if (Pick(3) == 0) assign("L_NAME", r.LName = Name());
      if (Pick(3) == 0) assign("F_NAME", r.FName = Name());
      if (Pick(3) == 0) assign("CODE", r.Code = Code());
      if (Pick(3) == 0) assign("CITY", Opt(r.City = City()));
      if (Pick(4) == 0) assign("D", (r.D = RandomDate()).Iso());
      if (GetParam().HasQty && Pick(3) == 0) assign("QTY", Opt(r.Qty = Qty()));
      if (Pick(8) == 0) assign("ID", r.Id = FreeId());
    }
    params.push_back(Variant(records[static_cast<size_t>(i)].Id));
    if (Run("UPDATE t SET " + set + " WHERE ID = ?", params, 1))
      records[static_cast<size_t>(i)] = r;
  }

  // Several records at once: every amount in a range moves up by one.
  void Bump() {
    const int32_t low = Pick(101) - 50, high = low + Pick(30);
    int n = 0;
    for (const Record& r : records) n += !r.Deleted && r.Amt >= low && r.Amt <= high;
    if (Run("UPDATE t SET AMT = AMT + 1 WHERE AMT BETWEEN ? AND ?", {Variant(low), Variant(high)},
            n))
      for (Record& r : records)
        if (!r.Deleted && r.Amt >= low && r.Amt <= high) ++r.Amt;
  }

  void Delete() {
    const int i = AnyLive();
    if (i < 0) return;
    if (Run("DELETE FROM t WHERE ID = ?", {Variant(records[static_cast<size_t>(i)].Id)}, 1))
      records[static_cast<size_t>(i)].Deleted = true;
  }
  void DeleteByCode() {
    const std::string code = Code();
    if (code.empty()) return;
    int n = 0;
    for (const Record& r : records) n += !r.Deleted && r.Code == code;
    if (Run("DELETE FROM t WHERE CODE = ?", {Variant(code)}, n))
      for (Record& r : records)
        if (!r.Deleted && r.Code == code) r.Deleted = true;
  }

  // A second record with an id some record holds (a deleted one too), or a record given such an
  // id: the candidate (MDX: unique) tag refuses it and every file stays as it was.
  void Duplicate() {
    if (records.empty()) return;
    const Record& holder = records[static_cast<size_t>(Pick(static_cast<int>(records.size())))];
    std::string sql;
    std::vector<Variant> params;
    const int other = AnyLive();
    if (Pick(2) == 0 || other < 0 || records[static_cast<size_t>(other)].Id == holder.Id) {
      Record r = holder;
      r.Deleted = false;
      r.Amt = Amount();
      r.Code = Code();
      const std::string marks =
          GetParam().HasQty ? "?, ?, ?, ?, ?, ?, ?, ?" : "?, ?, ?, ?, ?, ?, ?";
      sql = "INSERT INTO t (" + Columns() + ") VALUES (" + marks + ")";
      params = Values(r);
    } else {
      sql = "UPDATE t SET ID = ?, AMT = ? WHERE ID = ?";
      params = {Variant(holder.Id), Variant(Amount()),
                Variant(records[static_cast<size_t>(other)].Id)};
    }
    const auto before = Snapshot(dir.Path());
    const std::string error = ErrorOf([&] { Exec(*c, sql, params); });
    const std::string what = std::string(holder.Deleted ? "a deleted" : "a live") +
                             " record's id " + std::to_string(holder.Id) + ": " + sql;
    // The refusal names the table and the candidate tag after its fixed text.
    const std::string expected = std::string(kDuplicate) + ": table \"t\", tag \"ID\", value ";
    if (error.rfind(expected, 0) != 0 && reported.insert("duplicate " + error).second)
      ADD_FAILURE() << "seed " << seed << ", statement " << step << ", " << what
                    << "\n  error: " << error << "\n  expected: " << expected << "...";
    if (Snapshot(dir.Path()) != before && reported.insert("duplicate changed files").second)
      ADD_FAILURE() << "seed " << seed << ", statement " << step << ", " << what
                    << ": the refused statement changed the files";
    // A duplicate let through leaves the model behind the files: the run ends here.
    if (error == "<none>") stopped = true;
  }

  void Pack() {
    if (!Run("PACK t", {}, 0)) return;
    records.erase(std::remove_if(records.begin(), records.end(),
                                 [](const Record& r) { return r.Deleted; }),
                  records.end());
  }
  void Reindex() { Run("REINDEX t", {}, 0); }

  // Every tag holds what the records give, in order; the first mismatch of a tag is reported
  // and the tag is not checked again.
  void CheckTags(const std::string& when, bool withXBase) {
    const Variant_& v = GetParam();
    const std::string file = dir.File(v.Cdx ? "t.cdx" : "t.mdx");
    std::map<std::string, Entries> read;
    try {
      read = ReadTags(v, tags, testing::ReadFileBytes(file));
    } catch (const std::exception& e) {
      if (reported.insert("unreadable").second)
        ADD_FAILURE() << "seed " << seed << ", " << when << ": the index file does not read: "
                      << e.what();
      return;
    }
    for (const Tag& tag : tags) {
      if (failedTags.count(tag.Name)) continue;
      if (!read.count(tag.Name)) {
        failedTags.insert(tag.Name);
        ADD_FAILURE() << "seed " << seed << ", " << when << ": tag " << tag.Name << " is gone";
        continue;
      }
      const Entries expected = ExpectedEntries(v, tag, records);
      const Entries actual = Normalised(v, read.at(tag.Name));
      if (actual != expected) {
        size_t at = 0;
        while (at < actual.size() && at < expected.size() && actual[at] == expected[at]) ++at;
        failedTags.insert(tag.Name);
        ADD_FAILURE() << "seed " << seed << ", " << when << ": tag " << tag.Name << " ("
                      << tag.Expression << ") differs first at entry " << at << " of "
                      << expected.size() << " expected, " << actual.size() << " read"
                      << "\n  expected: " << Describe(expected, at)
                      << "\n  read:     " << Describe(actual, at);
      }
    }
    if (withXBase) CheckXBase(when, read);
  }

  // The second reader lists the same entries as the first (CDX keys without trailing blanks and
  // zeros as the leaves store them). It reads CDX files and the MDX files of dBase IV.
  void CheckXBase(const std::string& when, const std::map<std::string, Entries>& read) {
    const Variant_& v = GetParam();
    if (v.Format == dfdBaseVII || !testing::ToolRuns(testing::XBaseIndex(), "tags not compared")) return;
    // Per tag, (record number, key bytes in hex).
    std::map<std::string, std::vector<std::pair<std::string, std::string>>> theirs, ours;
    if (v.Cdx) {
      for (const Tag& tag : tags)
        for (const std::string& line : testing::XBaseCdxKeys(dir.File("t.cdx"), tag.Name)) {
          const size_t blank = line.find(' ');
          std::string hex = blank == std::string::npos ? "" : line.substr(blank + 1);
          while (hex.size() >= 2 && (hex.compare(hex.size() - 2, 2, "20") == 0 ||
                                     hex.compare(hex.size() - 2, 2, "00") == 0))
            hex.resize(hex.size() - 2);
          theirs[tag.Name].emplace_back(line.substr(0, blank), hex);
        }
    } else {
      for (const std::string& line : testing::XBaseMdxKeys(dir.File("t.mdx"))) {
        const auto cell = testing::SplitTabs(line);
        if (cell.size() != 3) {
          theirs["?"].emplace_back(line, "");
          continue;
        }
        std::string hex = cell[2];
        for (char& ch : hex) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        theirs[cell[0]].emplace_back(cell[1], hex);
      }
    }
    for (const auto& [name, entries] : read)
      for (const auto& [key, recNo] : entries)
        ours[name].emplace_back(std::to_string(recNo), Hex(v.Cdx ? Trimmed(key) : key));
    // XBase::Index gives the bytes a leaf leaves out at a key's end back as zeros, and so also
    // the blanks the next key shares with it: its 00 stands for our 20 there.
    auto same = [](const auto& theirs, const auto& ours) {
      if (theirs.first != ours.first || theirs.second.size() != ours.second.size()) return false;
      for (size_t i = 0; i < theirs.second.size(); i += 2)
        if (theirs.second.compare(i, 2, ours.second, i, 2) != 0 &&
            !(theirs.second.compare(i, 2, "00") == 0 && ours.second.compare(i, 2, "20") == 0))
          return false;
      return true;
    };
    auto show = [](const auto& entries, size_t at) {
      return at < entries.size() ? "record " + entries[at].first + " key " + entries[at].second
                                 : std::string("(none)");
    };
    for (const Tag& tag : tags) {
      const auto& a = theirs[tag.Name];
      const auto& b = ours[tag.Name];
      size_t at = 0;
      while (at < a.size() && at < b.size() && same(a[at], b[at])) ++at;
      if ((at == a.size() && at == b.size()) || !reported.insert("xbase " + tag.Name).second)
        continue;
      ADD_FAILURE() << "seed " << seed << ", " << when << ": XBase::Index reads tag " << tag.Name
                    << " otherwise, first at entry " << at << ": " << show(a, at)
                    << " against " << show(b, at);
    }
  }

  // The SQL value of a column of a record, as a literal of the queries.
  std::optional<std::string> Literal(const std::string& column, const Record& r) const {
    if (column == "ID") return std::to_string(r.Id);
    if (column == "AMT") return std::to_string(r.Amt);
    if (column == "CODE") {
      // A blank character field reads as NULL where the table has no null flags.
      if (r.Code.empty() && !GetParam().Nullable) return std::nullopt;
      return "'" + r.Code + "'";
    }
    if (column == "QTY" && r.Qty) return std::to_string(*r.Qty);
    if (column == "D") return "'" + r.D.Iso() + "'";
    return std::nullopt;
  }
  // Compares the column's value of a record with a literal as SQL does.
  static int Compare(const std::string& column, const Record& r, const std::string& literal) {
    if (column == "CODE" || column == "D") {
      const std::string value = column == "CODE" ? r.Code : r.D.Iso();
      const std::string text = literal.substr(1, literal.size() - 2);
      return value < text ? -1 : value > text ? 1 : 0;
    }
    const int64_t value = column == "ID" ? r.Id : column == "AMT" ? r.Amt : *r.Qty;
    const int64_t n = std::stoll(literal);
    return value < n ? -1 : value > n ? 1 : 0;
  }

  // Searches on each column a tag answers (or, for the UNIQUE tag, must not answer) find exactly
  // the live records the model gives. The first wrong answer of a column is reported.
  void CheckSearches(const std::string& when) {
    static const char* ops[] = {"=", "<", ">", "<=", ">=", "<>"};
    for (const Tag& tag : tags) {
      if (tag.Column.empty() || failedSearches.count(tag.Column)) continue;
      std::vector<const Record*> withValue;
      for (const Record& r : records)
        if (Literal(tag.Column, r)) withValue.push_back(&r);
      if (withValue.empty()) continue;
      for (int probe = 0; probe < 3; ++probe) {
        // A value of some record (a deleted one too), or, last, one that may be no record's.
        const size_t from = static_cast<size_t>(Pick(static_cast<int>(withValue.size())));
        std::string literal = *Literal(tag.Column, *withValue[from]);
        if (probe == 2) {
          static const char* codes[] = {"AA", "B", "a", "zz", "A  B"};
          if (tag.Column == "CODE") literal = "'" + std::string(OneOf(codes)) + "'";
          else if (tag.Column == "D") literal = "'" + RandomDate().Iso() + "'";
          else literal = std::to_string(std::stoll(literal) + 1);
        }
        const std::string op = probe == 0 ? "=" : OneOf(ops);
        std::vector<std::string> expected;
        std::vector<int32_t> ids;
        for (const Record& r : records) {
          if (r.Deleted || !Literal(tag.Column, r)) continue;
          const int c = Compare(tag.Column, r, literal);
          const bool match = op == "=" ? c == 0 : op == "<" ? c < 0 : op == ">" ? c > 0
                           : op == "<=" ? c <= 0 : op == ">=" ? c >= 0 : c != 0;
          if (match) ids.push_back(r.Id);
        }
        std::sort(ids.begin(), ids.end());
        for (int32_t id : ids) expected.push_back(std::to_string(id));
        const std::string where =
            " WHERE " + tag.Column + " " + op + " " + literal + " ORDER BY ID";
        const auto got = Query(*c, "SELECT ID FROM t" + where);
        if (got == expected) continue;
        // The same search with the tag out of use, for the report.
        const auto scan = Query(*c, "SELECT ID FROM t WHERE +" + tag.Column + " " + op + " " +
                                        literal + " ORDER BY ID");
        failedSearches.insert(tag.Column);
        auto join = [](const std::vector<std::string>& v) {
          std::string s;
          for (const auto& x : v) s += (s.empty() ? "" : ",") + x;
          return s;
        };
        ADD_FAILURE() << "seed " << seed << ", " << when << ": SELECT ID FROM t" << where
                      << "\n  expected: " << join(expected) << "\n  got:      " << join(got)
                      << "\n  scan:     " << join(scan);
        break;
      }
    }
  }

  // The rows SQL reads are the model's live records.
  void CheckRows(const std::string& when) {
    std::vector<std::string> expected;
    std::vector<const Record*> live;
    for (const Record& r : records)
      if (!r.Deleted) live.push_back(&r);
    std::sort(live.begin(), live.end(),
              [](const Record* a, const Record* b) { return a->Id < b->Id; });
    for (const Record* r : live) {
      // A blank character field reads as NULL where the table has no null flags; the record
      // set writes dates as M/d/yyyy.
      auto text = [&](const std::optional<std::string>& s) {
        return !s || (s->empty() && !GetParam().Nullable) ? std::string("<null>") : *s;
      };
      char date[16];
      std::snprintf(date, sizeof date, "%d/%d/%04d", r->D.Month, r->D.Day, r->D.Year);
      std::string row = std::to_string(r->Id) + "|" + std::to_string(r->Amt) + "|" +
                        text(r->LName) + "|" + text(r->FName) + "|" + text(r->Code) + "|" +
                        text(r->City) + "|" + date;
      if (GetParam().HasQty) row += "|" + (r->Qty ? std::to_string(*r->Qty) : "<null>");
      expected.push_back(row);
    }
    const auto got = Query(*c, "SELECT " + Columns() + " FROM t ORDER BY ID");
    if (got != expected && reported.insert("rows").second) {
      size_t at = 0;
      while (at < got.size() && at < expected.size() && got[at] == expected[at]) ++at;
      ADD_FAILURE() << "seed " << seed << ", " << when << ": the rows differ first at row " << at
                    << "\n  expected: " << (at < expected.size() ? expected[at] : "(none)")
                    << "\n  read:     " << (at < got.size() ? got[at] : "(none)");
    }
  }

  void Check(const std::string& when, bool withXBase) {
    CheckTags(when, withXBase);
    CheckSearches(when);
    CheckRows(when);
  }

  // Statements of every kind, the tags checked every few statements.
  void RunStatements(int count) {
    int packs = 0, reindexes = 0;
    for (step = 0; step < count; ++step) {
      const int kind = records.size() < 15 ? 0 : Pick(100);
      if (kind < 30) Insert();
      else if (kind < 55) Update();
      else if (kind < 63) Bump();
      else if (kind < 75) Delete();
      else if (kind < 78) DeleteByCode();
      else if (kind < 90) Duplicate();
      else if (kind < 93) Pack();
      else if (kind < 96) Reindex();
      else Insert();
      if (stopped) return;
      // The second reader (a process per tag) after the first PACK and REINDEX and at the end.
      const bool first = (kind >= 90 && kind < 93 && packs++ == 0) ||
                         (kind >= 93 && kind < 96 && reindexes++ == 0);
      if (step % 6 == 5 || first) Check("after statement " + std::to_string(step), first);
    }
  }

  TempFolder dir;
  std::unique_ptr<TDBFConnection> c;
  std::vector<Tag> tags;
  std::vector<Record> records;
  std::mt19937 rng;
  unsigned seed = 0;
  int step = 0;
  bool stopped = false;
  std::set<std::string> reported, failedTags, failedSearches;
};

// A statement or a query that fails where the model expects none ends the run with its message.
TEST_P(DBFIndexUpkeep, EveryTagHoldsTheKeysOfTheRecordsThroughoutARandomRun) {
  SCOPED_TRACE("seed " + std::to_string(seed) + " (TRAVO_UPKEEP_SEED reruns a seed)");
  try {
    RunStatements(300);
    if (!stopped) Check("at the end", true);
    c->Disconnect();
  } catch (const std::exception& e) {
    ADD_FAILURE() << "seed " << seed << ", statement " << step << ": " << e.what();
  }
}

// The CDX variants' seeds make runs of equal L_NAME+F_NAME keys cross leaf boundaries, where a
// leaf read with zeros for the blanks it leaves out of a text key shows as keys out of order.
INSTANTIATE_TEST_SUITE_P(
    Variants, DBFIndexUpkeep,
    ::testing::Values(Variant_{"FoxPro2", dfFoxPro2, true, false, false, false, 7102},
                      Variant_{"VisualFoxPro", dfVisualFoxPro, true, true, true, true, 7101},
                      Variant_{"dBaseIV", dfdBaseIV, false, false, false, false, 7103},
                      Variant_{"dBaseVII", dfdBaseVII, false, false, true, true, 7104}),
    [](const auto& info) { return std::string(info.param.Name); });

}  // namespace
}  // namespace travo
