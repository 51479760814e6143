#include "python/Python_Values.h"

#include <datetime.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "foundation/CRTimeStamp.h"
#include "foundation/MemBlob.h"
#include "platform/Endian.h"
#include "platform/Format.h"
#include "platform/Locale.h"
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
constexpr const char* SIntTooLarge = "Python int too large to convert to SQLite INTEGER";
constexpr const char* SValueFromFloat = "cannot create value from the float object";
constexpr const char* SValueFromUnicode = "cannot create value from the Unicode object";
constexpr const char* SValueFromDate = "cannot create value from the datetime.date object";
constexpr const char* SValueFromTime = "cannot create value from the datetime.time object";
constexpr const char* SValueFromDateTime =
    "cannot create value from the datetime.datetime object";
constexpr const char* SValueFromBool = "cannot create value from the bool object";

constexpr const char* SIncorrectInputSizes = "incorrect number of inputsizes, expected %d";
constexpr const char* SInvalidInputSize = "invalid inputsize, must be an `int` or Type Object";
constexpr const char* SIncorrectBindingCount =
    "Incorrect number of bindings supplied. The current statement uses %d, and there are %d "
    "supplied.";
constexpr const char* SUnsupportedParamType =
    "Error binding parameter %d: type '%s' is not supported";
constexpr const char* SUnsupportedParameters = "parameters are of unsupported type";
constexpr const char* SNoValueForName = "You did not supply a value for binding parameter %s.";
constexpr const char* SNamelessBinding =
    "Binding %d has no name, but you supplied a dictionary (which has only names).";
constexpr const char* SInvalidParamType = "invalid param type";
constexpr const char* SInvalidParamValue = "invalid parameter value";

TPythonDateTime_CAPI& DateTimeTypes() {
  TPythonDateTime_CAPI* access = DateTimeCAPI();
  if (!access) throw EPythonRaise("ImportError", "the datetime module is not available");
  return *access;
}

// Through the module's constructors: the same checks and values as calling the types, without
// building and parsing an argument tuple for every value.
PyRef MakeDate(int year, int month, int day) {
  const TPythonDateTime_CAPI& types = DateTimeTypes();
  return Check(types.Api->Date_FromDate(year, month, day, types.Api->DateType));
}

PyRef MakeTime(int hour, int minute, int second, long micro) {
  const TPythonDateTime_CAPI& types = DateTimeTypes();
  return Check(types.Api->Time_FromTime(hour, minute, second, static_cast<int>(micro), Py_None,
                                        types.Api->TimeType));
}

PyRef MakeDateTime(int year, int month, int day, int hour, int minute, int second, long micro) {
  const TPythonDateTime_CAPI& types = DateTimeTypes();
  return Check(types.Api->DateTime_FromDateAndTime(year, month, day, hour, minute, second,
                                                   static_cast<int>(micro), Py_None,
                                                   types.Api->DateTimeType));
}

// A subclass may read its fields otherwise than the values the object holds (pandas.NaT holds
// 0001-01-01 and reads NaN): such a value is no date, refused as a value of an unsupported type
// rather than stored as what it holds.
bool DateFieldsReadAsHeld(PyObject* object, TPythonType kind) {
  struct TField {
    const char* Name;
    int Held;
  };
  TField fields[7];
  int count = 0;
  if (kind == ptDate || kind == ptDateTime) {
    fields[count++] = {"year", PyDateTime_GET_YEAR(object)};
    fields[count++] = {"month", PyDateTime_GET_MONTH(object)};
    fields[count++] = {"day", PyDateTime_GET_DAY(object)};
  }
  if (kind == ptDateTime) {
    fields[count++] = {"hour", PyDateTime_DATE_GET_HOUR(object)};
    fields[count++] = {"minute", PyDateTime_DATE_GET_MINUTE(object)};
    fields[count++] = {"second", PyDateTime_DATE_GET_SECOND(object)};
    fields[count++] = {"microsecond", PyDateTime_DATE_GET_MICROSECOND(object)};
  } else if (kind == ptTime) {
    fields[count++] = {"hour", PyDateTime_TIME_GET_HOUR(object)};
    fields[count++] = {"minute", PyDateTime_TIME_GET_MINUTE(object)};
    fields[count++] = {"second", PyDateTime_TIME_GET_SECOND(object)};
    fields[count++] = {"microsecond", PyDateTime_TIME_GET_MICROSECOND(object)};
  }
  for (int i = 0; i < count; ++i) {
    PyRef value(PyObject_GetAttrString(object, fields[i].Name));
    long number = -1;
    if (value && PyLong_Check(value.Get())) number = PyLong_AsLong(value.Get());
    if (PyErr_Occurred()) PyErr_Clear();
    if (number != fields[i].Held) return false;
  }
  return true;
}

TSQLTimeStamp LoadTimeStamp(const uint8_t* p) {
  TSQLTimeStamp ts;
  std::memcpy(&ts, p, sizeof ts);
  return ts;
}

