#include "foundation/MemFilter.h"

#include <cmath>
#include <limits>
#include <utility>

#include "platform/Format.h"
#include "platform/Locale.h"
#include "platform/SysUtils.h"
#include "platform/Unicode.h"

namespace travo {

namespace {

constexpr const char* SIllegalFilter = "Illegal filter expression";
constexpr const char* SFieldNotFound = "Field %s not found";

// The deepest nesting of primaries (parentheses, NOT, signs) a filter may have.
constexpr int MaxFilterNesting = 200;
// The most arithmetic operators a filter may hold: their evaluation recurses along each chain.
constexpr int MaxFilterArithmetic = 4096;

// Date-times closer than one millisecond are equal under = and IN.
constexpr double FilterDateTolerance = 1.1574074074074074e-8;

struct TBoolLists {
  TLexemList Symbols;
  TLexemList Keywords;

  TBoolLists() {
    static const std::pair<const char*, TLexemCode> symbols[] = {
        {"=", lxbEqual},         {">", lxbGreater},      {"<", lxbLess},
        {">=", lxbGreaterEqual}, {"<=", lxbLessEqual},   {"<>", lxbNotEqual},
        {"(", lxbLeftParen},     {")", lxbRightParen},   {"-", lxbMinus},
        {"+", lxbPlus},          {"*", lxbMultiply},     {"/", lxbDivide},
        {"[", lxbLeftBracket},   {"]", lxbRightBracket}};
    static const std::pair<const char*, TLexemCode> keywords[] = {
        {"AND", lxbAND},         {"FALSE", lxbFALSE},       {"IS", lxbIS},
        {"LIKE", lxbLIKE},       {"NOT", lxbNOT},           {"NULL", lxbNULL},
        {"OR", lxbOR},           {"TRUE", lxbTRUE},         {"IN", lxbIN},
        {"LOWER", lxbLOWER},     {"UPPER", lxbUPPER},       {"BETWEEN", lxbBETWEEN},
        {"YEAR", lxbYEAR},       {"MONTH", lxbMONTH},       {"DAY", lxbDAY},
        {"HOUR", lxbHOUR},       {"MINUTE", lxbMINUTE},     {"SECOND", lxbSECOND},
        {"GETDATE", lxbGETDATE}, {"DATE", lxbDATE},         {"TIME", lxbTIME},
        {"TRIM", lxbTRIM},       {"TRIMLEFT", lxbTRIMLEFT}, {"TRIMRIGHT", lxbTRIMRIGHT}};
    for (const auto& [text, code] : symbols) Symbols.Add(text, code);
    for (const auto& [text, code] : keywords) Keywords.Add(text, code);
    Symbols.Sort();
    Keywords.Sort();
  }
};

const TBoolLists& BoolLists() {
  static const TBoolLists lists;
  return lists;
}

bool IsDateKind(TDataKind kind) { return kind == dkDate || kind == dkTime || kind == dkDateTime; }
bool IsCalcField(const TFieldDesc* fd) {
  return fd != nullptr && (fd->FieldKind == 2 || fd->FieldKind == 3);
}

}  // namespace

namespace MemData {
const TLexemList& BoolSymbolLexems() { return BoolLists().Symbols; }
const TLexemList& BoolKeywordLexems() { return BoolLists().Keywords; }
}  // namespace MemData

// TBoolParser -------------------------------------------------------------------------------------

void TBoolParser::InitParser() {
  TParser::InitParser();
  SymbolLexems = &MemData::BoolSymbolLexems();
  KeywordLexems = &MemData::BoolKeywordLexems();
  InBrackets = false;
}

bool TBoolParser::IsStringQuote(char ch) const {
  return !InBrackets && TParser::IsStringQuote(ch);
}

void TBoolParser::ScanToQuote(char quote) {
  while (Pos <= TextLength) {
    const char ch = GetChar(Pos);
    if (ch == '\'' && GetChar(Pos + 1) == '\'') {
      Pos += 2;  // a doubled apostrophe belongs to the string, whichever quote opened it
      continue;
    }
    if (ch == quote) return;
    ++Pos;
  }
}

// TCondition ------------------------------------------------------------------------------------

TCondition::TCondition(TData* owner, std::string text) : Owner(owner), Text(std::move(text)) {}

TCondition::~TCondition() {
  // Non-virtual on purpose: a destructor reaches only this class's Clear.
  TCondition::Clear();
}

void TCondition::RaiseError() { RaiseAbstractError(); }

void TCondition::Fail() {
  RaiseError();
  RaiseAssertion("RaiseError must not return", __FILE__, __LINE__);
}

TFieldDesc* TCondition::FindField(std::string_view name) {
  return Owner != nullptr ? Owner->FindField(name) : nullptr;
}

void TCondition::Clear() {
  Root = nullptr;
  Nodes = nullptr;
  FNodeStore.clear();
}

TExpressionNode* TCondition::NewNode() {
  FNodeStore.push_back(std::make_unique<TExpressionNode>());
  TExpressionNode* node = FNodeStore.back().get();
  node->Next = Nodes;
  Nodes = node;
  return node;
}

void TCondition::ReadLexem() { LexemCode = Parser->GetNext(LexemText); }

void TCondition::Parse() {
  Clear();
  FDepth = 0;
  FArithmetic = 0;
  size_t first = 0;
  size_t last = Text.size();
  while (first < last && static_cast<uint8_t>(Text[first]) <= ' ') ++first;
  while (last > first && static_cast<uint8_t>(Text[last - 1]) <= ' ') --last;
  if (first == last) return;

  std::unique_ptr<TBoolParser> parser = TParser::Create<TBoolParser>(Text);
  Parser = parser.get();
  try {
    ReadLexem();
    Root = ParseOr();
    for (TExpressionNode* node = Nodes; node != nullptr; node = node->Next) {
      if (node->Kind == ntField && IsCalcField(node->FieldDesc)) {
        Root->UsesCalcFields = true;
        break;
      }
    }
    if (LexemCode != lxEndOfText) Fail();
  } catch (...) {
    Parser = nullptr;
    Clear();
    throw;
  }
  Parser = nullptr;
}

TExpressionNode* TCondition::ParseOr() {
  TExpressionNode* left = ParseAnd();
  while (LexemCode == lxbOR) {
    ReadLexem();
    TExpressionNode* node = NewNode();
    node->Kind = ntOr;
    node->LeftOperand = left;
    node->RightOperand = ParseAnd();
    left = node;
  }
  return left;
}

TExpressionNode* TCondition::ParseAnd() {
  TExpressionNode* left = ParseComparison();
  while (LexemCode == lxbAND) {
    ReadLexem();
    TExpressionNode* node = NewNode();
    node->Kind = ntAnd;
    node->LeftOperand = left;
    node->RightOperand = ParseComparison();
    left = node;
  }
  return left;
}

TExpressionNode* TCondition::ParseComparison() {
  TExpressionNode* left = ParseAdditive();
  const TLexemCode code = LexemCode;
  const bool isOperator = (code >= lxbEqual && code <= lxbNotEqual) || code == lxbIS ||
                          code == lxbLIKE || code == lxbNOT || code == lxbIN ||
                          code == lxbBETWEEN;
  if (!isOperator) return left;
  ReadLexem();
  TExpressionNode* node = NewNode();
  node->Kind = OperatorKind(code);
  node->LeftOperand = left;
  if (node->Kind == ntBetween || node->Kind == ntNotBetween) return ParseBetween(node);
  node->RightOperand = ParseAdditive();
  return node;
}

TExpressionNode* TCondition::ParseAdditive() {
  TExpressionNode* left = ParseMultiplicative();
  while (LexemCode == lxbPlus || LexemCode == lxbMinus) {
    const uint8_t kind = LexemCode == lxbPlus ? ntPlus : ntMinus;
    if (++FArithmetic > MaxFilterArithmetic) Fail();
    ReadLexem();
    TExpressionNode* node = NewNode();
    node->Kind = kind;
    node->LeftOperand = left;
    node->RightOperand = ParseMultiplicative();
    left = node;
  }
  return left;
}

TExpressionNode* TCondition::ParseMultiplicative() {
  TExpressionNode* left = ParsePrimary();
  while (LexemCode == lxbMultiply || LexemCode == lxbDivide) {
    const uint8_t kind = LexemCode == lxbMultiply ? ntMul : ntDiv;
    if (++FArithmetic > MaxFilterArithmetic) Fail();
    ReadLexem();
    TExpressionNode* node = NewNode();
    node->Kind = kind;
    node->LeftOperand = left;
    node->RightOperand = ParsePrimary();
    left = node;
  }
  return left;
}

uint8_t TCondition::OperatorKind(TLexemCode code) {
  switch (code) {
    case lxbEqual:
    case lxbGreater:
    case lxbLess:
    case lxbGreaterEqual:
    case lxbLessEqual:
    case lxbNotEqual:
      return static_cast<uint8_t>(code);
    case lxbIS:
      if (LexemCode == lxbNULL) return ntEqual;
      if (LexemCode == lxbNOT) {
        ReadLexem();
        if (LexemCode != lxbNULL) Fail();
        return ntNoEqual;
      }
      Fail();
    case lxbLIKE:
      return ntLike;
    case lxbNOT:
      if (LexemCode == lxbLIKE) {
        ReadLexem();
        return ntNotLike;
      }
      if (LexemCode == lxbIN) {
        ReadLexem();
        if (LexemCode != lxbLeftParen) Fail();
        LexemCode = lxbInList;
        return ntNotIn;
      }
      if (LexemCode == lxbBETWEEN) {
        ReadLexem();
        if (LexemCode != lxString && LexemCode != lxNumber && LexemCode != lxbMinus) Fail();
        return ntNotBetween;
      }
      Fail();
    case lxbIN:
      if (LexemCode != lxbLeftParen) Fail();
      LexemCode = lxbInList;
      return ntIn;
    case lxbBETWEEN:
      return ntBetween;
    case lxbAND:
      return ntAnd;
    case lxbOR:
      return ntOr;
    case lxbPlus:
      return ntPlus;
    case lxbMinus:
      return ntMinus;
    case lxbMultiply:
      return ntMul;
    case lxbDivide:
      return ntDiv;
    default:
      Fail();
  }
}

TExpressionNode* TCondition::ParseBetween(TExpressionNode* node) {
  TExpressionNode* tested = node->LeftOperand;
  node->RightOperand = ParseAdditive();
  if (LexemCode != lxbAND) Fail();
  TExpressionNode* upper = NewNode();
  upper->LeftOperand = tested;  // the same node: it is reachable twice
  const bool between = node->Kind == ntBetween;
  node->Kind = between ? ntMoreEqual : ntLess;
  upper->Kind = between ? ntLessEqual : ntMore;
  ReadLexem();
  if (LexemCode != lxString && LexemCode != lxNumber && LexemCode != lxbMinus) Fail();
  upper->RightOperand = ParseAdditive();
  TExpressionNode* result = NewNode();
  result->Kind = between ? ntAnd : ntOr;
  result->LeftOperand = node;
  result->RightOperand = upper;
  return result;
}

std::string TCondition::ReadDottedName() {
  std::string name = LexemText;
  ReadLexem();
  while (LexemCode == lxSymbol && LexemText == ".") {
    ReadLexem();
    if (LexemCode != lxIdentifier) break;  // the point is dropped, the lexem stays current
    name += ".";
    name += LexemText;
    ReadLexem();
  }
  return name;
}

std::string TCondition::ReadBracketedName() {
  Parser->OmitBlank = false;
  Parser->InBrackets = true;
  std::string name;
  ReadLexem();
  while (LexemCode != lxbRightBracket && LexemCode != lxEndOfText) {
    name += LexemText;
    ReadLexem();
  }
  Parser->OmitBlank = true;
  Parser->InBrackets = false;
  return name;
}

TExpressionNode* TCondition::FieldNode(const std::string& name) {
  TFieldDesc* fd = FindField(name);
  if (fd == nullptr) throw Exception(Format(SFieldNotFound, {name}));
  TExpressionNode* node = NewNode();
  node->Kind = ntField;
  node->FieldDesc = fd;
  return node;
}

namespace {

// A number lexem as a constant: Int64 when the whole text is an integer, else a Double read with
// the process's decimal separator.
Variant NumberValue(const std::string& text) {
  int64_t i = 0;
  if (TryStrToInt64(text, i)) return Variant(static_cast<long long>(i));
  return Variant(StrToFloat(text));
}

// The text between quotes with each doubled apostrophe standing for one.
std::string DequoteApostrophes(const std::string& text) {
  std::string result;
  result.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    result.push_back(text[i]);
    if (text[i] == '\'' && i + 1 < text.size() && text[i + 1] == '\'') ++i;
  }
  return result;
}

}  // namespace

