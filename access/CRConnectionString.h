// Connection strings: the typed key table behind every connection text ("Name=Value;..."), the
// reader that splits a text into pairs, and the writer that builds the text back from the owner's
// current property values.
//
// A builder keeps no values of its own. It reads and applies them through two callbacks of its
// owner that follow the property protocol: get (code) -> value, set (code, value). Every key
// carries the property code its value is applied with.
//
// Builders are created in two phases through TConnectionStringBuilder::Create<T>(get, set):
// construction stores the callbacks (a descendant's constructor may then chain a builder), and the
// virtual InitParams registers the keys once the object is complete.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/CRParser.h"
#include "foundation/CRTypes.h"
#include "platform/Exceptions.h"
#include "platform/Variant.h"

namespace travo {

// Messages --------------------------------------------------------------------------------------

inline constexpr const char* SConnectParamNameMissing = "Connection parameter name missing";
inline constexpr const char* SConnectParamAddedTwice =
    "Connection parameter can't be added twice: %s";
inline constexpr const char* SConnectParamNameUnknown = "Connection parameter name is unknown: %s";
inline constexpr const char* SBadConnectParamValue =
    "Invalid connection parameter or value: %s=%s";
inline constexpr const char* SConnectParamInternalError =
    "Internal error. Connection parameter: %s";
inline constexpr const char* SUnknownParamType = "Unknown parameter type";
inline constexpr const char* SInvalidIntegerParam = "\"%s\" is an invalid integer";
inline constexpr const char* SBooleanValues = "True, False, 1, 0";
inline constexpr const char* SConnectParamDatabaseHint = " (pass the folder as Database=...)";
inline constexpr const char* SInvalidEnumParam = "\"%s\" is not a value of %s, which takes %s.";
inline constexpr const char* SValueIsEmpty = "Value can't be Empty";
inline constexpr const char* SValueIsNull = "Value can't be Null";
inline constexpr const char* SValueIsUnknown = "Value can't be Unknown";
inline constexpr const char* SNoOrdinalValue = "Could not convert into ordinal value";
inline constexpr const char* SNoBooleanValue = "Could not convert into boolean value";
inline constexpr const char* SNoEnumValue = "Could not convert into enumeration";

// Raised by reading, applying and writing connection texts.
class EConnectionStringError : public Exception {
  using Exception::Exception;
};

// Types -----------------------------------------------------------------------------------------

// The value type of a key. The numbers are the variant type codes of the values each type holds.
enum TConnectionParamType : uint16_t {
  cpInteger = 3,
  cpBoolean = 11,
  cpString = 256,
  cpEnum = 511,
};

// The description of an enumeration a key takes its values from: the value names in ordinal order
// and the ordinal of the first name.
struct TEnumTypeInfo {
  std::span<const std::string_view> Names;
  int32_t MinValue = 0;
};

// One key. Created by TConnectionStringBuilder::AddParam and owned by its builder.
class TConnectionStringParam {
 public:
  uint8_t Group = 0;  // 0..4: keys are applied and written from group 4 down to group 0
  std::string Name;   // as registered; written into texts and messages
  std::string UpperName;
  std::vector<std::string> Aliases;
  std::vector<std::string> UpperAliases;
  int32_t Code = 0;  // the property code the value is applied with
  TConnectionParamType DataType = cpString;
  Variant DefaultValue;
  const TEnumTypeInfo* EnumType = nullptr;  // cpEnum only; not owned (a static table)
  std::string EnumPrefix;                   // "df" for dfAuto ..., empty for other types

  // The key answers to the name (already in ASCII upper case): its name or one of its aliases.
  bool Matches(std::string_view upperName) const;
};

// The owner's side of the property protocol. Get answers the current value of a code (Null when
// there is none); set applies a value and raises when the owner refuses it.
using TGetParamProc = std::function<Variant(int32_t code)>;
using TSetParamProc = std::function<void(int32_t code, const Variant& value)>;

// Callbacks over an object with SetProp (code, value) -> bool and GetProp (code, value) -> bool.
// A code the object does not answer reads as Null; a code it does not accept raises, as the
// protocol's unknown-code assertion does, so a refused value never passes for an applied one.
template <class TOwner>
TGetParamProc GetPropCallback(TOwner& owner) {
  return [&owner](int32_t code) {
    Variant value;
    if (!owner.GetProp(code, value)) return Variant::Null();
    return value;
  };
}
template <class TOwner>
TSetParamProc SetPropCallback(TOwner& owner) {
  return [&owner](int32_t code, const Variant& value) {
    if (!owner.SetProp(code, value))
      RaiseAssertion(std::to_string(code).c_str(), __FILE__, __LINE__);
  };
}

// The reader's lexer: blanks and comments come back as lexems, only the double quote opens a
// string, "//" is ordinary text, and every lexem's text is the input's text unchanged.
class TConnectionStringParser : public TParser {
 public:
  using TParser::TParser;
  void InitParser() override;

 protected:
  bool IsStringQuote(char ch) const override;
};

class TConnectionStringBuilder;
// A builder class as a value: creates and initialises a builder of that class for an owner.
using TConnectionStringBuilderClass =
    std::unique_ptr<TConnectionStringBuilder> (*)(TGetParamProc getProp, TSetParamProc setProp);

// The key table with the reader and the writer. Instances are always of a descendant that
// registers its keys in InitParams.
class TConnectionStringBuilder {
 protected:
  // Only Create can make this token, so every builder is created in two phases.
  class TCreateKey {
    friend class TConnectionStringBuilder;
    TCreateKey() = default;
  };

