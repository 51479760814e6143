// A data source over rows held in memory, column by column, for the virtual engine's tests and
// benchmark: integer, float, text and blob columns with NULLs, a record-level undo log for
// transactions and statement savepoints, and local indexes of record numbers.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/MemData.h"
#include "platform/Exceptions.h"
#include "platform/Locale.h"
#include "platform/Unicode.h"
#include "virtual/CRVirtualData.h"

namespace travo::testing {

// A pointer to the incomplete class is all that the index record needs. The accessor's bodies look
// inside the class and therefore follow its full definition.
class TMemVirtualData;

// What an index item stands for: a record of one source.
struct TMemIndexRec {
  const TMemVirtualData* Data;
  // Counted from 1 over the physical records, deleted ones included. Deleting only sets a flag, so
  // the number does not shift when other records are deleted.
  int64_t RecNo;
};

// Holds no state, because each item names its own source. One shared instance can therefore serve
// all sources.
class TMemFieldAccessor : public TFieldAccessor {
 public:
  int64_t GetAsInt64(int32_t fieldIndex, const void* item) const override;
  double GetAsDouble(int32_t fieldIndex, const void* item) const override;
  void GetAsAnsiString(std::string& text, int32_t fieldIndex, const void* item) const override;
};

// Record n lies at position n - 1 of each column's vectors and of FDeleted. Deleting keeps the
// cells and sets a flag, so record numbers stay stable and an undo is cheap. Writes through
// InsertRecord, UpdateRecord and DeleteRecord are logged in FUndo; savepoints are positions in
// that log.
class TMemVirtualData : public TVirtualData {
 public:
  enum TKind { mkInteger, mkFloat, mkText, mkWideText, mkBlob, mkDate };
  // All the vectors grow together whatever the kind is, and the ones a kind does not use hold
  // zeros or empty strings. This lets cells be copied, stored and removed without looking at the
  // kind.
  struct TColumn {
    TKind Kind;
    std::vector<int64_t> Ints;
    std::vector<double> Doubles;
    std::vector<std::string> Texts;  // text and blob bytes
    std::vector<uint8_t> Nulls;
  };
  // One cell outside the columns (undo copies).
  struct TCell {
    // NULL is the default, so a conversion can leave a cell untouched to store a NULL.
    bool Null = true;
    int64_t I = 0;
    double D = 0;
    std::string S;
  };

  // Columns: name, kind, required.
  struct TColumnDef {
    std::string Name;
    TKind Kind;
    // Enforced for rows that go through ConvertRow. AppendRow does not look at it.
    bool Required = false;
  };
  explicit TMemVirtualData(std::vector<TColumnDef> defs) : FDefs(std::move(defs)) {
    // Reads FDefs and not the parameter, whose content has already been moved away. FDefs and
    // FColumns share their index from here on.
    for (const TColumnDef& d : FDefs) FColumns.push_back(TColumn{d.Kind, {}, {}, {}, {}});
  }

  // Appends a row directly (test set-up), bypassing the undo log.
  void AppendRow(const std::vector<TCell>& cells) {
    for (size_t c = 0; c < FColumns.size(); ++c) PushCell(c, cells[c]);
    FDeleted.push_back(0);
  }
  // Includes deleted records, so it is also the highest record number; GetRecordCount gives the
  // live ones.
  int64_t PhysicalCount() const { return static_cast<int64_t>(FDeleted.size()); }
  // Counts for tests.
  int StartCount = 0, CommitCount = 0, RollbackCount = 0, RollbackToCount = 0;
  int IndexBuilds = 0;

  // These readers take a record number from 1 and do not check it. A NULL cell still yields 0 or
  // an empty text from the other three, so the null flag has to be asked first.
  bool CellNull(int32_t f, int64_t recNo) const { return Col(f).Nulls[Row(recNo)] != 0; }
  int64_t CellInt(int32_t f, int64_t recNo) const { return Col(f).Ints[Row(recNo)]; }
  double CellDouble(int32_t f, int64_t recNo) const { return Col(f).Doubles[Row(recNo)]; }
  const std::string& CellText(int32_t f, int64_t recNo) const { return Col(f).Texts[Row(recNo)]; }
  TKind KindOf(int32_t f) const { return FColumns[static_cast<size_t>(f)].Kind; }

  const TFieldAccessor& GetFieldAccessorClass() const override {
    static const TMemFieldAccessor accessor;
    return accessor;
  }