TExpressionNode* TCondition::ParsePrimary() {
  // Nesting (parentheses, NOT, signs) is bounded so that no text can exhaust the stack.
  if (FDepth >= MaxFilterNesting) Fail();
  ++FDepth;
  struct TDepthGuard {
    int& depth;
    ~TDepthGuard() { --depth; }
  } guard{FDepth};
  return ParsePrimaryBody();
}

TExpressionNode* TCondition::ParsePrimaryBody() {
  switch (LexemCode) {
    case lxString: {
      TExpressionNode* node = NewNode();
      node->Kind = ntValue;
      node->Value = Variant(DequoteApostrophes(LexemText));
      ReadLexem();
      return node;
    }
    case lxNumber: {
      TExpressionNode* node = NewNode();
      node->Kind = ntValue;
      node->Value = NumberValue(LexemText);
      ReadLexem();
      return node;
    }
    case lxIdentifier:
      return FieldNode(ReadDottedName());
    case lxbLeftParen: {
      ReadLexem();
      TExpressionNode* node = ParseOr();
      if (LexemCode != lxbRightParen) Fail();
      ReadLexem();
      return node;
    }
    case lxbInList:
      return ParseInList();
    case lxbMinus: {
      ReadLexem();
      if (LexemCode != lxIdentifier && LexemCode != lxNumber && LexemCode != lxbLeftParen &&
          LexemCode != lxbPlus)
        Fail();
      TExpressionNode* minusOne = NewNode();
      minusOne->Kind = ntValue;
      minusOne->Value = Variant(static_cast<int32_t>(-1));
      TExpressionNode* node = NewNode();
      node->Kind = ntMul;
      node->LeftOperand = minusOne;
      node->RightOperand = ParsePrimary();
      return node;
    }
    case lxbPlus:
      ReadLexem();
      if (LexemCode != lxIdentifier && LexemCode != lxNumber && LexemCode != lxbLeftParen &&
          LexemCode != lxbPlus && LexemCode != lxbMinus)
        Fail();
      return ParsePrimary();
    case lxbLeftBracket: {
      const std::string name = ReadBracketedName();
      TExpressionNode* node = FieldNode(name);
      ReadLexem();
      return node;
    }
    case lxbFALSE:
    case lxbTRUE:
    case lxbNULL:
    case lxbGETDATE: {
      TExpressionNode* node = NewNode();
      node->Kind = ntValue;
      if (LexemCode == lxbNULL)
        node->Value = Variant::Null();
      else if (LexemCode == lxbGETDATE)
        node->Value = Variant::FromDate(Now());
      else
        node->Value = Variant(LexemCode == lxbTRUE);
      ReadLexem();
      return node;
    }
    case lxbNOT: {
      ReadLexem();
      TExpressionNode* node = NewNode();
      node->Kind = ntNot;
      node->LeftOperand = ParsePrimary();
      return node;
    }
    case lxbLOWER:
    case lxbUPPER:
    case lxbYEAR:
    case lxbMONTH:
    case lxbDAY:
    case lxbHOUR:
    case lxbMINUTE:
    case lxbSECOND:
    case lxbDATE:
    case lxbTIME:
    case lxbTRIM:
    case lxbTRIMLEFT:
    case lxbTRIMRIGHT:
      return ParseFunction();
    default:
      Fail();
  }
}

