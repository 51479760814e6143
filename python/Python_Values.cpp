#include "python/Python_Values.h"

#include <datetime.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "foundation/CRTimeStamp.h"
#include "platform/Endian.h"
#include "platform/Format.h"
#include "platform/SysUtils.h"
#include "python/Python_Binary.h"
#include "python/Python_DateTime.h"
#include "python/Python_Module.h"
#include "typemap/CRDataTypeMap.h"

namespace travo {

namespace {

constexpr const char* SCannotCreateInt = "cannot create int object from the value";
constexpr const char* SCannotCreateFloat = "cannot create float object from the value";
constexpr const char* SCannotCreateUnicode = "cannot create Unicode object from the value";
constexpr const char* SCannotCreateBytes = "cannot create bytes object from the value";
constexpr const char* SCannotCreateBinary = "cannot create Binary object from the value";
constexpr const char* SUnsupportedValueType = "unsupported value type";

constexpr const char* SValueFromInt = "cannot create value from the int object";
constexpr const char* SValueFromFloat = "cannot create value from the float object";
constexpr const char* SValueFromUnicode = "cannot create value from the Unicode object";
constexpr const char* SValueFromDate = "cannot create value from the datetime.date object";
constexpr const char* SValueFromTime = "cannot create value from the datetime.time object";
constexpr const char* SValueFromDateTime =
    "cannot create value from the datetime.datetime object";
constexpr const char* SValueFromBool = "cannot create value from the bool object";

constexpr const char* SIncorrectInputSizes = "incorrect number of inputsizes, expected %d";
constexpr const char* SInvalidInputSize = "invalid inputsize, must be an `int` or Type Object";
constexpr const char* SIncorrectParamCount = "incorrect number of parameter values";
constexpr const char* SParamNotFound = "parameter `%s` not found";
constexpr const char* SInvalidParamType = "invalid param type";
constexpr const char* SInvalidParamValue = "invalid parameter value";

TPythonDateTime_CAPI& DateTimeTypes() {
  TPythonDateTime_CAPI* access = DateTimeCAPI();
  if (!access) throw EPythonRaise("ImportError", "the datetime module is not available");
  return *access;
}

PyRef MakeDate(int year, int month, int day) {
  return Check(PyObject_CallFunction(DateTimeTypes().Date.Get(), "iii", year, month, day));
}

PyRef MakeTime(int hour, int minute, int second, long micro) {
  return Check(PyObject_CallFunction(DateTimeTypes().Time.Get(), "iiii", hour, minute, second,
                                     static_cast<int>(micro)));
}

PyRef MakeDateTime(int year, int month, int day, int hour, int minute, int second, long micro) {
  return Check(PyObject_CallFunction(DateTimeTypes().DateTime.Get(), "iiiiiii", year, month, day,
                                     hour, minute, second, static_cast<int>(micro)));
}

TSQLTimeStamp LoadTimeStamp(const uint8_t* p) {
  TSQLTimeStamp ts;
  std::memcpy(&ts, p, sizeof ts);
  return ts;
}

PyRef Utf8ToPython(const void* p, int64_t length) {
  return Check(PyUnicode_DecodeUTF8(static_cast<const char*>(p), static_cast<Py_ssize_t>(length),
                                    nullptr));
}

PyRef Utf16ToPython(const void* p, int64_t chars) {
  int byteOrder = -1;  // little-endian, as record buffers hold UTF-16
  return Check(PyUnicode_DecodeUTF16(static_cast<const char*>(p),
                                     static_cast<Py_ssize_t>(chars * 2), nullptr, &byteOrder));
}

PyRef BytesToPython(const void* p, int64_t length) {
  if (length < 0) length = 0;
  return Check(PyBytes_FromStringAndSize(static_cast<const char*>(p),
                                         static_cast<Py_ssize_t>(length)));
}

PyRef MakeBinary(PyRef bytes) {
  PyTypeObject* type = BinaryTypeObject();
  if (!type) throw Exception(SCannotCreateBinary);
  return Check(PyObject_CallOneArg(reinterpret_cast<PyObject*>(type), bytes.Get()));
}

TBlob* BlobOfCell(const uint8_t* cell) { return static_cast<TBlob*>(LoadCellPointer(cell)); }

// The bytes of a blob, read straight into a new bytes object.
PyRef BlobBytes(const TBlob& blob) {
  const uint32_t size = blob.GetSize();
  PyRef bytes = Check(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size)));
  if (size > 0) blob.Read(0, size, PyBytes_AS_STRING(bytes.Get()));
  return bytes;
}

