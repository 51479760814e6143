// The value layers of a cursor: Python objects from the fields of a record set's records (rows
// as tuples), and Python parameter values classified, bound by name or position and put into
// the parameters of the record set's command, one value per parameter or one per row for a
// batch. The cursor owns one TPythonValues and drives it from execute, executemany and the
// fetch calls.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "access/CRAccess.h"
#include "python/Python_Types.h"

namespace travo {

class TPythonModule;

// One parameter value of one row: the object (borrowed from the wrapped parameters, which the
// binder keeps), its kind, and its size (UTF-8 bytes of a str, bytes of bytes and binary).
struct TPytonValueInfo {
  PyObject* Object = nullptr;
  TPythonType Kind = ptUnknown;
  int64_t Size = 0;
};
using TPytonValueInfos = std::vector<TPytonValueInfo>;

// One statement parameter: the kind and size setinputsizes gave (ptUnknown and 0 when none), the
// kind and size settled over every row of executemany, and one value per bound row. RunKind and
// RowKind serve the check of executemany's rows: the kind of the current run of rows and of the
// row being checked.
struct TPythonParamInfo {
  TPythonType Kind = ptUnknown;
  int32_t Size = 0;
  TPythonType RowsKind = ptUnknown;
  int64_t RowsSize = 0;
  TPythonType RunKind = ptUnknown;
  TPythonType RowKind = ptNone;
  TPytonValueInfos Values;
};

struct TPythonParamInfoRec {
  std::vector<TPythonParamInfo> Params;
  int64_t Rows = 0;
  // The rows whose values are bound now: [First, First + Bound); executemany binds its rows a
  // chunk at a time.
  int64_t First = 0;
  int64_t Bound = 0;
};

enum TPythonFetchMode : uint8_t { fmOne, fmMany, fmAll };

class TPythonValues {
 public:
  explicit TPythonValues(const TPythonModule& module);
  ~TPythonValues();
  TPythonValues(const TPythonValues&) = delete;
  TPythonValues& operator=(const TPythonValues&) = delete;

  // ---- fetch ----

  // The Python object of one value at ptr in the form the data kind has in a record buffer (or,
  // for the date and time kinds 21-23, the external form); a new reference.
  PyRef ValueToPython(const uint8_t* ptr, TPythonType kind, TDataKind dataKind, TDataKind subKind,
                      int32_t length);
  // One field of a record: None for null, else the value in its own or its mapped kind.
  PyRef FieldToPython(TCRRecordSet& recordSet, const TCRFieldDesc& field, uint8_t* record);
  // The tuple of every field of a record.
  PyRef RowToPython(TCRRecordSet& recordSet, uint8_t* record);
  // Walks the record set from its current record: one row (the tuple, or None at the end), up to
  // count rows or all rows (a list). rowNumber counts the rows read.
  PyRef Fetch(TCRRecordSet& recordSet, TPythonFetchMode mode, int32_t count, int32_t& rowNumber);
  // The values of the command's parameters after a procedure call, as a tuple in parameter
  // order; None when the command has none.
  PyRef ParamsToPython(TCRCommand& command);

  // ---- parameters ----

  // The arguments of setinputsizes (an empty tuple drops the sizes); used from the next binding.
  void SetInputSizes(PyObject* args);
  bool HasInputSizes() const { return !FInputSizes.Empty(); }
  // Binds a parameters object to the command's parameters: a mapping by name, a sequence by
  // position, a scalar as the one value; with many, each item is one row. Raises the binding's
  // messages, for every row before any runs. Keeps what it wraps until the next binding or
  // Clear. With many, the values of the first chunk's rows (ChunkRows) are bound; BindRows
  // binds the next ones.
  void BindParameters(TCRCommand& command, PyObject* parameters, bool many);
  // Binds the values of rows [first, first + count) of executemany in place of the bound ones.
  void BindRows(TCRCommand& command, int64_t first, int64_t count);
  bool IsRowBound(int64_t row) const {
    return row >= FParams.First && row < FParams.First + FParams.Bound;
  }
  // Rows of executemany bound and run together: their values are held only while they run.
  static constexpr int64_t ManyChunkRows = 4096;
  // The rows of the chunk of executemany that starts at row `first`: at most ManyChunkRows, and
  // never past a row where a parameter's value changes kind (each row binds its values as they
  // are, and a chunk binds one kind per parameter).
  int64_t ChunkRows(int64_t first) const;
  // A statement with parameters run without a parameters object fails rather than reusing
  // bindings left from an earlier run.
  void CheckNoParameters(TCRCommand& command);
  // Rows bound by the last BindParameters (0 for executemany with no rows).
  int64_t RowCount() const { return FParams.Rows; }
  // Puts row `row` (single values) or every bound row (batch) into the command's parameters.
  void PutParams(TCRRecordSet& recordSet, int64_t row, bool batch);
  // Forgets the bound rows (and what they borrowed).
  void ClearParams();
  // The cursor closed while Python code ran in the middle of a binding or a fetch: the call
  // stops at its next check with InterfaceError and this message (nullptr: no longer).
  void Abandon(const char* message) { FAbandoned = message; }
  // Every place where Python code may have run (a value's or a container's own code, an
  // iterator, a collection started by an allocation) checks before it goes on.
  void CheckNotAbandoned() const {
    if (FAbandoned) throw EPythonRaise("InterfaceError", FAbandoned);
  }