TExpressionNode* TCondition::ParseFunction() {
  uint8_t kind;
  switch (LexemCode) {
    case lxbLOWER: kind = ntLower; break;
    case lxbUPPER: kind = ntUpper; break;
    case lxbYEAR: kind = ntYear; break;
    case lxbMONTH: kind = ntMonth; break;
    case lxbDAY: kind = ntDay; break;
    case lxbHOUR: kind = ntHour; break;
    case lxbMINUTE: kind = ntMinute; break;
    case lxbSECOND: kind = ntSecond; break;
    case lxbDATE: kind = ntDate; break;
    case lxbTIME: kind = ntTime; break;
    case lxbTRIM: kind = ntTrim; break;
    case lxbTRIMLEFT: kind = ntTrimLeft; break;
    case lxbTRIMRIGHT: kind = ntTrimRight; break;
    default: Fail();
  }
  TExpressionNode* function = NewNode();
  function->Kind = kind;
  ReadLexem();
  if (LexemCode != lxbLeftParen) Fail();
  ReadLexem();
  if (LexemCode != lxIdentifier && LexemCode != lxString) Fail();
  TExpressionNode* argument = ParsePrimary();
  if (LexemCode != lxbRightParen) Fail();
  argument->LeftOperand = function;  // the function hangs on its argument
  ReadLexem();
  return argument;
}

