// Test record data described by a plain list of field definitions, shared by the tests of the
// record data, the record list, value comparison and filters.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "foundation/MemData.h"

namespace travo {

// A field of a test data: name, kind, length and the optional extras. Positional initialisers
// cover the common fields ({"A", dkVarChar, 20}); the extras read best designated
// ({.Name = "C", .Kind = dkVarChar, .Length = 10, .Fixed = true}).
struct FieldDef {
  std::string Name;
  TDataKind Kind;
  uint16_t Length = 0;
  uint8_t FieldKind = fkData;
  uint16_t Scale = 0;
  std::string ActualName = {};  // the field's name when empty
  bool Fixed = false;
  std::string ParentName = {};  // an attribute of that (earlier) object field
};

// Adds one descriptor per definition to the data's field list, numbered from 1, as a record set
// describes the columns of its source.
inline void DescribeFields(TData& data, const std::vector<FieldDef>& defs) {
  uint16_t no = 0;
  for (const auto& def : defs) {
    std::unique_ptr<TFieldDesc> fd = data.CreateFieldDesc();
    fd->Name = def.Name;
    fd->ActualName = def.ActualName.empty() ? def.Name : def.ActualName;
    fd->SetDataType(def.Kind);
    fd->Length = def.Length;
    fd->Scale = def.Scale;
    fd->Size = data.GetBufferSize(def.Kind, def.Length);
    fd->FieldNo = ++no;
    fd->FieldKind = def.FieldKind;
    fd->Fixed = def.Fixed;
    if (!def.ParentName.empty()) {
      for (const auto& other : *data.FieldDescs)
        if (other->Name == def.ParentName) fd->ParentField = other.get();
      fd->HasParent = true;
    }
    data.FieldDescs->Add(std::move(fd));
  }
}

// A data class (TData or a descendant) whose fields come from a definition list. Test classes
// derive from it and add their own source (InternalOpen) and probes; each closes itself in its
// own destructor, where its overrides still dispatch.
template <class TBase>
class TFieldDefData : public TBase {
 public:
  explicit TFieldDefData(std::vector<FieldDef> defs = {}) : Defs(std::move(defs)) {}

  void InternalInitFieldDescs() override { DescribeFields(*this, Defs); }

  std::vector<FieldDef> Defs;
};

}  // namespace travo