PyRef Utf8ToPython(const void* p, int64_t length) {
  // ASCII (nearly every stored text) is copied into a new string as it is, the bytes tested
  // eight at a time; the decoder gives the empty and one-character strings CPython keeps.
  if (length >= 2) {
    const auto* bytes = static_cast<const uint8_t*>(p);
    uint64_t high = 0;
    int64_t i = 0;
    for (; i + 8 <= length; i += 8) {
      uint64_t word;
      std::memcpy(&word, bytes + i, sizeof word);
      high |= word;
    }
    for (; i < length; ++i) high |= bytes[i];
    if ((high & 0x8080808080808080ull) == 0) {
      PyRef text = Check(PyUnicode_New(static_cast<Py_ssize_t>(length), 127));
      std::memcpy(PyUnicode_1BYTE_DATA(text.Get()), p, static_cast<size_t>(length));
      return text;
    }
  }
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

// A fetched memo kept as a heap value (see HeapValueTag): decoded where it lies.
PyRef HeapTextToPython(const uint8_t* cell) {
  if (LoadCellBits(cell) == HeapValueTag) return PyRef::Borrow(Py_None);
  const std::string_view text = HeapValueOfCell(cell);
  return Utf8ToPython(text.data(), static_cast<int64_t>(text.size()));
}

// The bytes of a blob, read straight into a new bytes object.
PyRef BlobBytes(const TBlob& blob) {
  const uint32_t size = blob.GetSize();
  PyRef bytes = Check(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size)));
  if (size > 0) blob.Read(0, size, PyBytes_AS_STRING(bytes.Get()));
  return bytes;
}

// A value read as SQLite held it: 64-bit integer, double, UTF-8 text or blob.
PyRef StoredValueToPython(const Variant& v) {
  switch (v.VType()) {
    case varInt64: return Check(PyLong_FromLongLong(static_cast<long long>(v.RawInt64())));
    case varDouble: return Check(PyFloat_FromDouble(v.RawDouble()));
    case varString: {
      const std::string& text = v.StrRef();
      return Utf8ToPython(text.data(), static_cast<int64_t>(text.size()));
    }
    default:
      if (v.IsArray()) {
        const std::span<const uint8_t> bytes = VarArrayBytes(v);
        return MakeBinary(BytesToPython(bytes.data(), static_cast<int64_t>(bytes.size())));
      }
      return PyRef::Borrow(Py_None);
  }
}

PyRef TextBlobToPython(const TBlob* blob) {
  if (!blob || blob->IsNull()) return PyRef::Borrow(Py_None);
  if (blob->IsUnicode()) {
    const std::u16string text = blob->GetAsWideString();
    return Utf16ToPython(text.data(), static_cast<int64_t>(text.size()));
  }
  // A value in one piece (every fetched memo) is decoded where it lies, without a copy.
  const PBlobPiece piece = blob->FirstPiece();
  if (piece == nullptr) return Utf8ToPython("", 0);
  if (piece->Next == nullptr) return Utf8ToPython(BlobPieceData(piece), piece->Used);
  PyRef bytes = BlobBytes(*blob);
  return Utf8ToPython(PyBytes_AS_STRING(bytes.Get()), PyBytes_GET_SIZE(bytes.Get()));
}

PyRef WideTextBlobToPython(const TBlob* blob) {
  if (!blob || blob->IsNull()) return PyRef::Borrow(Py_None);
  const std::u16string text = blob->GetAsWideString();
  return Utf16ToPython(text.data(), static_cast<int64_t>(text.size()));
}

// Whether a parameter value of this kind binds: containers, types, callables and objects of no
// known kind do not (sqlite3 refuses them too).
bool IsBindableKind(TPythonType kind) {
  switch (kind) {
    case ptUnknown:
    case ptType:
    case ptTuple:
    case ptList:
    case ptDict:
    case ptArray:
    case ptDbType:
    case ptDescription:
    case ptCallable:
    case ptIterator:
      return false;
    default:
      return true;
  }
}

// The marker of a parameter as the statement writes it (":id", "?2"); empty for one that has no
// name (a '?', or a number below the highest that no marker uses).
std::string MarkerOf(const TCRCommand& command, const TParamDesc& param) {
  for (int i = 0; i < command.ParamsInfo.Count(); ++i) {
    const TDAParamInfo& info = command.ParamsInfo.Items(i);
    if (info.ParamRef != &param || info.StartPosition < 1) continue;
    const size_t at = static_cast<size_t>(info.StartPosition - 1);
    if (at >= command.NativeSQL.size()) break;
    const char marker = command.NativeSQL[at];
    const bool numbered = !param.Name.empty() &&
                          std::all_of(param.Name.begin(), param.Name.end(),
                                      [](char c) { return c >= '0' && c <= '9'; });
    if (marker == ':' || (marker == '?' && numbered)) return marker + param.Name;
    break;
  }
  return std::string();
}

// Whether a row of executemany is a set of parameter values: a sequence or a mapping (or, as
// execute also takes them, an iterator of the values). Text, bytes and the objects of one value
// are no rows: sqlite3 refuses them too (a DataFrame gives its column names).
bool IsParameterSet(PyObject* row) {
  if (PyTuple_Check(row) || PyList_Check(row) || PyDict_Check(row)) return true;
  if (PyUnicode_Check(row) || PyBytes_Check(row) || PyByteArray_Check(row)) return false;
  return PySequence_Check(row) || PyIter_Check(row);
}

bool IsInstanceOf(PyObject* object, PyObject* module, const char* name) {
  PyRef type = Check(PyObject_GetAttrString(module, name));
  const int found = PyObject_IsInstance(object, type.Get());
  if (found < 0) throw EPythonError();
  return found > 0;
}