  // Scratch bytes, grown as needed and never shrunk nor cleared: every use writes what it reads
  // back (a fresh cursor's buffer of 256 KiB for a value of a few bytes costs no clearing).
  class TScratchBuffer {
   public:
    explicit TScratchBuffer(size_t size) { Grow(size); }
    void Grow(size_t size) {
      if (size <= Size_) return;
      Data_ = std::make_unique_for_overwrite<uint8_t[]>(size);
      Size_ = size;
    }
    uint8_t* data() { return Data_.get(); }
    size_t size() const { return Size_; }

   private:
    std::unique_ptr<uint8_t[]> Data_;
    size_t Size_ = 0;
  };
  // The value buffer (its contents do not survive GrowValueBuffer).
  TScratchBuffer ValueBuffer;

 private:
  PyRef ParamValueToPython(const TParamDesc& param);
  void SetInputSize(TPythonParamInfo& info, int64_t position) const;
  TPytonValueInfo GetValueInfo(PyObject* object) const;
  TPytonValueInfo BufferValueInfo(PyObject* object, bool copy);
  // Checks one row against the command's parameters; with values, stores its value infos at
  // slot, else folds its kinds and sizes into the parameters' RowsKind and RowsSize.
  void BindRow(TCRCommand& command, const TPythonSequence& row, int64_t slot, bool values);
  // The value a mapping gives the parameter at index, by the name of its marker.
  PyRef MappingValue(TCRCommand& command, const TPythonSequence& row, int index);
  void SetParamValue(TCRRecordSet& recordSet, TParamDesc& param, int32_t index,
                     const TPytonValueInfo& value);
  // Writes the value into ValueBuffer (or points at the object's own bytes); gives pointer and
  // size.
  void PythonToValue(PyObject* object, TPythonType kind, TDataKind dataKind, const uint8_t*& ptr,
                     int32_t& size);
  void GrowValueBuffer(size_t size);

  // How one column of the result is read, settled once per statement rather than per value.
  enum TFetchPath : uint8_t {
    fpField,   // through FieldToPython: mapped, child, blob, time kinds
    fpDirect,  // the value's bytes in the record, as FieldToPython's unconverted branch reads them
    fpDate,    // a stored date: its day number straight to a date object
    fpBigInt,  // kind 10 as int
    fpDouble,  // kinds 16, 17, 18 (a double in the record) as float
    fpBool,    // kind 26 as bool
    fpText,    // kind 1 as str, its length word in the record
    fpExtText,  // kind 2 as str, the string-heap buffer its cell points to
    fpMemo      // an 8-bit memo as str, from the blob its cell points to
  };
  struct TFetchColumn {
    const TCRFieldDesc* Field = nullptr;
    TFetchPath Path = fpField;
    TPythonType PythonKind = ptUnknown;
    int32_t Indicator = -1;  // offset of the null mark in the record; -1: ask the record set
    int32_t DataOffset = 0;
    int32_t LengthOffset = 0;
    bool TrimBlanks = false;  // text: trailing blanks are padding
  };
  void BuildFetchPlan(TCRRecordSet& recordSet);
  // The tuple of a record by the plan made last.
  PyRef RowFromPlan(TCRRecordSet& recordSet, uint8_t* record);
  PyRef ColumnToPython(TCRRecordSet& recordSet, const TFetchColumn& column, uint8_t* record);
  // The date object of a stored date (the record's 8 bytes), shared by equal dates.
  PyRef DateToPython(TCRRecordSet& recordSet, const uint8_t* stored);

 public:
  // Fetch settles how each column is read once and keeps it for the record set it was made
  // for: call this whenever a statement runs (the record set describes its fields anew), and
  // before fetching from another record set.
  void ResetFetchPlan();

 private:
  const TPythonModule& FModule;
  std::vector<TFetchColumn> FColumns;
  const TCRRecordSet* FPlanRecordSet = nullptr;  // the record set FColumns was made for
  // Dates met lately, by their stored bytes: a column of dates repeats few values, and an equal
  // date object serves them all.
  struct TDateEntry {
    uint64_t Stored = 0;
    PyRef Date;
  };
  static constexpr size_t DateCacheSize = 1024;  // the hash's top 10 bits
  std::vector<TDateEntry> FDates;
  TPythonSequence FInputSizes;
  TPythonParamInfoRec FParams;
  // The wrapped parameters object and bound rows: they own what the value infos borrow.
  std::vector<TPythonSequence> FWrapped;
  // Rows of executemany whose wrapping made a new container (an iterator drained, an array's
  // list): wrapping them again would not give the same items.
  std::vector<std::pair<int64_t, TPythonSequence>> FMadeRows;
  // The rows of executemany where a parameter's value first has another kind than in the rows
  // before (None fits every kind), ascending.
  std::vector<int64_t> FRunStarts;
  bool FMany = false;
  const char* FAbandoned = nullptr;
  PyRef FHeld;  // the bytes of the binary value being put
  // Values made for the bound rows (copies of other buffers, numbers of other number types, the
  // values looked up in a mapping): they own what the value infos of the bound rows borrow.
  std::vector<PyRef> FHeldValues;
  std::vector<uint8_t> FConvertBuffer;
};

}  // namespace travo
