// SQL user functions: program code called by SQLite as scalar or aggregate SQL functions. A
// descriptor knows its connection, SQL name, argument count and code; SQLite calls one of three
// entry points, which hand the call to the descriptor; the descriptor converts the arguments to
// Variants, runs the code and converts the Variant result back. No exception ever leaves an entry
// point: a failure becomes the statement's error with the failure's message.
//
// Also the mathematical SQL functions every SQLite connection offers.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/CRTypes.h"
#include "platform/Variant.h"

namespace travo {

class TSQLiteConnectionLink;

using TLiteFunctionArgs = std::vector<Variant>;
// A scalar function (plain or bound to an object), an aggregate's step and final code.
using TLiteScalarFunc = std::function<void(const TLiteFunctionArgs& args, Variant& result)>;
using TLiteStepFunc = std::function<void(const TLiteFunctionArgs& args)>;
using TLiteFinalFunc = std::function<void(Variant& result)>;

inline constexpr const char* SUnknownDataType = "Unknown data type";

class TCustomLiteFunctionDesc {
 public:
  // The text encoding is fixed here: UTF-16 in the connection's Unicode text mode, else UTF-8.
  TCustomLiteFunctionDesc(TSQLiteConnectionLink* connection, std::string name, int32_t argCount);
  virtual ~TCustomLiteFunctionDesc() = default;
  TCustomLiteFunctionDesc(const TCustomLiteFunctionDesc&) = delete;
  TCustomLiteFunctionDesc& operator=(const TCustomLiteFunctionDesc&) = delete;

  // Registers the function with the connection's database (a scalar function with the scalar
  // entry point, an aggregate with the step and final ones); nothing while no database is open.
  // A failing registration raises through the connection's check.
  void RegisterFunction();
  // Removes the function from the database while connected; a failure (a statement using the
  // function is still active) raises through the connection's check.
  void UnregisterFunction();

  // The calls of the entry points.
  virtual void DoFunc(sqlite3_context* context, int argc, sqlite3_value** argv);
  virtual void DoStep(sqlite3_context* context, int argc, sqlite3_value** argv);
  virtual void DoFinal(sqlite3_context* context);
  // A scalar function (else an aggregate).
  virtual bool IsScalar() const;

  // SQLite's arguments as Variants: integers Int64, floats Double, text a wide string (with
  // pkUseUnicode) or 8-bit text, blobs byte arrays (an empty one for zero bytes), NULL Null.
  void GetArgs(sqlite3_context* context, TLiteFunctionArgs& args, int argc, sqlite3_value** argv);
  // A Variant as the function's result; Null and Empty give NULL, a zero-length blob stays a blob.
  void SetResult(sqlite3_context* context, const Variant& value);

  TSQLiteConnectionLink* GetConnection() const { return FConnection; }
  const std::string& GetName() const { return FName; }
  int32_t GetArgCount() const { return FArgCount; }
  int32_t GetTextEncoding() const { return FTextEncoding; }

 private:
  TSQLiteConnectionLink* FConnection;  // not owned
  std::string FName;
  int32_t FArgCount;
  int32_t FTextEncoding;
};

// A function given by code: a scalar function, or the step and final code of an aggregate.
class TLiteFunctionDesc : public TCustomLiteFunctionDesc {
 public:
  TLiteFunctionDesc(TSQLiteConnectionLink* connection, std::string name, int32_t argCount,
                    TLiteScalarFunc method);

  void DoFunc(sqlite3_context* context, int argc, sqlite3_value** argv) override;
  void DoStep(sqlite3_context* context, int argc, sqlite3_value** argv) override;
  void DoFinal(sqlite3_context* context) override;
  bool IsScalar() const override { return static_cast<bool>(ScalarFunc); }

  TLiteScalarFunc ScalarFunc;
  TLiteStepFunc StepFunc;
  TLiteFinalFunc FinalFunc;
};

// The functions of one connection.
class TSQLiteFunctionManager {
 public:
  explicit TSQLiteFunctionManager(TSQLiteConnectionLink* connection);
  // UnregisterAll.
  virtual ~TSQLiteFunctionManager();
  TSQLiteFunctionManager(const TSQLiteFunctionManager&) = delete;
  TSQLiteFunctionManager& operator=(const TSQLiteFunctionManager&) = delete;