TExpressionNode* TCondition::ParseInList() {
  // The list reads numbers with a point whatever the process's decimal separator is.
  struct TSeparatorGuard {
    TBoolParser* parser;
    char saved;
    ~TSeparatorGuard() { parser->DecSeparator = saved; }
  } guard{Parser, Parser->DecSeparator};
  Parser->DecSeparator = '.';

  TExpressionNode* node = NewNode();
  ReadLexem();
  if (LexemCode == lxbRightParen || LexemCode == lxEndOfText) Fail();
  std::vector<Variant> values;
  while (LexemCode != lxbRightParen && LexemCode != lxEndOfText) {
    if (LexemCode == lxSymbol && LexemText == ",") {  // commas are optional separators
      ReadLexem();
      continue;
    }
    std::string sign;
    if (LexemCode == lxbMinus || LexemCode == lxbPlus) {
      sign = LexemText;
      ReadLexem();
    }
    if (LexemCode == lxNumber) {
      const std::string text = sign + LexemText;
      int64_t i = 0;
      if (TryStrToInt64(text, i)) {
        values.emplace_back(static_cast<long long>(i));
      } else {
        std::string local = text;
        for (char& ch : local)
          if (ch == '.') ch = DefaultFormatSettings().DecimalSeparator;
        values.emplace_back(StrToFloat(local));
      }
    } else if (LexemCode == lxString) {
      // Dequoted as plain string constants are, so 'it''s' matches it's in both forms.
      values.emplace_back(sign + DequoteApostrophes(LexemText));
    } else {
      Fail();
    }
    ReadLexem();
  }
  if (LexemCode != lxbRightParen) Fail();
  node->Kind = ntValue;
  node->Value = VarArrayOf(std::span<const Variant>(values.data(), values.size()));
  ReadLexem();
  return node;
}

