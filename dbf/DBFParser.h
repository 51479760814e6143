// DBF statements and DBF expressions: the lexer of the table-maintenance statements, the lexer and
// parser of DBF expressions (index key expressions such as UPPER(NAME)+DTOS(BIRTH)), the visitors
// over expression trees and the calculator that evaluates a tree for one record of a table.
//
// Expressions are parsed with the usual precedence, loosest first: OR, AND, NOT, the comparisons
// (= == <> # != < > <= >=), + and -, * and /, unary - and +. Binary operators group to the left,
// so 7-2-1 is 4. The dBase forms .AND. .OR. .NOT. are accepted, and {^yyyy-mm-dd} is a date.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/CRParser.h"
#include "foundation/VirtualValues.h"
#include "platform/Variant.h"

namespace travo {

class TDBFDBase;

// Lexers ------------------------------------------------------------------------------------

// Codes of the statement keywords (the DBF additions to the SQL keywords).
constexpr TLexemCode lxDBFCreate = 1000;
constexpr TLexemCode lxDBFDrop = 1001;
constexpr TLexemCode lxDBFTable = 1002;
constexpr TLexemCode lxDBFPack = 1003;
constexpr TLexemCode lxDBFMemo = 1004;
constexpr TLexemCode lxDBFDbf = 1005;
constexpr TLexemCode lxDBFZap = 1006;
constexpr TLexemCode lxDBFReindex = 1007;
constexpr TLexemCode lxDBFAlter = 1008;
constexpr TLexemCode lxDBFAdd = 1009;
constexpr TLexemCode lxDBFColumn = 1010;
constexpr TLexemCode lxDBFNull = 1012;
constexpr TLexemCode lxDBFPrimary = 1013;
constexpr TLexemCode lxDBFUnique = 1014;
constexpr TLexemCode lxDBFDefault = 1016;
constexpr TLexemCode lxDBFNextValue = 1018;
constexpr TLexemCode lxDBFStep = 1019;
constexpr TLexemCode lxDBFIndex = 1020;
constexpr TLexemCode lxDBFOn = 1021;
constexpr TLexemCode lxDBFForeign = 1022;
constexpr TLexemCode lxDBFDelete = 1023;
constexpr TLexemCode lxDBFCheck = 1024;
constexpr TLexemCode lxDBFIn = 1025;
constexpr TLexemCode lxDBFCollate = 1026;
constexpr TLexemCode lxDBFCase = 1027;
constexpr TLexemCode lxDBFExcept = 1028;
constexpr TLexemCode lxDBFIf = 1053;
constexpr TLexemCode lxDBFExists = 1054;

namespace DBFParser {
// The statement keywords: the SQL keywords plus the 28 DBF keywords above. CASE, DELETE and ON
// are held once, with their DBF codes (1027, 1023, 1021).
const TLexemList& DBFKeywordLexems();
// The 53 function names of DBF expressions (every TDBFFunctionId but POS; NOT 130 included).
// AND and OR are not in it: the expression parser reads them as operators.
const TLexemList& DBFFunctionLexems();
}  // namespace DBFParser

// The lexer of the table-maintenance statements: the SQL lexer with the DBF keywords.
class TDBFParser : public TSQLParser {
 public:
  using TSQLParser::TSQLParser;
  void InitParser() override;
};

// The lexer of DBF expressions: function names as keywords, '.' as decimal separator, single
// and double quotes around strings, blanks and comments skipped.
class TDBFExprParser : public TParser {
 public:
  using TParser::TParser;
  void InitParser() override;
};

// Expression trees --------------------------------------------------------------------------

enum TDBFExpressionKind : uint8_t {
  ekGroup = 2,     // a parenthesised expression: one child
  ekField = 4,     // a field reference; Value is the name as written
  ekConstant = 5,  // a literal; Value is its value
  ekOperator = 6,  // Left op Right; a unary operator has no Left
  ekFunction = 7   // a function call; Children are the arguments
};

// Operator codes of ekOperator nodes besides the symbol codes 10 '*', 11 '+', 13 '-', 15 '/',
// 18 '<', 19 '=', 20 '>'.
constexpr int32_t opDBFAnd = lxOpAnd;        // AND, .AND.
constexpr int32_t opDBFOr = lxOpOr;          // OR, .OR.
constexpr int32_t opDBFNotEqual = 2000;      // <> # !=
constexpr int32_t opDBFGreaterEqual = 2001;  // >=
constexpr int32_t opDBFLessEqual = 2002;     // <=

// The messages of the expression parser and calculator.
inline constexpr const char* SDBFUnknownFunction = "Unknown function %s";
inline constexpr const char* SDBFInvalidExpression = "Invalid expression";
inline constexpr const char* SDBFUnexpectedToken = "Unexpected token %s";
inline constexpr const char* SDBFUnexpectedEnd = "Unexpected end of expression";
inline constexpr const char* SDBFTooComplex = "Expression is too complex";
inline constexpr const char* SDBFInvalidDate = "Invalid date constant %s";
inline constexpr const char* SDBFFieldNotFound = "Field %s not found";
inline constexpr const char* SDBFInvalidAddition = "Invalid arguments for addition";
inline constexpr const char* SDBFInvalidSubtraction = "Invalid arguments for substraction";
inline constexpr const char* SDBFInvalidMultiplication = "Invalid arguments for multiplication";
inline constexpr const char* SDBFInvalidDivision = "Invalid arguments for division";
inline constexpr const char* SDBFInvalidComparison = "Invalid arguments for comparison";
inline constexpr const char* SDBFInvalidLogical = "Invalid arguments for logical operator";
inline constexpr const char* SDBFInvalidFunctionArguments = "Invalid arguments for function %s";

// One node of a parsed expression. A node owns its operands and children.
class TDBFExpression {
 public:
  TDBFExpression() = default;
  explicit TDBFExpression(TDBFExpressionKind kind) : Kind(kind) {}
  TDBFExpression(TDBFExpression* parent, TDBFExpressionKind kind) : Parent(parent), Kind(kind) {}
  TDBFExpression(const TDBFExpression&) = delete;
  TDBFExpression& operator=(const TDBFExpression&) = delete;

