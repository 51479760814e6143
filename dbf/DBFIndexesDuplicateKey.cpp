// The message of a key a unique tag refuses: the table, the tag and the value that is there
// already, told as the user wrote it rather than as the key's bytes (numeric keys are binary).

#include <cmath>
#include <optional>
#include <string>
#include <string_view>

#include "dbf/DBFDBase.h"
#include "dbf/DBFIndexes.h"
#include "dbf/DBFParser.h"
#include "platform/Exceptions.h"
#include "platform/Format.h"
#include "platform/SysUtils.h"
#include "platform/TextUtils.h"
#include "platform/Variant.h"

namespace travo {

namespace {

constexpr const char* SDuplicateKeyWhere = "%s: table \"%s\", tag \"%s\"";

// A value as the user wrote it: text in double quotes without its padding, a date as
// yyyy-mm-dd (and its time when it has one), a number as a number, NULL.
void AppendValue(std::string& out, const Variant& value) {
  switch (value.VType()) {
    case varEmpty:
    case varNull:
      out += "NULL";
      return;
    case varString:
    case varOleStr:
    case varUString: {
      const std::string text = value.AsString();
      out += '"';
      out += TrimRightBlanks(text);
      out += '"';
      return;
    }
    case varDate: {
      const TDateTime date = value.RawDouble();
      out += FormatDateTime(date == std::floor(date) ? "yyyy-mm-dd" : "yyyy-mm-dd hh:nn:ss", date);
      return;
    }
    default:
      out += value.AsString();
  }
}

// Appends the value of the field as the record buffer holds it; false for a field whose value
// has no short text (a memo's blob).
bool AppendFieldValue(std::string& out, TDBFDBase& table, int field) {
  Variant value;
  table.ReadFieldValue(value, field);
  if (value.IsByRef()) {
    TDBFDBase::ReleaseBlobValue(value);
    return false;
  }
  AppendValue(out, value);
  return true;
}

const TDBFExpression* WithoutGroups(const TDBFExpression* node) {
  while (node != nullptr && node->Kind == ekGroup && node->Children.size() == 1)
    node = node->Children.front().get();
  return node;
}

int FieldOfNode(TDBFDBase& table, const TDBFExpression& node) {
  return node.FieldIndex >= 0 ? node.FieldIndex : table.IndexOfField(VarToStr(node.Value));
}

// Appends what the record the table's buffer holds gives the tag: ", value V" for a key of one
// field; for any other expression ", key "K"" when the key is text (the fields run together as
// the key holds them), else ", values F1=V1, F2=V2" over the fields the expression names.
void AppendRecordKey(std::string& out, TDBFDBase& table, TDBFIndexFile& index, int32_t tag) {
  if (tag < 0 || static_cast<size_t>(tag) >= index.Expressions.size()) return;
  TDBFExpression* tree = index.Expressions[static_cast<size_t>(tag)].get();
  if (tree == nullptr) return;
  const TDBFExpression* node = WithoutGroups(tree);
  if (node->Kind == ekField) {
    const int field = FieldOfNode(table, *node);
    if (field < 0) return;
    std::string value;
    if (AppendFieldValue(value, table, field)) out += ", value " + value;
    return;
  }
  const Variant key = table.CalculateIndexKey(*tree, nullptr, -1);
  if (key.VType() == varString || key.VType() == varUString || key.VType() == varOleStr) {
    out += ", key ";
    AppendValue(out, key);
    return;
  }
  std::string values;
  for (const std::string& name : tree->FieldNames) {
    const int field = table.IndexOfField(name);
    if (field < 0) continue;
    std::string value;
    if (!AppendFieldValue(value, table, field)) continue;
    values += values.empty() ? ", values " : ", ";
    values += table.GetFieldName(field) + "=" + value;
  }
  out += values;
}

}  // namespace

std::string DuplicateKeyMessage(TDBFIndexFile& index, int32_t tag, const TBytes* image) {
  TDBFDBase& table = index.Table;
  std::string message =
      Format(SDuplicateKeyWhere, {SIndexDuplicateKey, table.GetAlias(), index.GetTagName(tag)});
  if (image == nullptr || image->size() != table.RecordBytes().size()) return message;
  // The image takes the buffer's place while its fields are read; the buffer is back however
  // the reading ends. The swap is made in place and never copied: a copy's end would swap once
  // more and leave the image in the buffer.
  class TBufferSwap {
   public:
    TBufferSwap(TBytes& buffer, const TBytes& image) : Buffer(buffer), Held(image) {
      Buffer.swap(Held);
    }
    ~TBufferSwap() { Buffer.swap(Held); }
    TBufferSwap(const TBufferSwap&) = delete;
    TBufferSwap& operator=(const TBufferSwap&) = delete;

   private:
    TBytes& Buffer;
    TBytes Held;
  };
  std::optional<TBufferSwap> swap;
  if (image != &table.RecordBytes()) swap.emplace(table.RecordBytes(), *image);
  std::string value;
  try {
    AppendRecordKey(value, table, index, tag);
  } catch (const Exception&) {
    // A value that cannot be told leaves the message without it.
    value.clear();
  }
  return message + value;
}

void RaiseDuplicateKeyOfRecord(TDBFIndexFile& index, int32_t tag, int32_t recNo) {
  TBytes image;
  try {
    if (index.Table.ReadRecordImages(int64_t{recNo} - 1, 1, image) != 1) image.clear();
  } catch (const Exception&) {
    image.clear();
  }
  throw Exception(DuplicateKeyMessage(index, tag, image.empty() ? nullptr : &image));
}

bool IsDuplicateKeyMessage(std::string_view message) {
  return message.starts_with(SIndexDuplicateKey);
}

}  // namespace travo
