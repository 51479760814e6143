/*
 * Implements the Python type for one result column, a seven-item sequence kept in a C struct. Name
 * and type code are plain C values; the other five items are object pointers reached by index
 * through Slot. Slicing, comparing and hashing first build a tuple of the items and leave the work
 * to it, so they follow a tuple's rules. An object starts zeroed, and Fill then sets its values.
 */
#include "python/Python_Description.h"

#include <cstddef>
#include <cstring>

#include "python/Python_Module.h"
#include "python/Python_ModuleInfo.h"
#include "typemap/CRDataTypeMap.h"

namespace travo {

namespace {

constexpr Py_ssize_t DescriptionItemCount = 7;

TPyDescriptionObject* AsDescription(PyObject* self) {
  return reinterpret_cast<TPyDescriptionObject*>(self);
}

// Maps item indexes 2 to 6 to their object fields. Items 0 and 1 are not object pointers and give
// nullptr like an index out of range, so loops over the slots must start at 2.
PyObject** Slot(TPyDescriptionObject* d, Py_ssize_t index) {
  switch (index) {
    case 2: return &d->DisplaySize;
    case 3: return &d->InternalSize;
    case 4: return &d->Precision;
    case 5: return &d->Scale;
    case 6: return &d->NullOk;
    default: return nullptr;
  }
}

PyObject* ValueOrNone(PyObject* value) { return Py_NewRef(value ? value : Py_None); }

void DescriptionDealloc(PyObject* self) {
  TPyDescriptionObject* d = AsDescription(self);
  for (Py_ssize_t i = 2; i < DescriptionItemCount; ++i) Py_CLEAR(*Slot(d, i));
  PyMem_Free(d->Name);
  d->Name = nullptr;
  Py_TYPE(self)->tp_free(self);
}

Py_ssize_t DescriptionLength(PyObject*) { return DescriptionItemCount; }

PyObject* DescriptionItem(PyObject* self, Py_ssize_t index) {
  TPyDescriptionObject* d = AsDescription(self);
  switch (index) {
    case 0:
      if (!d->Name) Py_RETURN_NONE;
      // Bytes that are no valid UTF-8 are replaced, so an odd column name cannot make the item
      // fail.
      return PyUnicode_DecodeUTF8(d->Name, static_cast<Py_ssize_t>(std::strlen(d->Name)),
                                  "replace");
    case 1:
      return PyLong_FromLong(d->TypeCode);
    default:
      // A negative index also ends up here, gets no slot and raises IndexError.
      if (PyObject** slot = Slot(d, index)) return ValueOrNone(*slot);
      PyErr_SetString(PyExc_IndexError, "index out of range");
      return nullptr;
  }
}

// The seven items as a tuple: slices and comparisons are a tuple's, as sqlite3's description
// items are tuples.
PyRef DescriptionTuple(PyObject* self) {
  PyRef tuple = Check(PyTuple_New(DescriptionItemCount));
  // PyTuple_SET_ITEM takes over the reference, hence the Release. If an item fails, Check throws
  // and the partly filled tuple is dropped with its PyRef.
  for (Py_ssize_t i = 0; i < DescriptionItemCount; ++i)
    PyTuple_SET_ITEM(tuple.Get(), i, Check(DescriptionItem(self, i)).Release());
  return tuple;
}

PyObject* DescriptionSubscript(PyObject* self, PyObject* key) {
  if (PyIndex_Check(key)) {
    Py_ssize_t index = PyNumber_AsSsize_t(key, PyExc_IndexError);
    // -1 is both a valid index and the error result, so only a pending Python error tells them
    // apart.
    if (index == -1 && PyErr_Occurred()) return nullptr;
    // Index -1 becomes 6, the null_ok item; -8 becomes -1, which DescriptionItem rejects.
    if (index < 0) index += DescriptionItemCount;
    return DescriptionItem(self, index);
  }
  return PythonEntry(ModuleErrorHandler(), static_cast<PyObject*>(nullptr), [&]() -> PyObject* {
    // Slices, and keys that are no index at all, go to the tuple: [0:2] gives a plain (name,
    // type_code) tuple, and a str key raises the tuple's TypeError.
    return Check(PyObject_GetItem(DescriptionTuple(self).Get(), key)).Release();
  });
}

PyObject* DescriptionCompare(PyObject* self, PyObject* other, int op) {
  // Only the very same type or a tuple is compared; for anything else Python may try the other
  // operand. The operator is passed on unchanged, so ordering works as well as equality.
  const bool description = Py_TYPE(other) == Py_TYPE(self);
  if (!description && !PyTuple_Check(other)) Py_RETURN_NOTIMPLEMENTED;
  return PythonEntry(ModuleErrorHandler(), static_cast<PyObject*>(nullptr), [&]() -> PyObject* {
    PyRef theirs = description ? DescriptionTuple(other) : PyRef::Borrow(other);
    return Check(PyObject_RichCompare(DescriptionTuple(self).Get(), theirs.Get(), op)).Release();
  });
}

// As a description equals a tuple with the same items, it must hash like that tuple, or the two
// would not find each other as dict keys. An item that cannot be hashed raises an error.
Py_hash_t DescriptionHash(PyObject* self) {
  return PythonEntry(ModuleErrorHandler(), Py_hash_t{-1}, [&]() -> Py_hash_t {
    const Py_hash_t hash = PyObject_Hash(DescriptionTuple(self).Get());
    if (hash == -1) throw EPythonError();
    return hash;
  });
}

PyObject* DescriptionRepr(PyObject* self) {
  return PythonEntry(ModuleErrorHandler(), static_cast<PyObject*>(nullptr), [&]() -> PyObject* {
    TPyDescriptionObject* d = AsDescription(self);
    std::string typeName;
    // The range test comes before the cast to 16 bits; without it 65537 would wrap to 1 and show
    // the name of another type.
    if (d->TypeCode > 0 && d->TypeCode <= 0xFFFF)
      if (const TDBTypeInfo* info = DBTypeInfos().FindTypeInfo(static_cast<uint16_t>(d->TypeCode)))
        typeName = " (" + info->TypeName + ")";
    auto text = [](PyObject* value) {
      PyRef s = Check(PyObject_Str(value ? value : Py_None));
      return PyText(s.Get());
    };
    // PyObject_IsTrue gives -1 when the test itself fails, which must not be printed as True.
    const int nullOk = d->NullOk ? PyObject_IsTrue(d->NullOk) : 0;
    if (nullOk < 0) throw EPythonError();
    // These strings are held in locals because the format call below takes pointers into them.
    const std::string displaySize = text(d->DisplaySize), internalSize = text(d->InternalSize),
                      precision = text(d->Precision), scale = text(d->Scale);
    return PyUnicode_FromFormat(
        "<description object at %p; name=\"%s\", type_code=%d%s, display_size=%s, "
        "internal_size=%s, precision=%s, scale=%s, null_ok=%s>",
        self, d->Name ? d->Name : "", d->TypeCode, typeName.c_str(), displaySize.c_str(),
        internalSize.c_str(), precision.c_str(), scale.c_str(), nullOk ? "True" : "False");
  });
}

PyRef OptionalInt(const std::optional<int64_t>& value) {
  if (!value) return PyRef::Borrow(Py_None);
  return Check(PyLong_FromLongLong(*value));
}

}  // namespace

TPythonDescriptionType::TPythonDescriptionType(TPythonModuleType* moduleType)
    : TPythonSequenceType(moduleType, "description", PythonDocString(pdDescription)) {
  const struct {
    const char* name;
    int type;
    size_t offset;
    TPythonDoc doc;
  } members[] = {
      {"name", T_STRING, offsetof(TPyDescriptionObject, Name), pdDescriptionName},
      {"type_code", T_INT, offsetof(TPyDescriptionObject, TypeCode), pdDescriptionTypeCode},
      {"display_size", T_OBJECT, offsetof(TPyDescriptionObject, DisplaySize),
       pdDescriptionDisplaySize},
      {"internal_size", T_OBJECT, offsetof(TPyDescriptionObject, InternalSize),
       pdDescriptionInternalSize},
      {"precision", T_OBJECT, offsetof(TPyDescriptionObject, Precision), pdDescriptionPrecision},
      {"scale", T_OBJECT, offsetof(TPyDescriptionObject, Scale), pdDescriptionScale},
      {"null_ok", T_OBJECT, offsetof(TPyDescriptionObject, NullOk), pdDescriptionNullOk},
  };
  for (const auto& m : members)
    AddMember(m.name, m.type, static_cast<Py_ssize_t>(m.offset), READONLY, PythonDocString(m.doc));
}

void TPythonDescriptionType::FillType(PyTypeObject& type) {
  TPythonSequenceType::FillType(type);
  // The basic size must cover the whole struct, as the member offsets and the slot functions reach
  // past the object header.
  type.tp_basicsize = sizeof(TPyDescriptionObject);
  type.tp_new = PyType_GenericNew;
  type.tp_dealloc = DescriptionDealloc;
  type.tp_repr = DescriptionRepr;
  type.tp_richcompare = DescriptionCompare;
  type.tp_hash = DescriptionHash;
  // The type object points into this C++ object, so FMapping must live as long as the type is in
  // use. Square brackets go through mp_subscript first, which is why that function handles
  // negative indexes itself.
  type.tp_as_mapping = &FMapping;
  FSequence.sq_length = DescriptionLength;
  FSequence.sq_item = DescriptionItem;
  FMapping.mp_length = DescriptionLength;
  FMapping.mp_subscript = DescriptionSubscript;
}

void TPythonDescriptionType::Fill(PyObject* description, const TDescriptionValues& values) {
  TPyDescriptionObject* d = AsDescription(description);
  // The order must match Slot: entry 0 is item 2 and entry 4 is item 6. The values and the name
  // copy are made before the description changes, so a failure leaves it as it was.
  PyRef slots[] = {OptionalInt(values.DisplaySize), OptionalInt(values.InternalSize),
                   OptionalInt(values.Precision), OptionalInt(values.Scale),
                   PyRef::Borrow(values.NullOk ? Py_True : Py_False)};
  char* name = static_cast<char*>(PyMem_Malloc(values.Name.size() + 1));
  if (!name) throw std::bad_alloc();
  std::memcpy(name, values.Name.c_str(), values.Name.size() + 1);
  PyMem_Free(d->Name);
  d->Name = name;
  d->TypeCode = values.TypeCode;
  for (Py_ssize_t i = 2; i < DescriptionItemCount; ++i) {
    // The new value is stored before the old one is released, so code run by the release never
    // meets a dangling pointer.
    PyObject* old = *Slot(d, i);
    *Slot(d, i) = slots[i - 2].Release();
    Py_XDECREF(old);
  }
}

}  // namespace travo