PyRef TextBlobToPython(const TBlob* blob) {
  if (!blob || blob->IsNull()) return PyRef::Borrow(Py_None);
  if (blob->IsUnicode()) {
    const std::u16string text = blob->GetAsWideString();
    return Utf16ToPython(text.data(), static_cast<int64_t>(text.size()));
  }
  PyRef bytes = BlobBytes(*blob);
  return Utf8ToPython(PyBytes_AS_STRING(bytes.Get()), PyBytes_GET_SIZE(bytes.Get()));
}

PyRef WideTextBlobToPython(const TBlob* blob) {
  if (!blob || blob->IsNull()) return PyRef::Borrow(Py_None);
  const std::u16string text = blob->GetAsWideString();
  return Utf16ToPython(text.data(), static_cast<int64_t>(text.size()));
}

// Day number (1 = 0001-01-01) to its calendar date.
void DecodeDayNumber(int64_t dayNumber, int& year, int& month, int& day) {
  DecodeDate(static_cast<double>(dayNumber - DateDelta), year, month, day);
}

bool IsDateKind(TDataKind kind) { return kind == dkDate || kind == dkTime || kind == dkDateTime; }

TDateConvertMode DateModeOf(TDataKind kind) {
  return kind == dkDate ? dcmDate : kind == dkTime ? dcmTime : dcmDateTime;
}

// A stored date-time double in the external form of a date, time or date-time kind.
void GetDateFromBufOf(TDataKind kind, const uint8_t* stored, uint8_t* external) {
  TDataClass::Base().GetDateFromBuf(stored, external, false, DateModeOf(kind));
}

}  // namespace

TPythonValues::TPythonValues(const TPythonModule& module) : ValueBuffer(1024), FModule(module) {}

TPythonValues::~TPythonValues() = default;

void TPythonValues::GrowValueBuffer(size_t size) {
  if (ValueBuffer.size() < size) ValueBuffer.resize(size);
}

// Fetch --------------------------------------------------------------------------------------