 public:
  // Both callbacks are required.
  TConnectionStringBuilder(TCreateKey, TGetParamProc getProp, TSetParamProc setProp);
  TConnectionStringBuilder(const TConnectionStringBuilder&) = delete;
  TConnectionStringBuilder& operator=(const TConnectionStringBuilder&) = delete;
  virtual ~TConnectionStringBuilder();

  // Creates a builder of class T for the owner's callbacks and registers its keys.
  template <class T, class... Args>
  static std::unique_ptr<T> Create(TGetParamProc getProp, TSetParamProc setProp, Args&&... args) {
    auto builder = std::make_unique<T>(TCreateKey{}, std::move(getProp), std::move(setProp),
                                       std::forward<Args>(args)...);
    builder->InitParams();
    return builder;
  }

  // Resets every key to its default (the chained builder's first) and applies the text; nothing
  // happens when the text equals the current one. After a failure the previous text is applied
  // again and the failure passes on.
  void SetConnectionString(const std::string& text);
  // The keys whose values differ from their defaults, this builder's before the chained one's.
  std::string GetConnectionString();

  // Splits a text into (name, value) pairs in text order; values come unquoted. Unless duplicates
  // are allowed, a name given twice (ignoring ASCII case) raises.
  std::unique_ptr<TStrValueStringList> ParseConnectionString(const std::string& text,
                                                             bool allowDuplicates) const;

  // The value as it is written into a text: enclosed in double quotes, inner ones doubled, when it
  // would not read back as itself otherwise. Whoever joins pairs into a text quotes values so.
  std::string QuoteValue(std::string_view value) const;

  // Registers a key; a key registered earlier with the same code is replaced in place.
  TConnectionStringParam* AddParam(uint8_t group, std::string_view name,
                                   std::initializer_list<std::string_view> aliases, int32_t code,
                                   TConnectionParamType dataType, const Variant& defaultValue,
                                   const TEnumTypeInfo* enumType = nullptr,
                                   std::string_view enumPrefix = {});

  int ParamCount() const { return FParams.GetCount(); }
  TConnectionStringParam* Param(int index) const { return FParams.GetItem(index); }
  // The key of this builder that answers to the name (any letter case), or nullptr.
  TConnectionStringParam* FindParam(std::string_view name) const;
  TConnectionStringBuilder* ChainedBuilder() const { return FChainedBuilder.get(); }

  // The builder's virtual operations, in the order of their slots.
  virtual void InitParams();
  virtual bool IsParamSkipped(int32_t code) const;
  virtual Variant GetParamValue(const TConnectionStringParam& param);
  virtual void SetParamValue(const TConnectionStringParam& param, const Variant& value);
  virtual std::string ParamValueToString(const TConnectionStringParam& param,
                                         const Variant& value) const;
  virtual Variant StringToParamValue(const TConnectionStringParam& param,
                                     const std::string& text) const;
  virtual void InternalSetConnectionString(const std::string& text);
  virtual bool IsQuotedValue(std::string_view text) const;
  virtual std::string_view GetQuoteChars() const;
  virtual void SetChainedBuilderClass(TConnectionStringBuilderClass builderClass);
  virtual void FreeChainedBuilder();
  virtual void ResetToDefaults();
  virtual void SetParamValueAsString(const TConnectionStringParam& param, const std::string& text);
  virtual bool IgnoreUnknownParam(const std::string& name, const std::string& value) const;
  virtual void RemoveIgnoredParams(TStrValueStringList& pairs) const;
  virtual void AppendParamText(std::string& text, const TConnectionStringParam& param);
  virtual std::string UnquoteValue(std::string_view text, bool& quoted) const;

 protected:
  // Applies the pairs that name keys of this builder (group 4 down to 0, each group in text
  // order) and removes them from the list.
  void ApplyParams(TStrValueStringList& pairs);
  // Appends every key of this builder (group 4 down to 0, registration order within a group).
  void AppendParams(std::string& text);
  // Whether a written value must be enclosed in double quotes to read back as itself.
  bool NeedsQuotes(std::string_view value) const;

 private:
  void SetConnectionString(const std::string& text, bool restoring);

  TCRObjectList<TConnectionStringParam> FParams;
  TGetParamProc FGetProp;
  TSetParamProc FSetProp;
  TConnectionStringBuilderClass FChainedBuilderClass = nullptr;
  std::unique_ptr<TConnectionStringBuilder> FChainedBuilder;
};

// The builder class of T, for SetChainedBuilderClass.
template <class T>
inline constexpr TConnectionStringBuilderClass ConnectionStringBuilderClass =
    [](TGetParamProc getProp, TSetParamProc setProp) -> std::unique_ptr<TConnectionStringBuilder> {
  return TConnectionStringBuilder::Create<T>(std::move(getProp), std::move(setProp));
};

// The base of the providers' builders; it registers no keys of its own.
class TCRConnectionStringBuilder : public TConnectionStringBuilder {
 public:
  using TConnectionStringBuilder::TConnectionStringBuilder;
  void InitParams() override;
};

}  // namespace travo