  // Rebuilds FieldNames of this node and every node below it: each node lists the upper-cased
  // names of all the fields in its subtree, once each, in order of appearance.
  void UpdateFieldNames();
  // True when the name (ASCII letters compared in upper case) is in FieldNames.
  bool UsesField(std::string_view name) const;

  TDBFExpression* Parent = nullptr;  // not owned; nullptr for the root
  TDBFExpressionKind Kind = ekConstant;
  int32_t Id = 0;            // operator code or TDBFFunctionId
  uint8_t TypeLetter = 0;    // 'C', 'N' or 0, set by the calculator
  Variant Value = Variant::Null();
  Variant Result = Variant::Null();
  std::unique_ptr<TDBFExpression> Left;
  std::unique_ptr<TDBFExpression> Right;
  std::vector<std::string> FieldNames;
  std::vector<std::unique_ptr<TDBFExpression>> Children;
  int32_t FieldIndex = -1;   // the table's field index of a resolved field node
};

// The index of a field of the table by name (ASCII letter case ignored), -1 when it has none.
using TDBFFieldLookup = std::function<int(std::string_view fieldName)>;

// The recursive parser of DBF expressions.
class TDBFExpressionParserExt {
 public:
  explicit TDBFExpressionParserExt(std::string text);
  ~TDBFExpressionParserExt();
  TDBFExpressionParserExt(const TDBFExpressionParserExt&) = delete;
  TDBFExpressionParserExt& operator=(const TDBFExpressionParserExt&) = delete;

  // The tree of the text, owned by the caller; nullptr for a text without any expression.
  // Raises "Unknown function %s", "Unexpected token %s", "Invalid arguments for function %s"
  // (a known function with an argument count it has no signature for), "Invalid date constant
  // %s" and the conversion error of a number that does not read.
  static std::unique_ptr<TDBFExpression> Parse(const std::string& text);

  // Checks every field name of the tree against the table: sets each field node's FieldIndex,
  // and raises "Field %s not found" for a name the table lacks. A name qualified with the
  // table's own alias (ALIAS.NAME or ALIAS->NAME, alias compared ignoring case) is taken as the
  // bare name, and the node's Value becomes that name.
  static void ResolveFields(TDBFExpression& root, const TDBFFieldLookup& lookup,
                            std::string_view tableAlias = {});
  // The NAME of ALIAS.NAME or ALIAS->NAME when ALIAS is `tableAlias` (ignoring case); empty for
  // any other name.
  static std::string_view UnqualifiedName(std::string_view name, std::string_view tableAlias);

  std::unique_ptr<TParser> Lexer;
  std::string Text;

 private:
  struct TToken {
    TLexemCode Code = lxEndOfText;
    std::string Text;
    int64_t Start = 0;  // 0-based offsets of the lexem in Text
    int64_t End = 0;
  };

  void ReadTokens();
  const TToken& Peek(size_t ahead = 0) const;
  const TToken& Next();
  bool IsWord(size_t ahead, std::string_view word) const;
  bool AtDottedWord(std::string_view word) const;
  int32_t PeekBinaryOperator(size_t& length) const;
  bool StartsOperand(size_t ahead) const;
  // A constant that begins with a full stop: .T. .F. .Y. .N. or a number such as .5.
  bool StartsDottedConstant(size_t ahead) const;
  [[noreturn]] void RaiseUnexpected(const TToken& token) const;