PyRef TPythonValues::ValueToPython(const uint8_t* ptr, TPythonType kind, TDataKind dataKind,
                                   TDataKind, int32_t length) {
  switch (kind) {
    case ptUnknown:
    case ptNone:
      return PyRef::Borrow(Py_None);
    case ptLong:
      switch (dataKind) {
        case dkTinyInt: return Check(PyLong_FromLong(static_cast<int8_t>(ptr[0])));
        case dkSmallInt: return Check(PyLong_FromLong(static_cast<int16_t>(LoadLE16(ptr))));
        case dkInteger: return Check(PyLong_FromLong(static_cast<int32_t>(LoadLE32(ptr))));
        case dkBigInt:
          return Check(PyLong_FromLongLong(static_cast<long long>(LoadLE64(ptr))));
        case dkByte: return Check(PyLong_FromLong(ptr[0]));
        case dkWord: return Check(PyLong_FromLong(LoadLE16(ptr)));
        case dkLongWord: return Check(PyLong_FromUnsignedLong(LoadLE32(ptr)));
        case dkUBigInt: return Check(PyLong_FromUnsignedLongLong(LoadLE64(ptr)));
        default: throw Exception(SCannotCreateInt);
      }
    case ptFloat: {
      switch (dataKind) {
        case dkReal: {
          float f;
          std::memcpy(&f, ptr, sizeof f);
          return Check(PyFloat_FromDouble(f));
        }
        case dkFloat:
        case dkExtended:
        // Currency is held as a double by the record layer; it comes back as that double.
        case dkMoney:
          return Check(PyFloat_FromDouble(LoadLEDouble(ptr)));
        default:
          throw Exception(SCannotCreateFloat);
      }
    }
    case ptUnicode:
      switch (dataKind) {
        case dkVarChar:
        case dkChar:
        case dkGuid:
          return Utf8ToPython(ptr, length);
        case dkExtVarChar: {
          const void* text = LoadCellPointer(ptr);
          return Utf8ToPython(text ? text : "", text ? length : 0);
        }
        case dkWVarChar:
        case dkWChar:
          return Utf16ToPython(ptr, length);
        case dkExtWVarChar: {
          const void* text = LoadCellPointer(ptr);
          return Utf16ToPython(text ? text : u"", text ? length : 0);
        }
        case dkText: return TextBlobToPython(BlobOfCell(ptr));
        case dkWText: return WideTextBlobToPython(BlobOfCell(ptr));
        default: throw Exception(SCannotCreateUnicode);
      }
    case ptBytes:
    case ptBinary: {
      PyRef bytes;
      switch (dataKind) {
        case dkBytes:
        case dkVarBytes:
          bytes = BytesToPython(ptr, length);
          break;
        case dkExtVarBytes: {
          const void* data = LoadCellPointer(ptr);
          bytes = BytesToPython(data ? data : "", data ? length : 0);
          break;
        }
        case dkBlob: {
          const TBlob* blob = BlobOfCell(ptr);
          if (!blob || blob->IsNull()) return PyRef::Borrow(Py_None);
          bytes = BlobBytes(*blob);
          break;
        }
        default:
          throw Exception(kind == ptBytes ? SCannotCreateBytes : SCannotCreateBinary);
      }
      return kind == ptBytes ? std::move(bytes) : MakeBinary(std::move(bytes));
    }
    case ptDate: {
      if (dataKind != dkDate) break;
      int y = 0, m = 0, d = 0;
      DecodeDayNumber(static_cast<int32_t>(LoadLE32(ptr)), y, m, d);
      return MakeDate(y, m, d);
    }
    case ptTime:
      switch (dataKind) {
        case dkTime: {
          const int32_t ms = static_cast<int32_t>(LoadLE32(ptr));
          return MakeTime(ms / 3600000, ms / 60000 % 60, ms / 1000 % 60, (ms % 1000) * 1000L);
        }
        case dkTimeStamp:
        case dkTimeStampTime: {
          const TSQLTimeStamp ts = LoadTimeStamp(ptr);
          return MakeTime(ts.Hour, ts.Minute, ts.Second, static_cast<long>(ts.Fractions));
        }
        case dkTimeRecord: {
          const uint32_t fraction = LoadLE32(ptr + 8);
          return MakeTime(static_cast<int16_t>(LoadLE16(ptr)),
                          static_cast<int16_t>(LoadLE16(ptr + 2)),
                          static_cast<int16_t>(LoadLE16(ptr + 4)), static_cast<long>(fraction));
        }
        default:
          break;
      }
      break;
    case ptDateTime:
      switch (dataKind) {
        case dkDateTime: {
          const double msValue = std::trunc(LoadLEDouble(ptr));
          if (!std::isfinite(msValue)) throw Exception(SUnsupportedValueType);
          const int64_t ms = static_cast<int64_t>(msValue);
          int64_t dayNumber = ms / MSecsPerDay;
          int64_t time = ms % MSecsPerDay;
          if (time < 0) {
            time += MSecsPerDay;
            --dayNumber;
          }
          int y = 0, m = 0, d = 0;
          DecodeDayNumber(dayNumber, y, m, d);
          const int t = static_cast<int>(time);
          return MakeDateTime(y, m, d, t / 3600000, t / 60000 % 60, t / 1000 % 60,
                              (t % 1000) * 1000L);
        }
        case dkTimeStamp: {
          const TSQLTimeStamp ts = LoadTimeStamp(ptr);
          return MakeDateTime(ts.Year, ts.Month, ts.Day, ts.Hour, ts.Minute, ts.Second,
                              static_cast<long>(ts.Fractions));
        }
        default:
          break;
      }
      break;
    case ptBool:
      if (dataKind == dkBoolean) return PyRef::Borrow(LoadLE16(ptr) != 0 ? Py_True : Py_False);
      break;
    default:
      break;
  }
  throw Exception(SUnsupportedValueType);
}