// TFilter ---------------------------------------------------------------------------------------

void TFilter::RaiseError() { throw Exception(SIllegalFilter); }

std::unique_ptr<TDataFilter> CreateDataFilter(TData* data) {
  return std::make_unique<TFilter>(data, std::string());
}

// LIKE matching ---------------------------------------------------------------------------------

namespace {

enum TLikeResult : uint8_t { lrMatch, lrFail, lrTextEnd };

size_t NextCharPos(std::string_view text, size_t pos) {
  NextUTF8(text, pos);
  return pos;
}

bool IsWildcard(char ch) { return ch == '%' || ch == '*'; }
bool IsEscapable(char ch) { return ch == '%' || ch == '*' || ch == '\\' || ch == '_'; }

TLikeResult LikeFrom(std::string_view text, size_t t, std::string_view pattern, size_t p) {
  while (p < pattern.size() && (t < text.size() || IsWildcard(pattern[p]))) {
    char ch = pattern[p];
    if (IsWildcard(ch)) {
      if (p == pattern.size() - 1) return lrMatch;
      for (;;) {
        const TLikeResult rest = LikeFrom(text, t, pattern, p + 1);
        if (rest != lrFail) return rest;
        // A text that is used up cannot match later either: stop trying further starts.
        if (t >= text.size()) return lrTextEnd;
        t = NextCharPos(text, t);
      }
    }
    bool escaped = false;
    if (ch == '\\' && p + 1 < pattern.size() && IsEscapable(pattern[p + 1])) {
      ++p;
      ch = pattern[p];
      escaped = true;
    }
    if (!escaped && ch == '_') {
      t = NextCharPos(text, t);  // one character, however many bytes it takes
      ++p;
    } else if (ch == text[t]) {
      ++t;
      ++p;
    } else {
      return lrFail;
    }
  }
  if (t < text.size()) return lrFail;
  return p >= pattern.size() ? lrMatch : lrTextEnd;
}

}  // namespace