// The value a parameter of no bindable kind stands for, or null where there is none:
// - numpy's scalars and other number types: an integer (it has __index__) as int, a real that
//   is no fraction (a binary floating point number) as float, numpy's boolean as bool. They
//   have a buffer too, but their bytes are no value of theirs.
// - an aware date-time or time: its ISO text with its offset. No DBF date-time holds an offset:
//   a date-time field refuses the text, a character field keeps it as written.
PyRef ValueOfOwnKind(PyObject* object, TPythonType kind) {
  if (kind == ptDateTime || kind == ptTime) {
    PyObject* zone = kind == ptDateTime ? PyDateTime_DATE_GET_TZINFO(object)
                                        : PyDateTime_TIME_GET_TZINFO(object);
    if (zone == Py_None) return PyRef();
    return kind == ptDateTime ? Check(PyObject_CallMethod(object, "isoformat", "s", " "))
                              : Check(PyObject_CallMethod(object, "isoformat", nullptr));
  }
  if (kind != ptUnknown && kind != ptCallable && kind != ptIterator) return PyRef();
  const std::string_view typeName = Py_TYPE(object)->tp_name;
  if (typeName == "numpy.bool" || typeName == "numpy.bool_") {
    // No int subclass and no __index__ (numpy 2): its truth is its value.
    const int truth = PyObject_IsTrue(object);
    if (truth < 0) throw EPythonError();
    return PyRef::Borrow(truth ? Py_True : Py_False);
  }
  if (PyIndex_Check(object)) return Check(PyNumber_Index(object));
  if (PyComplex_Check(object) || !Py_TYPE(object)->tp_as_number ||
      !Py_TYPE(object)->tp_as_number->nb_float)
    return PyRef();
  // decimal.Decimal and fractions.Fraction have __float__ too, but as a float they would lose
  // digits: they stay refused.
  PyRef numbers = Check(PyImport_ImportModule("numbers"));
  if (!IsInstanceOf(object, numbers.Get(), "Real") ||
      IsInstanceOf(object, numbers.Get(), "Rational"))
    return PyRef();
  return Check(PyNumber_Float(object));
}

