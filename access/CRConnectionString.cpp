/*
 * Translates between a connection text of the form Name=Value;Name=Value and property values that
 * it reads and sets by code through two callbacks. A table of parameters gives each key its names,
 * type, default and group, and both directions are driven by it. Reading splits the text into
 * pairs, lets this builder and then its chained builder consume the pairs they know, drops ignored
 * ones and refuses the rest. Writing walks the same table and leaves out values equal to their
 * defaults. SetConnectionString depends on both: it writes the current settings first, so that it
 * can read them back when the new text fails.
 */
#include "access/CRConnectionString.h"

#include <charconv>
#include <exception>
#include <system_error>

#include "platform/Format.h"
#include "platform/Locale.h"
#include "platform/SysUtils.h"
#include "platform/TextUtils.h"

namespace travo {

namespace {

// The cast matters where char is signed: bytes above 127, as in UTF-8 text, would otherwise be
// negative and count as blanks.
inline bool IsTrimChar(char c) { return static_cast<uint8_t>(c) <= 32; }

// A decimal integer with an optional sign that fits 32 bits, and nothing else.
bool TryParseInt32(std::string_view text, int32_t& value) {
  // from_chars takes a minus sign but no plus, so the plus is removed here. A second sign is
  // refused at once, otherwise "+-5" would pass as -5.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) return false;
  }
  if (text.empty()) return false;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value, 10);
  // Both tests are needed: "12x" converts without an error but stops at the x, while 2147483648 is
  // read to its end and reported as out of range.
  return ec == std::errc() && ptr == end;
}

// The message of any exception, for the texts that wrap a cause.
std::string CauseMessage(const std::exception& e) { return e.what(); }

}  // namespace

// TConnectionStringParam ----------------------------------------------------------------------

bool TConnectionStringParam::Matches(std::string_view upperName) const {
  // The comparison is exact, so the caller must pass a name already in upper case, as FindParam
  // and ApplyParams do.
  if (UpperName == upperName) return true;
  for (const std::string& alias : UpperAliases)
    if (alias == upperName) return true;
  return false;
}

// TConnectionStringParser ---------------------------------------------------------------------

void TConnectionStringParser::InitParser() {
  // The base runs first, so that nothing it sets can undo the flags below. ParseConnectionString
  // rebuilds names and values by joining lexems, hence blanks and comments must arrive as lexems
  // too, and quotes must stay for UnquoteValue to see.
  TParser::InitParser();
  OmitBlank = false;
  OmitComment = false;
  DisableInlineComment = true;
  KeepQuotes = true;
  // Values are taken byte for byte: an operator word such as "or" in a folder name must not
  // come back as "OR", which names another folder on a case-sensitive file system.
  UpperKeywords = false;
}

bool TConnectionStringParser::IsStringQuote(char ch) const { return ch == '"'; }

// TConnectionStringBuilder --------------------------------------------------------------------

TConnectionStringBuilder::TConnectionStringBuilder(TCreateKey, TGetParamProc getProp,
                                                   TSetParamProc setProp)
    : FGetProp(std::move(getProp)), FSetProp(std::move(setProp)) {
  // GetParamValue and SetParamValue call these without a check, and a chained builder is created
  // with the same two.
  TRAVO_ASSERT(FGetProp != nullptr);
  TRAVO_ASSERT(FSetProp != nullptr);
}

TConnectionStringBuilder::~TConnectionStringBuilder() = default;

// The base has no keys of its own; a descendant overrides this to register them with AddParam.
void TConnectionStringBuilder::InitParams() { RaiseAbstractError(); }

// A skipped code stays a known key: its pair is accepted and dropped, but its value is not set,
// reset or written.
bool TConnectionStringBuilder::IsParamSkipped(int32_t /*code*/) const { return false; }

Variant TConnectionStringBuilder::GetParamValue(const TConnectionStringParam& param) {
  return FGetProp(param.Code);
}