  void DescribeFields(const Variant&) override {
    InternalDescribeFields();
    // Emptied before filling, so that describing a source twice does not double its columns.
    Fields.clear();
    for (size_t i = 0; i < FDefs.size(); ++i) {
      TVirtualFieldDesc f;
      f.Name = FDefs[i].Name;
      f.Required = FDefs[i].Required;
      // Counts from 0 and is the position in FColumns, the same number that the other methods take
      // as f.
      f.FieldNo = static_cast<int32_t>(i);
      switch (FDefs[i].Kind) {
        case mkInteger: f.DataType = dkBigInt; break;
        case mkFloat: f.DataType = dkFloat; f.Length = 15; break;
        case mkText: f.DataType = dkVarChar; f.Length = 40; break;
        case mkWideText: f.DataType = dkWVarChar; f.Length = 40; break;
        case mkBlob: f.DataType = dkBlob; break;
        case mkDate: f.DataType = dkDate; break;
      }
      Fields.push_back(f);
    }
  }

  // Stands before the first record. No cell may be read until MoveNext or SetRecordNo has set a
  // record, because Row(0) would wrap round to a huge index.
  void MoveToStart() override { FCur = 0; }
  void MoveNext() override {
    int64_t n = PhysicalCount();
    // Steps at least once and then over deleted records. With 4 records of which 2 and 3 are
    // deleted, 1 goes to 4 and then to 5, where Eof is true. The bound is tested first, so
    // FDeleted is not read past its end.
    do ++FCur;
    while (FCur <= n && FDeleted[static_cast<size_t>(FCur - 1)]);
  }
  bool Eof() override { return FCur > PhysicalCount(); }
  bool IsActive() override { return true; }
  int64_t GetRecordNo() override { return FCur; }
  void SetRecordNo(int64_t recNo) override {
    // Only the range is checked; a deleted record inside it is accepted.
    if (recNo < 1 || recNo > PhysicalCount()) throw Exception("Record number out of range");
    FCur = recNo;
  }
  int32_t GetRecordCount() override {
    int32_t n = 0;
    for (uint8_t d : FDeleted) n += d ? 0 : 1;
    return n;
  }
  bool IsFieldNull(int32_t f) override { return CellNull(f, FCur); }
  // Does not look at the null flag, so a NULL comes out as 0 or an empty value unless IsFieldNull
  // was asked first.
  void ReadFieldValue(Variant& value, int32_t f) override {
    switch (KindOf(f)) {
      case mkInteger: value = Variant(static_cast<long long>(CellInt(f, FCur))); break;
      case mkFloat: value = Variant(CellDouble(f, FCur)); break;
      case mkDate: value = Variant::FromDate(CellDouble(f, FCur)); break;
      case mkText: case mkWideText: value = Variant(CellText(f, FCur)); break;
      case mkBlob: {
        const std::string& b = CellText(f, FCur);
        value = VarArrayFromBytes({reinterpret_cast<const uint8_t*>(b.data()), b.size()});
        break;
      }
    }
  }

  bool IsFieldComparable(int32_t) override { return true; }

  // Sign of the current record's field against a value of the column's kind (or a number).
  int CompareField(int32_t f, const Variant& value) {
    switch (KindOf(f)) {
      case mkInteger: {
        int64_t i = CellInt(f, FCur);
        // Casting the integer to double would round large values: 2^53 + 1 would become 2^53 and
        // seem equal to it. The pair is therefore compared by the helper.
        if (value.VType() == varDouble) return VirtualCompareInt64Double(i, value.AsDouble());
        int64_t v = value.AsInt64();
        return i < v ? -1 : (i > v ? 1 : 0);
      }
      case mkFloat: case mkDate: {
        double d = CellDouble(f, FCur);
        // The helper takes the integer first, which is the value and not the field, so the sign is
        // turned round. For field 2.5 and value 3 it reports 3 as greater, and the result is
        // negative.
        if (value.VType() == varInt64) return -VirtualCompareInt64Double(value.AsInt64(), d);
        double v = value.AsDouble();
        return d < v ? -1 : (d > v ? 1 : 0);
      }
      default:
        return 0;
    }
  }