// Day number (1 = 0001-01-01) to its calendar date.
void DecodeDayNumber(int64_t dayNumber, int& year, int& month, int& day) {
  if (dayNumber < 1 || dayNumber > 3652059) {
    // Outside 0001-01-01 .. 9999-12-31: the general decoding, with its own errors.
    DecodeDate(static_cast<double>(dayNumber - DateDelta), year, month, day);
    return;
  }
  // Civil date of a day count in whole integers (days from 0000-03-01, eras of 400 years).
  const int64_t z = dayNumber + 305;
  const int64_t era = z / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  year = static_cast<int>(yoe + era * 400 + (month <= 2 ? 1 : 0));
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

void TPythonValues::GrowValueBuffer(size_t size) { ValueBuffer.Grow(size); }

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
        case dkText:
          if (IsHeapValueCell(ptr)) return HeapTextToPython(ptr);
          return TextBlobToPython(BlobOfCell(ptr));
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
          if (IsHeapValueCell(ptr)) {
            if (LoadCellBits(ptr) == HeapValueTag) return PyRef::Borrow(Py_None);
            const std::string_view data = HeapValueOfCell(ptr);
            bytes = BytesToPython(data.data(), static_cast<int64_t>(data.size()));
            break;
          }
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
  if (kind == dkVariant && field.Converter == nullptr && !field.HasParent) {
    const auto* object =
        static_cast<const TVariantObject*>(LoadCellPointer(record + field.DataOffset));
    if (object == nullptr) return PyRef::Borrow(Py_None);
    const Variant& v = object->Value;
    if (v.VType() == varBoolean) return PyRef::Borrow(v.RawBoolean() ? Py_True : Py_False);
    if (v.VType() == varDate && IsDateKind(field.SubDataType)) {
      // A value of a typed column's own kind, stored as that kind stores it.
      uint8_t stored[8], external[8];
      StoreLEDouble(stored, v.RawDouble());
      if (field.SubDataType == dkDate) return DateToPython(recordSet, stored);
      GetDateFromBufOf(field.SubDataType, stored, external);
      return ValueToPython(external, FModule.DataTypeToPythonType(field.SubDataType, 0),
                           field.SubDataType, 0, 0);
    }
    return StoredValueToPython(v);
  }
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

void TPythonValues::BuildFetchPlan(TCRRecordSet& recordSet) {
  const int count = recordSet.FieldDescs->Count();
  FColumns.assign(static_cast<size_t>(count), TFetchColumn());
  FPlanRecordSet = &recordSet;
  // Dates are shared only within one plan: another record set may store them otherwise.
  FDates.clear();
  for (int i = 0; i < count; ++i) {
    TFetchColumn& column = FColumns[static_cast<size_t>(i)];
    const TCRFieldDesc& field = *recordSet.CRField(i);
    column.Field = &field;
    const TDataKind kind = field.DataType;
    // Only a plain stored value of a fixed place in the record is read past the record set.
    if (field.Converter || field.HasParent || field.FieldKind == fkCalculated || field.FieldNo < 1)
      continue;
    if (field.IsBlob) {
      if (kind != dkText || FModule.DataTypeToPythonType(kind, field.SubDataType) != ptUnicode)
        continue;
      column.Path = fpMemo;
      column.Indicator = recordSet.DataSize + field.FieldNo - 1;
      column.DataOffset = field.DataOffset;
      continue;
    }
    column.Indicator = recordSet.DataSize + field.FieldNo - 1;
    column.DataOffset = field.DataOffset;
    column.LengthOffset = field.Offset;
    column.TrimBlanks = field.Fixed && recordSet.TrimFixedChar;
    column.PythonKind = FModule.DataTypeToPythonType(kind, field.SubDataType);
    switch (kind) {
      case dkDate:
        if (column.PythonKind == ptDate) column.Path = fpDate;
        break;
      case dkBigInt:
        column.Path = column.PythonKind == ptLong ? fpBigInt : fpDirect;
        break;
      case dkFloat: case dkExtended: case dkMoney:
        column.Path = column.PythonKind == ptFloat ? fpDouble : fpDirect;
        break;
      case dkBoolean:
        column.Path = column.PythonKind == ptBool ? fpBool : fpDirect;
        break;
      case dkVarChar:
        column.Path = column.PythonKind == ptUnicode && field.HasValueLen ? fpText : fpDirect;
        break;
      case dkExtVarChar:
        column.Path = column.PythonKind == ptUnicode && field.HasValueLen ? fpExtText : fpDirect;
        break;
      case dkChar: case dkWChar: case dkWVarChar: case dkBytes: case dkVarBytes:
      case dkExtWVarChar: case dkExtVarBytes: case dkTinyInt: case dkSmallInt: case dkInteger:
      case dkByte: case dkWord: case dkLongWord: case dkUBigInt: case dkReal:
        column.Path = fpDirect;
        break;
      default:
        break;
    }
  }
}

void TPythonValues::ResetFetchPlan() {
  FColumns.clear();
  FPlanRecordSet = nullptr;
  FDates.clear();
}

PyRef TPythonValues::DateToPython(TCRRecordSet& recordSet, const uint8_t* stored) {
  const uint64_t bits = LoadLE64(stored);
  if (FDates.empty()) FDates.resize(DateCacheSize);
  // The day count sits in the high bits of the double: a multiplicative hash spreads them.
  TDateEntry& entry = FDates[(bits * 0x9E3779B97F4A7C15ull) >> 54];
  if (entry.Date && entry.Stored == bits) return PyRef::Borrow(entry.Date.Get());
  uint8_t external[8];
  recordSet.GetDateFromBuf(stored, external, false, dcmDate);
  int y = 0, m = 0, d = 0;
  DecodeDayNumber(static_cast<int32_t>(LoadLE32(external)), y, m, d);
  PyRef date = MakeDate(y, m, d);
  entry.Stored = bits;
  entry.Date = PyRef::Borrow(date.Get());
  return date;
}

PyRef TPythonValues::ColumnToPython(TCRRecordSet& recordSet, const TFetchColumn& column,
                                    uint8_t* record) {
  const TCRFieldDesc& field = *column.Field;
  if (column.Path == fpField) return FieldToPython(recordSet, field, record);
  if (column.Path == fpMemo) {
    const uint8_t* cell = record + column.DataOffset;
    if (IsHeapValueCell(cell)) return HeapTextToPython(cell);
    // As the record set's own test: a memo marked null whose blob holds data is not null.
    const TBlob* blob = BlobOfCell(cell);
    if (record[column.Indicator] == 1 && (blob == nullptr || blob->GetSize() == 0))
      return PyRef::Borrow(Py_None);
    return TextBlobToPython(blob);
  }
  // The record set's own test for a field without parent, blob or calculation.
  const uint8_t indicator = record[column.Indicator];
  const uint8_t* ptr = record + column.DataOffset;
  if (indicator == 1) return PyRef::Borrow(Py_None);
  if (indicator == kIndicatorWideReal) return Check(PyFloat_FromDouble(LoadLEDouble(ptr)));
  switch (column.Path) {
    case fpDate:
      return DateToPython(recordSet, ptr);
    case fpBigInt:
      return Check(PyLong_FromLongLong(static_cast<long long>(LoadLE64(ptr))));
    case fpDouble:
      return Check(PyFloat_FromDouble(LoadLEDouble(ptr)));
    case fpBool:
      return PyRef::Borrow(LoadLE16(ptr) != 0 ? Py_True : Py_False);
    case fpText:
    case fpExtText: {
      int32_t length = LoadLE16(record + column.LengthOffset);
      const uint8_t* text = ptr;
      if (column.Path == fpExtText) {
        text = static_cast<const uint8_t*>(LoadCellPointer(ptr));
        if (!text) return Utf8ToPython("", 0);
      }
      // As the general reading: only inline text is trimmed.
      if (column.TrimBlanks && column.Path == fpText)
        while (length > 0 && text[length - 1] == ' ') --length;
      return Utf8ToPython(text, length);
    }
    default:
      break;
  }
  const TDataKind kind = field.DataType;
  int32_t length = 0;
  if (field.HasValueLen)
    length = LoadLE16(record + field.Offset);
  else if (kind == dkChar || kind == dkWChar || kind == dkBytes)
    length = field.Length;
  if (column.TrimBlanks) {
    // Trailing blanks of fixed-length text are padding.
    if (kind == dkChar || kind == dkVarChar) {
      while (length > 0 && ptr[length - 1] == ' ') --length;
    } else if (kind == dkWChar || kind == dkWVarChar) {
      while (length > 0 && LoadLE16(ptr + 2 * (length - 1)) == u' ') --length;
    }
  }
  return ValueToPython(ptr, column.PythonKind, kind, field.SubDataType, length);
}

PyRef TPythonValues::RowToPython(TCRRecordSet& recordSet, uint8_t* record) {
  BuildFetchPlan(recordSet);
  return RowFromPlan(recordSet, record);
}

PyRef TPythonValues::RowFromPlan(TCRRecordSet& recordSet, uint8_t* record) {
  const Py_ssize_t count = static_cast<Py_ssize_t>(FColumns.size());
  PyRef row = Check(PyTuple_New(count));
  // A new tuple may start a collection, whose callbacks and finalizers may close the cursor
  // and free the record read below.
  CheckNotAbandoned();
  bool holdsContainer = false;
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyObject* item = ColumnToPython(recordSet, FColumns[static_cast<size_t>(i)], record).Release();
    PyTuple_SET_ITEM(row.Get(), i, item);
    CheckNotAbandoned();
    // Only an object of a collected type can be tracked: the type's flag spares the call.
    holdsContainer =
        holdsContainer || (PyType_IS_GC(Py_TYPE(item)) && PyObject_GC_IsTracked(item));
  }
  // A tuple of plain values can take part in no reference cycle: the collector would untrack it
  // at its first pass; untracked now, a large fetch does not make every pass walk every row.
  if (!holdsContainer) PyObject_GC_UnTrack(row.Get());
  return row;
}