void TConnectionStringBuilder::SetParamValue(const TConnectionStringParam& param,
                                             const Variant& value) {
  FSetProp(param.Code, value);
}

TConnectionStringParam* TConnectionStringBuilder::AddParam(
    uint8_t group, std::string_view name, std::initializer_list<std::string_view> aliases,
    int32_t code, TConnectionParamType dataType, const Variant& defaultValue,
    const TEnumTypeInfo* enumType, std::string_view enumPrefix) {
  // ApplyParams and AppendParams visit groups 4 down to 0, so a key in a higher group would never
  // be read or written.
  TRAVO_ASSERT(group <= 4);
  // The enumeration conversions dereference EnumType without a check, so it must be present for
  // exactly that type.
  TRAVO_ASSERT((dataType == cpEnum) == (enumType != nullptr));

  auto param = std::make_unique<TConnectionStringParam>();
  param->Group = group;
  param->Name = std::string(name);
  param->UpperName = AsciiUpperCase(name);
  for (std::string_view alias : aliases) {
    param->Aliases.emplace_back(alias);
    param->UpperAliases.push_back(AsciiUpperCase(alias));
  }
  param->Code = code;
  param->DataType = dataType;
  param->DefaultValue = defaultValue;
  param->EnumType = enumType;
  param->EnumPrefix = std::string(enumPrefix);

  // Taken before the move below empties param; the list owns the object from then on.
  TConnectionStringParam* result = param.get();
  // A descendant re-registers a code to replace its parent's key in the same place.
  for (int i = FParams.GetCount() - 1; i >= 0; --i) {
    // Keeping the position keeps the writing order, since AppendParams follows list order within a
    // group.
    if (FParams.GetItem(i)->Code == code) {
      FParams.SetItem(i, std::move(param));
      return result;
    }
  }
  FParams.Add(std::move(param));
  return result;
}

// Searches this builder's own table only, not the chained one, and answers null when no name or
// alias fits.
TConnectionStringParam* TConnectionStringBuilder::FindParam(std::string_view name) const {
  const std::string upper = AsciiUpperCase(name);
  for (int i = 0; i < FParams.GetCount(); ++i)
    if (FParams.GetItem(i)->Matches(upper)) return FParams.GetItem(i);
  return nullptr;
}

// Text to values ------------------------------------------------------------------------------

Variant TConnectionStringBuilder::StringToParamValue(const TConnectionStringParam& param,
                                                     const std::string& text) const {
  switch (param.DataType) {
    case cpInteger: {
      int32_t value = 0;
      // No blanks are skipped and empty text is no number, so "Name=" is an error for an integer
      // key rather than a request for its default.
      if (!TryParseInt32(text, value))
        throw EConvertError(Format(SInvalidIntegerParam, {text}));
      return Variant(value);
    }
    case cpBoolean: {
      // The documented spellings only: a stray number (2, -1) is more likely a mistake than a
      // deliberate True.
      if (SameText(text, "True") || text == "1") return Variant(true);
      if (SameText(text, "False") || text == "0") return Variant(false);
      throw EConvertError(Format(SInvalidEnumParam, {text, param.Name, SBooleanValues}));
    }
    case cpString:
      return Variant(text);
    case cpEnum: {
      const TEnumTypeInfo& info = *param.EnumType;
      // Full names are tried over the whole list before prefixed ones, so an exact name wins over
      // one that fits only with the prefix. The value is MinValue plus the position: with MinValue
      // 1, the third name gives 1 + 2 = 3.
      const std::string prefixed = param.EnumPrefix + text;
      for (size_t i = 0; i < info.Names.size(); ++i)
        if (SameText(info.Names[i], text)) return Variant(info.MinValue + static_cast<int32_t>(i));
      for (size_t i = 0; i < info.Names.size(); ++i)
        if (SameText(info.Names[i], prefixed))
          return Variant(info.MinValue + static_cast<int32_t>(i));
      // An empty value is the key's default; a name the enumeration does not know (a number
      // too) is refused: a misspelt value must not pass for the default.
      if (TrimBlanks(text).empty()) return param.DefaultValue;
      // The message lists the names without their prefix, the short spelling that
      // ParamValueToString writes as well.
      std::string names;
      for (std::string_view name : info.Names) {
        if (!param.EnumPrefix.empty() && name.starts_with(param.EnumPrefix))
          name.remove_prefix(param.EnumPrefix.size());
        names += (names.empty() ? "" : ", ") + std::string(name);
      }
      throw EConvertError(Format(SInvalidEnumParam, {text, param.Name, names}));
    }
  }
  throw Exception(SUnknownParamType);
}

