/*
 * Lets SQL statements call program code as scalar or aggregate functions, and supplies a set of
 * mathematical ones. The manager owns the descriptors and registers them with the database; SQLite
 * keeps a raw pointer to a descriptor and hands it back at a call. From there a static entry point
 * runs the descriptor under an exception guard, which turns arguments into Variants, runs the
 * stored code and turns the Variant result back into a SQLite value. Because of that raw pointer,
 * a descriptor must be unregistered or replaced in SQLite before it is freed. The connection must
 * outlive both manager and descriptors, since they reach the API through it. The random functions
 * share one process-wide generator behind a lock.
 */
#include "sqlite/LiteFunctionVirtual.h"

#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <new>
#include <random>

#include "platform/Unicode.h"
#include "sqlite/LiteCallVirtual.h"
#include "sqlite/LiteClassesVirtual.h"

namespace travo {

namespace {

// Runs a descriptor's call inside an entry point: whatever it raises becomes the statement's
// error, so no exception unwinds through SQLite's frames.
template <class F>
void Guarded(TCustomLiteFunctionDesc* desc, sqlite3_context* context, F&& call) noexcept {
  // The order of the handlers matters: std::bad_alloc derives from std::exception, so it has to be
  // caught first to be reported as SQLite's out-of-memory error instead of as a plain message.
  try {
    call();
  } catch (const std::bad_alloc&) {
    desc->GetConnection()->GetAPI().sqlite3_result_error_nomem(context);
  } catch (const std::exception& e) {
    // The length -1 makes SQLite read up to the terminating zero. It copies the text before
    // returning, so the message may die with the exception.
    desc->GetConnection()->GetAPI().sqlite3_result_error(context, e.what(), -1);
  } catch (...) {
    desc->GetConnection()->GetAPI().sqlite3_result_error(context, "Unknown exception", -1);
  }
}

// The descriptor of a call. The context comes from the engine the module is linked against,
// whose user-data accessor reads it.
TCustomLiteFunctionDesc* DescOf(sqlite3_context* context) {
  // The user data is the this pointer RegisterFunction passed as a TCustomLiteFunctionDesc*, so
  // the cast goes back to exactly that type. Passing a derived pointer there instead could break
  // it.
  return context ? static_cast<TCustomLiteFunctionDesc*>(::sqlite3_user_data(context)) : nullptr;
}

// If no descriptor is found, nothing is set and the SQL result stays NULL, SQLite's default.
void LiteScalarEntry(sqlite3_context* context, int argc, sqlite3_value** argv) noexcept {
  if (TCustomLiteFunctionDesc* desc = DescOf(context))
    Guarded(desc, context, [&] { desc->DoFunc(context, argc, argv); });
}

void LiteStepEntry(sqlite3_context* context, int argc, sqlite3_value** argv) noexcept {
  if (TCustomLiteFunctionDesc* desc = DescOf(context))
    Guarded(desc, context, [&] { desc->DoStep(context, argc, argv); });
}

void LiteFinalEntry(sqlite3_context* context) noexcept {
  if (TCustomLiteFunctionDesc* desc = DescOf(context))
    Guarded(desc, context, [&] { desc->DoFinal(context); });
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Descriptors

TCustomLiteFunctionDesc::TCustomLiteFunctionDesc(TSQLiteConnectionLink* connection,
                                                 std::string name, int32_t argCount)
    : FConnection(connection),
      FName(std::move(name)),
      FArgCount(argCount),
      FTextEncoding(connection->IsUnicodeTextMode() ? SQLITE_UTF16 : SQLITE_UTF8) {}

// Stores this inside SQLite, so the object must stay at its address until it is unregistered or
// another registration replaces it.
void TCustomLiteFunctionDesc::RegisterFunction() {
  if (!FConnection->GetConnected()) return;  // it reaches the database when one is opened
  TSQLite3API& api = FConnection->GetAPI();
  std::string name = FConnection->EncodeString(FName);
  // Read once, at registration: code assigned to the descriptor later does not change which entry
  // points SQLite calls. SQLite accepts either a scalar callback alone or a step and final pair,
  // so the unused pointers must be null.
  bool scalar = IsScalar();
  int rc = api.sqlite3_create_function(api.DatabaseHandle, name.c_str(), FArgCount, FTextEncoding,
                                       this, scalar ? &LiteScalarEntry : nullptr,
                                       scalar ? nullptr : &LiteStepEntry,
                                       scalar ? nullptr : &LiteFinalEntry);
  FConnection->Check(rc);
}

void TCustomLiteFunctionDesc::UnregisterFunction() {
  if (!FConnection->GetConnected()) return;
  TSQLite3API& api = FConnection->GetAPI();
  std::string name = FConnection->EncodeString(FName);
  // Three null callbacks delete the function. Name, argument count and encoding must be those used
  // at registration, which holds because they are set in the constructor and not changed
  // afterwards.
  int rc = api.sqlite3_create_function(api.DatabaseHandle, name.c_str(), FArgCount, FTextEncoding,
                                       nullptr, nullptr, nullptr, nullptr);
  FConnection->Check(rc);
}

// The base versions raise, so a descriptor class has to override those its IsScalar answer
// selects; the guard turns a missing one into a statement error.
void TCustomLiteFunctionDesc::DoFunc(sqlite3_context*, int, sqlite3_value**) {
  RaiseAbstractError();
}
void TCustomLiteFunctionDesc::DoStep(sqlite3_context*, int, sqlite3_value**) {
  RaiseAbstractError();
}
void TCustomLiteFunctionDesc::DoFinal(sqlite3_context*) { RaiseAbstractError(); }
bool TCustomLiteFunctionDesc::IsScalar() const { return true; }

void TCustomLiteFunctionDesc::GetArgs(sqlite3_context* /*context*/, TLiteFunctionArgs& args,
                                      int argc, sqlite3_value** argv) {
  TSQLite3API& api = FConnection->GetAPI();
  // A negative count gives an empty list, and the loop below then does not run.
  args.assign(static_cast<size_t>(argc < 0 ? 0 : argc), Variant());
  for (int i = 0; i < argc; ++i) {
    sqlite3_value* value = argv[i];
    Variant& arg = args[static_cast<size_t>(i)];
    // The type is read before the value: the text accessors may convert the value in place, after
    // which its reported type is no longer reliable.
    switch (api.sqlite3_value_type(value)) {
      case SQLITE_INTEGER:
        arg = Variant(static_cast<long long>(api.sqlite3_value_int64(value)));
        break;
      case SQLITE_FLOAT:
        arg = Variant(api.sqlite3_value_double(value));
        break;
      case SQLITE_TEXT:
        if (FConnection->IsUnicodeTextMode()) {
          // The pointer is fetched first, then the size, so that the size belongs to the UTF-16
          // form. It is in bytes: "abc" gives 6, hence 3 units. Copying by length keeps embedded
          // zero characters.
          const void* text = api.sqlite3_value_text16(value);
          size_t units = static_cast<size_t>(api.sqlite3_value_bytes16(value)) / 2;
          std::u16string wide(units, u'\0');
          if (text && units) std::memcpy(wide.data(), text, units * 2);
          if (FConnection->GetUseUnicode())
            arg = Variant(std::move(wide));
          else
            arg = Variant(UTF16ToUTF8(wide));
        } else {
          const unsigned char* text = api.sqlite3_value_text(value);
          int bytes = api.sqlite3_value_bytes(value);
          arg = Variant(std::string(text ? reinterpret_cast<const char*>(text) : "",
                                    static_cast<size_t>(text ? bytes : 0)));
        }
        break;
      case SQLITE_BLOB: {
        // For a zero-length blob SQLite returns a null pointer, which becomes an empty span and so
        // an empty byte array, distinct from the Null of an SQL NULL.
        const void* data = api.sqlite3_value_blob(value);
        int bytes = api.sqlite3_value_bytes(value);
        arg = VarArrayFromBytes(std::span<const uint8_t>(
            static_cast<const uint8_t*>(data), data ? static_cast<size_t>(bytes) : 0));
        break;
      }
      case SQLITE_NULL:
        arg = Variant::Null();
        break;
      default:
        throw Exception(SUnknownDataType);
    }
  }
}

// Picks the SQLite type in two steps: the Variant's type gives a data kind, and the connection's
// type rules give the storage class of that kind. A kind they cannot place ends in the exception
// at the bottom.
void TCustomLiteFunctionDesc::SetResult(sqlite3_context* context, const Variant& value) {
  TSQLite3API& api = FConnection->GetAPI();
  if (value.IsNull() || value.IsEmpty()) {
    api.sqlite3_result_null(context);
    return;
  }
  TSQLiteTypes& types = FConnection->GetTypes();
  TDataKind kind = types.VarTypeToDataType(value.VType());
  // Filled in by GetStorageClass; it separates date-times stored as text from ordinary text, as
  // the two need different formatting.
  bool isDateTime = false;
  switch (types.GetStorageClass(kind, isDateTime)) {
    case scInteger:
      // SQLite's truth values are 1 and 0.
      api.sqlite3_result_int64(context, kind == dkBoolean ? (value.AsBoolean() ? 1 : 0)
                                                          : value.AsInt64());
      return;
    case scFloat:
      api.sqlite3_result_double(context, value.AsDouble());
      return;
    case scText: {
      std::string text;
      if (isDateTime)
        types.DateTimeToText(text, value, kind, 3);
      else
        types.VariantToText(text, value);
      // SQLITE_TRANSIENT makes SQLite copy the text, which is needed because the local string is
      // destroyed on return. This call takes UTF-8, whatever encoding the function was registered
      // with.
      api.sqlite3_result_text(context, text.data(), static_cast<int>(text.size()),
                              SQLITE_TRANSIENT);
      return;
    }
    case scBlob: {
      TBytes bytes;
      // Required by VariantToBytes but not passed on, since the result is handed over with
      // SQLITE_TRANSIENT.
      sqlite3_destructor_type destructor;
      types.VariantToBytes(bytes, value, destructor);
      // The bytes live only during this call: SQLite copies them. A zero-length blob goes as one
      // (a null pointer would make the result NULL).
      if (bytes.empty())
        api.sqlite3_result_zeroblob(context, 0);
      else
        api.sqlite3_result_blob(context, bytes.data(), static_cast<int>(bytes.size()),
                                SQLITE_TRANSIENT);
      return;
    }
    case scNull:
      api.sqlite3_result_null(context);
      return;
    default:
      throw Exception(SUnknownDataType);
  }
}

TLiteFunctionDesc::TLiteFunctionDesc(TSQLiteConnectionLink* connection, std::string name,
                                     int32_t argCount, TLiteScalarFunc method)
    : TCustomLiteFunctionDesc(connection, std::move(name), argCount),
      ScalarFunc(std::move(method)) {}

void TLiteFunctionDesc::DoFunc(sqlite3_context* context, int argc, sqlite3_value** argv) {
  TLiteFunctionArgs args;
  GetArgs(context, args, argc, argv);
  // Starts Empty, so a function that assigns no result gives SQL NULL.
  Variant result;
  if (ScalarFunc) ScalarFunc(args, result);
  SetResult(context, result);
}

// No state per group is kept here: what StepFunc gathers lives in the data it shares with
// FinalFunc. SQLite calls the final code even for an aggregate over no rows, so FinalFunc can run
// without a preceding step.
void TLiteFunctionDesc::DoStep(sqlite3_context* context, int argc, sqlite3_value** argv) {
  TLiteFunctionArgs args;
  GetArgs(context, args, argc, argv);
  if (StepFunc) StepFunc(args);
}

void TLiteFunctionDesc::DoFinal(sqlite3_context* context) {
  Variant result;
  if (FinalFunc) FinalFunc(result);
  SetResult(context, result);
}

// ---------------------------------------------------------------------------------------------
// Manager

TSQLiteFunctionManager::TSQLiteFunctionManager(TSQLiteConnectionLink* connection)
    : FConnection(connection) {}

// Reaches into the connection, which must therefore still exist when the manager is destroyed.
TSQLiteFunctionManager::~TSQLiteFunctionManager() { UnregisterAll(); }

// Override point for another descriptor class; RegisterFunction creates its descriptors here,
// while AddFunction takes finished ones.
std::unique_ptr<TCustomLiteFunctionDesc> TSQLiteFunctionManager::CreateFunctionDesc(
    std::string name, int32_t argCount, TLiteScalarFunc method) {
  return std::make_unique<TLiteFunctionDesc>(FConnection, std::move(name), argCount,
                                             std::move(method));
}

void TSQLiteFunctionManager::AddFunction(std::unique_ptr<TCustomLiteFunctionDesc> desc) {
  // Looked up before the new descriptor joins the list, as both match the same name and count.
  TCustomLiteFunctionDesc* old = FindFunction(desc->GetName(), desc->GetArgCount());
  // Registering under the same name and count replaces the old registration inside SQLite at
  // once, so a failure leaves the old function in place, in SQLite and in the list.
  if (FConnection->GetConnected()) desc->RegisterFunction();
  // Frees the old descriptor, so it must follow the registration: until then SQLite still holds a
  // pointer to it.
  if (old) FList.Remove(old);
  FList.Add(std::move(desc));
}

void TSQLiteFunctionManager::RemoveFunction(TCustomLiteFunctionDesc* desc) {
  // A pointer not in the list, such as null or one already removed, is ignored without being
  // dereferenced.
  if (FList.IndexOf(desc) < 0) return;
  // If this raises, the removal below is skipped and the descriptor stays alive and listed, as
  // SQLite may still call it.
  desc->UnregisterFunction();
  FList.Remove(desc);
}

TCustomLiteFunctionDesc* TSQLiteFunctionManager::FindFunction(std::string_view name,
                                                              int32_t argCount) const {
  for (const auto& desc : FList)
    if (desc && desc->GetName() == name && desc->GetArgCount() == argCount) return desc.get();
  return nullptr;
}

void TSQLiteFunctionManager::RegisterFunction(std::string name, int32_t argCount,
                                              TLiteScalarFunc method) {
  AddFunction(CreateFunctionDesc(std::move(name), argCount, std::move(method)));
}

void TSQLiteFunctionManager::RegisterAll() {
  if (!FConnection->GetConnected()) return;
  // The first failure raises and leaves the later descriptors unregistered.
  for (const auto& desc : FList) desc->RegisterFunction();
}

void TSQLiteFunctionManager::UnregisterAll() {
  bool connected = FConnection->GetConnected();
  while (FList.Count() > 0) {
    TCustomLiteFunctionDesc* desc = FList.Last();
    bool dropped = true;
    if (connected) {
      try {
        desc->UnregisterFunction();
      } catch (const Exception&) {
        dropped = false;  // SQLite still refers to it
      }
    }
    // Extract takes the descriptor off the list without freeing it, so the loop advances even
    // after a failure. A dropped descriptor is freed at the end of this pass; one SQLite still
    // refers to moves to FRetired.
    std::unique_ptr<TCustomLiteFunctionDesc> owned = FList.Extract(desc);
    if (!dropped) FRetired.push_back(std::move(owned));
  }
}

// ---------------------------------------------------------------------------------------------
// Mathematical functions

namespace LiteMathFunctions {

namespace {

// Runs before any conversion to double, so one NULL among the arguments decides the result even if
// another argument is not a number.
bool AnyNull(const TLiteFunctionArgs& args, Variant& result) {
  for (const Variant& arg : args) {
    if (VarIsNull(arg)) {
      result = Variant::Null();
      return true;
    }
  }
  return false;
}

template <class F>
void Unary(const TLiteFunctionArgs& args, Variant& result, F f) {
  if (AnyNull(args, result)) return;
  result = Variant(f(args.at(0).AsDouble()));
}

template <class F>
void Binary(const TLiteFunctionArgs& args, Variant& result, F f) {
  if (AnyNull(args, result)) return;
  result = Variant(f(args.at(0).AsDouble(), args.at(1).AsDouble()));
}

constexpr double kInt64Limit = 9223372036854775808.0;  // 2^63

// The upper bound is exclusive because 2^63 is one more than the largest int64_t, while -2^63
// itself fits. NaN fails both comparisons, so it is kept away from the integer casts too.
bool FitsInt64(double v) { return v >= -kInt64Limit && v < kInt64Limit; }

// x * 10^digits made whole by `whole` and divided back.
template <class F>
void Scaled(const TLiteFunctionArgs& args, Variant& result, F whole) {
  if (AnyNull(args, result)) return;
  double x = args.at(0).AsDouble();
  // Negative digits work on places left of the point: -2 gives a scale of 0.01, so 1234 is cut to
  // 1200.
  double scale = std::pow(10.0, args.at(1).AsDouble());
  double product = x * scale;
  // Beyond the 64-bit integers a double has no fraction left to cut.
  if (!FitsInt64(product)) {
    result = Variant(x);
    return;
  }
  // TRUNCATE(-2.75, 1) goes -27.5, -27, -2.7; ROUND(0.125, 2) goes 12.5, 12, 0.12. The trip
  // through int64_t also turns a negative zero into plain zero.
  result = Variant(static_cast<double>(static_cast<int64_t>(whole(product))) / scale);
}

// SQL sees an integer where one fits, so CEILING(2.1) is 3, not 3.0.
void WholeNumber(double v, Variant& result) {
  if (FitsInt64(v))
    result = Variant(static_cast<long long>(v));
  else
    result = Variant(v);
}

std::mutex& RandomLock() {
  static std::mutex lock;
  return lock;
}

// Callers must hold RandomLock, because drawing and seeding both change the generator's state.
std::mt19937_64& Generator() {
  static std::mt19937_64 generator(
      static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
  return generator;
}

}  // namespace

void Cos(const TLiteFunctionArgs& a, Variant& r) {
  Unary(a, r, [](double x) { return std::cos(x); });
}
void Sin(const TLiteFunctionArgs& a, Variant& r) {
  Unary(a, r, [](double x) { return std::sin(x); });
}
void Tan(const TLiteFunctionArgs& a, Variant& r) {
  Unary(a, r, [](double x) { return std::tan(x); });
}
// COT(0) divides by zero, which in IEEE arithmetic gives infinity, not an exception.
void Cot(const TLiteFunctionArgs& a, Variant& r) {
  Unary(a, r, [](double x) { return 1.0 / std::tan(x); });
}
void Acos(const TLiteFunctionArgs& a, Variant& r) {
  Unary(a, r, [](double x) { return std::acos(x); });
}
void Asin(const TLiteFunctionArgs& a, Variant& r) {
  Unary(a, r, [](double x) { return std::asin(x); });
}
void Atan(const TLiteFunctionArgs& a, Variant& r) {
  Unary(a, r, [](double x) { return std::atan(x); });
}
void Atan2(const TLiteFunctionArgs& a, Variant& r) {
  Binary(a, r, [](double y, double x) { return std::atan2(y, x); });
}
void Degrees(const TLiteFunctionArgs& a, Variant& r) {
  Unary(a, r, [](double x) { return x * 57.29577951308232; });
}
void Radians(const TLiteFunctionArgs& a, Variant& r) {
  Unary(a, r, [](double x) { return x * 0.017453292519943295; });
}
void Truncate(const TLiteFunctionArgs& a, Variant& r) {
  Scaled(a, r, [](double v) { return std::trunc(v); });
}
void Round(const TLiteFunctionArgs& a, Variant& r) {
  // The default rounding mode rounds halves to even.
  Scaled(a, r, [](double v) { return std::nearbyint(v); });
}
void Ceiling(const TLiteFunctionArgs& a, Variant& r) {
  if (AnyNull(a, r)) return;
  WholeNumber(std::ceil(a.at(0).AsDouble()), r);
}
void Floor(const TLiteFunctionArgs& a, Variant& r) {
  if (AnyNull(a, r)) return;
  WholeNumber(std::floor(a.at(0).AsDouble()), r);
}
// Passes the Variants on unconverted, unlike the functions built on Binary, so VarMod decides the
// operand conversion and the result type.
void Mod(const TLiteFunctionArgs& a, Variant& r) {
  if (AnyNull(a, r)) return;
  r = VarMod(a.at(0), a.at(1));
}
void Power(const TLiteFunctionArgs& a, Variant& r) {
  Binary(a, r, [](double x, double y) { return std::pow(x, y); });
}
void Sqrt(const TLiteFunctionArgs& a, Variant& r) {
  Unary(a, r, [](double x) { return std::sqrt(x); });
}
void Sign(const TLiteFunctionArgs& a, Variant& r) {
  if (AnyNull(a, r)) return;
  double x = a.at(0).AsDouble();
  // NaN fails both comparisons and gives 0.
  r = Variant(static_cast<int8_t>(x > 0 ? 1 : (x < 0 ? -1 : 0)));
}
void Rand(const TLiteFunctionArgs&, Variant& r) {
  std::lock_guard<std::mutex> lock(RandomLock());
  r = Variant(std::uniform_real_distribution<double>(0.0, 1.0)(Generator()));
}
void Exp(const TLiteFunctionArgs& a, Variant& r) {
  Unary(a, r, [](double x) { return std::exp(x); });
}
void Log(const TLiteFunctionArgs& a, Variant& r) {
  Unary(a, r, [](double x) { return std::log(x); });
}
// The product of two rounded logarithms may differ from std::log10 in the last digit.
void Log10(const TLiteFunctionArgs& a, Variant& r) {
  Unary(a, r, [](double x) { return std::log(x) * (1.0 / std::log(10.0)); });
}

// Takes the non-recursive RandomLock itself, so it must not be called while that lock is held.
void ReseedRandom() {
  std::lock_guard<std::mutex> lock(RandomLock());
  Generator().seed(
      static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
}

}  // namespace LiteMathFunctions

void RegisterMathFunctions(TSQLiteFunctionManager& manager) {
  using namespace LiteMathFunctions;
  struct TEntry {
    const char* Name;
    int32_t ArgCount;
    void (*Func)(const TLiteFunctionArgs&, Variant&);
  };
  // ArgCount must cover the indexes the function reads through at(). Since SQLite tells functions
  // apart by argument count, the two-argument ROUND leaves the built-in ROUND(x) in place.
  static constexpr TEntry kFunctions[] = {
      {"COS", 1, Cos},         {"SIN", 1, Sin},         {"TAN", 1, Tan},
      {"COT", 1, Cot},         {"ACOS", 1, Acos},       {"ASIN", 1, Asin},
      {"ATAN", 1, Atan},       {"ATAN2", 2, Atan2},     {"DEGREES", 1, Degrees},
      {"RADIANS", 1, Radians}, {"TRUNCATE", 2, Truncate}, {"ROUND", 2, Round},
      {"CEILING", 1, Ceiling}, {"FLOOR", 1, Floor},     {"MOD", 2, Mod},
      {"POWER", 2, Power},     {"SQRT", 1, Sqrt},       {"SIGN", 1, Sign},
      {"RAND", 0, Rand},       {"EXP", 1, Exp},         {"LOG", 1, Log},
      {"LOG10", 1, Log10},
  };
  // Going through the manager makes repeated calls harmless to the list: an entry with the same
  // name and count is replaced, not duplicated. A failure stops the loop with the earlier
  // functions kept.
  for (const TEntry& f : kFunctions) manager.RegisterFunction(f.Name, f.ArgCount, f.Func);
  // The generator is shared, so this restarts the RAND sequence for other connections as well.
  ReseedRandom();
}

}  // namespace travo
