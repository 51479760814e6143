/*
 * Turns the text of a DBF expression, such as an index key or a filter, into a tree and computes
 * its value. Parse reads the whole text into tokens first, then a recursive descent builds nodes
 * that own their operands and point back to their parent. ResolveFields can then tie the field
 * nodes to a table, and a visitor can reshape the tree. The calculator works bottom up and leaves
 * results in the nodes themselves, so one tree serves record after record but not two callers at
 * once. The word lists that give the lexers their codes are built on first use and then shared.
 */
#include "dbf/DBFParser.h"

#include <algorithm>
#include <cmath>
#include <span>
#include <utility>

#include "dbf/DBFDBase.h"
#include "dbf/DBFFunction.h"
#include "platform/Exceptions.h"
#include "platform/Format.h"
#include "platform/SysUtils.h"
#include "platform/TextUtils.h"

namespace travo {

// Lexers ------------------------------------------------------------------------------------

namespace {

struct TWordCode {
  const char* Word;
  TLexemCode Code;
};

// The order of the entries is free because the list built from them is sorted. These codes overlap
// those of DBFFunctionNames (1000 is CREATE here and ABS there), so a code has a meaning only
// together with the list its lexer uses.
constexpr TWordCode DBFKeywords[] = {
    {"CREATE", 1000},   {"DROP", 1001},    {"TABLE", 1002},     {"PACK", 1003},
    {"MEMO", 1004},     {"DBF", 1005},     {"ZAP", 1006},       {"REINDEX", 1007},
    {"ALTER", 1008},    {"ADD", 1009},     {"COLUMN", 1010},    {"NULL", 1012},
    {"PRIMARY", 1013},  {"UNIQUE", 1014},  {"DEFAULT", 1016},   {"NEXTVALUE", 1018},
    {"STEP", 1019},     {"INDEX", 1020},   {"ON", 1021},        {"FOREIGN", 1022},
    {"DELETE", 1023},   {"CHECK", 1024},   {"IN", 1025},        {"COLLATE", 1026},
    {"CASE", 1027},     {"EXCEPT", 1028},  {"IF", 1053},        {"EXISTS", 1054}};

// IsFunctionCode repeats the range of these codes, 1000 to 1051 with NOT apart. A function added
// above that range must widen the test too, or the parser will refuse its name as an unexpected
// token.
constexpr TWordCode DBFFunctionNames[] = {
    {"ABS", 1000},      {"ALLTRIM", 1001},  {"CHR", 1002},       {"INT", 1003},
    {"FLOOR", 1004},    {"LEFT", 1005},     {"LOWER", 1006},     {"LTRIM", 1007},
    {"RIGHT", 1008},    {"ROUND", 1009},    {"STR", 1010},       {"SUBSTR", 1011},
    {"TRIM", 1012},     {"UPPER", 1013},    {"VAL", 1014},       {"AT", 1015},
    {"LEN", 1016},      {"IIF", 1017},      {"MIN", 1018},       {"MAX", 1019},
    {"MOD", 1020},      {"RECNO", 1021},    {"REPLICATE", 1022}, {"SPACE", 1023},
    {"CEIL", 1024},     {"SQRT", 1025},     {"LOG", 1026},       {"LOG10", 1027},
    {"ASC", 1028},      {"PROPER", 1029},   {"ISUPPER", 1030},   {"ISLOWER", 1031},
    {"ISDIGIT", 1032},  {"ISALPHA", 1033},  {"PADL", 1034},      {"PADR", 1035},
    {"PADC", 1036},     {"DTOC", 1037},     {"CTOD", 1038},      {"DTOS", 1039},
    {"TTOC", 1040},     {"TTOD", 1041},     {"EMPTY", 1042},     {"STRTRAN", 1043},
    {"CHRTRAN", 1044},  {"DELETED", 1045},  {"STRIPF", 1046},    {"TRANSFORM", 1047},
    {"FSIZE", 1048},    {"YEAR", 1049},     {"MONTH", 1050},     {"DAY", 1051},
    {"NOT", 130}};

char UpperASCII(char ch) { return ch >= 'a' && ch <= 'z' ? static_cast<char>(ch - 32) : ch; }

// Changes a to z only. Bytes outside ASCII pass through untouched, so the length stays the same
// and the result does not depend on the locale.
std::string UpperText(std::string_view s) {
  std::string result(s);
  for (char& ch : result) ch = UpperASCII(ch);
  return result;
}

}  // namespace

namespace DBFParser {

const TLexemList& DBFKeywordLexems() {
  // Initialising a function-local static runs the lambda once, even when several threads make the
  // first call together. Later calls return the same sorted list, which callers must treat as
  // read-only.
  static const TLexemList* list = [] {
    static TLexemList result;
    // The SQL words that are also DBF keywords (CASE, DELETE, ON) keep only their DBF code: a
    // sorted list holding a word twice would answer a lookup with either code.
    const TLexemList& sql = CRParser::SQLKeywordLexems();
    for (int i = 0; i < sql.Count(); ++i) {
      bool dbf = false;
      for (const auto& k : DBFKeywords) dbf = dbf || SameTextAscii(sql.GetKey(i), k.Word);
      if (!dbf) result.Add(sql.GetKey(i), sql.GetValue(i));
    }
    for (const auto& k : DBFKeywords) result.Add(k.Word, k.Code);
    // Sorting comes last, after both sources have been added, since a lookup relies on the order
    // of the whole list.
    result.Sort();
    return &result;
  }();
  return *list;
}

const TLexemList& DBFFunctionLexems() {
  static const TLexemList* list = [] {
    static TLexemList result;
    for (const auto& f : DBFFunctionNames) result.Add(f.Word, f.Code);
    result.Sort();
    return &result;
  }();
  return *list;
}

}  // namespace DBFParser

void TDBFParser::InitParser() {
  TSQLParser::InitParser();
  // Set after the inherited InitParser so that this list is the one that stands, whatever the base
  // class assigns.
  KeywordLexems = &DBFParser::DBFKeywordLexems();
}

void TDBFExprParser::InitParser() {
  TParser::InitParser();
  // The function names serve as this lexer's keywords, so they arrive with their own codes. AND,
  // OR and field names are not in the list and arrive as plain identifiers, which is why the
  // parser recognises AND and OR by their text.
  KeywordLexems = &DBFParser::DBFFunctionLexems();
  DecSeparator = '.';
  // Blanks and comments yield no tokens. Where it matters that two symbols touch, as in <= or ->,
  // the parser compares the start of one token with the end of the one before.
  OmitBlank = true;
  OmitComment = true;
}

// Expression trees --------------------------------------------------------------------------

namespace {

// Each node lists the fields of its whole subtree, so that a change of any of them is seen.
void CollectFieldNames(TDBFExpression& node) {
  // Clearing first lets the list be rebuilt after the tree has changed, without keeping names that
  // are gone.
  node.FieldNames.clear();
  if (node.Kind == ekField) {
    node.FieldNames.push_back(UpperText(VarToStr(node.Value)));
    return;
  }
  // Adds a child's names in order of first appearance and skips those already present: A + B * a
  // gives A, B for the root. The names are in upper case by then, so a plain comparison finds
  // duplicates.
  auto merge = [&node](TDBFExpression* child) {
    if (!child) return;
    CollectFieldNames(*child);
    for (const auto& name : child->FieldNames) {
      bool seen = false;
      for (const auto& have : node.FieldNames) seen = seen || have == name;
      if (!seen) node.FieldNames.push_back(name);
    }
  };
  merge(node.Left.get());
  merge(node.Right.get());
  for (auto& child : node.Children) merge(child.get());
}

bool IsFunctionCode(TLexemCode code) { return code == fnNOT || (code >= 1000 && code <= 1051); }

}  // namespace

void TDBFExpression::UpdateFieldNames() { CollectFieldNames(*this); }

// Answers from the stored list without walking the tree, so it is right only if UpdateFieldNames
// has run since the last change to the fields.
bool TDBFExpression::UsesField(std::string_view name) const {
  for (const auto& have : FieldNames)
    if (SameTextAscii(have, name)) return true;
  return false;
}

// Parser --------------------------------------------------------------------------------------

TDBFExpressionParserExt::TDBFExpressionParserExt(std::string text)
    : Lexer(TParser::Create<TDBFExprParser>(text)), Text(std::move(text)) {}

TDBFExpressionParserExt::~TDBFExpressionParserExt() = default;

std::unique_ptr<TDBFExpression> TDBFExpressionParserExt::Parse(const std::string& text) {
  TDBFExpressionParserExt parser(text);
  parser.ReadTokens();
  // Text without any token, such as an empty string or blanks, is not an error: the caller gets a
  // null tree and has to test for it.
  if (parser.Peek().Code == lxEndOfText) return nullptr;
  std::unique_ptr<TDBFExpression> root = parser.ParseExpression();
  // Whatever follows a complete expression (a stray ')', a second operand) is an error: an
  // index key built from part of the text would differ from the one other programs store.
  if (parser.Peek().Code != lxEndOfText) parser.RaiseUnexpected(parser.Peek());
  root->Parent = nullptr;
  // Done once for the finished tree. The parsing methods leave FieldNames empty while they build
  // nodes.
  root->UpdateFieldNames();
  return root;
}

// Fills FTokens up to and including the end-of-text token. Peek and Next count on that last token
// being there, so this must run before any parsing method.
void TDBFExpressionParserExt::ReadTokens() {
  std::string lexem;
  for (;;) {
    TLexemCode code = Lexer->GetNext(lexem);
    TToken token;
    token.Code = code;
    token.End = Lexer->CurrPos();
    // CurrPos stands just past the lexem, so the start is found by counting back. A string lexem
    // comes without its two quotes and needs 2 more: for 'ab' at the start of the text, End is 4
    // and Start is 4 - 2 - 2 = 0.
    token.Start = token.End - static_cast<int64_t>(lexem.size());
    if (code == lxString) {
      // The lexer ends a string without its closing quote at the end of the text.
      token.Start -= 2;
      if (token.Start < 0 || Text[static_cast<size_t>(token.Start)] !=
                                 Text[static_cast<size_t>(token.End - 1)])
        throw Exception(SDBFUnexpectedEnd);
    }
    // Start is later cast to size_t for substr, where a negative value would become a huge
    // position and throw.
    if (token.Start < 0) token.Start = 0;
    token.Text = lexem;
    if (code == lxEndOfText) {
      FTokens.push_back(std::move(token));
      return;
    }
    // Symbols without a meaning in an expression are skipped, as characters outside the symbol
    // list are; '{' and '}' delimit date constants.
    bool keep = true;
    if (code == lxSymbol)
      keep = lexem == "{" || lexem == "}";
    else if (code >= 1 && code <= 28)
      keep = code == lxExclamation || code == lxHash || code == lxLeftParen ||
             code == lxRightParen || code == lxAsterisk || code == lxPlus || code == lxComma ||
             code == lxMinus || code == lxPoint || code == lxSlash || code == lxLess ||
             code == lxEqual || code == lxGreater;
    if (keep) FTokens.push_back(std::move(token));
    // Bounds the tree as well as the memory: a chain such as A + A + A nests deeper to the left
    // with each operator without passing through TNesting, and the evaluation recurses down that
    // chain.
    if (FTokens.size() > DBFExpressionMaxLexems) throw Exception(SDBFTooComplex);
  }
}

// Guards the stack: each prefix operator, bracket and function call holds one TNesting while its
// content is parsed, so deeply nested text ends in an exception before the recursion can go on
// without limit.
TDBFExpressionParserExt::TNesting::TNesting(TDBFExpressionParserExt& parser) : Parser(parser) {
  if (++Parser.FDepth > DBFExpressionMaxNesting) {
    // A constructor that throws gets no destructor call, so the count has to be taken back here.
    --Parser.FDepth;
    throw Exception(SDBFTooComplex);
  }
}

const TDBFExpressionParserExt::TToken& TDBFExpressionParserExt::Peek(size_t ahead) const {
  // Looking beyond the last token yields the end token, so callers can test two or three tokens
  // ahead without checking how many are left.
  size_t i = FPos + ahead;
  return i < FTokens.size() ? FTokens[i] : FTokens.back();  // the last token is the end
}

const TDBFExpressionParserExt::TToken& TDBFExpressionParserExt::Next() {
  const TToken& token = Peek();
  // The position stops at the end token, and a further call returns that token again. The
  // reference stays valid because FTokens no longer changes once parsing has begun.
  if (FPos + 1 < FTokens.size()) ++FPos;
  return token;
}

bool TDBFExpressionParserExt::IsWord(size_t ahead, std::string_view word) const {
  const TToken& token = Peek(ahead);
  return token.Code == lxIdentifier && SameTextAscii(token.Text, word);
}

// AND or OR as an operator: the bare word, or the dBase form between full stops.
bool TDBFExpressionParserExt::AtDottedWord(std::string_view word) const {
  if (IsWord(0, word)) return true;
  return Peek().Code == lxPoint && IsWord(1, word) && Peek(2).Code == lxPoint;
}

// The comparison, additive or multiplicative operator at the current token, with the number of
// tokens it takes; 0 when there is none.
int32_t TDBFExpressionParserExt::PeekBinaryOperator(size_t& length) const {
  const TToken& t = Peek();
  const TToken& u = Peek(1);
  // Two-character operators arrive as two tokens and count as one only if they touch. In A < = B
  // the length stays 1, and the = is then refused as the start of an operand.
  bool joined = u.Start == t.End && u.Code != lxEndOfText;
  length = 1;
  switch (t.Code) {
    case lxAsterisk:
    case lxSlash:
    case lxPlus:
    case lxMinus:
      return t.Code;
    case lxEqual:
      // Both spellings give the same code, so = and == are evaluated alike. Only the text kept in
      // the node's Value tells them apart.
      if (joined && u.Code == lxEqual) length = 2;  // FoxPro's exact equality
      return lxEqual;
    case lxLess:
      if (joined && u.Code == lxEqual) {
        length = 2;
        return opDBFLessEqual;
      }
      if (joined && u.Code == lxGreater) {
        length = 2;
        return opDBFNotEqual;
      }
      return lxLess;
    case lxGreater:
      if (joined && u.Code == lxEqual) {
        length = 2;
        return opDBFGreaterEqual;
      }
      return lxGreater;
    case lxHash:
      return opDBFNotEqual;
    case lxExclamation:
      if (joined && u.Code == lxEqual) {
        length = 2;
        return opDBFNotEqual;
      }
      // A lone ! is a prefix, which ParseNot handles. Returning 0 ends the operand before it,
      // since no level lists 0 among its codes.
      return 0;
    default:
      return 0;
  }
}

// Decides whether the word NOT is followed by something to negate. If it is not, as in NOT = 1,
// ParseNot leaves the word alone and it is read as a field of that name.
bool TDBFExpressionParserExt::StartsOperand(size_t ahead) const {
  const TToken& t = Peek(ahead);
  switch (t.Code) {
    case lxString:
    case lxNumber:
    case lxIdentifier:
    case lxLeftParen:
    case lxMinus:
    case lxPlus:
    case lxExclamation:
      return true;
    case lxPoint:
      return Peek(ahead + 1).Code == lxIdentifier || Peek(ahead + 1).Code == lxNumber ||
             IsFunctionCode(Peek(ahead + 1).Code);
    case lxSymbol:
      return t.Text == "{";
    default:
      return IsFunctionCode(t.Code);
  }
}

bool TDBFExpressionParserExt::StartsDottedConstant(size_t ahead) const {
  const TToken& t = Peek(ahead);
  if (t.Code != lxPoint) return false;
  const TToken& u = Peek(ahead + 1);
  // The digit must touch the full stop, the same test ParsePrimary makes for a number like .5. The
  // two must agree, or NOT .5 would be split in one way and parsed in another.
  if (u.Code == lxNumber) return u.Start == t.End;
  if (u.Code != lxIdentifier || u.Text.size() != 1 || Peek(ahead + 2).Code != lxPoint)
    return false;
  const char c = UpperASCII(u.Text[0]);
  return c == 'T' || c == 'F' || c == 'Y' || c == 'N';
}

// Throws on both paths, so callers may treat it as the end of their branch. The switch in
// ParsePrimary relies on this to keep its cases from running into one another.
void TDBFExpressionParserExt::RaiseUnexpected(const TToken& token) const {
  if (token.Code == lxEndOfText) throw Exception(SDBFUnexpectedEnd);
  throw Exception(Format(SDBFUnexpectedToken, {token.Text}));
}

// The left operand may be null, which marks a unary operator; the right one is required. Parent is
// a plain pointer, and it stays correct while the owning pointers move because the nodes
// themselves do not move.
std::unique_ptr<TDBFExpression> TDBFExpressionParserExt::MakeOperator(
    int32_t code, std::string text, std::unique_ptr<TDBFExpression> left,
    std::unique_ptr<TDBFExpression> right) {
  auto node = std::make_unique<TDBFExpression>(ekOperator);
  node->Id = code;
  node->Value = Variant(std::move(text));
  if (left) left->Parent = node.get();
  right->Parent = node.get();
  node->Left = std::move(left);
  node->Right = std::move(right);
  return node;
}

// The lowest level of precedence, also entered again for bracketed content and function arguments.
// From loosest to tightest the levels are OR, AND, NOT, comparison, + and -, * and /, sign. Each
// level parses its operands with the next one, so A OR B AND C becomes A OR (B AND C).
std::unique_ptr<TDBFExpression> TDBFExpressionParserExt::ParseExpression() { return ParseOr(); }

std::unique_ptr<TDBFExpression> TDBFExpressionParserExt::ParseWordLevel(TOperandParser operand,
                                                                        const char* word,
                                                                        int32_t code) {
  auto left = (this->*operand)();
  while (AtDottedWord(word)) {
    // AtDottedWord has already seen these tokens: one for the bare word, three for the word with
    // its full stops. The jump therefore cannot pass the end token.
    FPos += Peek().Code == lxPoint ? 3 : 1;
    // The loop makes the operator left-associative: what has been parsed so far becomes the left
    // operand of the next node.
    left = MakeOperator(code, word, std::move(left), (this->*operand)());
  }
  return left;
}

std::unique_ptr<TDBFExpression> TDBFExpressionParserExt::ParseOr() {
  return ParseWordLevel(&TDBFExpressionParserExt::ParseAnd, "OR", opDBFOr);
}

std::unique_ptr<TDBFExpression> TDBFExpressionParserExt::ParseAnd() {
  return ParseWordLevel(&TDBFExpressionParserExt::ParseNot, "AND", opDBFAnd);
}

// NOT as a prefix (.NOT. x, NOT.x, NOT x, !x) applies to a whole comparison; NOT(x) is a call.
// A full stop after NOT is the dBase form unless it begins a constant: NOT .T. is NOT and .T.
std::unique_ptr<TDBFExpression> TDBFExpressionParserExt::ParseNot() {
  size_t skip = 0;
  if (Peek().Code == lxPoint && Peek(1).Code == fnNOT && Peek(2).Code == lxPoint)
    skip = 3;
  else if (Peek().Code == fnNOT && Peek(1).Code == lxPoint && !StartsDottedConstant(1))
    skip = 2;
  else if (Peek().Code == fnNOT && Peek(1).Code != lxLeftParen && Peek(1).Code != lxMinus &&
           Peek(1).Code != lxPlus && StartsOperand(1))
    skip = 1;
  else if (Peek().Code == lxExclamation && !(Peek(1).Code == lxEqual &&
                                             Peek(1).Start == Peek().End))
    skip = 1;
  if (skip == 0) return ParseComparison();
  FPos += skip;
  TNesting nesting(*this);
  auto node = std::make_unique<TDBFExpression>(ekFunction);
  node->Id = fnNOT;
  node->Value = Variant(std::string("NOT"));
  // Recursing into this level rather than into ParseComparison allows a repeated prefix, as in NOT
  // NOT A or !!A.
  auto operand = ParseNot();
  operand->Parent = node.get();
  node->Children.push_back(std::move(operand));
  return node;
}

std::unique_ptr<TDBFExpression> TDBFExpressionParserExt::ParseBinaryLevel(
    TOperandParser operand, std::initializer_list<int32_t> codes) {
  // Operators of one level group to the left: 8 - 3 - 2 becomes (8 - 3) - 2 = 3. An operator of
  // another level ends the loop untouched, so that the calling level can take it.
  auto left = (this->*operand)();
  for (;;) {
    size_t length = 0;
    const int32_t code = PeekBinaryOperator(length);
    if (std::find(codes.begin(), codes.end(), code) == codes.end()) return left;
    std::string text;  // two lexems for <=, >=, <>, != and ==
    for (size_t i = 0; i < length; ++i) text += Next().Text;
    left = MakeOperator(code, std::move(text), std::move(left), (this->*operand)());
  }
}

std::unique_ptr<TDBFExpression> TDBFExpressionParserExt::ParseComparison() {
  return ParseBinaryLevel(
      &TDBFExpressionParserExt::ParseAdditive,
      {lxEqual, lxLess, lxGreater, opDBFNotEqual, opDBFLessEqual, opDBFGreaterEqual});
}

std::unique_ptr<TDBFExpression> TDBFExpressionParserExt::ParseAdditive() {
  return ParseBinaryLevel(&TDBFExpressionParserExt::ParseMultiplicative, {lxPlus, lxMinus});
}

std::unique_ptr<TDBFExpression> TDBFExpressionParserExt::ParseMultiplicative() {
  return ParseBinaryLevel(&TDBFExpressionParserExt::ParseUnary, {lxAsterisk, lxSlash});
}

// A leading minus or plus: a number constant takes the sign; any other operand becomes an
// operator node without a left operand.
std::unique_ptr<TDBFExpression> TDBFExpressionParserExt::ParseUnary() {
  // A sign binds tighter than * and /, so -A * B is (-A) * B.
  if (Peek().Code != lxMinus && Peek().Code != lxPlus) return ParsePrimary();
  const TToken& sign = Next();
  int32_t code = sign.Code;
  std::string text = sign.Text;
  TNesting nesting(*this);
  // Parsing another sign level lets signs repeat: in - -5 the inner sign makes the constant -5 and
  // the outer one turns it back into 5.
  auto operand = ParseUnary();
  if (operand->Kind == ekConstant) {
    TVarType type = operand->Value.VType();
    if (type == varInteger || type == varDouble) {
      if (code == lxMinus) {
        // Folding keeps an integer an integer. The digits of -2147483648 do not fit an int32
        // before the sign is applied, so ParseLiteral has made them a double, and the result is
        // the double -2147483648.
        const int32_t i = type == varInteger ? operand->Value.AsInteger() : 0;
        if (type == varInteger && i != INT32_MIN)
          operand->Value = Variant(static_cast<int32_t>(-i));
        else
          operand->Value = Variant(-operand->Value.AsDouble());
      }
      return operand;
    }
  }
  // Reached for fields, calls, groups and constants that are not numbers. A signed string is
  // accepted here and refused when it is evaluated.
  return MakeOperator(code, std::move(text), nullptr, std::move(operand));
}

std::unique_ptr<TDBFExpression> TDBFExpressionParserExt::ParsePrimary() {
  const TToken& t = Peek();
  switch (t.Code) {
    case lxString:
    case lxNumber:
      return ParseLiteral(Next());
    case lxIdentifier:
      return ParseField(Next());
    case lxLeftParen:
      // The opening bracket is consumed here, so ParseGroup starts at the content. ParseDate
      // likewise expects its brace to have been taken.
      Next();
      return ParseGroup();
    case lxPoint: {
      // .5 is a number; .T. .F. .Y. .N. are the logical constants.
      const TToken& u = Peek(1);
      if (u.Code == lxNumber && u.Start == t.End) {
        FPos += 2;
        TToken number = u;
        // The lexer delivers .5 as a full stop and the number 5. Working on a copy of the token
        // leaves FTokens as it was while the text becomes 0.5.
        number.Text = "0." + u.Text;
        return ParseLiteral(number);
      }
      // The second full stop is required, and the letter must stand alone: .T. is a constant,
      // while T is a field.
      if (u.Code == lxIdentifier && Peek(2).Code == lxPoint && u.Text.size() == 1) {
        char c = UpperASCII(u.Text[0]);
        if (c == 'T' || c == 'F' || c == 'Y' || c == 'N') {
          FPos += 3;
          auto node = std::make_unique<TDBFExpression>(ekConstant);
          node->Value = Variant(c == 'T' || c == 'Y');
          return node;
        }
      }
      RaiseUnexpected(t);
    }
    case lxSymbol:
      if (t.Text == "{") {
        Next();
        return ParseDate();
      }
      RaiseUnexpected(t);
    default:
      if (IsFunctionCode(t.Code)) return ParseFunction(Next());
      RaiseUnexpected(t);
  }
}

// Called with the name already consumed. Commas separate full expressions, so a call may be nested
// in an argument, and F(A,) fails because an argument has to follow the comma.
std::unique_ptr<TDBFExpression> TDBFExpressionParserExt::ParseFunction(const TToken& name) {
  if (Peek().Code != lxLeftParen) {
    // A field may be named like a function (DAY + 1).
    TToken field = name;
    field.Code = lxIdentifier;
    // The name is cut from the source text, not taken from the lexem, so the field keeps the
    // spelling the user wrote.
    field.Text = Text.substr(static_cast<size_t>(name.Start),
                             static_cast<size_t>(name.End - name.Start));
    return ParseField(field);
  }
  Next();
  TNesting nesting(*this);
  auto node = std::make_unique<TDBFExpression>(ekFunction);
  node->Id = name.Code;
  node->Value = Variant(UpperText(name.Text));
  if (Peek().Code == lxRightParen) {
    Next();
  } else {
    for (;;) {
      auto arg = ParseExpression();
      arg->Parent = node.get();
      node->Children.push_back(std::move(arg));
      const TToken& t = Peek();
      if (t.Code == lxComma) {
        Next();
        continue;
      }
      if (t.Code == lxRightParen) {
        Next();
        break;
      }
      if (t.Code == lxEndOfText) break;  // a missing ')' ends at the end of the text
      RaiseUnexpected(t);
    }
  }
  // A call that no signature of the function can take is refused here, not at the first key.
  const TDBFFunctions& functions = DBFFunctions();
  const auto count = static_cast<int32_t>(node->Children.size());
  bool known = false;
  // Only the number of arguments can be checked here, since their types are known once a record is
  // read. EvaluateFunction chooses the signature again from the actual values.
  for (int32_t i = 0; i < functions.Count() && !known; ++i) {
    const TDBFFunctionInfo& info = functions.Items(i);
    known = info.Id == node->Id && info.ArgCount == count;
  }
  if (!known) throw Exception(Format(SDBFInvalidFunctionArguments, {node->Value.StrRef()}));
  return node;
}

std::unique_ptr<TDBFExpression> TDBFExpressionParserExt::ParseField(const TToken& first) {
  std::string name = first.Text;
  // Qualified names: ALIAS.NAME and ALIAS->NAME stay one name. Words separated by blanks are
  // not joined: A AND B is a condition, and A B is an error.
  for (;;) {
    const TToken& t = Peek();
    const TToken& u = Peek(1);
    // Words with a function code are accepted after a qualifier, so CUST.DAY is one field name.
    bool word = u.Code == lxIdentifier || IsFunctionCode(u.Code);
    // In A.AND.B the full stops belong to the operator, so the name ends at A. Without the second
    // full stop, A.AND remains a qualified name.
    if (t.Code == lxPoint && word &&
        !(Peek(2).Code == lxPoint &&
          (SameTextAscii(u.Text, "AND") || SameTextAscii(u.Text, "OR")))) {
      FPos += 2;
      name += "." + Text.substr(static_cast<size_t>(u.Start),
                                static_cast<size_t>(u.End - u.Start));
      continue;
    }
    // The minus and the greater sign must touch to form an arrow. If no name follows them, the
    // loop ends and the minus is left to the additive level.
    if (t.Code == lxMinus && u.Code == lxGreater && u.Start == t.End) {
      const TToken& v = Peek(2);
      if (v.Code == lxIdentifier || IsFunctionCode(v.Code)) {
        FPos += 3;
        name += "->" + Text.substr(static_cast<size_t>(v.Start),
                                   static_cast<size_t>(v.End - v.Start));
        continue;
      }
    }
    break;
  }
  // A name in front of a bracket that was not recognised as a function is reported as an unknown
  // function, which says more than an unexpected bracket would.
  if (Peek().Code == lxLeftParen) throw Exception(Format(SDBFUnknownFunction, {first.Text}));
  auto node = std::make_unique<TDBFExpression>(ekField);
  node->Value = Variant(std::move(name));
  return node;
}

std::unique_ptr<TDBFExpression> TDBFExpressionParserExt::ParseLiteral(const TToken& token) {
  auto node = std::make_unique<TDBFExpression>(ekConstant);
  if (token.Code == lxString) {
    node->Value = Variant(token.Text);
    return node;
  }
  int32_t i = 0;
  bool digits = !token.Text.empty();
  for (char ch : token.Text) digits = digits && ch >= '0' && ch <= '9';
  // Digits that overflow an int32 are not an error: 3000000000 falls through to the floating-point
  // branch and becomes a double.
  if (digits && TryStrToInt(token.Text, i)) {
    node->Value = Variant(i);
    return node;
  }
  // Numbers are always written with a full stop, whatever the locale.
  TFormatSettings settings = DefaultFormatSettings();
  settings.DecimalSeparator = '.';
  std::string text = token.Text;
  for (char& ch : text)
    if (ch == ',') ch = '.';
  node->Value = Variant(StrToFloat(text, settings));
  return node;
}

// The brackets stay in the tree as a node of their own. That keeps (A + B) * C apart from a bare
// addition under a multiplication, which the normalizer would rearrange. Empty brackets are
// refused.
std::unique_ptr<TDBFExpression> TDBFExpressionParserExt::ParseGroup() {
  TNesting nesting(*this);
  if (Peek().Code == lxRightParen) RaiseUnexpected(Peek());
  auto group = std::make_unique<TDBFExpression>(ekGroup);
  auto content = ParseExpression();
  content->Parent = group.get();
  group->Children.push_back(std::move(content));
  if (Peek().Code == lxRightParen)
    Next();
  else if (Peek().Code != lxEndOfText)  // a missing ')' ends at the end of the text
    RaiseUnexpected(Peek());
  return group;
}

namespace {

// Reads n digits at text[pos]; false when there are fewer.
bool ReadDigits(std::string_view text, size_t& pos, size_t minCount, size_t maxCount, int& value) {
  value = 0;
  size_t count = 0;
  while (pos < text.size() && count < maxCount && text[pos] >= '0' && text[pos] <= '9') {
    value = value * 10 + (text[pos] - '0');
    ++pos;
    ++count;
  }
  return count >= minCount;
}

// yyyy-mm-dd (also with '/' or '.'), optionally followed by a blank or T and hh:nn[:ss].
bool ReadDateConstant(std::string_view text, TDateTime& value) {
  size_t pos = 0;
  int y = 0, m = 0, d = 0;
  auto separator = [&](std::string_view allowed) {
    if (pos < text.size() && allowed.find(text[pos]) != std::string_view::npos) {
      ++pos;
      return true;
    }
    return false;
  };
  // The year needs exactly four digits, while month and day may have one or two: 2024-1-5 is
  // accepted and 24-01-05 is not. TryEncodeDate then rejects days the calendar does not have.
  if (!ReadDigits(text, pos, 4, 4, y) || !separator("-/.") || !ReadDigits(text, pos, 1, 2, m) ||
      !separator("-/.") || !ReadDigits(text, pos, 1, 2, d))
    return false;
  if (!TryEncodeDate(y, m, d, value)) return false;
  while (pos < text.size() && text[pos] == ' ') ++pos;
  if (pos < text.size() && (text[pos] == 'T' || text[pos] == 't')) ++pos;
  if (pos == text.size()) return true;
  int h = 0, n = 0, s = 0;
  if (!ReadDigits(text, pos, 1, 2, h) || !separator(":") || !ReadDigits(text, pos, 1, 2, n))
    return false;
  if (separator(":") && !ReadDigits(text, pos, 1, 2, s)) return false;
  while (pos < text.size() && text[pos] == ' ') ++pos;
  TDateTime time = 0;
  if (pos != text.size() || !TryEncodeTime(h, n, s, 0, time)) return false;
  // Before 1899-12-30 the time is added away from zero. 1899-12-28 is -2, so with 12:00 it becomes
  // -2.5; adding 0.5 would give -1.5, which is noon on the following day.
  value = value < 0 ? value - time : value + time;
  return true;
}

}  // namespace

// {^2024-01-31}, {2024-01-31 10:30}, and {} for an empty date (Null).
std::unique_ptr<TDBFExpression> TDBFExpressionParserExt::ParseDate() {
  // The caller has just consumed the opening brace, so it is the token before FPos.
  const TToken& open = FTokens[FPos - 1];
  size_t close = FPos;
  while (close < FTokens.size() &&
         !(FTokens[close].Code == lxSymbol && FTokens[close].Text == "}"))
    ++close;
  if (close >= FTokens.size()) {
    std::string rest = Text.substr(static_cast<size_t>(open.Start));
    throw Exception(Format(SDBFInvalidDate, {rest}));
  }
  // The content is taken from the source text because the lexer has split it: 2024-01-31 arrives
  // as numbers and minus signs.
  std::string_view raw(Text);
  raw = raw.substr(static_cast<size_t>(open.End),
                   static_cast<size_t>(FTokens[close].Start - open.End));
  FPos = close + 1;
  std::string_view body = TrimSpacesAndTabs(raw);
  if (!body.empty() && body.front() == '^') body = TrimSpacesAndTabs(body.substr(1));
  auto node = std::make_unique<TDBFExpression>(ekConstant);
  // The value is left unset, which the operators treat as missing: comparing a field with {} gives
  // Null, neither true nor false.
  if (body.empty()) return node;  // the empty date
  TDateTime value = 0;
  if (!ReadDateConstant(body, value))
    throw Exception(Format(SDBFInvalidDate, {"{" + std::string(raw) + "}"}));
  node->Value = Variant::FromDate(value);
  return node;
}

// Strips the qualifier if it names this table: with the alias CUST, cust->NAME gives NAME, while
// ORD.NAME gives an empty view. The result points into name, so name must outlive it.
std::string_view TDBFExpressionParserExt::UnqualifiedName(std::string_view name,
                                                         std::string_view tableAlias) {
  if (tableAlias.empty()) return {};
  size_t cut = std::string_view::npos;
  size_t skip = 0;
  if (size_t p = name.find("->"); p != std::string_view::npos) {
    cut = p;
    skip = 2;
  } else if (size_t q = name.find('.'); q != std::string_view::npos) {
    cut = q;
    skip = 1;
  }
  if (cut == std::string_view::npos || !SameTextAscii(name.substr(0, cut), tableAlias)) return {};
  return name.substr(cut + skip);
}

void TDBFExpressionParserExt::ResolveFields(TDBFExpression& root, const TDBFFieldLookup& lookup,
                                            std::string_view tableAlias) {
  bool renamed = false;
  // A lambda cannot refer to itself by name, so it receives itself as a parameter in order to
  // recurse.
  auto resolve = [&](auto& self, TDBFExpression& node) -> void {
    if (node.Kind == ekField) {
      std::string name = VarToStr(node.Value);
      // The full name is tried first, so a field that is really called that wins over one found by
      // dropping the alias.
      int index = lookup(name);
      if (index < 0) {
        const std::string_view bare = UnqualifiedName(name, tableAlias);
        if (!bare.empty() && (index = lookup(bare)) >= 0) {
          // The calculator hands this text to the field reader, so the node must carry the name
          // the table knows and not the qualified one.
          node.Value = Variant(std::string(bare));
          renamed = true;
        }
      }
      // The walk stops at the first unknown field. Nodes before it have been resolved already, so
      // after this exception the tree is only partly bound.
      if (index < 0) throw Exception(Format(SDBFFieldNotFound, {name}));
      node.FieldIndex = index;
      return;
    }
    if (node.Left) self(self, *node.Left);
    if (node.Right) self(self, *node.Right);
    for (auto& child : node.Children)
      if (child) self(self, *child);
  };
  resolve(resolve, root);
  // FieldNames still holds the qualified names, which UsesField would fail to match against the
  // bare ones.
  if (renamed) root.UpdateFieldNames();
}

// Visitors ------------------------------------------------------------------------------------

using TNode = TDBFExpressionVisitor::TNode;

TNode TDBFExpressionVisitor::VisitGroup(TNode node) {
  for (auto& child : node->Children) {
    // A visit takes the node and gives back whatever should stand in its place, perhaps a
    // different node, so the result is stored and its Parent set again. A null result leaves an
    // empty slot, which the walkers here tolerate.
    child = Visit(std::move(child));
    if (child) child->Parent = node.get();
  }
  return node;
}

TNode TDBFExpressionVisitor::VisitField(TNode node) { return node; }

TNode TDBFExpressionVisitor::VisitConstant(TNode node) { return node; }

TNode TDBFExpressionVisitor::VisitOperator(TNode node) {
  if (node->Left) {
    node->Left = Visit(std::move(node->Left));
    if (node->Left) node->Left->Parent = node.get();
  }
  if (node->Right) {
    node->Right = Visit(std::move(node->Right));
    if (node->Right) node->Right->Parent = node.get();
  }
  return node;
}

TNode TDBFExpressionVisitor::VisitFunction(TNode node) { return VisitGroup(std::move(node)); }

// The caller attaches the returned node and sets its Parent, as VisitGroup and VisitOperator do.
// For the root, nobody here does so.
TNode TDBFExpressionVisitor::Visit(TNode node) {
  if (!node) return node;
  switch (static_cast<int>(node->Kind)) {
    case 1:
    case ekGroup:
      return VisitGroup(std::move(node));
    case ekField:
      return VisitField(std::move(node));
    case ekConstant:
      return VisitConstant(std::move(node));
    case ekOperator:
      return VisitOperator(std::move(node));
    case ekFunction:
      return VisitFunction(std::move(node));
    default:
      throw Exception(SDBFInvalidExpression);
  }
}

namespace {

bool IsBinaryAdditive(const TDBFExpression* node) {
  return node && node->Kind == ekOperator && (node->Id == lxPlus || node->Id == lxMinus) &&
         node->Left && node->Right;
}

// One rotation: node's child on `side` takes node's place; the child's operand on `other` moves
// under node (on `side`), and node becomes the child's operand on `other`.
using TChild = std::unique_ptr<TDBFExpression> TDBFExpression::*;
std::unique_ptr<TDBFExpression> LiftChild(std::unique_ptr<TDBFExpression> node, TChild side,
                                          TChild other) {
  // Read before the rotation overwrites it, so that the lifted node can point to the former
  // parent. The caller still has to store the returned node there. Both the child on side and its
  // operand on other must exist, which IsBinaryAdditive has checked.
  TDBFExpression* parent = node->Parent;
  std::unique_ptr<TDBFExpression> top = std::move((*node).*side);
  (*node).*side = std::move((*top).*other);
  ((*node).*side)->Parent = node.get();
  node->Parent = top.get();
  (*top).*other = std::move(node);
  top->Parent = parent;
  ((*top).*other)->UpdateFieldNames();
  // Both nodes have exchanged operands, so the field lists of both have changed.
  top->UpdateFieldNames();
  return top;
}

}  // namespace

TNode TDBFExpressionNormalizer::VisitOperator(TNode node) {
  // The children are rewritten first, so the rotation below looks at operands in their final form.
  // Trees from the parser hold written brackets as groups, which IsBinaryAdditive does not match,
  // so those keep their order of evaluation.
  node = TDBFExpressionVisitor::VisitOperator(std::move(node));
  if ((node->Id != lxAsterisk && node->Id != lxSlash) || !node->Left || !node->Right) return node;
  // (a + b) * c nested as '*'('+'(a, b), c) becomes a + (b * c).
  if (IsBinaryAdditive(node->Left.get()))
    return LiftChild(std::move(node), &TDBFExpression::Left, &TDBFExpression::Right);
  // a * (b + c) nested as '*'(a, '+'(b, c)) becomes (a * b) + c.
  if (IsBinaryAdditive(node->Right.get()))
    return LiftChild(std::move(node), &TDBFExpression::Right, &TDBFExpression::Left);
  return node;
}

// Calculator ----------------------------------------------------------------------------------

uint8_t TDBFExpressionCalculator::TypeLetterOf(const Variant& value) {
  switch (value.Deref().VType()) {
    case varString:
    case varUString:
    case varOleStr:
      return 'C';
    case varSmallint:
    case varInteger:
    case varSingle:
    case varDouble:
    case varCurrency:
    case varDate:
    case varBoolean:
    case varDecimal:
    case varShortInt:
    case varByte:
    case varWord:
    case varLongWord:
    case varInt64:
    case varUInt64:
      return 'N';
    default:
      return 0;
  }
}

// Computes in place and returns the same tree with the answer in root.Result. The table and value
// pointers are borrowed, not owned, and have to stay valid for the whole call.
TDBFExpression& TDBFExpressionCalculator::Calculate(TDBFDBase* table, TDBFExpression& root,
                                                    const TVirtualValue* value,
                                                    int32_t valueIndex, TDBFFieldReader reader) {
  Table = table;
  Value = value;
  ValueIndex = valueIndex;
  FieldReader = std::move(reader);
  // Clearing a vector keeps its capacity, so computing the same tree for many records does not
  // allocate the argument stack anew.
  FArgs.clear();
  Evaluate(root);
  return root;
}

TNode TDBFExpressionCalculator::Calculate(TDBFDBase* table, TNode root,
                                          const TVirtualValue* value, int32_t valueIndex,
                                          TDBFFieldReader reader) {
  Table = table;
  Value = value;
  ValueIndex = valueIndex;
  FieldReader = std::move(reader);
  FArgs.clear();
  return Visit(std::move(root));
}

// Evaluates the whole subtree and hands back the same node, so the calculator does not restructure
// the tree. It goes to Evaluate and not to the Visit methods below, so their calls back to it
// cannot loop.
TNode TDBFExpressionCalculator::Visit(TNode node) {
  if (node) Evaluate(*node);
  return node;
}

TNode TDBFExpressionCalculator::VisitGroup(TNode node) { return Visit(std::move(node)); }
TNode TDBFExpressionCalculator::VisitField(TNode node) { return Visit(std::move(node)); }
TNode TDBFExpressionCalculator::VisitConstant(TNode node) { return Visit(std::move(node)); }
TNode TDBFExpressionCalculator::VisitOperator(TNode node) { return Visit(std::move(node)); }
TNode TDBFExpressionCalculator::VisitFunction(TNode node) { return Visit(std::move(node)); }

void TDBFExpressionCalculator::Evaluate(TDBFExpression& node) {
  switch (static_cast<int>(node.Kind)) {
    case 1:
    case ekGroup:
      for (auto& child : node.Children)
        if (child) Evaluate(*child);
      // A group has the value of its content. The copy leaves the child's own result available for
      // inspection.
      if (!node.Children.empty() && node.Children[0]) node.Result = node.Children[0]->Result;
      break;
    case ekField:
      // Without a reader the field keeps the result it already has, so values placed in the nodes
      // beforehand are used as they are.
      if (FieldReader) {
        const Variant& name = node.Value;
        if (name.VType() == varString)
          FieldReader(node.Result, Value, ValueIndex, name.StrRef());
        else
          FieldReader(node.Result, Value, ValueIndex, VarToStr(name));
      }
      break;
    case ekConstant:
      node.Result = node.Value;
      break;
    case ekOperator:
      EvaluateOperator(node);
      break;
    case ekFunction:
      EvaluateFunction(node);
      break;
    default:
      throw Exception(SDBFInvalidExpression);
  }
  // Set after the switch, so the letter describes the value just computed for this record and may
  // change from one record to the next.
  node.TypeLetter = TypeLetterOf(node.Result);
}

namespace {

// A date-time serial as days on the continuous time line, and back.
double SerialToDays(double serial) {
  if (serial >= 0 || !std::isfinite(serial)) return serial;
  const double day = std::trunc(serial);
  return day + (day - serial);  // -1.25 (1899-12-29 06:00) is -0.75
}

double DaysToSerial(double days) {
  if (days >= 0 || !std::isfinite(days)) return days;
  // Rounding down finds the day, and the remainder is the time: -0.75 lies 0.25 after day -1,
  // which is written as -1 - 0.25.
  const double day = std::floor(days);
  return day - (days - day);  // -0.75 is -1.25
}

enum TOperandClass : uint8_t { ocNone, ocText, ocDate, ocFloat, ocInteger, ocOther };

// Groups the types by the arithmetic they need. Booleans count as integers, so code that must
// refuse them tests for them separately, and a reference has to be dereferenced first or it ends
// up in ocOther.
TOperandClass ClassOf(const Variant& v) {
  switch (v.VType()) {
    case varEmpty:
    case varNull:
      return ocNone;
    case varString:
    case varUString:
    case varOleStr:
      return ocText;
    case varDate:
      return ocDate;
    case varSingle:
    case varDouble:
    case varCurrency:
    case varDecimal:
      return ocFloat;
    case varSmallint:
    case varInteger:
    case varBoolean:
    case varShortInt:
    case varByte:
    case varWord:
    case varLongWord:
    case varInt64:
    case varUInt64:
      return ocInteger;
    default:
      return ocOther;
  }
}

const char* OperatorMessage(int32_t code) {
  switch (code) {
    case lxPlus:
      return SDBFInvalidAddition;
    case lxMinus:
      return SDBFInvalidSubtraction;
    case lxAsterisk:
      return SDBFInvalidMultiplication;
    case lxSlash:
      return SDBFInvalidDivision;
    case opDBFAnd:
    case opDBFOr:
      return SDBFInvalidLogical;
    default:
      return SDBFInvalidComparison;
  }
}

bool IsComparison(int32_t code) {
  return code == lxEqual || code == lxLess || code == lxGreater || code == opDBFNotEqual ||
         code == opDBFLessEqual || code == opDBFGreaterEqual;
}

// Both values must already have the same type. Any code not listed is taken as >=, so callers
// first make sure that the code is a comparison.
Variant Compare(int32_t code, const Variant& a, const Variant& b) {
  switch (code) {
    case lxEqual:
      return Variant(a == b);
    case lxLess:
      return Variant(a < b);
    case lxGreater:
      return Variant(a > b);
    case opDBFNotEqual:
      return Variant(a != b);
    case opDBFLessEqual:
      return Variant(a <= b);
    default:
      return Variant(a >= b);
  }
}

// Text, numbers and Booleans read as a logical value; false when the value has none.
bool ToLogical(const Variant& v, bool& value) {
  switch (ClassOf(v)) {
    case ocInteger:
    case ocFloat:
      value = v.VType() == varBoolean ? v.RawBoolean() : v.AsDouble() != 0;
      return true;
    case ocText: {
      std::string s = UpperText(TrimSpacesAndTabs(VarToStr(v)));
      if (s == "T" || s == "Y" || s == "TRUE" || s == ".T.") {
        value = true;
        return true;
      }
      if (s == "F" || s == "N" || s == "FALSE" || s == ".F.") {
        value = false;
        return true;
      }
      double number = 0;
      TFormatSettings settings = DefaultFormatSettings();
      settings.DecimalSeparator = '.';
      // Other text counts if it reads as a number with a full stop: 2.5 is true and 0 is false.
      // Text such as ABC has no logical value, and the caller raises the error.
      if (!TryStrToFloat(s, number, settings)) return false;
      value = number != 0;
      return true;
    }
    default:
      return false;
  }
}

}  // namespace

void TDBFExpressionCalculator::EvaluateOperator(TDBFExpression& node) {
  if (!node.Right) throw Exception(SDBFInvalidExpression);
  // Both sides are computed before the operator is looked at, so AND and OR do not stop early: an
  // error on the right is raised even when the left side alone would decide.
  if (node.Left) Evaluate(*node.Left);
  Evaluate(*node.Right);
  // Replaces the result of the previous record. The early returns below depend on it, since they
  // leave Null as the answer.
  node.Result = Variant::Null();
  const int32_t code = node.Id;
  const Variant& b = node.Right->Result.Deref();
  const TOperandClass cb = ClassOf(b);

  if (!node.Left) {
    // Unary minus and plus apply to numbers only.
    if (cb == ocNone) return;
    if (code != lxMinus && code != lxPlus) throw Exception(SDBFInvalidExpression);
    if (cb != ocInteger && cb != ocFloat) throw Exception(OperatorMessage(code));
    // Booleans are in the integer class, so without this test a sign in front of a logical value
    // would be taken as arithmetic.
    if (b.VType() == varBoolean) throw Exception(OperatorMessage(code));
    if (code == lxPlus)
      node.Result = b;
    else
      node.Result = -b;
    return;
  }

  const Variant& a = node.Left->Result.Deref();
  const TOperandClass ca = ClassOf(a);
  // This comes before the logical operators, so false AND Null is Null, not false.
  if (ca == ocNone || cb == ocNone) return;  // a missing value makes the result Null
  const char* message = OperatorMessage(code);

  if (code == opDBFAnd || code == opDBFOr) {
    bool x = false;
    bool y = false;
    if (!ToLogical(a, x) || !ToLogical(b, y)) throw Exception(message);
    node.Result = Variant(code == opDBFAnd ? (x && y) : (x || y));
    return;
  }
  if (code != lxPlus && code != lxMinus && code != lxAsterisk && code != lxSlash &&
      !IsComparison(code))
    throw Exception(SDBFInvalidExpression);
  if (ca == ocOther || cb == ocOther) throw Exception(message);

  // One text operand is enough to make both text. '10' < 9 therefore compares the texts 10 and 9
  // and is true, and multiplying or dividing text is an error.
  if (ca == ocText || cb == ocText) {
    Variant x;
    Variant y;
    if (!ConvertVariant(a, varString, x) || !ConvertVariant(b, varString, y))
      throw Exception(message);
    const std::string& s = x.StrRef();
    const std::string& t = y.StrRef();
    if (code == lxPlus) {
      node.Result = Variant(s + t);
    } else if (code == lxMinus) {
      // xBase text subtraction: the trailing blanks of the left text move to the end.
      size_t keep = s.find_last_not_of(' ');
      // For 'AB  ' - 'C' the kept length is 2, and the result is ABC followed by the two blanks.
      // Its length stays the sum of both operands, 5. A left text of blanks keeps nothing, so the
      // right text comes first.
      keep = keep == std::string::npos ? 0 : keep + 1;
      std::string joined = s.substr(0, keep);
      joined += t;
      joined.append(s.size() - keep, ' ');
      node.Result = Variant(std::move(joined));
    } else if (IsComparison(code)) {
      node.Result = Compare(code, x, y);
    } else {
      throw Exception(message);
    }
    return;
  }

  if (ca == ocDate || cb == ocDate) {
    // Dates count in days: date ± number is a date, date - date a number of days. Before
    // 1899-12-30 a serial's fraction is the time of day whatever its sign (-1.25 is 1899-12-29
    // 06:00), so date-times are counted on the continuous time line and converted back.
    const double x = ca == ocDate ? SerialToDays(a.RawDouble()) : a.AsDouble();
    const double y = cb == ocDate ? SerialToDays(b.RawDouble()) : b.AsDouble();
    if (IsComparison(code)) {
      // Both sides are plain day counts here, so a date can also be compared with a number.
      node.Result = Compare(code, Variant(x), Variant(y));
    } else if (code == lxPlus && (ca == ocDate) != (cb == ocDate)) {
      node.Result = Variant::FromDate(DaysToSerial(x + y));
    } else if (code == lxMinus && ca == ocDate) {
      node.Result = cb == ocDate ? Variant(x - y) : Variant::FromDate(DaysToSerial(x - y));
    } else {
      throw Exception(message);
    }
    return;
  }

  Variant x;
  Variant y;
  // Currency and decimal values are in this class as well, so they are computed as doubles.
  if (ca == ocFloat || cb == ocFloat) {
    if (!ConvertVariant(a, varDouble, x) || !ConvertVariant(b, varDouble, y))
      throw Exception(message);
  } else if (a.VType() == varInt64 || a.VType() == varUInt64 || b.VType() == varInt64 ||
             b.VType() == varUInt64) {
    // 64-bit integers keep their full value; a UInt64 beyond the Int64 range raises the
    // platform's overflow error.
    x = Variant(a.AsInt64());
    y = Variant(b.AsInt64());
  } else {
    if (!ConvertVariant(a, varInteger, x) || !ConvertVariant(b, varInteger, y))
      throw Exception(message);
  }
  switch (code) {
    case lxPlus:
      node.Result = x + y;
      break;
    case lxMinus:
      node.Result = x - y;
      break;
    case lxAsterisk:
      node.Result = x * y;
      break;
    case lxSlash: {
      // A key or filter never holds an infinity or NaN: a zero divisor is an error, as in MOD.
      const double divisor = y.AsDouble();
      if (divisor == 0) throw EZeroDivide(SDivByZero);
      // Division gives a double for integers too: 7 / 2 is 3.5, not 3.
      node.Result = Variant(x.AsDouble() / divisor);
      break;
    }
    default:
      // The check further up has let through nothing but arithmetic and comparisons, so what is
      // left is a comparison.
      node.Result = Compare(code, x, y);
      break;
  }
}

std::unique_ptr<TDBFExpressionCalculator> CreateDBFExpressionCalculator() {
  return std::make_unique<TDBFExpressionCalculator>();
}

void TDBFExpressionCalculator::EvaluateFunction(TDBFExpression& node) {
  // The arguments are all computed before the function is known, so IIF evaluates both of its
  // branches, and an error in the one not chosen is still raised.
  for (auto& child : node.Children)
    if (child) Evaluate(*child);
  node.Result = Variant::Null();
  // The arguments go on a stack shared by nested calls: each call's children are finished
  // before its own arguments are pushed, and it pops them when it returns.
  const size_t base = FArgs.size();
  // An absent child still takes a place as Null, so the later arguments keep their positions and
  // the count matches the call.
  for (auto& child : node.Children) FArgs.push_back(child ? child->Result : Variant::Null());
  // The destructor also runs when the lookup or the function throws, so the arguments of a failed
  // call do not stay behind on the stack.
  struct TPop {
    std::vector<Variant>& Args;
    size_t Base;
    ~TPop() { Args.resize(Base); }
  } pop{FArgs, base};
  // The span points into FArgs, where another push could move the storage. Nothing is evaluated or
  // pushed after this point, so it stays valid until the arguments are popped.
  std::span<const Variant> args(FArgs.data() + base, FArgs.size() - base);
  // Holds the text when the name is not stored as a varString. It must outlive the reference
  // below, which otherwise points straight into the node and saves a copy.
  std::string converted;
  const std::string& name =
      node.Value.VType() == varString ? node.Value.StrRef() : (converted = VarToStr(node.Value));
  const TDBFFunctions& functions = DBFFunctions();
  // The actual values take part in the choice, so a call whose argument count was accepted by the
  // parser can still be refused here.
  const TDBFFunctionInfo* info = functions.Find(name, args);
  if (!info) throw Exception(Format(SDBFInvalidFunctionArguments, {name}));
  // DELETED() in a key or a tag's condition asks about the record the key is built from.
  if (info->Id == fnDELETED && Table != nullptr) {
    node.Result = Variant(Table->IsDeleted());
    return;
  }
  functions.Evaluate(nullptr, *info, args, node.Result);
}

}  // namespace travo