std::string TConnectionStringBuilder::ParamValueToString(const TConnectionStringParam& param,
                                                         const Variant& value) const {
  // Empty, null and unknown values have no text form and raise here; AppendParamText filters out
  // null before it calls.
  const Variant& v = value.Deref();
  if (VarIsEmpty(v)) throw Exception(SValueIsEmpty);
  if (VarIsNull(v)) throw Exception(SValueIsNull);
  if ((v.VType() & varTypeMask) == varUnknown) throw Exception(SValueIsUnknown);

  // Text held for an integer, boolean or enumeration key passes through unchecked and
  // unnormalised, so a boolean stored as "1" is written as 1, not True.
  const bool isText = VarIsStr(v);
  switch (param.DataType) {
    case cpInteger:
      if (isText) return v.AsString();
      if (VarIsOrdinal(v)) {
        // Unsigned values above the signed 64-bit maximum would not survive AsInt64, so they take
        // their own path.
        if ((v.VType() & varTypeMask) == varUInt64) return UIntToStr(v.AsUInt64());
        return IntToStr(v.AsInt64());
      }
      throw Exception(SNoOrdinalValue);
    case cpBoolean:
      if (isText) return v.AsString();
      if ((v.VType() & varTypeMask) == varBoolean) return v.AsBoolean() ? "True" : "False";
      throw Exception(SNoBooleanValue);
    case cpString:
      return v.AsString();
    case cpEnum: {
      if (isText) return v.AsString();
      if (!VarIsOrdinal(v)) throw Exception(SNoEnumValue);
      // A boolean counts as ordinal 0 or 1, and an unsigned value too large for int64_t is refused
      // before AsInt64 could change it.
      int64_t ordinal = 0;
      if ((v.VType() & varTypeMask) == varBoolean)
        ordinal = v.AsBoolean() ? 1 : 0;
      else if ((v.VType() & varTypeMask) == varUInt64 && v.AsUInt64() > INT64_MAX)
        throw Exception(SNoEnumValue);
      else
        ordinal = v.AsInt64();
      const TEnumTypeInfo& info = *param.EnumType;
      // The reverse of StringToParamValue: with MinValue 1, ordinal 3 gives index 2, the third
      // name.
      const int64_t index = ordinal - info.MinValue;
      // An ordinal outside the enumeration has no name that would read back as itself.
      if (index < 0 || index >= static_cast<int64_t>(info.Names.size()))
        throw Exception(SNoEnumValue);
      std::string_view name = info.Names[static_cast<size_t>(index)];
      if (!param.EnumPrefix.empty() && name.starts_with(param.EnumPrefix))
        name.remove_prefix(param.EnumPrefix.size());
      return std::string(name);
    }
  }
  throw Exception(SUnknownParamType);
}

// Reading -------------------------------------------------------------------------------------

bool TConnectionStringBuilder::IsQuotedValue(std::string_view text) const {
  // The length test keeps a single quote character from serving as both the opening and the
  // closing one.
  return text.size() >= 2 && text.front() == '"' && text.back() == '"';
}