  // A new descriptor of the manager's descriptor class.
  virtual std::unique_ptr<TCustomLiteFunctionDesc> CreateFunctionDesc(std::string name,
                                                                      int32_t argCount,
                                                                      TLiteScalarFunc method);

  // Adds the descriptor, replacing one of the same name (exact) and argument count. While
  // connected the descriptor is registered first: when that fails the error is raised and
  // nothing changes.
  void AddFunction(std::unique_ptr<TCustomLiteFunctionDesc> desc);
  // Unregisters (while connected) and frees the descriptor.
  void RemoveFunction(TCustomLiteFunctionDesc* desc);
  TCustomLiteFunctionDesc* FindFunction(std::string_view name, int32_t argCount) const;
  void RegisterFunction(std::string name, int32_t argCount, TLiteScalarFunc method);
  // Registers every descriptor (while connected), in list order.
  void RegisterAll();
  // Unregisters every descriptor (while connected) and empties the list. A descriptor that the
  // database cannot drop yet (an active statement uses it) is kept alive until the manager ends.
  void UnregisterAll();

  int Count() const { return FList.Count(); }
  TCustomLiteFunctionDesc* Items(int index) const { return FList.GetItem(index); }

 protected:
  TSQLiteConnectionLink* FConnection;  // not owned

 private:
  TCRObjectList<TCustomLiteFunctionDesc> FList;
  std::vector<std::unique_ptr<TCustomLiteFunctionDesc>> FRetired;
};

// The mathematical SQL functions. A NULL argument gives NULL; real arguments are converted to
// doubles (text that is no number raises the Variant conversion error, which fails the
// statement with its message).
namespace LiteMathFunctions {
void Cos(const TLiteFunctionArgs& args, Variant& result);
void Sin(const TLiteFunctionArgs& args, Variant& result);
void Tan(const TLiteFunctionArgs& args, Variant& result);
void Cot(const TLiteFunctionArgs& args, Variant& result);
void Acos(const TLiteFunctionArgs& args, Variant& result);
void Asin(const TLiteFunctionArgs& args, Variant& result);
void Atan(const TLiteFunctionArgs& args, Variant& result);
void Atan2(const TLiteFunctionArgs& args, Variant& result);  // ATAN2(y, x)
void Degrees(const TLiteFunctionArgs& args, Variant& result);
void Radians(const TLiteFunctionArgs& args, Variant& result);
// x * 10^digits cut toward zero (TRUNCATE) or rounded half to even (ROUND), divided back; a
// product beyond the 64-bit integers is already whole and is returned unchanged.
void Truncate(const TLiteFunctionArgs& args, Variant& result);
void Round(const TLiteFunctionArgs& args, Variant& result);
// Whole numbers as 64-bit integers; beyond that range the double itself.
void Ceiling(const TLiteFunctionArgs& args, Variant& result);
void Floor(const TLiteFunctionArgs& args, Variant& result);
// The Variant modulus: both operands rounded half to even to integers; a zero divisor raises.
void Mod(const TLiteFunctionArgs& args, Variant& result);
void Power(const TLiteFunctionArgs& args, Variant& result);
void Sqrt(const TLiteFunctionArgs& args, Variant& result);
// -1, 0 or 1 by the sign of the double (an 8-bit integer).
void Sign(const TLiteFunctionArgs& args, Variant& result);
// A pseudo-random double in [0, 1) from the process-wide generator.
void Rand(const TLiteFunctionArgs& args, Variant& result);
void Exp(const TLiteFunctionArgs& args, Variant& result);
void Log(const TLiteFunctionArgs& args, Variant& result);    // natural logarithm
void Log10(const TLiteFunctionArgs& args, Variant& result);  // ln(x) * (1 / ln 10)

// Reseeds the process-wide generator from the clock.
void ReseedRandom();
}  // namespace LiteMathFunctions

// Registers the 22 mathematical functions through the manager (they replace SQLite's own of the
// same name and argument count on that connection), then reseeds the generator: the
// connection's default functions, registered at every connect.
void RegisterMathFunctions(TSQLiteFunctionManager& manager);

}  // namespace travo