PyRef TPythonValues::FieldToPython(TCRRecordSet& recordSet, const TCRFieldDesc& field,
                                   uint8_t* record) {
  if (recordSet.GetNull(field, record)) return PyRef::Borrow(Py_None);
  TDataKind kind = field.DataType;
  const uint8_t* ptr = nullptr;
  int32_t length = 0;
  const bool mapped = field.Converter != nullptr;
  if (mapped || IsDateKind(kind) || field.HasParent) {
    // The record set converts these into the value buffer: the external forms of dates and
    // times, or the mapped kind of a type-cast rule.
    if (mapped) kind = field.GetDataType();
    // Room for the longest external form: a length of 0 means the value's own stored length,
    // which a 16-bit length word bounds.
    const int32_t declared = std::max<int32_t>(field.GetLength(), field.Length);
    const int32_t chars = (field.GetLength() == 0 || field.Length == 0) ? 65535 : declared;
    GrowValueBuffer((static_cast<size_t>(chars) + 1) * 4 + 64);
    uint16_t len = 0;
    bool isNull = false;
    recordSet.GetField(field, record, ValueBuffer.data(), len, mapped, isNull);
    if (isNull) return PyRef::Borrow(Py_None);
    ptr = ValueBuffer.data();
    length = len;
    if (kind == dkExtVarChar || kind == dkExtWVarChar || kind == dkExtVarBytes)
      // Converted heap values are delivered in place, as their plain kinds.
      kind = TData::PlainKind(kind);
  } else {
    ptr = record + field.DataOffset;
    if (field.HasValueLen)
      length = LoadLE16(record + field.Offset);
    else if (kind == dkChar || kind == dkWChar || kind == dkBytes)
      length = field.Length;
    if (field.Fixed && recordSet.TrimFixedChar) {
      // Trailing blanks of fixed-length text are padding.
      if (kind == dkChar || kind == dkVarChar) {
        while (length > 0 && ptr[length - 1] == ' ') --length;
      } else if (kind == dkWChar || kind == dkWVarChar) {
        while (length > 0 && LoadLE16(ptr + 2 * (length - 1)) == u' ') --length;
      }
    }
  }
  const TPythonType pythonKind = FModule.DataTypeToPythonType(kind, field.SubDataType);
  return ValueToPython(ptr, pythonKind, kind, field.SubDataType, length);
}

PyRef TPythonValues::RowToPython(TCRRecordSet& recordSet, uint8_t* record) {
  const int count = recordSet.FieldDescs->Count();
  PyRef row = Check(PyTuple_New(count));
  for (int i = 0; i < count; ++i)
    PyTuple_SET_ITEM(row.Get(), i,
                     FieldToPython(recordSet, *recordSet.CRField(i), record).Release());
  return row;
}

PyRef TPythonValues::Fetch(TCRRecordSet& recordSet, TPythonFetchMode mode, int32_t count,
                           int32_t& rowNumber) {
  if (!FRecord || FRecordSize != recordSet.RecordSize) {
    FRecord.reset(recordSet.AllocRecBuf());
    FRecordSize = recordSet.RecordSize;
    std::memset(FRecord.get(), 0, static_cast<size_t>(FRecordSize));
  }
  PyRef list;
  if (mode != fmOne) list = Check(PyList_New(0));
  PyRef pending;
  int32_t read = 0;
  while (!recordSet.GetEof()) {
    if (mode != fmAll && read >= count) break;
    recordSet.GetNextRecord(FRecord.get());
    if (recordSet.GetEof()) break;
    if (pending) {
      CheckStatus(PyList_Append(list.Get(), pending.Get()));
      pending.Reset();
    }
    pending = RowToPython(recordSet, FRecord.get());
    ++read;
    ++rowNumber;
  }
  if (mode == fmOne) return pending ? std::move(pending) : PyRef::Borrow(Py_None);
  if (pending) CheckStatus(PyList_Append(list.Get(), pending.Get()));
  return list;
}

PyRef TPythonValues::ParamsToPython(TCRCommand& command) {
  const int count = command.Params.Count();
  if (count == 0) return PyRef::Borrow(Py_None);
  PyRef result = Check(PyTuple_New(count));
  for (int i = 0; i < count; ++i) {
    const TParamDesc& param = *command.Params[i];
    PyTuple_SET_ITEM(result.Get(), i, ParamValueToPython(param).Release());
  }
  return result;
}