std::string TConnectionStringBuilder::UnquoteValue(std::string_view text, bool& quoted) const {
  quoted = IsQuotedValue(text);
  if (!quoted) return std::string(text);
  // Everything between the quotes is the value, blanks included, so that a value written with
  // outer blanks reads back as itself; a doubled quote stands for one.
  std::string_view inner = text.substr(1, text.size() - 2);
  std::string result;
  result.reserve(inner.size());
  for (size_t i = 0; i < inner.size(); ++i) {
    result += inner[i];
    // Steps over the second quote of a pair, so a""b becomes a"b; a quote standing alone is kept
    // as it is.
    if (inner[i] == '"' && i + 1 < inner.size() && inner[i + 1] == '"') ++i;
  }
  return result;
}

std::unique_ptr<TStrValueStringList> TConnectionStringBuilder::ParseConnectionString(
    const std::string& text, bool allowDuplicates) const {
  auto pairs = std::make_unique<TStrValueStringList>();
  auto parser = TParser::Create<TConnectionStringParser>(std::string(TrimBlanks(text)));

  std::string lexem;
  TLexemCode code = lxEndOfText;
  // Each round reads one segment, and code holds the lexem that ended it. The continue below jumps
  // to the loop condition, so an empty last segment still ends the loop. "A=1;;B" gives A with 1,
  // nothing for the empty segment, and B with an empty value.
  do {
    std::string name;
    code = parser->GetNext(lexem);
    while (code != lxEndOfText && code != lxSemicolon && code != lxEqual) {
      name += lexem;
      code = parser->GetNext(lexem);
    }
    const std::string_view trimmedName = TrimBlanks(name);
    if (code == lxEqual && trimmedName.empty())
      throw EConnectionStringError(SConnectParamNameMissing);
    // Empty segments (";;", a closing ';') record nothing.
    if (trimmedName.empty()) continue;

    // A segment without '=' is a name with an empty value: it then fails as an unknown name (or
    // is dropped as an ignored one) instead of swallowing the pair that follows it.
    std::string value;
    if (code == lxEqual) {
      code = parser->GetNext(lexem);
      while (code != lxEndOfText && code != lxSemicolon) {
        value += lexem;  // '=' is ordinary text inside a value
        code = parser->GetNext(lexem);
      }
    }
    bool quoted = false;
    // Trimming comes before unquoting: blanks around the quotes go, blanks inside them stay.
    value = UnquoteValue(TrimBlanks(value), quoted);

    if (!allowDuplicates && pairs->IndexOf(trimmedName) >= 0)
      throw EConnectionStringError(Format(SConnectParamAddedTwice, {trimmedName}));
    pairs->Add(trimmedName, value);
  } while (code != lxEndOfText);
  return pairs;
}

void TConnectionStringBuilder::SetParamValueAsString(const TConnectionStringParam& param,
                                                     const std::string& text) {
  // Covers the conversion and the setter alike, so a property that rejects its value is also
  // reported with the key's name. An error already of the connection string kind passes unchanged
  // and is not wrapped twice.
  try {
    Variant value = StringToParamValue(param, text);
    SetParamValue(param, value);
  } catch (const EConnectionStringError&) {
    throw;
  } catch (const std::exception& e) {
    throw EConnectionStringError(Format(SBadConnectParamValue, {param.Name, text}) + ". " +
                                 CauseMessage(e));
  }
}

// Sets values group by group from 4 to 0, and within a group in text order, so a key of group 4
// takes effect before one of group 0 wherever they stand in the text. Consumed pairs are removed;
// what remains is for the chained builder or is unknown.
void TConnectionStringBuilder::ApplyParams(TStrValueStringList& pairs) {
  for (int group = 4; group >= 0; --group) {
    int i = 0;
    while (i < pairs.GetCount()) {
      const std::string upper = AsciiUpperCase(pairs.GetKey(i));
      const TConnectionStringParam* match = nullptr;
      for (int k = 0; k < FParams.GetCount() && !match; ++k) {
        const TConnectionStringParam* param = FParams.GetItem(k);
        if (param->Group == group && param->Matches(upper)) match = param;
      }
      if (!match) {
        ++i;
        continue;
      }
      if (!IsParamSkipped(match->Code)) SetParamValueAsString(*match, pairs.GetValue(i));
      // The index stays, because the next pair moves into this place. A skipped key is deleted
      // too, or it would be reported as unknown.
      pairs.Delete(i);
    }
  }
}