  bool MatchFieldValue(int32_t f, uint8_t op, const Variant& value, uint8_t collation) override {
    // A NULL on either side matches no operator, inequality included.
    if (CellNull(f, FCur) || value.IsNull()) return false;
    int c = 0;
    switch (KindOf(f)) {
      case mkInteger: case mkFloat: case mkDate: c = CompareField(f, value); break;
      case mkText: case mkWideText:
        c = VirtualCompareText(CellText(f, FCur), value.AsString(), collation);
        break;
      case mkBlob: {
        std::string bytes;
        if (value.IsArray()) {
          auto b = value.Array()->Bytes();
          bytes.assign(reinterpret_cast<const char*>(b.data()), b.size());
        } else {
          bytes = value.AsString();
        }
        // Blobs are compared byte by byte whatever collation was asked for. The strings carry
        // their length, so zero bytes inside them count.
        c = VirtualCompareText(CellText(f, FCur), bytes, vcBinary);
        break;
      }
    }
    return VirtualSatisfies(op, c);
  }
  bool MatchFieldInt64(int32_t f, uint8_t op, int64_t value) override {
    if (CellNull(f, FCur)) return false;
    return VirtualSatisfies(op, CompareField(f, Variant(static_cast<long long>(value))));
  }
  bool MatchFieldDouble(int32_t f, uint8_t op, double value) override {
    if (CellNull(f, FCur)) return false;
    return VirtualSatisfies(op, CompareField(f, Variant(value)));
  }

  void InsertRecord(TVirtualValues& values) override {
    // Converted before anything is stored: a bad value raises while all columns still have the
    // same length and the undo log is unchanged.
    std::vector<TCell> cells = ConvertRow(values);
    for (size_t c = 0; c < FColumns.size(); ++c) PushCell(c, cells[c]);
    FDeleted.push_back(0);
    // The new record becomes the current one, and its number goes into the log. No copy is needed,
    // since undoing an insert just removes it.
    FCur = PhysicalCount();
    FUndo.push_back({'I', FCur, {}});
  }
  void UpdateRecord(TVirtualValues& values) override {
    std::vector<TCell> cells = ConvertRow(values);
    // The old row has to be copied before the loop below overwrites it. Conversion comes earlier
    // still, so a refused value leaves no log entry.
    FUndo.push_back({'U', FCur, ReadRow(FCur)});
    for (size_t c = 0; c < FColumns.size(); ++c) SetCell(c, FCur, cells[c]);
  }
  void DeleteRecord() override {
    if (FDeleted[Row(FCur)]) throw Exception("Record is deleted");
    FUndo.push_back({'D', FCur, {}});
    // The cells stay in place, so undoing the deletion only has to clear this flag.
    FDeleted[Row(FCur)] = 1;
  }

  bool InTransaction() override { return FInTransaction; }
  void StartTransaction() override {
    ++StartCount;
    FInTransaction = true;
    // Entries from before the transaction are dropped, so a rollback cannot reach behind its
    // start.
    FUndo.clear();
    FMarks.clear();
  }
  void CommitTransaction() override {
    ++CommitCount;
    FInTransaction = false;
    FUndo.clear();
    FMarks.clear();
  }
  void RollbackTransaction() override {
    ++RollbackCount;
    UndoTo(0);
    FInTransaction = false;
    FMarks.clear();
  }
  void Savepoint(int level) override {
    // Cuts off marks deeper than this level and fills skipped levels with the current log size.
    // Resizing leaves an existing entry as it is, so the mark is then set explicitly. With 3
    // entries at level 0 and 5 at level 1, returning to level 0 undoes the last two.
    FMarks.resize(static_cast<size_t>(level) + 1, FUndo.size());
    FMarks[static_cast<size_t>(level)] = FUndo.size();
  }
  void ReleaseSavepoint(int level) override {
    // Removes this mark and the deeper ones but keeps the log entries, because an outer savepoint
    // or the whole transaction may still have to undo them.
    if (static_cast<size_t>(level) < FMarks.size()) FMarks.resize(static_cast<size_t>(level));
  }
  void RollbackToSavepoint(int level) override {
    ++RollbackToCount;
    // The mark is kept, so the same savepoint can be returned to again. A level without a mark
    // undoes nothing, though the call is counted.
    if (static_cast<size_t>(level) < FMarks.size()) UndoTo(FMarks[static_cast<size_t>(level)]);
  }

 protected:
  std::unique_ptr<TVirtualLocalIndex> MakeLocalIndex(const TVirtualConstraint& c) override;

 private:
  // Kind is 'I' for an insert, 'U' for an update and 'D' for a deletion. Row is filled for updates
  // only.
  struct TUndo {
    char Kind;
    int64_t RecNo;
    std::vector<TCell> Row;
  };