PyRef TPythonValues::ParamValueToPython(const TParamDesc& param) {
  const TDataKind kind = param.GetDataType();
  const TPythonType pythonKind = FModule.DataTypeToPythonType(kind, 0);
  if (param.IsBlobDataType()) {
    // The value is the parameter's blob; its cell is what the record layer would hold.
    uint8_t cell[8];
    TSharedObject* blob = param.GetObject();
    if (!blob) return PyRef::Borrow(Py_None);
    StoreCellPointer(cell, blob);
    return ValueToPython(cell, pythonKind, kind, 0, 0);
  }
  const Variant value = param.GetValue();
  if (VarIsNull(value) || VarIsEmpty(value)) return PyRef::Borrow(Py_None);
  // The value is written in the form its data kind has in a record buffer, so that it is read
  // like a field: never beyond what the variant holds.
  uint8_t buffer[16] = {};
  switch (pythonKind) {
    case ptLong: {
      const uint64_t bits = kind == dkUBigInt ? value.AsUInt64()
                                              : static_cast<uint64_t>(value.AsInt64());
      StoreLE64(buffer, bits);  // little-endian: every narrower width reads its low bytes
      return ValueToPython(buffer, pythonKind, kind, 0, 0);
    }
    case ptFloat:
      if (kind == dkReal) {
        const float f = value.AsSingle();
        std::memcpy(buffer, &f, sizeof f);
      } else {
        StoreLEDouble(buffer, value.AsDouble());
      }
      return ValueToPython(buffer, pythonKind, kind, 0, 0);
    case ptUnicode: {
      const std::string text = value.AsString();
      return Utf8ToPython(text.data(), static_cast<int64_t>(text.size()));
    }
    case ptBytes:
    case ptBinary: {
      const TBytes bytes = VarArrayToBytes(value);
      return ValueToPython(bytes.data(), pythonKind, dkBytes, 0,
                           static_cast<int32_t>(bytes.size()));
    }
    case ptBool:
      StoreLE16(buffer, value.AsBoolean() ? 0xFFFF : 0);
      return ValueToPython(buffer, pythonKind, kind, 0, 0);
    case ptDate:
    case ptTime:
    case ptDateTime:
      if (kind == dkDate || kind == dkTime || kind == dkDateTime) {
        // The external forms: day number, milliseconds of the day, milliseconds.
        StoreLEDouble(buffer, value.AsDateTime());
        uint8_t external[8];
        GetDateFromBufOf(kind, buffer, external);
        return ValueToPython(external, pythonKind, kind, 0, 0);
      } else {
        const TSQLTimeStamp ts = VarToSQLTimeStamp(value);
        std::memcpy(buffer, &ts, sizeof ts);
        return ValueToPython(buffer, pythonKind, kind, 0, 0);
      }
    default:
      return PyRef::Borrow(Py_None);
  }
}

// Parameters ---------------------------------------------------------------------------------

void TPythonValues::SetInputSizes(PyObject* args) {
  if (!args || PyTuple_GET_SIZE(args) == 0) {
    FInputSizes = TPythonSequence();
    return;
  }
  PyObject* first = PyTuple_GET_ITEM(args, 0);
  FInputSizes = TPythonSequence(PyTuple_Check(first) ? first : args);
}

void TPythonValues::SetInputSize(TPythonParamInfo& info, int64_t position) const {
  info.Kind = ptUnknown;
  info.Size = 0;
  if (FInputSizes.Empty()) return;
  PyObject* entry = FInputSizes.Item(position);
  if (entry == Py_None) return;
  if (PyLong_Check(entry) && !PyBool_Check(entry)) {
    const long size = PyLong_AsLong(entry);
    if (size == -1 && PyErr_Occurred()) {
      PyErr_Clear();
      throw Exception(SInvalidInputSize);
    }
    info.Kind = ptUnicode;
    info.Size = static_cast<int32_t>(std::clamp<long>(size, INT32_MIN, INT32_MAX));
    return;
  }
  if (PyType_Check(entry)) {
    info.Kind = GetPythonTypeOfType(reinterpret_cast<PyTypeObject*>(entry));
    return;
  }
  throw Exception(SInvalidInputSize);
}

TPytonValueInfo TPythonValues::GetValueInfo(PyObject* object) const {
  TPytonValueInfo info;
  info.Object = object;
  info.Kind = GetPythonType(object);
  switch (info.Kind) {
    case ptUnicode: {
      Py_ssize_t size = 0;
      if (!PyUnicode_AsUTF8AndSize(object, &size)) throw EPythonError();
      info.Size = size;
      break;
    }
    case ptBytes:
      info.Size = PyBytes_GET_SIZE(object);
      break;
    case ptBinary: {
      PyRef bytes = BinaryBytes(object);
      info.Size = PyBytes_GET_SIZE(bytes.Get());
      break;
    }
    default:
      break;
  }
  return info;
}

void TPythonValues::ClearParams() {
  FParams = TPythonParamInfoRec();
  FWrapped.clear();
  FHeld.Reset();
}

void TPythonValues::CheckNoParameters(TCRCommand& command) {
  ClearParams();
  FParams.Rows = 1;
  if (command.Params.Count() > 0) throw Exception(SIncorrectParamCount);
}