bool MatchesLike(std::string_view text, std::string_view pattern) {
  return LikeFrom(text, 0, pattern, 0) == lrMatch;
}

// Evaluation ------------------------------------------------------------------------------------

namespace {

bool IsTwoOperandKind(uint8_t kind) {
  return (kind >= ntEqual && kind <= ntNoEqual) || (kind >= ntLike && kind <= ntNotIn) ||
         (kind >= ntPlus && kind <= ntDiv);
}
bool IsArithmeticKind(uint8_t kind) { return kind >= ntPlus && kind <= ntDiv; }

// The truth of a value; Null and Empty are false.
bool Truth(const Variant& v) {
  if (VarIsNull(v) || VarIsEmpty(v)) return false;
  return v.AsBoolean();
}

bool IsDateTimeValue(const Variant& v) { return VarType(v.Deref()) == varDate; }

// A text compared with a date field: the default date-time format, then the ISO form, then the
// Variant conversion, which raises its error for text that is no date.
Variant TextToDate(const Variant& v) {
  const std::string text = VarToStr(v);
  TDateTime dt = 0;
  if (TryStrToDateTime(text, dt)) return Variant::FromDate(dt);
  TFormatSettings iso = DefaultFormatSettings();
  iso.DateSeparator = '-';
  iso.ShortDateFormat = "yyyy-mm-dd";
  iso.TimeSeparator = ':';
  if (TryStrToDateTime(text, dt, iso)) return Variant::FromDate(dt);
  return Variant::FromDate(VarToDateTime(v));
}

TDateTime DateOf(const Variant& x) {
  return VarIsStr(x) ? StrToDate(VarToStr(x)) : VarToDateTime(x);
}
TDateTime TimeOf(const Variant& x) {
  return VarIsStr(x) ? StrToTime(VarToStr(x)) : VarToDateTime(x);
}

std::u16string TrimChars(std::u16string s, bool left, bool right) {
  size_t first = 0;
  size_t last = s.size();
  if (left)
    while (first < last && s[first] <= u' ') ++first;
  if (right)
    while (last > first && s[last - 1] <= u' ') --last;
  return s.substr(first, last - first);
}

Variant ApplyFunction(uint8_t kind, const Variant& x) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, msec = 0;
  switch (kind) {
    case ntLower: return Variant(LowerCaseUTF8(VarToStr(x)));
    case ntUpper: return Variant(UpperCaseUTF8(VarToStr(x)));
    case ntYear:
    case ntMonth:
    case ntDay:
      DecodeDate(DateOf(x), year, month, day);
      return Variant(static_cast<int32_t>(kind == ntYear ? year : (kind == ntMonth ? month : day)));
    case ntHour:
    case ntMinute:
    case ntSecond:
      DecodeTime(TimeOf(x), hour, minute, second, msec);
      return Variant(
          static_cast<int32_t>(kind == ntHour ? hour : (kind == ntMinute ? minute : second)));
    case ntDate: return Variant::FromDate(DateOf(x));
    case ntTime: return Variant::FromDate(TimeOf(x));
    case ntTrim: return Variant::FromOleStr(TrimChars(VarToWideStr(x), true, true));
    case ntTrimLeft: return Variant::FromOleStr(TrimChars(VarToWideStr(x), true, false));
    case ntTrimRight: return Variant::FromOleStr(TrimChars(VarToWideStr(x), false, true));
    default: TRAVO_ASSERT_MSG(false, "Unknown filter function");
  }
  return Variant();
}

class TEvaluator {
 public:
  TEvaluator(TData& data, bool& usesCalc) : FData(data), FUsesCalc(usesCalc) {}

  // A node's value; Null becomes False unless it came from a calculated field or a function.
  void Evaluate(Variant& result, const TExpressionNode* node) {
    bool nullAllowed = false;
    EvaluateRaw(result, node, nullAllowed);
    if (VarIsNull(result) && !nullAllowed) result = Variant(false);
  }