bool TConnectionStringBuilder::IgnoreUnknownParam(const std::string& /*name*/,
                                                  const std::string& /*value*/) const {
  return false;
}

void TConnectionStringBuilder::RemoveIgnoredParams(TStrValueStringList& pairs) const {
  // Runs backwards so that a deletion does not shift pairs still to be looked at.
  for (int i = pairs.GetCount() - 1; i >= 0; --i)
    if (IgnoreUnknownParam(pairs.GetKey(i), pairs.GetValue(i))) pairs.Delete(i);
}

void TConnectionStringBuilder::InternalSetConnectionString(const std::string& text) {
  // Parsing finishes before any pair is applied, so a missing or doubled name is found before the
  // first value of the text is set. Ignored names are dropped only after both builders had their
  // turn, so a known key is never lost that way.
  std::unique_ptr<TStrValueStringList> pairs = ParseConnectionString(text, false);
  ApplyParams(*pairs);
  if (FChainedBuilder) FChainedBuilder->ApplyParams(*pairs);
  RemoveIgnoredParams(*pairs);
  if (FChainedBuilder) FChainedBuilder->RemoveIgnoredParams(*pairs);
  if (pairs->GetCount() > 0) {
    const std::string& name = pairs->GetKey(0);
    std::string message = Format(SConnectParamNameUnknown, {name});
    // A bare path, as sqlite3.connect takes one, is no key: say where the folder goes.
    const bool hasDatabase = FindParam("Database") != nullptr ||
                             (FChainedBuilder && FChainedBuilder->FindParam("Database") != nullptr);
    // A text such as /data/my.db has no '=' and arrives as one name with an empty value, which is
    // the case this hint answers.
    if (hasDatabase &&
        (name.find('/') != std::string::npos || text.find('=') == std::string::npos))
      message += SConnectParamDatabaseHint;
    throw EConnectionStringError(message);
  }
}

void TConnectionStringBuilder::ResetToDefaults() {
  for (int i = 0; i < FParams.GetCount(); ++i) {
    const TConnectionStringParam& param = *FParams.GetItem(i);
    // A null default means there is none: such a property keeps its current value when a new text
    // does not name it.
    if (IsParamSkipped(param.Code) || VarIsNull(param.DefaultValue)) continue;
    SetParamValue(param, param.DefaultValue);
  }
}

void TConnectionStringBuilder::SetConnectionString(const std::string& text) {
  SetConnectionString(text, false);
}

void TConnectionStringBuilder::SetConnectionString(const std::string& text, bool restoring) {
  // Serves as both the comparison and the snapshot to go back to. Equal text returns without
  // calling a setter; the comparison is exact, so the same pairs in another order are applied in
  // full.
  const std::string previous = GetConnectionString();
  if (text == previous) return;
  try {
    // Written text omits defaults, so keys the new text does not name must be reset first or old
    // values would linger. This builder resets last, so its default stands where both tables hold
    // the same code.
    if (FChainedBuilder) FChainedBuilder->ResetToDefaults();
    ResetToDefaults();
    InternalSetConnectionString(text);
  } catch (...) {
    // One attempt to bring the previous settings back. A restore that fails in turn must not
    // start another one; the caller hears about the first failure either way.
    if (!restoring) {
      try {
        // By now the defaults have been set, even if the text failed to parse, so the previous
        // text must be applied again.
        SetConnectionString(previous, true);
      } catch (...) {
      }
    }
    throw;
  }
}