void TPythonValues::BindParameters(TCRCommand& command, PyObject* parameters, bool many) {
  ClearParams();
  const int paramCount = command.Params.Count();
  if (!FInputSizes.Empty() && FInputSizes.Count() != paramCount)
    throw Exception(Format(SIncorrectInputSizes, {paramCount}));
  FWrapped.emplace_back(parameters);
  const TPythonSequence& outer = FWrapped.front();
  const int64_t rows = many ? outer.Count() : 1;
  FParams.Params.resize(static_cast<size_t>(paramCount));
  for (int k = 0; k < paramCount; ++k) {
    SetInputSize(FParams.Params[static_cast<size_t>(k)], k);
    FParams.Params[static_cast<size_t>(k)].Values.resize(static_cast<size_t>(rows));
  }
  FParams.Rows = rows;
  if (!many) {
    BindRow(command, outer, 0);
    return;
  }
  FWrapped.reserve(static_cast<size_t>(rows) + 1);
  for (int64_t i = 0; i < rows; ++i) {
    PyObject* item = FWrapped.front().Item(i);
    FWrapped.emplace_back(item);
    BindRow(command, FWrapped.back(), i);
  }
}

void TPythonValues::BindRow(TCRCommand& command, const TPythonSequence& row, int64_t rowIndex) {
  const int paramCount = command.Params.Count();
  if (row.Count() != paramCount) throw Exception(SIncorrectParamCount);
  std::string name;
  for (int64_t k = 0; k < row.Count(); ++k) {
    PyObject* item = row.Item(k, &name);
    int64_t index = k;
    if (!name.empty()) {
      index = command.Params.FindParamIndex(name);
      if (index < 0) throw Exception(Format(SParamNotFound, {name}));
    }
    FParams.Params[static_cast<size_t>(index)].Values[static_cast<size_t>(rowIndex)] =
        GetValueInfo(item);
  }
}

void TPythonValues::PutParams(TCRRecordSet& recordSet, int64_t row, bool batch) {
  TCRCommand& command = *recordSet.GetCommand();
  int64_t first = 0, last = 0;
  if (batch) {
    first = 0;
    last = FParams.Rows - 1;
  } else {
    if (row >= FParams.Rows) return;
    first = last = row;
  }
  const int32_t valueCount = batch ? static_cast<int32_t>(std::max<int64_t>(FParams.Rows, 1)) : 1;
  for (int k = 0; k < command.Params.Count() && k < static_cast<int>(FParams.Params.size()); ++k) {
    TParamDesc& param = *command.Params[k];
    const TPythonParamInfo& info = FParams.Params[static_cast<size_t>(k)];
    TPythonType kind = info.Kind;
    int64_t size = info.Size;
    for (int64_t j = first; j <= last; ++j) {
      const TPytonValueInfo& value = info.Values[static_cast<size_t>(j)];
      if (kind == ptUnknown && value.Object && value.Kind != ptNone) kind = value.Kind;
      size = std::max(size, value.Size);
    }
    if (kind == ptUnknown) kind = ptNone;
    const TDataKind dataKind = FModule.PythonTypeToDataType(kind, size);
    param.SetDataType(dataKind);
    param.SetSubDataType(0);
    if (param.GetValueCount() != valueCount) param.SetValueCount(valueCount);
    for (int32_t j = 0; j < valueCount; ++j) param.SetItemNull(j, true);
    if (param.IsBlobDataType()) param.AllocBlobs();
    for (int64_t j = first; j <= last; ++j) {
      PyObject* object = info.Values[static_cast<size_t>(j)].Object;
      if (object) SetParamValue(recordSet, param, batch ? static_cast<int32_t>(j) : 0, object);
    }
  }
}

