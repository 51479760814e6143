#include "provider/DBFDataTypeMap.h"

#include "dbf/DBFConsts.h"
#include "platform/Exceptions.h"
#include "platform/Format.h"
#include "typemap/CRDataTypeMap.h"

namespace travo {

namespace {

// The DBF type names in their registration order: code, name, length and scale allowed.
constexpr TDBTypeInfoRow kDBFTypeNames[] = {
    {dbfChar, "Char", true, false},        {dbfVarChar, "VarChar", true, false},
    {dbfMemo, "Memo", false, false},       {dbfAutoincrement, "Autoincrement", false, false},
    {dbfLogical, "Logical", false, false}, {dbfInteger, "Integer", false, false},
    {dbfFloat, "Float", false, false},     {dbfDouble, "Double", false, false},
    {dbfCurrency, "Currency", false, false}, {dbfNumeric, "Numeric", true, true},
    {dbfDate, "Date", false, false},       {dbfTime, "Time", false, false},
    {dbfVarBinary, "VarBinary", true, false}, {dbfBlob, "Blob", false, false},
};

const bool kRegisteredAtLoad = (RegisterDBFDataTypes(), true);

}  // namespace

void RegisterDBFDataTypes() { DBTypeInfos().AddRows(kDBFTypeNames); }

// TDBFFunctionDesc ------------------------------------------------------------------------------

TDBFFunctionDesc::TDBFFunctionDesc(TSQLiteConnectionLink* connection, std::string name,
                                   int32_t argCount, TLiteScalarFunc method,
                                   TDBFFunctionConnection* functions)
    : TLiteFunctionDesc(connection, std::move(name), argCount, std::move(method)),
      FFunctions(functions) {}

void TDBFFunctionDesc::DoFunc(sqlite3_context* context, int argc, sqlite3_value** argv) {
  (void)kRegisteredAtLoad;
  TLiteFunctionArgs args;
  GetArgs(context, args, argc, argv);
  const TDBFFunctions& library = DBFFunctions();
  // Arguments of kinds no signature of this name and count takes fail the statement.
  const TDBFFunctionInfo* info = library.Find(GetName(), args);
  if (info == nullptr) throw Exception(Format(SDBFInvalidFunctionArgs, {GetName()}));
  Variant result = Variant::Null();
  library.Evaluate(FFunctions, *info, args, result);
  SetResult(context, result);
}

// TDBFFunctionManager ---------------------------------------------------------------------------

TDBFFunctionManager::TDBFFunctionManager(TSQLiteConnectionLink* connection,
                                         TDBFFunctionConnection* functions)
    : TSQLiteFunctionManager(connection), FFunctions(functions) {}

std::unique_ptr<TCustomLiteFunctionDesc> TDBFFunctionManager::CreateFunctionDesc(
    std::string name, int32_t argCount, TLiteScalarFunc method) {
  return std::make_unique<TDBFFunctionDesc>(FConnection, std::move(name), argCount,
                                            std::move(method), FFunctions);
}

void RegisterDBFFunctions(TDBFFunctionManager& manager) {
  // SQLite never calls the method: the descriptor's own call evaluates the library.
  auto placeholder = [](const TLiteFunctionArgs&, Variant&) {};
  const TDBFFunctions& library = DBFFunctions();
  for (int32_t i = 0; i < library.Count(); ++i) {
    const TDBFFunctionInfo& info = library.Items(i);
    manager.RegisterFunction(info.Name, info.ArgCount, placeholder);
  }
}

}  // namespace travo
