// Filter expressions of the record store: the filter lexer TBoolParser, the parsed tree of
// TExpressionNode, the recursive-descent parser TCondition with its concrete TFilter, and the
// evaluation of a tree against a record of a TData.
//
// A filter text such as  Price >= 10 AND UPPER(Name) LIKE 'A%'  becomes a tree whose field nodes
// point at the owner's field descriptors; the record list evaluates it for each record.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/CRParser.h"
#include "foundation/MemData.h"
#include "platform/Variant.h"

namespace travo {

// Lexem codes of the filter lexer.
constexpr TLexemCode lxbEqual = 1;
constexpr TLexemCode lxbGreater = 2;
constexpr TLexemCode lxbLess = 3;
constexpr TLexemCode lxbGreaterEqual = 4;
constexpr TLexemCode lxbLessEqual = 5;
constexpr TLexemCode lxbNotEqual = 6;
constexpr TLexemCode lxbLeftParen = 7;
constexpr TLexemCode lxbInList = 8;  // set by the parser after IN "(": an opened value list
constexpr TLexemCode lxbRightParen = 9;
constexpr TLexemCode lxbMinus = 10;
constexpr TLexemCode lxbPlus = 11;
constexpr TLexemCode lxbMultiply = 12;
constexpr TLexemCode lxbDivide = 13;
constexpr TLexemCode lxbLeftBracket = 14;
constexpr TLexemCode lxbRightBracket = 15;
constexpr TLexemCode lxbAND = 16;
constexpr TLexemCode lxbFALSE = 17;
constexpr TLexemCode lxbIS = 18;
constexpr TLexemCode lxbLIKE = 19;
constexpr TLexemCode lxbNOT = 20;
constexpr TLexemCode lxbNULL = 21;
constexpr TLexemCode lxbOR = 22;
constexpr TLexemCode lxbTRUE = 23;
constexpr TLexemCode lxbIN = 24;
constexpr TLexemCode lxbLOWER = 25;
constexpr TLexemCode lxbUPPER = 26;
constexpr TLexemCode lxbBETWEEN = 27;
constexpr TLexemCode lxbYEAR = 28;
constexpr TLexemCode lxbMONTH = 29;
constexpr TLexemCode lxbDAY = 30;
constexpr TLexemCode lxbHOUR = 31;
constexpr TLexemCode lxbMINUTE = 32;
constexpr TLexemCode lxbSECOND = 33;
constexpr TLexemCode lxbGETDATE = 34;
constexpr TLexemCode lxbDATE = 35;
constexpr TLexemCode lxbTIME = 36;
constexpr TLexemCode lxbTRIM = 37;
constexpr TLexemCode lxbTRIMLEFT = 38;
constexpr TLexemCode lxbTRIMRIGHT = 39;

// The unit's two process-wide lists (built once on first use, only read afterwards).
namespace MemData {
const TLexemList& BoolSymbolLexems();
const TLexemList& BoolKeywordLexems();
}  // namespace MemData

// The filter lexer. Inside a bracketed name quote characters are plain symbols; a doubled
// apostrophe never closes a string and stays doubled in the lexem text.
class TBoolParser : public TParser {
 public:
  using TParser::TParser;

  void InitParser() override;

  bool InBrackets = false;