void TPythonValues::SetParamValue(TCRRecordSet& recordSet, TParamDesc& param, int32_t index,
                                  PyObject* object) {
  const TPythonType kind = GetPythonType(object);
  const TDataKind valueKind =
      kind == ptBinary ? dkBytes : FModule.PythonTypeToDataType(kind, 0);
  if (kind == ptNone) {
    param.SetItemNull(index, true);
    return;
  }
  const uint8_t* ptr = nullptr;
  int32_t size = 0;
  PythonToValue(object, kind, valueKind, ptr, size);
  const TDataKind paramKind = param.GetDataType();
  const bool blobParam = param.IsBlobDataType();
  uint8_t external[16];
  uint8_t stored[16];
  if (valueKind != paramKind) {
    TConverterManager* manager =
        recordSet.MapRules ? recordSet.MapRules->GetConverterManager() : nullptr;
    TOnDemandConverter* converter =
        manager ? manager->FindOnDemandConverter(valueKind, paramKind) : nullptr;
    if (!converter) throw Exception(SInvalidParamType);
    // Converters read and write dates and times in their external forms.
    if (IsDateKind(valueKind)) {
      recordSet.GetDateFromBuf(ptr, external, false, DateModeOf(valueKind));
      ptr = external;
    }
    TConvertInfo info;
    info.StringHeap = recordSet.StringHeap.get();
    info.Source = ptr;
    info.SourceLength = size;
    uint8_t cell[8];
    if (blobParam) {
      StoreCellPointer(cell, param.GetItemObject(index));
      info.Dest = cell;
      info.DestLength = 0;
    } else {
      const size_t capacity =
          std::max<size_t>(ValueBuffer.size(), static_cast<size_t>(size) * 4 + 64);
      if (FConvertBuffer.size() < capacity) FConvertBuffer.resize(capacity);
      info.Dest = FConvertBuffer.data();
      info.DestLength = static_cast<int32_t>(std::min<size_t>(FConvertBuffer.size(), INT32_MAX));
    }
    if (converter->GetProc(info) != csSuccess) throw Exception(SInvalidParamValue);
    ptr = FConvertBuffer.data();
    size = info.DestLength;
    if (!blobParam && IsDateKind(paramKind)) {
      recordSet.PutDateToBuf(stored, FConvertBuffer.data(), false, DateModeOf(paramKind));
      ptr = stored;
    }
  }
  if (blobParam) {
    // An empty value is still a value: the blob must not read as NULL.
    if (auto* blob = dynamic_cast<TBlob*>(param.GetItemObject(index)))
      blob->GetData()->IsNull = false;
    if (param.GetValueCount() <= 1) param.SetNull(false);
    return;
  }
  const TDataKind variantKind =
      (paramKind == dkTimeRecord || paramKind == dkTimeStampTime) ? dkTimeStamp : paramKind;
  Variant value;
  recordSet.GetDataAsVariant(ptr, static_cast<uint16_t>(std::min<int32_t>(size, 65535)),
                             variantKind, 0, false, false, value, false);
  param.SetItemValue(index, value);
}

