// SQL collations: named text orderings that program code gives an SQLite connection, and the
// built-in "UniNoCase" (Unicode text compared without regard to letter case).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/CRTypes.h"

namespace travo {

class TSQLiteConnectionLink;

class TCustomLiteCollationDesc {
 public:
  // The text encoding is fixed here: UTF-16 in the connection's Unicode text mode, else UTF-8.
  TCustomLiteCollationDesc(TSQLiteConnectionLink* connection, std::string name);
  virtual ~TCustomLiteCollationDesc() = default;
  TCustomLiteCollationDesc(const TCustomLiteCollationDesc&) = delete;
  TCustomLiteCollationDesc& operator=(const TCustomLiteCollationDesc&) = delete;

  // Registers the collation with the open database (nothing while none is open); a failure
  // raises through the connection's check.
  void RegisterCollation();
  // Drops it while connected; a failure (an active statement uses it) raises.
  void UnregisterCollation();

  // Orders two texts of the registration's encoding, lengths in bytes: below, equal or above 0.
  virtual int32_t Compare(int32_t length1, const void* text1, int32_t length2, const void* text2);

  TSQLiteConnectionLink* GetConnection() const { return FConnection; }
  const std::string& GetName() const { return FName; }
  int32_t GetTextEncoding() const { return FTextEncoding; }

 private:
  TSQLiteConnectionLink* FConnection;  // not owned
  std::string FName;
  int32_t FTextEncoding;
};

using TLiteCollationFunc = std::function<int32_t(std::u16string_view s1, std::u16string_view s2)>;

// A collation given by a comparison of two wide strings.
class TLiteWideCollationDesc : public TCustomLiteCollationDesc {
 public:
  TLiteWideCollationDesc(TSQLiteConnectionLink* connection, std::string name,
                         TLiteCollationFunc compare);

  int32_t Compare(int32_t length1, const void* text1, int32_t length2, const void* text2) override;

  TLiteCollationFunc CompareFunc;
};

// Both texts upper-cased unit by unit with the Unicode simple case mapping (surrogates stay as
// they are), then compared code unit by code unit: -1, 0 or 1.
int32_t CompareUniNoCase(std::u16string_view s1, std::u16string_view s2);

// The collations of one connection.
class TSQLiteCollationManager {
 public:
  explicit TSQLiteCollationManager(TSQLiteConnectionLink* connection);
  // UnregisterAll.
  virtual ~TSQLiteCollationManager();
  TSQLiteCollationManager(const TSQLiteCollationManager&) = delete;
  TSQLiteCollationManager& operator=(const TSQLiteCollationManager&) = delete;

  // Registers the descriptor, replacing a collation of the same name (exact); when the
  // registration fails the error is raised and nothing changes.
  void AddCollation(std::unique_ptr<TCustomLiteCollationDesc> desc);
  void RemoveCollation(TCustomLiteCollationDesc* desc);
  TCustomLiteCollationDesc* FindCollation(std::string_view name) const;
  void RegisterCollation(std::string name, TLiteCollationFunc compare);
  void UnregisterCollation(std::string_view name);
  void RegisterDefaultCollations();    // "UniNoCase"
  void UnregisterDefaultCollations();
  // Unregisters every collation (while connected) and empties the list; one the database cannot
  // drop yet is kept alive until the manager ends.
  void UnregisterAll();

  int Count() const { return FList.Count(); }

 private:
  TSQLiteConnectionLink* FConnection;  // not owned
  TCRObjectList<TCustomLiteCollationDesc> FList;
  std::vector<std::unique_ptr<TCustomLiteCollationDesc>> FRetired;
};

}  // namespace travo
