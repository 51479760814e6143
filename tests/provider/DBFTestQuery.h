// Running SQL through a DBF connection in the provider tests: a query's rows as text, the rows a
// statement changes and the message it fails with; the bytes of a folder's files, to show that a
// statement left them as they were.
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "foundation/MemData.h"
#include "platform/SysUtils.h"
#include "provider/DBFConnection.h"
#include "tests/access/DataRows.h"
#include "tests/dbf/DbfTestFiles.h"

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
  std::vector<std::string> rows = RenderRows(*rs);
  rs->Close();
  return rows;
}

// Runs a statement through the connection's command; the rows affected.
inline int32_t Exec(TDBFConnection& c, const std::string& sql,
                    const std::vector<Variant>& params = {}) {
  auto command = c.GetCommandClass().NewCommand();
  command->SetConnection(&c);
  command->SetSQL(sql);
  for (size_t i = 0; i < params.size() && i < static_cast<size_t>(command->Params.Count()); ++i) {
    TParamDesc* p = command->Params.GetItem(static_cast<int>(i));
    p->SetDataType(dkUnknown);
    p->SetValue(params[i]);
  }
  command->Execute();
  Variant n;
  command->GetProp(pkRowsAffected, n);
  return n.AsInteger();
}

// The bytes of every file of a folder, by name.
inline std::map<std::string, std::vector<uint8_t>> Snapshot(const std::string& folder) {
  std::map<std::string, std::vector<uint8_t>> files;
  for (const auto& e : std::filesystem::directory_iterator(folder))
    if (e.is_regular_file()) files[e.path().filename().string()] = ReadFileBytes(e.path().string());
  return files;
}

}  // namespace travo::testing