  std::unique_ptr<TDBFExpression> ParseExpression();
  std::unique_ptr<TDBFExpression> ParseOr();
  std::unique_ptr<TDBFExpression> ParseAnd();
  std::unique_ptr<TDBFExpression> ParseNot();
  // One level of left-associative binary operators: operands read by `operand`, operators
  // among `codes` (as PeekBinaryOperator names them).
  using TOperandParser = std::unique_ptr<TDBFExpression> (TDBFExpressionParserExt::*)();
  std::unique_ptr<TDBFExpression> ParseBinaryLevel(TOperandParser operand,
                                                   std::initializer_list<int32_t> codes);
  // The same for OR and AND, written as the word alone or between points (.OR.).
  std::unique_ptr<TDBFExpression> ParseWordLevel(TOperandParser operand, const char* word,
                                                 int32_t code);
  std::unique_ptr<TDBFExpression> ParseComparison();
  std::unique_ptr<TDBFExpression> ParseAdditive();
  std::unique_ptr<TDBFExpression> ParseMultiplicative();
  std::unique_ptr<TDBFExpression> ParseUnary();
  std::unique_ptr<TDBFExpression> ParsePrimary();
  std::unique_ptr<TDBFExpression> ParseFunction(const TToken& name);
  std::unique_ptr<TDBFExpression> ParseField(const TToken& first);
  std::unique_ptr<TDBFExpression> ParseLiteral(const TToken& token);
  std::unique_ptr<TDBFExpression> ParseGroup();
  std::unique_ptr<TDBFExpression> ParseDate();
  static std::unique_ptr<TDBFExpression> MakeOperator(int32_t code, std::string text,
                                                      std::unique_ptr<TDBFExpression> left,
                                                      std::unique_ptr<TDBFExpression> right);

  // Nesting of groups, calls and prefix operators; bounded so that a hostile text cannot
  // exhaust the stack of the parser, the visitors or the destructors.
  struct TNesting {
    explicit TNesting(TDBFExpressionParserExt& parser);
    ~TNesting() { --Parser.FDepth; }
    TDBFExpressionParserExt& Parser;
  };

  std::vector<TToken> FTokens;
  size_t FPos = 0;
  int FDepth = 0;
};

// Limits of an expression text: lexems, and nesting of groups, calls and prefix operators.
constexpr size_t DBFExpressionMaxLexems = 4096;
constexpr int DBFExpressionMaxNesting = 128;

// Visitors ------------------------------------------------------------------------------------

// Walks a tree depth first, operands and arguments before the node itself. Each Visit returns
// the node that takes the visited node's place; a caller that visits a root keeps the returned
// node as the new root.
class TDBFExpressionVisitor {
 public:
  using TNode = std::unique_ptr<TDBFExpression>;

  virtual ~TDBFExpressionVisitor() = default;

  virtual TNode VisitGroup(TNode node);
  virtual TNode VisitField(TNode node);
  virtual TNode VisitConstant(TNode node);
  virtual TNode VisitOperator(TNode node);
  virtual TNode VisitFunction(TNode node);
  // Dispatches on Kind (1 and 2 groups); any other kind raises "Invalid expression".
  virtual TNode Visit(TNode node);
};

// Gives * and / precedence over + and - in a tree whose operator chains nest to the right:
// a '*' or '/' node with a binary '+' or '-' operand (not a group) is rotated once.
class TDBFExpressionNormalizer : public TDBFExpressionVisitor {
 public:
  TNode VisitOperator(TNode node) override;
};

// Yields the value of a field for the calculator: result := the value of the field named
// fieldName (as written in the expression). value and valueIndex are those given to Calculate.
using TDBFFieldReader = std::function<void(Variant& result, const TVirtualValue* value,
                                           int32_t valueIndex, std::string_view fieldName)>;

// Evaluates a tree for one record. Each table owns one and reuses it for every key it builds.
class TDBFExpressionCalculator : public TDBFExpressionVisitor {
 public:
  // Evaluates the tree in place: every node's Result and TypeLetter are set; the root's Result
  // is the expression's value. The tree keeps its shape. value must stay valid during the call.
  TDBFExpression& Calculate(TDBFDBase* table, TDBFExpression& root, const TVirtualValue* value,
                            int32_t valueIndex, TDBFFieldReader reader);
  // The visitor form: visits root and returns it.
  TNode Calculate(TDBFDBase* table, TNode root, const TVirtualValue* value, int32_t valueIndex,
                  TDBFFieldReader reader);

  TNode VisitGroup(TNode node) override;
  TNode VisitField(TNode node) override;
  TNode VisitConstant(TNode node) override;
  TNode VisitOperator(TNode node) override;
  TNode VisitFunction(TNode node) override;
  TNode Visit(TNode node) override;

  TDBFDBase* Table = nullptr;            // not owned
  TDBFFieldReader FieldReader;
  const TVirtualValue* Value = nullptr;  // not owned; valid during Calculate
  int32_t ValueIndex = -1;

  // The kind letter of a value: 'C' for text, 'N' for numbers, Booleans and dates, else 0.
  static uint8_t TypeLetterOf(const Variant& value);

 private:
  void Evaluate(TDBFExpression& node);
  void EvaluateOperator(TDBFExpression& node);
  void EvaluateFunction(TDBFExpression& node);
  std::vector<Variant> FArgs;  // reused argument buffer
};

// The calculator a table holds.
std::unique_ptr<TDBFExpressionCalculator> CreateDBFExpressionCalculator();

}  // namespace travo
