// The SQLite client's record set: the columns of a command's statement described and typed,
// its rows read into fetch blocks.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sqlite/LiteCommand.h"

namespace travo {

// The record set over a SQLite command's statement.
class TSQLiteRecordSet : public TCRRecordSet {
 public:
  TSQLiteRecordSet();
  ~TSQLiteRecordSet() override;

  void Init() override;

  // ---- type-code family of the record set ----
  virtual uint16_t GetDBTypeByName(const std::string& typeName, int32_t& length, int32_t& scale);
  virtual uint16_t GetDBTypeByStorageClass(int storageClass);
  virtual uint16_t GetUnknownDBType() { return 605; }
  virtual bool IsFixedCharDBType(uint16_t code) { return code == 615; }
  virtual TDataKind GetDataTypeOfDBType(uint16_t code, TDataKind& subKind);
  // True: the values of the table's columns always have their declared kinds (a virtual table
  // of a typed source); plain SQLite tables give any storage class in any column.
  virtual bool IsTypedTable(const std::string& /*database*/, const std::string& /*table*/) {
    return false;
  }

  // ---- framework operations ----
  void CreateCommand() override;
  void SetCommand(std::unique_ptr<TCRCommand> command) override;
  void InternalPrepare() override;
  void InternalClose() override;
  void InternalInitFieldDescs() override;
  void InitFields() override;
  void SetToEnd() override;
  bool ProvidesFieldOrigins() override;
  bool IdentityFieldIsUpdatable() override { return true; }
  void FetchBlock(TBlockHeader* block, int32_t& rowsFetched) override;
  bool UnprepareAfterFetch() override { return !Prepared; }
  bool NeedInitFieldsOnOpen() override;
  void ExecuteCommand(int iters, int offset) override;
  void DetectIdentityField() override;
  bool SetProp(int code, const Variant& value) override;
  bool GetProp(int code, Variant& value) override;
  // A time of day (a timestamp record whose date is not used) reads as a date-time of day 0.
  void GetDataAsVariant(const uint8_t* dataBuf, uint16_t length, TDataKind kind,
                        TDataKind subKind, bool hasParent, bool isFixed, Variant& value,
                        bool useRollback) override;
  void PutDataAsVariant(uint8_t* dataBuf, uint8_t* lengthPtr, TDataKind kind, uint16_t length,
                        uint16_t scale, bool hasParent, const Variant& value,
                        bool noRound) override;

  TSQLiteCommand* SQLiteCommand() const { return FCommand; }

  bool FetchAsSQLText = false;
  bool UnknownLengthAsString = false;
  bool DetectTypesFromData = false;
  bool DetectTypesOnExecute = false;
  bool ValuesAsStored = false;

 protected:
  void DescribeColumn(TCRFieldDesc& field, int column);
  void ChooseKind(TCRFieldDesc& field, uint16_t dbType, int32_t length, int32_t scale);
  void DetectTypes();
  // Types of the still undetected columns from the statement's current row; true: a NULL left
  // one undetected.
  bool DetectFromRow();
  void ReadValues(uint8_t* record);
  void ReadValuesAsSQLText(uint8_t* record);

 public:
  // Off: every value goes through the general per-kind reading (the plan's fast paths are
  // checked against it).
  bool UseReadPlan = true;

 private:
  // How one result column is stored into a record, settled once per execution rather than
  // per value.
  enum TReadPath : uint8_t {
    rpGeneral,     // the per-kind reading of ReadValue
    rpSkip,        // a calculated field: nothing read
    rpInteger,     // kinds 9, 10, 14: the 64-bit value cut to the width
    rpFloat,       // kinds 16, 18: the double
    rpBoolean,
    rpVarChar,     // inline 8-bit text
    rpExtVarChar,  // 8-bit text on the string heap
    rpHeapValue,   // a text or byte blob field's value as a heap value, no blob object
    rpDate         // a date whose text is "yyyy-mm-dd" under the plain formats
  };
  struct TReadColumn {
    const TFieldDesc* Field = nullptr;
    int32_t Column = -1;
    TReadPath Path = rpGeneral;
    uint8_t Width = 0;       // rpInteger: bytes stored
    int32_t Indicator = 0;   // offset of the null mark
    int32_t DataOffset = 0;
    int32_t LengthOffset = 0;
    int32_t Limit = 0;       // text: the most bytes stored
    bool Complex = false;    // the slot holds a heap buffer or an object, made for each row
  };
  void BuildReadPlan();
  // One value of the current row, by the field's kind; cell is the column's value, not NULL.
  void ReadValue(const TFieldDesc& field, uint8_t* record, sqlite3_value* cell, int storage);
  // A REAL beyond 64 bits read into a 64-bit integer field: the double, marked so
  // (kIndicatorWideReal), in place of the integer store's limit.
  void KeepWideReal(const TFieldDesc& field, uint8_t* record, double real);
  // ReadValue's steps for the kinds that take more than a store.
  void ReadDateValue(TSQLite3API& api, const TFieldDesc& field, uint8_t* record,
                     sqlite3_value* cell);
  void ReadBlobValue(TSQLite3API& api, const TFieldDesc& field, uint8_t* record,
                     sqlite3_value* cell);
  void ReadGuidValue(TSQLite3API& api, const TFieldDesc& field, uint8_t* record,
                     sqlite3_value* cell, int storage);
  void ReadVariantValue(TSQLite3API& api, const TFieldDesc& field, uint8_t* record,
                        sqlite3_value* cell, int storage);
  // A dkVariant cell of a typed origin (a date text, a 0/1 logical) as that type; false when it
  // is none of them, to be read as stored.
  bool ReadTypedVariant(TSQLite3API& api, TDataKind typed, sqlite3_value* cell, int storage,
                        Variant& value);
  // The kinds that own a heap copy or a conversion, through PutFieldAsVariant.
  void ReadValueThroughVariant(TSQLite3API& api, const TFieldDesc& field, uint8_t* record,
                               sqlite3_value* cell, int storage);

  TSQLiteCommand* FCommand = nullptr;
  std::vector<TReadColumn> FReadPlan;
  bool FReadPlanStale = true;
  bool FReadPlanUsesPlan = true;  // UseReadPlan when the plan was built
  int32_t FReadPlanDataSize = -1;  // the record layout's DataSize it was built for
  bool FDetectionPending = false;
  // Detection left to the execution (DetectTypesOnExecute): the fields are described again
  // once the statement has run.
  bool FDetectionDeferred = false;
  // The executed statement stands on its first row, not yet read into a block.
  bool FAtFirstRow = false;
  bool FInInitFields = false;
  std::vector<int32_t> FDetected;
  // ValuesAsStored: per column, 1 when its values are read as stored (no typed origin).
  std::vector<uint8_t> FAsStored;
};

}  // namespace travo