 private:
  void ReadField(const TFieldDesc* fd, Variant& value, bool& nullAllowed) {
    TRAVO_ASSERT(fd != nullptr && FData.FilterRecord != nullptr);
    FData.GetMappedFieldAsVariant(*fd, FData.FilterRecord, value, FData.Posting);
    if (IsCalcField(fd)) {
      FUsesCalc = true;
      if (VarIsNull(value)) nullAllowed = true;
    }
  }

  // An operand of a two-operand node: fields and constants give their plain values (their
  // function is applied by the caller, after any date conversion); arithmetic keeps a Null so
  // that a comparison with it fails instead of seeing False as 0.
  void Operand(const TExpressionNode* node, Variant& value, bool& nullAllowed) {
    if (node == nullptr) {
      value = Variant();
      return;
    }
    if (node->Kind == ntField) {
      ReadField(node->FieldDesc, value, nullAllowed);
    } else if (node->Kind == ntValue) {
      value = node->Value;
    } else if (IsArithmeticKind(node->Kind)) {
      bool inner = false;
      EvaluateRaw(value, node, inner);
      if (inner) nullAllowed = true;
    } else {
      Evaluate(value, node);
    }
  }

  static bool CarriesFunction(const TExpressionNode* node) {
    return node != nullptr && (node->Kind == ntField || node->Kind == ntValue) &&
           node->LeftOperand != nullptr;
  }

  static TDataKind FieldKindOf(const TExpressionNode* node) {
    return node != nullptr && node->Kind == ntField && node->FieldDesc != nullptr
               ? node->FieldDesc->DataType
               : dkUnknown;
  }

  // A text on the other side of a date field is read as a date-time, unless a function that
  // gives no date-time (YEAR, UPPER ...) stands on the field.
  static bool ComparesAsDate(const TExpressionNode* fieldNode) {
    if (!IsDateKind(FieldKindOf(fieldNode))) return false;
    const TExpressionNode* f = fieldNode->LeftOperand;
    return f == nullptr || f->Kind == ntDate || f->Kind == ntTime;
  }

  bool MatchOne(uint8_t kind, const Variant& a, const Variant& e, bool leftIsBool, bool leftIsNot) {
    if ((VarIsStr(a) && !IsDateTimeValue(e)) || (VarIsStr(e) && kind != ntEqual)) {
      bool match = MatchesLike(VarToStr(a), VarToStr(e));
      if ((kind == ntLike || kind == ntNotLike) && leftIsNot) match = !match;
      return match;
    }
    if (leftIsBool) {
      if (VarIsNull(a) || VarIsNull(e)) return a == e;
      return a.AsBoolean() == e.AsBoolean();
    }
    if (IsDateTimeValue(a) && IsDateTimeValue(e))
      return std::fabs(a.AsDateTime() - e.AsDateTime()) < FilterDateTolerance;
    return a == e;
  }

  // AND or OR over a chain of the same operator. The parser builds such chains left-deep
  // (a OR b OR c is (a OR b) OR c), so they are walked iteratively, left to right, with the
  // usual short cut, however long the chain is.
  bool EvaluateChain(const TExpressionNode* node) {
    const uint8_t kind = node->Kind;
    std::vector<const TExpressionNode*> rights;
    const TExpressionNode* leftmost = node;
    while (leftmost != nullptr && leftmost->Kind == kind) {
      rights.push_back(leftmost->RightOperand);
      leftmost = leftmost->LeftOperand;
    }
    Variant value;
    Evaluate(value, leftmost);
    bool truth = Truth(value);
    for (auto it = rights.rbegin(); it != rights.rend(); ++it) {
      if (kind == ntAnd ? !truth : truth) break;
      Evaluate(value, *it);
      truth = Truth(value);
    }
    return truth;
  }

