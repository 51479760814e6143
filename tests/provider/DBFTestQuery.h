// Running SQL through a DBF connection in the provider tests: a query's rows as text and the
// message a statement fails with.
#pragma once

#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "foundation/MemData.h"
#include "platform/SysUtils.h"
#include "provider/DBFConnection.h"

namespace travo::testing {

// The message `body` fails with, or "<none>".
inline std::string ErrorOf(const std::function<void()>& body) {
  try {
    body();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<none>";
}

// The rows of a query through the connection's record set (and so its command, which registers
// a table on first use), values as text joined by '|', "<null>" for null.
inline std::vector<std::string> Query(TDBFConnection& c, const std::string& sql) {
  auto rs = c.NewRecordSet();
  rs->SetConnection(&c);
  rs->SetProp(pkFetchAll, true);
  rs->SetSQL(sql);
  rs->Open();
  std::vector<std::string> rows;
  {
    TDataHelper helper(rs.get());
    helper.AllocBuffer();
    rs->SetToBegin();
    while (helper.NextRecord()) {
      std::string row;
      for (int i = 1; i <= rs->FieldDescs->Count(); ++i)
        row += (i > 1 ? "|" : "") + VarToStrDef(helper.GetFieldValue(i), "<null>");
      rows.push_back(std::move(row));
    }
  }
  rs->Close();
  return rows;
}

}  // namespace travo::testing