  size_t Row(int64_t recNo) const { return static_cast<size_t>(recNo - 1); }
  const TColumn& Col(int32_t f) const { return FColumns[static_cast<size_t>(f)]; }

  void PushCell(size_t c, const TCell& cell) {
    TColumn& col = FColumns[c];
    col.Nulls.push_back(cell.Null ? 1 : 0);
    col.Ints.push_back(cell.I);
    col.Doubles.push_back(cell.D);
    col.Texts.push_back(cell.S);
  }
  void SetCell(size_t c, int64_t recNo, const TCell& cell) {
    TColumn& col = FColumns[c];
    col.Nulls[Row(recNo)] = cell.Null ? 1 : 0;
    col.Ints[Row(recNo)] = cell.I;
    col.Doubles[Row(recNo)] = cell.D;
    col.Texts[Row(recNo)] = cell.S;
  }
  std::vector<TCell> ReadRow(int64_t recNo) const {
    std::vector<TCell> row;
    for (const TColumn& col : FColumns)
      row.push_back({col.Nulls[Row(recNo)] != 0, col.Ints[Row(recNo)],
                     col.Doubles[Row(recNo)], col.Texts[Row(recNo)]});
    return row;
  }

  // The values in the columns' kinds; a value that does not fit raises, naming the column.
  std::vector<TCell> ConvertRow(TVirtualValues& values) {
    // The count must match exactly, because values and columns are paired by position below.
    if (values.size() != FColumns.size()) throw Exception("Wrong number of values");
    std::vector<TCell> cells(FColumns.size());
    for (size_t c = 0; c < FColumns.size(); ++c) {
      TCell& cell = cells[c];
      const TVirtualValue& v = values[c];
      const std::string& name = FDefs[c].Name;
      if (v.ValueType == vtNull) {
        // Raised before any column is touched, as this method only fills local cells.
        if (FDefs[c].Required) throw Exception("Field " + name + " is required");
        continue;
      }
      Variant r;
      if (!ConvertConstraintValue(static_cast<int32_t>(c), v, r) || r.IsNull())
        throw EConvertError("Value is not valid for field " + name);
      cell.Null = false;
      switch (FColumns[c].Kind) {
        case mkInteger:
          if (r.VType() == varDouble) {
            double d = r.AsDouble();
            // The cast cuts off the fraction, so only whole numbers survive the way there and
            // back: 3.0 is stored as 3, while 2.5 becomes 2 and is refused.
            if (d != static_cast<double>(static_cast<int64_t>(d)))
              throw EConvertError("Value is not valid for field " + name);
            cell.I = static_cast<int64_t>(d);
          } else {
            cell.I = r.AsInt64();
          }
          break;
        case mkFloat: case mkDate: cell.D = r.AsDouble(); break;
        case mkText: case mkWideText: cell.S = r.AsString(); break;
        case mkBlob: {
          auto b = r.Array()->Bytes();
          cell.S.assign(reinterpret_cast<const char*>(b.data()), b.size());
          break;
        }
      }
    }
    return cells;
  }

  void UndoTo(size_t mark) {
    // Undone newest first. If record 6 was inserted and then updated, the update is taken back
    // while the record still exists, and only then is it removed. An insert can be undone by
    // popping the ends only because all later inserts are already gone.
    while (FUndo.size() > mark) {
      TUndo& u = FUndo.back();
      if (u.Kind == 'I') {
        // Inserted records are the last ones: drop them again.
        for (TColumn& col : FColumns) {
          col.Nulls.pop_back();
          col.Ints.pop_back();
          col.Doubles.pop_back();
          col.Texts.pop_back();
        }
        FDeleted.pop_back();
      } else if (u.Kind == 'D') {
        FDeleted[Row(u.RecNo)] = 0;
      } else {
        for (size_t c = 0; c < FColumns.size(); ++c) SetCell(c, u.RecNo, u.Row[c]);
      }
      // The entry is removed last, since u refers to it in the vector.
      FUndo.pop_back();
    }
    // What the indexes and plans were built on is gone.
    ResetPlans();
  }

