// The records of an open data set as values or text, for tests that compare what a query read.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "access/CRAccess.h"
#include "platform/Variant.h"

namespace travo::testing {

// Every record of an open data set, from the first: its field values in field order.
inline std::vector<std::vector<Variant>> RowValues(TData& data) {
  std::vector<std::vector<Variant>> rows;
  TDataHelper helper(&data);
  helper.AllocBuffer();
  data.SetToBegin();
  while (helper.NextRecord()) {
    std::vector<Variant> row;
    for (int i = 1; i <= data.FieldDescs->Count(); ++i) row.push_back(helper.GetFieldValue(i));
    rows.push_back(std::move(row));
  }
  return rows;
}

// A value as text, "<null>" for null.
inline std::string CellText(const Variant& v) { return VarToStrDef(v, "<null>"); }

// Every record as one line: each value as `render` gives it, joined by `separator`.
inline std::vector<std::string> RenderRows(
    TData& data, const std::function<std::string(const Variant&)>& render = CellText,
    std::string_view separator = "|") {
  std::vector<std::string> lines;
  for (const auto& row : RowValues(data)) {
    std::string line;
    for (size_t i = 0; i < row.size(); ++i) {
      if (i > 0) line += separator;
      line += render(row[i]);
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

// One field of every record as text (`field` counts from 1).
inline std::vector<std::string> ColumnText(TData& data, int field) {
  std::vector<std::string> out;
  TDataHelper helper(&data);
  helper.AllocBuffer();
  data.SetToBegin();
  while (helper.NextRecord()) out.push_back(CellText(helper.GetFieldValue(field)));
  return out;
}

}  // namespace travo::testing