PyRef TPythonValues::Fetch(TCRRecordSet& recordSet, TPythonFetchMode mode, int32_t count,
                           int32_t& rowNumber) {
  // Settled once per statement: the cursor resets it when a statement runs.
  if (FPlanRecordSet != &recordSet ||
      FColumns.size() != static_cast<size_t>(recordSet.FieldDescs->Count()))
    BuildFetchPlan(recordSet);
  PyRef list;
  if (mode != fmOne) list = Check(PyList_New(0));
  PyRef pending;
  int32_t read = 0;
  for (;;) {
    CheckNotAbandoned();
    if (recordSet.GetEof() || (mode != fmAll && read >= count)) break;
    // The row is read where the record set holds it: a copy of the record would only borrow
    // the same values.
    recordSet.GetNextRecord(nullptr);
    if (recordSet.GetEof() || recordSet.GetCurrentItem() == nullptr) break;
    if (pending) {
      CheckStatus(PyList_Append(list.Get(), pending.Get()));
      pending.Reset();
    }
    pending = RowFromPlan(recordSet, TMemData::ItemRecord(recordSet.GetCurrentItem()));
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
    CheckNotAbandoned();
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
  // The built-in kinds rows are mostly made of, by their exact types; GetPythonType gives them
  // the same kinds.
  PyTypeObject* type = object ? Py_TYPE(object) : nullptr;
  if (object == Py_None)
    info.Kind = ptNone;
  else if (type == &PyLong_Type)
    info.Kind = ptLong;
  else if (type == &PyFloat_Type)
    info.Kind = ptFloat;
  else if (type == &PyUnicode_Type)
    info.Kind = ptUnicode;
  else if (type == &PyBool_Type)
    info.Kind = ptBool;
  else
    info.Kind = GetPythonType(object);
  if (info.Kind == ptDate || info.Kind == ptDateTime || info.Kind == ptTime) {
    const TPythonDateTime_CAPI& types = DateTimeTypes();
    PyObject* exact = reinterpret_cast<PyObject*>(type);
    if (exact != types.Date.Get() && exact != types.DateTime.Get() &&
        exact != types.Time.Get() && !DateFieldsReadAsHeld(object, info.Kind))
      info.Kind = ptUnknown;
  }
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

// A value of another kind that has a buffer binds as its bytes, as in sqlite3: a copy taken now
// (the object may change before the row runs); when only its kind and size are asked, no copy.
// A buffer that is not contiguous raises the BufferError of the buffer protocol.
TPytonValueInfo TPythonValues::BufferValueInfo(PyObject* object, bool copy) {
  TPytonValueInfo info;
  info.Kind = ptBytes;
  if (!copy) {
    const TBufferView view(object);
    if (!view.Ok()) throw EPythonError();
    info.Object = object;
    info.Size = view.Size();
    return info;
  }
  FHeldValues.push_back(BufferBytes(object));
  info.Object = FHeldValues.back().Get();
  info.Size = PyBytes_GET_SIZE(info.Object);
  return info;
}

void TPythonValues::ClearParams() {
  FParams = TPythonParamInfoRec();
  FWrapped.clear();
  FMadeRows.clear();
  FRunStarts.clear();
  FMany = false;
  FHeld.Reset();
  FHeldValues.clear();
}

void TPythonValues::CheckNoParameters(TCRCommand& command) {
  ClearParams();
  FParams.Rows = 1;
  FParams.Bound = 1;
  if (command.Params.Count() > 0)
    throw EPythonRaise("ProgrammingError",
                       Format(SIncorrectBindingCount, {command.Params.Count(), 0}));
}

void TPythonValues::BindParameters(TCRCommand& command, PyObject* parameters, bool many) {
  ClearParams();
  const int paramCount = command.Params.Count();
  if (!FInputSizes.Empty() && FInputSizes.Count() != paramCount)
    throw Exception(Format(SIncorrectInputSizes, {paramCount}));
  if (many && !PyTuple_Check(parameters) && !PyList_Check(parameters)) {
    // As sqlite3: the rows are any iterable (a generator, a range, an array's rows), drained
    // here; what cannot be iterated raises the TypeError of iter().
    PyRef rows = Check(PySequence_List(parameters));
    CheckNotAbandoned();  // the iterable's code ran
    FWrapped.emplace_back(rows.Get());
  } else {
    FWrapped.emplace_back(parameters);
  }
  CheckNotAbandoned();  // an iterator's code ran
  const int64_t rows = many ? FWrapped.front().Count() : 1;
  FParams.Params.resize(static_cast<size_t>(paramCount));
  for (int k = 0; k < paramCount; ++k) {
    TPythonParamInfo& info = FParams.Params[static_cast<size_t>(k)];
    SetInputSize(info, k);
    info.RowsKind = info.Kind;
    info.RowsSize = info.Size;
  }
  FParams.Rows = rows;
  FMany = many;
  if (!many) {
    for (TPythonParamInfo& info : FParams.Params) info.Values.resize(1);
    BindRow(command, FWrapped.front(), 0, true);
    FParams.Bound = 1;
    return;
  }
  // Every row is checked before any row runs, and the rows where a parameter's value changes
  // kind are noted: each row binds its values as they are, as in a call of its own. The values
  // are then bound a chunk at a time.
  for (int64_t i = 0; i < rows; ++i) {
    PyObject* item = FWrapped.front().Item(i);
    if (!IsParameterSet(item))
      throw EPythonRaise("ProgrammingError", SUnsupportedParameters);
    TPythonSequence row(item);
    for (TPythonParamInfo& info : FParams.Params) info.RowKind = ptNone;
    BindRow(command, row, i, false);
    // A list is read through a copy made when it is wrapped: wrapped again, it gives its items as
    // they are then, as a list given again would.
    if (row.Object() != item && row.Kind() != ptList) FMadeRows.emplace_back(i, std::move(row));
    bool changes = false;
    for (const TPythonParamInfo& info : FParams.Params)
      changes = changes || (info.RowKind != ptNone && info.RunKind != ptUnknown &&
                            info.RowKind != info.RunKind);
    if (changes) FRunStarts.push_back(i);
    for (TPythonParamInfo& info : FParams.Params) {
      if (changes) info.RunKind = ptUnknown;
      // A kind setinputsizes gave holds for every row: its values are converted to it.
      if (info.Kind == ptUnknown && info.RunKind == ptUnknown && info.RowKind != ptNone)
        info.RunKind = info.RowKind;
    }
  }
  BindRows(command, 0, ChunkRows(0));
}

int64_t TPythonValues::ChunkRows(int64_t first) const {
  int64_t count = std::min(FParams.Rows - first, ManyChunkRows);
  auto next = std::upper_bound(FRunStarts.begin(), FRunStarts.end(), first);
  if (next != FRunStarts.end()) count = std::min(count, *next - first);
  return count;
}

void TPythonValues::BindRows(TCRCommand& command, int64_t first, int64_t count) {
  FWrapped.resize(1);  // the parameters object stays
  FHeldValues.clear();
  FWrapped.reserve(static_cast<size_t>(count) + 1);
  for (TPythonParamInfo& info : FParams.Params)
    info.Values.assign(static_cast<size_t>(count), TPytonValueInfo());
  FParams.First = first;
  FParams.Bound = 0;
  auto made = std::lower_bound(
      FMadeRows.begin(), FMadeRows.end(), first,
      [](const std::pair<int64_t, TPythonSequence>& entry, int64_t row) { return entry.first < row; });
  for (int64_t i = first; i < first + count; ++i) {
    if (made != FMadeRows.end() && made->first == i) {
      BindRow(command, made->second, i - first, true);
      ++made;
    } else {
      PyObject* item = FWrapped.front().Item(i);
      FWrapped.emplace_back(item);
      BindRow(command, FWrapped.back(), i - first, true);
    }
  }
  FParams.Bound = count;
}

void TPythonValues::BindRow(TCRCommand& command, const TPythonSequence& row, int64_t slot,
                            bool values) {
  CheckNotAbandoned();  // wrapping the row may have run its code
  const int paramCount = command.Params.Count();
  // As sqlite3: a programming error, with the counts where the values are by position.
  if (row.Kind() != ptDict && row.Count() != paramCount)
    throw EPythonRaise("ProgrammingError",
                       Format(SIncorrectBindingCount, {paramCount, row.Count()}));
  auto bind = [&](TPythonParamInfo& info, PyObject* item) {
    TPytonValueInfo value = GetValueInfo(item);
    CheckNotAbandoned();  // classifying an object of no known kind runs its __getattr__
    PyRef made = ValueOfOwnKind(item, value.Kind);
    CheckNotAbandoned();  // the conversion ran the object's own code
    if (made) {
      value = GetValueInfo(made.Get());
      if (values) FHeldValues.push_back(std::move(made));
    } else if (!IsBindableKind(value.Kind) && PyObject_CheckBuffer(item)) {
      value = BufferValueInfo(item, values);
    }
    if (values && !IsBindableKind(value.Kind))
      throw EPythonRaise("ProgrammingError",
                         Format(SUnsupportedParamType, {&info - FParams.Params.data() + 1,
                                                        std::string(Py_TYPE(item)->tp_name)}));
    if (values) {
      info.Values[static_cast<size_t>(slot)] = value;
    } else {
      // The first value that is not None gives the kind; the longest gives the size.
      if (info.RowsKind == ptUnknown && value.Kind != ptNone) info.RowsKind = value.Kind;
      info.RowsSize = std::max(info.RowsSize, value.Size);
      info.RowKind = value.Kind;
    }
  };
  const TPythonType rowKind = row.Kind();
  if (rowKind == ptTuple || rowKind == ptList) {
    // Values by position, read straight from the tuple (a list is wrapped as a tuple of its
    // items: a value's own code cannot change what is read).
    PyObject* object = row.Object();
    for (int64_t k = 0; k < row.Count(); ++k)
      bind(FParams.Params[static_cast<size_t>(k)], PyTuple_GET_ITEM(object, k));
    return;
  }
  if (rowKind == ptDict) {
    // As sqlite3: each marker takes the value of its name; keys no marker names are left.
    for (int k = 0; k < paramCount; ++k) {
      PyRef item = MappingValue(command, row, k);
      CheckNotAbandoned();  // the lookup ran the keys' and the mapping's own code
      bind(FParams.Params[static_cast<size_t>(k)], item.Get());
      if (values) FHeldValues.push_back(std::move(item));
    }
    return;
  }
  for (int64_t k = 0; k < row.Count(); ++k)
    bind(FParams.Params[static_cast<size_t>(k)], row.Item(k));
}

PyRef TPythonValues::MappingValue(TCRCommand& command, const TPythonSequence& row, int index) {
  const TParamDesc& param = *command.Params[index];
  const std::string marker = MarkerOf(command, param);
  if (marker.empty())
    throw EPythonRaise("ProgrammingError", Format(SNamelessBinding, {index + 1}));
  PyObject* mapping = row.Object();
  PyRef key = Check(PyUnicode_FromStringAndSize(param.Name.data(),
                                                static_cast<Py_ssize_t>(param.Name.size())));
  if (PyDict_CheckExact(mapping)) {
    if (PyObject* value = PyDict_GetItemWithError(mapping, key.Get())) return PyRef::Borrow(value);
    if (PyErr_Occurred()) throw EPythonError();
  } else {
    // A subclass answers through its own __getitem__ (its __missing__ too).
    if (PyObject* value = PyObject_GetItem(mapping, key.Get())) return PyRef(value);
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw EPythonError();
    PyErr_Clear();
  }
  // Names are matched ignoring case, as the statement's markers are.
  std::string name;
  for (int64_t k = 0; k < row.Count(); ++k) {
    PyObject* value = row.Item(k, &name);
    if (!name.empty() && SameText(name, param.Name)) return PyRef::Borrow(value);
  }
  throw EPythonRaise("ProgrammingError", Format(SNoValueForName, {marker}));
}

void TPythonValues::PutParams(TCRRecordSet& recordSet, int64_t row, bool batch) {
  TCRCommand& command = *recordSet.GetCommand();
  int64_t first = 0, last = 0;
  if (batch) {
    first = FParams.First;
    last = FParams.First + FParams.Bound - 1;
  } else {
    if (!IsRowBound(row)) return;
    first = last = row;
  }
  const int32_t valueCount = batch ? static_cast<int32_t>(std::max<int64_t>(FParams.Bound, 1)) : 1;
  for (int k = 0; k < command.Params.Count() && k < static_cast<int>(FParams.Params.size()); ++k) {
    TParamDesc& param = *command.Params[k];
    const TPythonParamInfo& info = FParams.Params[static_cast<size_t>(k)];
    TPythonType kind = info.Kind;
    int64_t size = info.Size;
    if (batch && FMany) {
      // A chunk's values are of one kind (ChunkRows): the first that is not None gives it; one
      // size for every chunk of the rows.
      for (int64_t j = first; j <= last && kind == ptUnknown; ++j) {
        const TPytonValueInfo& value = info.Values[static_cast<size_t>(j - FParams.First)];
        if (value.Object && value.Kind != ptNone) kind = value.Kind;
      }
      if (kind == ptUnknown) kind = info.RowsKind;
      size = info.RowsSize;
    } else {
      for (int64_t j = first; j <= last; ++j) {
        const TPytonValueInfo& value = info.Values[static_cast<size_t>(j - FParams.First)];
        if (kind == ptUnknown && value.Object && value.Kind != ptNone) kind = value.Kind;
        size = std::max(size, value.Size);
      }
    }
    if (kind == ptUnknown) kind = ptNone;
    const TDataKind dataKind = FModule.PythonTypeToDataType(kind, size);
    param.SetDataType(dataKind);
    param.SetSubDataType(0);
    if (param.GetValueCount() != valueCount) param.SetValueCount(valueCount);
    // Every slot a value fills is overwritten below: only the others are cleared first (all of
    // them for blobs, whose objects are made afresh).
    const bool blobParam = param.IsBlobDataType();
    for (int32_t j = 0; j < valueCount; ++j) {
      const int64_t row = first + j;
      if (blobParam || row > last ||
          !info.Values[static_cast<size_t>(row - FParams.First)].Object)
        param.SetItemNull(j, true);
    }
    if (blobParam) param.AllocBlobs();
    for (int64_t j = first; j <= last; ++j) {
      const TPytonValueInfo& value = info.Values[static_cast<size_t>(j - FParams.First)];
      if (value.Object)
        SetParamValue(recordSet, param, batch ? static_cast<int32_t>(j - first) : 0, value);
    }
  }
}

void TPythonValues::SetParamValue(TCRRecordSet& recordSet, TParamDesc& param, int32_t index,
                                  const TPytonValueInfo& value) {
  PyObject* object = value.Object;
  const TPythonType kind = value.Kind;
  const TDataKind valueKind =
      kind == ptBinary ? dkBytes : FModule.PythonTypeToDataType(kind, 0);
  if (kind == ptNone) {
    param.SetItemNull(index, true);
    return;
  }
  const TDataKind paramKind = param.GetDataType();
  if (valueKind == paramKind && !param.IsBlobDataType()) {
    // The common kinds become the Variant the record layer would make of their bytes.
    switch (paramKind) {
      case dkBigInt:
        if (kind == ptLong) {
          int overflow = 0;
          const long long number = PyLong_AsLongLongAndOverflow(object, &overflow);
          if (number == -1 && PyErr_Occurred()) throw EPythonError();
          if (overflow != 0) break;  // the general path gives the error
          param.SetItemInt64(index, static_cast<int64_t>(number));
          return;
        }
        break;
      case dkFloat:
        if (kind == ptFloat) {
          const double number = PyFloat_AsDouble(object);
          if (number == -1.0 && PyErr_Occurred()) throw EPythonError();
          param.SetItemDouble(index, number);
          return;
        }
        break;
      case dkDate:
        if (kind == ptDate) {
          // The whole day the record layer's date reads back as.
          param.SetItemValue(index, Variant::FromDate(EncodeDate(PyDateTime_GET_YEAR(object),
                                                                 PyDateTime_GET_MONTH(object),
                                                                 PyDateTime_GET_DAY(object))));
          return;
        }
        break;
      case dkBoolean:
        if (kind == ptBool) {
          param.SetItemValue(index, Variant(object == Py_True));
          return;
        }
        break;
      case dkVarChar:
        if (kind == ptUnicode && !recordSet.TrimVarChar) {
          Py_ssize_t length = 0;
          const char* text = PyUnicode_AsUTF8AndSize(object, &length);
          if (!text) throw EPythonError();
          param.SetItemText(index, std::string_view(text, static_cast<size_t>(std::min<Py_ssize_t>(
                                                              length, 65535))));
          return;
        }
        break;
      default:
        break;
    }
  }
  const uint8_t* ptr = nullptr;
  int32_t size = 0;
  PythonToValue(object, kind, valueKind, ptr, size);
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
  Variant item;
  recordSet.GetDataAsVariant(ptr, static_cast<uint16_t>(std::min<int32_t>(size, 65535)),
                             variantKind, 0, false, false, item, false);
  param.SetItemValue(index, item);
}

namespace {

// Each of these stores a Python value of one type as the record bytes of dataKind in buffer
// (16 bytes) and gives their count; a kind the type does not convert to raises.

int32_t StoreLongValue(PyObject* object, TDataKind dataKind, uint8_t* buffer) {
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
      // As sqlite3 says it: no SQLite integer holds it.
      PyErr_SetString(PyExc_OverflowError, SIntTooLarge);
      throw EPythonError();
    }
    bits = u;
  }
  // The value cut to the width of the kind.
  switch (dataKind) {
    case dkTinyInt:
    case dkByte:
      buffer[0] = static_cast<uint8_t>(bits);
      return 1;
    case dkSmallInt:
    case dkWord:
      StoreLE16(buffer, static_cast<uint16_t>(bits));
      return 2;
    case dkInteger:
    case dkLongWord:
      StoreLE32(buffer, static_cast<uint32_t>(bits));
      return 4;
    case dkBigInt:
    case dkUBigInt:
      StoreLE64(buffer, bits);
      return 8;
    default:
      throw Exception(SValueFromInt);
  }
}

int32_t StoreFloatValue(PyObject* object, TDataKind dataKind, uint8_t* buffer) {
  const double value = PyFloat_AsDouble(object);
  if (value == -1.0 && PyErr_Occurred()) throw EPythonError();
  switch (dataKind) {
    case dkReal: {
      const float f = static_cast<float>(value);
      std::memcpy(buffer, &f, sizeof f);
      return 4;
    }
    case dkFloat:
    case dkExtended:
    case dkMoney:  // held as a double by the record layer
      StoreLEDouble(buffer, value);
      return 8;
    default:
      throw Exception(SValueFromFloat);
  }
}

int32_t StoreTimeStamp(const TSQLTimeStamp& ts, uint8_t* buffer) {
  std::memcpy(buffer, &ts, sizeof ts);
  return static_cast<int32_t>(sizeof ts);
}

int32_t StoreDateValue(PyObject* object, TDataKind dataKind, uint8_t* buffer) {
  const int y = PyDateTime_GET_YEAR(object), m = PyDateTime_GET_MONTH(object),
            d = PyDateTime_GET_DAY(object);
  if (dataKind == dkDate || dataKind == dkDateTime) {
    StoreLEDouble(buffer, EncodeDate(y, m, d));
    return 8;
  }
  if (dataKind == dkTimeStamp)
    return StoreTimeStamp({static_cast<uint16_t>(y), static_cast<uint16_t>(m),
                           static_cast<uint16_t>(d), 0, 0, 0, 0},
                          buffer);
  throw Exception(SValueFromDate);
}

int32_t StoreTimeValue(PyObject* object, TDataKind dataKind, uint8_t* buffer) {
  const int h = PyDateTime_TIME_GET_HOUR(object), mi = PyDateTime_TIME_GET_MINUTE(object),
            s = PyDateTime_TIME_GET_SECOND(object), us = PyDateTime_TIME_GET_MICROSECOND(object);
  if (dataKind == dkTime || dataKind == dkDateTime) {
    StoreLEDouble(buffer, EncodeTime(h, mi, s, us / 1000));
    return 8;
  }
  if (dataKind == dkTimeStamp || dataKind == dkTimeRecord || dataKind == dkTimeStampTime)
    return StoreTimeStamp({1, 1, 1, static_cast<uint16_t>(h), static_cast<uint16_t>(mi),
                           static_cast<uint16_t>(s), static_cast<uint32_t>(us)},
                          buffer);
  throw Exception(SValueFromTime);
}

int32_t StoreDateTimeValue(PyObject* object, TDataKind dataKind, uint8_t* buffer) {
  const int y = PyDateTime_GET_YEAR(object), m = PyDateTime_GET_MONTH(object),
            d = PyDateTime_GET_DAY(object), h = PyDateTime_DATE_GET_HOUR(object),
            mi = PyDateTime_DATE_GET_MINUTE(object), s = PyDateTime_DATE_GET_SECOND(object),
            us = PyDateTime_DATE_GET_MICROSECOND(object);
  if (dataKind == dkDateTime) {
    StoreLEDouble(buffer, ComposeDateTime(EncodeDate(y, m, d), EncodeTime(h, mi, s, us / 1000)));
    return 8;
  }
  if (dataKind == dkTimeStamp)
    return StoreTimeStamp({static_cast<uint16_t>(y), static_cast<uint16_t>(m),
                           static_cast<uint16_t>(d), static_cast<uint16_t>(h),
                           static_cast<uint16_t>(mi), static_cast<uint16_t>(s),
                           static_cast<uint32_t>(us)},
                          buffer);
  throw Exception(SValueFromDateTime);
}

}  // namespace

void TPythonValues::PythonToValue(PyObject* object, TPythonType kind, TDataKind dataKind,
                                  const uint8_t*& ptr, int32_t& size) {
  GrowValueBuffer(16);
  uint8_t* buffer = ValueBuffer.data();
  ptr = buffer;
  size = 0;
  switch (kind) {
    case ptLong:
      size = StoreLongValue(object, dataKind, buffer);
      return;
    case ptFloat:
      size = StoreFloatValue(object, dataKind, buffer);
      return;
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
    case ptDate:
      size = StoreDateValue(object, dataKind, buffer);
      return;
    case ptTime:
      size = StoreTimeValue(object, dataKind, buffer);
      return;
    case ptDateTime:
      size = StoreDateTimeValue(object, dataKind, buffer);
      return;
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