void TPythonValues::PythonToValue(PyObject* object, TPythonType kind, TDataKind dataKind,
                                  const uint8_t*& ptr, int32_t& size) {
  GrowValueBuffer(16);
  uint8_t* buffer = ValueBuffer.data();
  ptr = buffer;
  size = 0;
  switch (kind) {
    case ptLong: {
      int overflow = 0;
      long long value = PyLong_AsLongLongAndOverflow(object, &overflow);
      if (value == -1 && PyErr_Occurred()) throw EPythonError();
      uint64_t bits = static_cast<uint64_t>(value);
      if (overflow != 0) {
        // Beyond 64 bits no width holds it; an unsigned 64-bit value still fits kind 14.
        unsigned long long u = overflow > 0 && dataKind == dkUBigInt
                                   ? PyLong_AsUnsignedLongLong(object)
                                   : static_cast<unsigned long long>(-1);
        if (overflow < 0 || dataKind != dkUBigInt || (u == static_cast<unsigned long long>(-1) &&
                                                      PyErr_Occurred())) {
          PyErr_Clear();
          throw Exception(SValueFromInt);
        }
        bits = u;
      }
      // The value cut to the width of the kind.
      switch (dataKind) {
        case dkTinyInt:
        case dkByte:
          buffer[0] = static_cast<uint8_t>(bits);
          size = 1;
          return;
        case dkSmallInt:
        case dkWord:
          StoreLE16(buffer, static_cast<uint16_t>(bits));
          size = 2;
          return;
        case dkInteger:
        case dkLongWord:
          StoreLE32(buffer, static_cast<uint32_t>(bits));
          size = 4;
          return;
        case dkBigInt:
        case dkUBigInt:
          StoreLE64(buffer, bits);
          size = 8;
          return;
        default:
          throw Exception(SValueFromInt);
      }
    }
    case ptFloat: {
      const double value = PyFloat_AsDouble(object);
      if (value == -1.0 && PyErr_Occurred()) throw EPythonError();
      switch (dataKind) {
        case dkReal: {
          const float f = static_cast<float>(value);
          std::memcpy(buffer, &f, sizeof f);
          size = 4;
          return;
        }
        case dkFloat:
        case dkExtended:
        case dkMoney:  // held as a double by the record layer
          StoreLEDouble(buffer, value);
          size = 8;
          return;
        default:
          throw Exception(SValueFromFloat);
      }
    }
    case ptUnicode: {
      if (dataKind != dkVarChar) throw Exception(SValueFromUnicode);
      Py_ssize_t length = 0;
      const char* text = PyUnicode_AsUTF8AndSize(object, &length);
      if (!text) throw EPythonError();
      ptr = reinterpret_cast<const uint8_t*>(text);
      size = static_cast<int32_t>(std::min<Py_ssize_t>(length, INT32_MAX));
      return;
    }
    case ptBytes:
      ptr = reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(object));
      size = static_cast<int32_t>(std::min<Py_ssize_t>(PyBytes_GET_SIZE(object), INT32_MAX));
      return;
    case ptBinary:
      FHeld = BinaryBytes(object);
      ptr = reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(FHeld.Get()));
      size = static_cast<int32_t>(std::min<Py_ssize_t>(PyBytes_GET_SIZE(FHeld.Get()), INT32_MAX));
      return;
    case ptDate: {
      const int y = PyDateTime_GET_YEAR(object), m = PyDateTime_GET_MONTH(object),
                d = PyDateTime_GET_DAY(object);
      if (dataKind == dkDate || dataKind == dkDateTime) {
        StoreLEDouble(buffer, EncodeDate(y, m, d));
        size = 8;
        return;
      }
      if (dataKind == dkTimeStamp) {
        TSQLTimeStamp ts{static_cast<uint16_t>(y), static_cast<uint16_t>(m),
                         static_cast<uint16_t>(d), 0, 0, 0, 0};
        std::memcpy(buffer, &ts, sizeof ts);
        size = sizeof ts;
        return;
      }
      throw Exception(SValueFromDate);
    }
    case ptTime: {
      const int h = PyDateTime_TIME_GET_HOUR(object), mi = PyDateTime_TIME_GET_MINUTE(object),
                s = PyDateTime_TIME_GET_SECOND(object),
                us = PyDateTime_TIME_GET_MICROSECOND(object);
      if (dataKind == dkTime || dataKind == dkDateTime) {
        StoreLEDouble(buffer, EncodeTime(h, mi, s, us / 1000));
        size = 8;
        return;
      }
      if (dataKind == dkTimeStamp || dataKind == dkTimeRecord || dataKind == dkTimeStampTime) {
        TSQLTimeStamp ts{1, 1, 1, static_cast<uint16_t>(h), static_cast<uint16_t>(mi),
                         static_cast<uint16_t>(s), static_cast<uint32_t>(us)};
        std::memcpy(buffer, &ts, sizeof ts);
        size = sizeof ts;
        return;
      }
      throw Exception(SValueFromTime);
    }
    case ptDateTime: {
      const int y = PyDateTime_GET_YEAR(object), m = PyDateTime_GET_MONTH(object),
                d = PyDateTime_GET_DAY(object), h = PyDateTime_DATE_GET_HOUR(object),
                mi = PyDateTime_DATE_GET_MINUTE(object), s = PyDateTime_DATE_GET_SECOND(object),
                us = PyDateTime_DATE_GET_MICROSECOND(object);
      if (dataKind == dkDateTime) {
        StoreLEDouble(buffer,
                      ComposeDateTime(EncodeDate(y, m, d), EncodeTime(h, mi, s, us / 1000)));
        size = 8;
        return;
      }
      if (dataKind == dkTimeStamp) {
        TSQLTimeStamp ts{static_cast<uint16_t>(y), static_cast<uint16_t>(m),
                         static_cast<uint16_t>(d), static_cast<uint16_t>(h),
                         static_cast<uint16_t>(mi), static_cast<uint16_t>(s),
                         static_cast<uint32_t>(us)};
        std::memcpy(buffer, &ts, sizeof ts);
        size = sizeof ts;
        return;
      }
      throw Exception(SValueFromDateTime);
    }
    case ptBool:
      if (dataKind != dkBoolean) throw Exception(SValueFromBool);
      // The record layer's true is -1; every reader tests for non-zero.
      StoreLE16(buffer, object == Py_True ? static_cast<uint16_t>(0xFFFF) : 0);
      size = 2;
      return;
    default:
      throw Exception(SUnsupportedValueType);
  }
}

}  // namespace travo