  void EvaluateRaw(Variant& result, const TExpressionNode* node, bool& nullAllowed) {
    TRAVO_ASSERT(node != nullptr);
    result = Variant(false);
    const uint8_t kind = node->Kind;
    if (IsTwoOperandKind(kind)) {
      const TExpressionNode* leftNode = node->LeftOperand;
      const TExpressionNode* rightNode = node->RightOperand;
      Variant a;
      Variant b;
      const bool leftIsNot =
          (kind == ntLike || kind == ntNotLike) && leftNode != nullptr && leftNode->Kind == ntNot;
      if (leftIsNot)
        Operand(leftNode->LeftOperand, a, nullAllowed);
      else
        Operand(leftNode, a, nullAllowed);
      Operand(rightNode, b, nullAllowed);
      const bool leftIsBool = FieldKindOf(leftNode) == dkBoolean;

      if (ComparesAsDate(leftNode) && VarIsStr(b)) b = TextToDate(b);
      if (ComparesAsDate(rightNode) && VarIsStr(a)) a = TextToDate(a);
      const TExpressionNode* valueNode = leftIsNot ? leftNode->LeftOperand : leftNode;
      if (CarriesFunction(valueNode) && !VarIsNull(a))
        a = ApplyFunction(valueNode->LeftOperand->Kind, a);
      if (CarriesFunction(rightNode) && !VarIsNull(b))
        b = ApplyFunction(rightNode->LeftOperand->Kind, b);

      const bool anyNull = VarIsNull(a) || VarIsNull(b);
      if (anyNull && kind >= ntMore && kind <= ntLessEqual) {
        result = Variant(false);
        return;
      }
      switch (kind) {
        case ntEqual:
        case ntNoEqual:
        case ntLike:
        case ntNotLike:
        case ntIn:
        case ntNotIn: {
          bool found = false;
          if ((kind == ntIn || kind == ntNotIn) && VarIsArray(b)) {
            const TVarArray* list = b.Deref().Array();
            if (list != nullptr && list->DimCount() >= 1 && !list->IsByteArray()) {
              const int32_t low = list->LowBound(1);
              const int32_t high = list->HighBound(1);
              for (int32_t i = low; i <= high && !found; ++i)
                found = MatchOne(kind, a, VarArrayGet(b, {i}), leftIsBool, leftIsNot);
            }
          } else {
            found = MatchOne(kind, a, b, leftIsBool, leftIsNot);
          }
          if (kind == ntNoEqual || kind == ntNotLike || kind == ntNotIn) found = !found;
          result = Variant(found);
          return;
        }
        case ntMore: result = Variant(a > b); return;
        case ntLess: result = Variant(a < b); return;
        case ntMoreEqual: result = Variant(a >= b); return;
        case ntLessEqual: result = Variant(a <= b); return;
        case ntPlus: result = a + b; return;
        case ntMinus: result = a - b; return;
        case ntMul: result = a * b; return;
        case ntDiv:
          if (anyNull) {
            result = Variant::Null();
          } else if (b.AsDouble() == 0) {
            const double x = a.AsDouble();
            result = Variant(x == 0 ? std::numeric_limits<double>::quiet_NaN()
                                    : (x > 0 ? std::numeric_limits<double>::infinity()
                                             : -std::numeric_limits<double>::infinity()));
          } else {
            result = a / b;
          }
          return;
        default:
          break;
      }
    }
    switch (kind) {
      case ntAnd:
      case ntOr:
        result = Variant(EvaluateChain(node));
        return;
      case ntNot: {
        Variant operand;
        Evaluate(operand, node->LeftOperand);
        result = Variant(!Truth(operand));
        return;
      }
      case ntField:
      case ntValue: {
        if (kind == ntField)
          ReadField(node->FieldDesc, result, nullAllowed);
        else
          result = node->Value;
        if (node->LeftOperand != nullptr) {
          if (VarIsNull(result))
            nullAllowed = true;
          else
            result = ApplyFunction(node->LeftOperand->Kind, result);
        }
        return;
      }
      case ntTrue: result = Variant(true); return;
      case ntFalse: result = Variant(false); return;
      default: TRAVO_ASSERT_MSG(false, "Unknown filter node kind");
    }
  }

  TData& FData;
  bool& FUsesCalc;
};

}  // namespace

void Evaluate(TData& data, Variant& result, TExpressionNode* node, bool& usesCalc) {
  TEvaluator(data, usesCalc).Evaluate(result, node);
}

bool EvaluateFilter(TData& data) {
  if (!data.Filter || !data.Filter->HasTree()) return true;
  const auto* filter = dynamic_cast<const TCondition*>(data.Filter.get());
  TRAVO_ASSERT(filter != nullptr);
  bool usesCalc = false;
  Variant result;
  Evaluate(data, result, filter->Root, usesCalc);
  return Truth(result);
}

}  // namespace travo
