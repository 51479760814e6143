/*
 * Lets SQLite order and compare text with functions supplied by the program. A manager owns one
 * descriptor per collation, and registering it hands SQLite the descriptor's raw address as the
 * callback argument. On a comparison, SQLite calls the static entry, which turns that address back
 * into the descriptor; the wide variant then converts both texts to UTF-16 for its function. A
 * descriptor must therefore outlive its registration, which dictates the order of steps when
 * collations are added, removed or torn down.
 */
#include "sqlite/LiteCollationVirtual.h"

#include <unicode/uchar.h>

#include <cstring>

#include "platform/Unicode.h"
#include "sqlite/LiteCallVirtual.h"
#include "sqlite/LiteClassesVirtual.h"

namespace travo {

namespace {

// SQLite's comparison callback. A comparison cannot report a failure, so one that raises
// (memory) orders the texts by their bytes rather than letting the exception cross SQLite.
int LiteCollationEntry(void* arg, int length1, const void* text1, int length2,
                       const void* text2) noexcept {
  auto* desc = static_cast<TCustomLiteCollationDesc*>(arg);
  try {
    return desc->Compare(length1, text1, length2, text2);
  } catch (...) {
    int n = std::memcmp(text1, text2, static_cast<size_t>(std::min(length1, length2)));
    // With equal leading bytes the shorter text sorts first: "ab" against "abc" gives 2 - 3 = -1.
    return n != 0 ? n : length1 - length2;
  }
}

char16_t UpperUnit(char16_t unit) {
  if (unit >= 0xD800 && unit <= 0xDFFF) return unit;  // surrogates are not mapped
  return static_cast<char16_t>(u_toupper(unit));
}

}  // namespace

// Compares unit by unit after upper-casing, without regard to locale: "abc" against "ABD" stops at
// C < D and gives -1, while "ab" against "ABC" runs out of units and gives -1 by length. Letters
// outside the BMP stay case-sensitive, since their surrogates are left as they are.
int32_t CompareUniNoCase(std::u16string_view s1, std::u16string_view s2) {
  size_t n = std::min(s1.size(), s2.size());
  for (size_t i = 0; i < n; ++i) {
    char16_t a = UpperUnit(s1[i]);
    char16_t b = UpperUnit(s2[i]);
    if (a != b) return a < b ? -1 : 1;
  }
  if (s1.size() == s2.size()) return 0;
  return s1.size() < s2.size() ? -1 : 1;
}

// The encoding is fixed here, so registering, unregistering and decoding the callback's bytes
// agree on it.
TCustomLiteCollationDesc::TCustomLiteCollationDesc(TSQLiteConnectionLink* connection,
                                                   std::string name)
    : FConnection(connection),
      FName(std::move(name)),
      FTextEncoding(connection->IsUnicodeTextMode() ? SQLITE_UTF16 : SQLITE_UTF8) {}

void TCustomLiteCollationDesc::RegisterCollation() {
  if (!FConnection->GetConnected()) return;  // a closed connection has no database to tell
  TSQLite3API& api = FConnection->GetAPI();
  int rc = api.sqlite3_create_collation(api.DatabaseHandle, FName.c_str(), FTextEncoding, this,
                                        &LiteCollationEntry);
  FConnection->Check(rc);
}

void TCustomLiteCollationDesc::UnregisterCollation() {
  if (!FConnection->GetConnected()) return;
  TSQLite3API& api = FConnection->GetAPI();
  // A null callback deletes the collation. SQLite keys collations by name and encoding, so both
  // must match the registration.
  int rc = api.sqlite3_create_collation(api.DatabaseHandle, FName.c_str(), FTextEncoding, nullptr,
                                        nullptr);
  FConnection->Check(rc);
}

int32_t TCustomLiteCollationDesc::Compare(int32_t, const void*, int32_t, const void*) {
  RaiseAbstractError();
}

TLiteWideCollationDesc::TLiteWideCollationDesc(TSQLiteConnectionLink* connection,
                                               std::string name, TLiteCollationFunc compare)
    : TCustomLiteCollationDesc(connection, std::move(name)), CompareFunc(std::move(compare)) {}

int32_t TLiteWideCollationDesc::Compare(int32_t length1, const void* text1, int32_t length2,
                                        const void* text2) {
  auto wide = [this](int32_t length, const void* text) {
    // Lengths arrive in bytes and the texts have no terminator; an empty or null text becomes an
    // empty string.
    size_t bytes = length > 0 && text ? static_cast<size_t>(length) : 0;
    if (GetTextEncoding() == SQLITE_UTF16) {
      // Two bytes make one unit, so 6 bytes give 3 units and an odd last byte is dropped.
      std::u16string s(bytes / 2, u'\0');
      if (!s.empty()) std::memcpy(s.data(), text, s.size() * 2);
      return s;
    }
    return UTF8ToUTF16(std::string_view(static_cast<const char*>(text), bytes));
  };
  if (!CompareFunc) RaiseAbstractError();
  return CompareFunc(wide(length1, text1), wide(length2, text2));
}

TSQLiteCollationManager::TSQLiteCollationManager(TSQLiteConnectionLink* connection)
    : FConnection(connection) {}

TSQLiteCollationManager::~TSQLiteCollationManager() { UnregisterAll(); }

void TSQLiteCollationManager::AddCollation(std::unique_ptr<TCustomLiteCollationDesc> desc) {
  // Looked up before the new descriptor joins the list, when the name can still match just the old
  // one. If registration raises, the list is unchanged.
  TCustomLiteCollationDesc* old = FindCollation(desc->GetName());
  // Registering under the same name replaces the old collation inside SQLite at once.
  desc->RegisterCollation();
  if (old) FList.Remove(old);
  FList.Add(std::move(desc));
}

void TSQLiteCollationManager::RemoveCollation(TCustomLiteCollationDesc* desc) {
  if (FList.IndexOf(desc) < 0) return;
  // Unregistering comes first: if it raises, the descriptor stays in the list and SQLite's pointer
  // to it remains valid.
  desc->UnregisterCollation();
  FList.Remove(desc);
}

TCustomLiteCollationDesc* TSQLiteCollationManager::FindCollation(std::string_view name) const {
  for (const auto& desc : FList)
    if (desc && desc->GetName() == name) return desc.get();
  return nullptr;
}

void TSQLiteCollationManager::RegisterCollation(std::string name, TLiteCollationFunc compare) {
  AddCollation(
      std::make_unique<TLiteWideCollationDesc>(FConnection, std::move(name), std::move(compare)));
}

void TSQLiteCollationManager::UnregisterCollation(std::string_view name) {
  if (TCustomLiteCollationDesc* desc = FindCollation(name)) RemoveCollation(desc);
}

void TSQLiteCollationManager::RegisterDefaultCollations() {
  RegisterCollation("UniNoCase", CompareUniNoCase);
}

void TSQLiteCollationManager::UnregisterDefaultCollations() { UnregisterCollation("UniNoCase"); }

// Empties the list from the end, even when SQLite refuses to drop a collation, as it does with a
// busy error while statements are running. Each pass extracts one descriptor whatever the outcome,
// so the loop ends.
void TSQLiteCollationManager::UnregisterAll() {
  bool connected = FConnection->GetConnected();
  while (FList.Count() > 0) {
    TCustomLiteCollationDesc* desc = FList.Last();
    bool dropped = true;
    if (connected) {
      try {
        desc->UnregisterCollation();
      } catch (const Exception&) {
        dropped = false;  // SQLite still refers to it
      }
    }
    std::unique_ptr<TCustomLiteCollationDesc> owned = FList.Extract(desc);
    // A descriptor that could not be dropped is kept here instead of being freed, because SQLite
    // may still call through its address.
    if (!dropped) FRetired.push_back(std::move(owned));
  }
}

}  // namespace travo