 protected:
  bool IsStringQuote(char ch) const override;
  void ScanToQuote(char quote) override;
};

// Node kinds of a parsed filter.
enum TExpressionKind : uint8_t {
  ntEqual = 1,  // also IS NULL
  ntMore = 2,
  ntLess = 3,
  ntMoreEqual = 4,
  ntLessEqual = 5,
  ntNoEqual = 6,  // also IS NOT NULL
  ntAnd = 7,
  ntOr = 8,
  ntNot = 9,
  ntField = 10,
  ntValue = 11,
  ntTrue = 12,
  ntFalse = 13,
  ntLike = 14,
  ntNotLike = 15,
  ntIn = 16,
  ntNotIn = 17,
  ntLower = 18,
  ntUpper = 19,
  ntBetween = 20,     // only while the parser rewrites it
  ntNotBetween = 21,  // only while the parser rewrites it
  ntYear = 22,
  ntMonth = 23,
  ntDay = 24,
  ntHour = 25,
  ntMinute = 26,
  ntSecond = 27,
  ntDate = 28,
  ntTime = 29,
  ntTrim = 30,
  ntTrimLeft = 31,
  ntTrimRight = 32,
  ntPlus = 33,
  ntMinus = 34,
  ntMul = 35,
  ntDiv = 36
};

// One node of a parsed filter. Nodes are owned by their condition (the chain through Next), never
// by the tree links: a node can be reachable twice (the tested value of a rewritten BETWEEN).
struct TExpressionNode {
  TExpressionNode* Next = nullptr;  // the condition's chain of all nodes
  uint8_t Kind = 0;
  // Operands; on a field or constant node LeftOperand is the function applied to it, or nullptr.
  TExpressionNode* LeftOperand = nullptr;
  TExpressionNode* RightOperand = nullptr;
  TFieldDesc* FieldDesc = nullptr;  // field nodes (not owned)
  Variant Value;                    // constant nodes
  bool UsesCalcFields = false;      // root only: a calculated or lookup field is named
};

// A parsed condition over the fields of its owner.
class TCondition {
 public:
  TCondition(TData* owner, std::string text);
  TCondition(const TCondition&) = delete;
  TCondition& operator=(const TCondition&) = delete;
  virtual ~TCondition();

  // Reports a syntax error; never returns.
  [[noreturn]] virtual void RaiseError();
  virtual TFieldDesc* FindField(std::string_view name);
  // Builds the tree from Text; on any failure the tree is dropped and the error passes on.
  virtual void Parse();
  // Frees every node (the text stays).
  virtual void Clear();

  TData* Owner;
  TExpressionNode* Root = nullptr;
  TExpressionNode* Nodes = nullptr;  // newest first
  TBoolParser* Parser = nullptr;     // only during Parse
  TLexemCode LexemCode = lxEndOfText;
  std::string LexemText;
  std::string Text;

 protected:
  // RaiseError for the parser's own use (never returns, whatever an override does).
  [[noreturn]] void Fail();
  TExpressionNode* NewNode();
  void ReadLexem();
  uint8_t OperatorKind(TLexemCode code);
  TExpressionNode* ParseOr();
  TExpressionNode* ParseAnd();
  TExpressionNode* ParseComparison();
  TExpressionNode* ParseAdditive();
  TExpressionNode* ParseMultiplicative();
  TExpressionNode* ParsePrimary();
  TExpressionNode* ParsePrimaryBody();
  TExpressionNode* ParseBetween(TExpressionNode* node);
  TExpressionNode* ParseFunction();
  TExpressionNode* ParseInList();
  TExpressionNode* FieldNode(const std::string& name);
  std::string ReadDottedName();
  std::string ReadBracketedName();

 private:
  std::vector<std::unique_ptr<TExpressionNode>> FNodeStore;  // owns what the chain links
  int FDepth = 0;                                             // nesting of ParsePrimary
  int FArithmetic = 0;                                        // arithmetic operators read
};

// The condition a TData keeps for its filter text ("Illegal filter expression").
class TFilter : public TCondition, public TDataFilter {
 public:
  TFilter(TData* owner, std::string text) : TCondition(owner, std::move(text)) {}

  [[noreturn]] void RaiseError() override;

  // TDataFilter.
  const std::string& GetText() const override { return Text; }
  void SetText(const std::string& text) override { Text = text; }
  void Parse() override { TCondition::Parse(); }
  void Clear() override { TCondition::Clear(); }
  bool HasTree() const override { return Root != nullptr; }
};

// A new TFilter for data; TData::CreateFilter answers with it.
std::unique_ptr<TDataFilter> CreateDataFilter(TData* data);

// Evaluation ----------------------------------------------------------------------------------

// Evaluates the tree at node over data.FilterRecord into result. usesCalc is set when a
// calculated or lookup field is read.
void Evaluate(TData& data, Variant& result, TExpressionNode* node, bool& usesCalc);

// Whether data.FilterRecord passes data's parsed filter (true when there is no tree).
bool EvaluateFilter(TData& data);

// LIKE matching of text against pattern: % and * match any run, _ one UTF-8 character, a
// backslash makes the next %, *, \ or _ literal. Letter case counts.
bool MatchesLike(std::string_view text, std::string_view pattern);

}  // namespace travo