  std::vector<TColumnDef> FDefs;
  std::vector<TColumn> FColumns;
  // One byte per physical record, 1 for deleted. Its size defines PhysicalCount, so it must grow
  // and shrink together with the columns.
  std::vector<uint8_t> FDeleted;
  // The current record, counted from 1; 0 is before the first, and anything above PhysicalCount is
  // the end.
  int64_t FCur = 0;
  bool FInTransaction = false;
  std::vector<TUndo> FUndo;
  // Indexed by savepoint level; each entry is the size FUndo had when that savepoint was set.
  std::vector<size_t> FMarks;
};

// An index of the live records, sorted by one column; NULL keys first.
class TMemLocalIndex : public TVirtualLocalIndex {
 public:
  explicit TMemLocalIndex(TMemVirtualData* data)
      : TVirtualLocalIndex(data, static_cast<int32_t>(data->PhysicalCount())), FData(data) {}
  // Keeps only the live records (the source knows which are deleted).
  void Fill(const std::vector<int64_t>& live) {
    FRecs.clear();
    for (int64_t r : live) FRecs.push_back({FData, r});
    // The pointers are collected in a second loop, once FRecs has its final size. Taken while it
    // was still growing, they would dangle after a reallocation. Items is left in record order
    // here, not in key order.
    Items.clear();
    for (TMemIndexRec& rec : FRecs) Items.push_back(&rec);
  }

  int32_t GetKeyField(int32_t fieldNo) const override { return fieldNo; }
  const void* GetItemRecord(void* item) const override { return item; }
  int CompareItems(int32_t f, void* a, void* b, uint8_t collation, const std::string&) override {
    const auto* x = static_cast<const TMemIndexRec*>(a);
    const auto* y = static_cast<const TMemIndexRec*>(b);
    bool xn = FData->CellNull(f, x->RecNo), yn = FData->CellNull(f, y->RecNo);
    // Set on each call, whatever the outcome, so that NULL keys can be told from ordinary ones
    // after the comparison.
    FirstItemNull = xn;
    SecondItemNull = yn;
    // A NULL sorts before every value, and two NULLs are equal. FindFirstKeyPosition depends on
    // this order.
    if (xn || yn) return xn == yn ? 0 : (xn ? -1 : 1);
    switch (FData->KindOf(f)) {
      case TMemVirtualData::mkInteger: {
        int64_t i = FData->CellInt(f, x->RecNo), j = FData->CellInt(f, y->RecNo);
        return i < j ? -1 : (i > j ? 1 : 0);
      }
      case TMemVirtualData::mkFloat: case TMemVirtualData::mkDate: {
        double i = FData->CellDouble(f, x->RecNo), j = FData->CellDouble(f, y->RecNo);
        return i < j ? -1 : (i > j ? 1 : 0);
      }
      default:
        // Text and blob columns both end here and use the collation that was passed in.
        return VirtualCompareText(FData->CellText(f, x->RecNo), FData->CellText(f, y->RecNo),
                                  collation);
    }
  }
  bool IsIntegerKey(int32_t f) const override {
    return FData->KindOf(f) == TMemVirtualData::mkInteger;
  }
  bool IsDateTimeKey(int32_t f) const override {
    return FData->KindOf(f) == TMemVirtualData::mkDate;
  }
  bool IsFloatKey(int32_t f) const override {
    return FData->KindOf(f) == TMemVirtualData::mkFloat;
  }
  bool IsAnsiStringKey(int32_t f) const override {
    return FData->KindOf(f) == TMemVirtualData::mkText;
  }
  bool IsWideStringKey(int32_t f) const override {
    return FData->KindOf(f) == TMemVirtualData::mkWideText;
  }
  int64_t GetItemRecNo(void* item) const override {
    return static_cast<const TMemIndexRec*>(item)->RecNo;
  }

 protected:
  int32_t FindFirstKeyPosition(int32_t f) override {
    // Counts the NULL keys at the front, which needs Items to be sorted by f already. For keys
    // NULL, NULL, 3, 7 the result is 2; if all keys are NULL it is Count().
    int32_t p = 0;
    while (p < Count() && FData->CellNull(f, static_cast<TMemIndexRec*>(GetItem(p))->RecNo)) ++p;
    return p;
  }