// Writing -------------------------------------------------------------------------------------

std::string_view TConnectionStringBuilder::GetQuoteChars() const { return ";="; }

bool TConnectionStringBuilder::NeedsQuotes(std::string_view value) const {
  // "Name=" already reads back as an empty value.
  if (value.empty()) return false;
  // Outer characters of codes 0..32 would be trimmed away on reading.
  if (IsTrimChar(value.front()) || IsTrimChar(value.back())) return true;
  if (value.find_first_of(GetQuoteChars()) != std::string_view::npos) return true;
  // A double quote would open a string that runs on into the next pairs, "/*" a comment that
  // runs to the end of the text, and a control character is no lexem outside quotes.
  if (value.find('"') != std::string_view::npos) return true;
  if (value.find("/*") != std::string_view::npos) return true;
  for (char c : value)
    if (static_cast<uint8_t>(c) < 32) return true;
  return false;
}

// The counterpart of UnquoteValue: a;"b is written as "a;""b", and reading turns the doubled quote
// back into one.
std::string TConnectionStringBuilder::QuoteValue(std::string_view value) const {
  if (!NeedsQuotes(value)) return std::string(value);
  std::string result;
  result.reserve(value.size() + 2);
  result += '"';
  for (char c : value) {
    if (c == '"') result += '"';
    result += c;
  }
  result += '"';
  return result;
}

void TConnectionStringBuilder::AppendParamText(std::string& text,
                                               const TConnectionStringParam& param) {
  try {
    const Variant value = GetParamValue(param);
    if (VarIsNull(value)) return;
    // Empty text in a key that is not a string counts as unset; an integer or boolean written as
    // "Name=" could not be read back.
    if (param.DataType != cpString && VarIsStr(value) && value.AsString().empty()) return;

    const std::string t = ParamValueToString(param, value);
    // Values are compared as text, so a number 5 and a stored "5" both match a default of 5. The
    // null test comes first because ParamValueToString raises on null; a key without a default is
    // written whenever it has a value.
    if (!VarIsNull(param.DefaultValue) && ParamValueToString(param, param.DefaultValue) == t)
      return;

    if (!text.empty()) text += ';';
    text += param.Name;
    text += '=';
    text += QuoteValue(t);
  } catch (const EConnectionStringError&) {
    throw;
  } catch (const std::exception& e) {
    throw EConnectionStringError(Format(SConnectParamInternalError, {param.Name}) + ". " +
                                 CauseMessage(e));
  }
}

void TConnectionStringBuilder::AppendParams(std::string& text) {
  // The same group order as in ApplyParams; the chained builder's keys follow after all of these.
  for (int group = 4; group >= 0; --group)
    for (int i = 0; i < FParams.GetCount(); ++i) {
      const TConnectionStringParam& param = *FParams.GetItem(i);
      if (param.Group == group && !IsParamSkipped(param.Code)) AppendParamText(text, param);
    }
}

std::string TConnectionStringBuilder::GetConnectionString() {
  std::string text;
  AppendParams(text);
  if (FChainedBuilder) FChainedBuilder->AppendParams(text);
  return text;
}

// Chaining ------------------------------------------------------------------------------------

void TConnectionStringBuilder::SetChainedBuilderClass(TConnectionStringBuilderClass builderClass) {
  // The old chained builder goes first, and a null class just leaves none. A new one gets copies
  // of both callbacks, so the two builders read and set the same properties.
  FreeChainedBuilder();
  FChainedBuilderClass = builderClass;
  if (builderClass) FChainedBuilder = builderClass(FGetProp, FSetProp);
}

void TConnectionStringBuilder::FreeChainedBuilder() { FChainedBuilder.reset(); }

// TCRConnectionStringBuilder ------------------------------------------------------------------

void TCRConnectionStringBuilder::InitParams() {}

}  // namespace travo