 private:
  TMemVirtualData* FData;
  // Holds the records that Items points to, so it must not grow or shrink between two calls of
  // Fill.
  std::vector<TMemIndexRec> FRecs;
};

inline std::unique_ptr<TVirtualLocalIndex> TMemVirtualData::MakeLocalIndex(
    const TVirtualConstraint&) {
  ++IndexBuilds;
  auto index = std::make_unique<TMemLocalIndex>(this);
  // The constraint is not used: the index covers all live records. Positions become record numbers
  // by adding 1, so with the second of three records deleted the list is 1, 3.
  std::vector<int64_t> live;
  live.reserve(FDeleted.size());
  for (size_t i = 0; i < FDeleted.size(); ++i)
    if (!FDeleted[i]) live.push_back(static_cast<int64_t>(i) + 1);
  index->Fill(live);
  return index;
}

inline int64_t TMemFieldAccessor::GetAsInt64(int32_t f, const void* item) const {
  const auto* rec = static_cast<const TMemIndexRec*>(item);
  return rec->Data->CellInt(f, rec->RecNo);
}
inline double TMemFieldAccessor::GetAsDouble(int32_t f, const void* item) const {
  const auto* rec = static_cast<const TMemIndexRec*>(item);
  // An integer column keeps its values in Ints and has only zeros in Doubles, so it has to be read
  // from there and converted.
  if (rec->Data->KindOf(f) == TMemVirtualData::mkInteger)
    return static_cast<double>(rec->Data->CellInt(f, rec->RecNo));
  return rec->Data->CellDouble(f, rec->RecNo);
}
inline void TMemFieldAccessor::GetAsAnsiString(std::string& text, int32_t f,
                                               const void* item) const {
  const auto* rec = static_cast<const TMemIndexRec*>(item);
  text = rec->Data->CellText(f, rec->RecNo);
}

// A connection side for the tests: the linked engine's entry points and a list of tables.
class TTestVirtualHost : public TVirtualTableHost {
 public:
  TTestVirtualHost() {
    FAPI.Direct = true;
    // The entry points are loaded here, before Open calls through them.
    FAPI.Load();
    FillVirtualModule(FModule);
  }
  ~TTestVirtualHost() override {
    // The database goes first, while the tables its module refers to still exist. Clearing the
    // tables explicitly is necessary because FAPI is declared after Tables and would otherwise be
    // destroyed before them.
    Close();
    Tables.Items.clear();  // before the entry points they free their messages through
  }

  TSQLite3API& GetAPI() override { return FAPI; }
  bool UseUnicode() const override { return Unicode; }
  bool AnsiText() const override { return Ansi; }
  // With KeepText, blob text that is well-formed UTF-8 goes to SQLite as it is (as the DBF
  // connection's types do).
  bool KeepsBlobText(std::string_view bytes) const override {
    return KeepText && IsValidUTF8(bytes);
  }
  TSQLiteVirtualTable* FindVirtualTable(bool, const std::vector<std::string>& args) override {
    // SQLite passes the module name, the database name and the table name, in that order, so fewer
    // than three cannot name a table. "main" is turned into the empty schema under which Register
    // stores its tables.
    if (args.size() < 3) return nullptr;
    std::string schema = SameText(args[1], "main") ? std::string() : args[1];
    return Tables.Find(schema, args[2]);
  }

  sqlite3* Open() {
    if (FAPI.sqlite3_open(":memory:", &Db) != SQLITE_OK) throw Exception("open failed");
    FAPI.DatabaseHandle = Db;
    // SQLite keeps the addresses of both the module and this host, so the host must stay where it
    // is while the database is open. No destructor is passed, which leaves ownership here.
    if (FAPI.sqlite3_create_module_v2(Db, "LiteModule", &FModule, this, nullptr) != SQLITE_OK)
      throw Exception("create_module failed");
    return Db;
  }
  void Close() {
    if (Db) FAPI.sqlite3_close(Db);
    // Reset so that the destructor can call Close again after a test has already done so.
    Db = nullptr;
  }
  TSQLiteVirtualTable* Register(const std::string& name, std::unique_ptr<TVirtualData> data) {
    // Only adds the table to the list that FindVirtualTable searches. The returned pointer is
    // borrowed and stays valid as the list grows, because each table is held through its own
    // unique_ptr.
    Tables.Add(std::make_unique<TSQLiteVirtualTable>(this, "", name, std::move(data)));
    return Tables.Items.back().get();
  }

  sqlite3* Db = nullptr;
  TSQLiteVirtualTables Tables;
  // Tests change these three flags directly; the overrides above read them at each call.
  bool Unicode = true;
  bool Ansi = false;
  bool KeepText = false;

 private:
  TSQLite3API FAPI;
  sqlite3_module FModule{};
};

}  // namespace travo::testing
