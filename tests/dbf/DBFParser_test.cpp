/*
 * Checks the dBASE expression code stage by stage: text is split into lexems, lexems become a
 * tree, field names in the tree are bound to table columns, and the tree is calculated to a value.
 * Trees are compared as strings built by one dumping helper, so a case needs just the source text
 * and the expected shape. Failures are compared by exact message, which makes the wording of
 * exceptions part of what is tested. The calculator tests share a fixture that holds a record of
 * named values and hands them out through a callback. Binding and calculating both write into the
 * nodes, so a tree must be parsed first and may then be calculated repeatedly.
 */
#include "dbf/DBFParser.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "dbf/DBFFunction.h"
#include "platform/Format.h"
#include "platform/SysUtils.h"

namespace travo {
namespace {

using Lexems = std::vector<std::pair<TLexemCode, std::string>>;

// Collects code and text after every GetNext call, the end lexem included, so expected lists have
// to finish with {0, ""}. The parser type T picks the word list: LEFT is a function for one type,
// PACK a keyword for another.
template <class T>
Lexems Lex(const std::string& text) {
  auto parser = TParser::Create<T>(text);
  Lexems result;
  std::string lexem;
  // The bound turns a lexer that never reports its end into a failed comparison instead of a hang;
  // expected lists must therefore stay below 100 lexems.
  for (int guard = 0; guard < 100; ++guard) {
    TLexemCode code = parser->GetNext(lexem);
    result.emplace_back(code, lexem);
    if (code == lxEndOfText) break;
  }
  return result;
}

// A tree in a compact form: (op L R) for operators, (op R) for unary ones, NAME(args) for calls,
// {x} for groups, 'text', 5 (Int32), 5.5d (Double), #yyyy-mm-dd#, .T./.F., NULL.
std::string Dump(const TDBFExpression* node) {
  // A missing child prints as nil, so a damaged tree shows up in the failure text rather than
  // crashing the helper.
  if (!node) return "nil";
  switch (node->Kind) {
    case ekField:
      return VarToStr(node->Value);
    case ekConstant: {
      const Variant& v = node->Value;
      switch (v.VType()) {
        case varString:
          return "'" + v.StrRef() + "'";
        case varInteger:
          return std::to_string(v.AsInteger());
        // The trailing d keeps a Double apart from an Int32 with the same digits: 42 prints as 42,
        // but 3000000000 does not fit an Int32 and prints as 3000000000d.
        case varDouble:
          return FloatToStr(v.AsDouble()) + "d";
        case varBoolean:
          return v.AsBoolean() ? ".T." : ".F.";
        case varDate:
          return "#" + FormatDateTime("yyyy-mm-dd", v.AsDateTime()) + "#";
        case varNull:
          return "NULL";
        default:
          return "?";
      }
    }
    case ekGroup:
      return "{" + (node->Children.empty() ? std::string() : Dump(node->Children[0].get())) + "}";
    case ekOperator:
      // A unary operator keeps its operand in Right and leaves Left empty, so -A prints as (- A)
      // while a - b prints as (- a b).
      if (!node->Left) return "(" + VarToStr(node->Value) + " " + Dump(node->Right.get()) + ")";
      return "(" + VarToStr(node->Value) + " " + Dump(node->Left.get()) + " " +
             Dump(node->Right.get()) + ")";
    case ekFunction: {
      std::string s = VarToStr(node->Value) + "(";
      for (size_t i = 0; i < node->Children.size(); ++i)
        s += (i ? "," : "") + Dump(node->Children[i].get());
      return s + ")";
    }
  }
  return "?";
}

// Every node's Parent points at the node that holds it.
void CheckParents(const TDBFExpression* node, const TDBFExpression* parent) {
  // Absent operands end the recursion here, so callers can pass Left and Right unchecked. The root
  // is checked with a null parent.
  if (!node) return;
  EXPECT_EQ(node->Parent, parent) << Dump(node);
  CheckParents(node->Left.get(), node);
  CheckParents(node->Right.get(), node);
  for (const auto& child : node->Children) CheckParents(child.get(), node);
}

// Catches just the system's Exception; a foreign exception type passes through and fails the
// calling test. The text "no error" is itself an expected value where a parse has to succeed.
std::string ParseError(const std::string& text) {
  try {
    TDBFExpressionParserExt::Parse(text);
  } catch (const Exception& e) {
    return e.Message;
  }
  return "no error";
}

// Lexers ---------------------------------------------------------------------------------------

TEST(DBFParserLexers, ListsHoldTheirWordsOnce) {
  // Words missing from this list reach the parser as plain names. That is why POS(A, B) later
  // fails as an unknown function, and why AND and OR have to be recognised by the parser from
  // their text. NOT is listed and gets its own code, 130.
  const TLexemList& functions = DBFParser::DBFFunctionLexems();
  EXPECT_EQ(functions.Count(), 53);
  EXPECT_TRUE(functions.Sorted());
  EXPECT_EQ(functions.IndexOf("POS"), -1);
  EXPECT_EQ(functions.IndexOf("AND"), -1);
  EXPECT_EQ(functions.IndexOf("OR"), -1);
  ASSERT_NE(functions.IndexOf("NOT"), -1);
  EXPECT_EQ(functions.GetValue(functions.IndexOf("NOT")), 130);
  EXPECT_EQ(functions.GetValue(functions.IndexOf("LOG10")), 1027);

  // The 51 SQL keywords and the 28 DBF keywords, CASE, DELETE and ON counted once.
  const TLexemList& keywords = DBFParser::DBFKeywordLexems();
  EXPECT_EQ(keywords.Count(), 51 + 28 - 3);
  EXPECT_TRUE(keywords.Sorted());
  // In a sorted list equal keys stand side by side, so comparing neighbours is enough to prove
  // that no word occurs twice.
  for (int i = 1; i < keywords.Count(); ++i)
    EXPECT_NE(keywords.GetKey(i - 1), keywords.GetKey(i));
}

// Known words come back in upper case while plain names keep their spelling, strings lose their
// quotes and comments vanish. A<=B arrives as two lexems, 18 and 19, so joining them into one
// operator is left to the parser.
TEST(DBFParserLexers, ExpressionLexems) {
  struct Case {
    const char* text;
    Lexems expected;
  } cases[] = {
      {"left(NAME,3)",
       {{1005, "LEFT"}, {8, "("}, {-103, "NAME"}, {12, ","}, {-105, "3"}, {9, ")"}, {0, ""}}},
      {"pos(a,b)", {{-103, "pos"}, {8, "("}, {-103, "a"}, {12, ","}, {-103, "b"}, {9, ")"},
                    {0, ""}}},
      {"A AND B", {{-103, "A"}, {-103, "AND"}, {-103, "B"}, {0, ""}}},
      {"not Deleted()", {{130, "NOT"}, {1045, "DELETED"}, {8, "("}, {9, ")"}, {0, ""}}},
      {"'a b'+\"c'd\" /* note */ + 1.25 // tail",
       {{-106, "a b"}, {11, "+"}, {-106, "c'd"}, {11, "+"}, {-105, "1.25"}, {0, ""}}},
      {"A<=B", {{-103, "A"}, {18, "<"}, {19, "="}, {-103, "B"}, {0, ""}}},
  };
  for (const auto& c : cases) EXPECT_EQ(Lex<TDBFExprParser>(c.text), c.expected) << c.text;
}

// The same reading loop with the statement word list. Keywords match in any case and are returned
// in upper case; table, index and column names such as t and IX are returned as written with code
// -103.
TEST(DBFParserLexers, StatementLexems) {
  struct Case {
    const char* text;
    Lexems expected;
  } cases[] = {
      {"PACK MEMO", {{1003, "PACK"}, {1004, "MEMO"}, {0, ""}}},
      {"zap", {{1006, "ZAP"}, {0, ""}}},
      {"create index IX on T", {{1000, "CREATE"}, {1020, "INDEX"}, {-103, "IX"}, {1021, "ON"},
                                {-103, "T"}, {0, ""}}},
      {"drop table if exists t", {{1001, "DROP"}, {1002, "TABLE"}, {1053, "IF"},
                                  {1054, "EXISTS"}, {-103, "t"}, {0, ""}}},
      {"case delete select", {{1027, "CASE"}, {1023, "DELETE"}, {147, "SELECT"}, {0, ""}}},
      // Comments reach the statement parser unless it sets OmitComment.
      {"ALTER TABLE t ADD COLUMN c -- gone",
       {{1008, "ALTER"}, {1002, "TABLE"}, {-103, "t"}, {1009, "ADD"}, {1010, "COLUMN"},
        {-103, "c"}, {-108, "-- gone"}, {0, ""}}},
  };
  for (const auto& c : cases) EXPECT_EQ(Lex<TDBFParser>(c.text), c.expected) << c.text;
}

// Trees ----------------------------------------------------------------------------------------

TEST(DBFParserTrees, ShapesAndPrecedence) {
  struct Case {
    const char* text;
    const char* tree;
  } cases[] = {
      {"NAME", "NAME"},
      {"name", "name"},
      {"UPPER(LAST)+UPPER(FIRST)", "(+ UPPER(LAST) UPPER(FIRST))"},
      {"a - b - c", "(- (- a b) c)"},
      {"7-2-1", "(- (- 7 2) 1)"},
      {"2 * 3 + 4", "(+ (* 2 3) 4)"},
      {"2 + 3 * 4", "(+ 2 (* 3 4))"},
      {"8 / 4 / 2", "(/ (/ 8 4) 2)"},
      {"(2 + 3) * 4", "(* {(+ 2 3)} 4)"},
      {"IIF(A=B, X, Y)", "IIF((= A B),X,Y)"},
      {"LEFT(A+B, 3)", "LEFT((+ A B),3)"},
      {"DAY + 1", "(+ DAY 1)"},
      {"day", "day"},
      {"-5", "-5"},
      {"- 2.5", "-2.5d"},
      {"-A", "(- A)"},
      {"-A * B", "(* (- A) B)"},
      {"(+X)", "{(+ X)}"},
      {"10 - -2", "(- 10 -2)"},
      {"A = B + C", "(= A (+ B C))"},
      {"A + B = C", "(= (+ A B) C)"},
      {"A >= 1", "(>= A 1)"},
      {"A<=1", "(<= A 1)"},
      {"A <> B", "(<> A B)"},
      {"A # B", "(# A B)"},
      {"A != B", "(!= A B)"},
      {"A == B", "(== A B)"},
      {"A < B", "(< A B)"},
      {"A AND B OR C", "(OR (AND A B) C)"},
      {"A OR B AND C", "(OR A (AND B C))"},
      {"A .AND. .NOT. B", "(AND A NOT(B))"},
      {"NOT.DELETED()", "NOT(DELETED())"},
      {"NOT DELETED()", "NOT(DELETED())"},
      {"A.AND.B", "(AND A B)"},
      {"a.or.b.and.c", "(OR a (AND b c))"},
      {"NOT A = B", "NOT((= A B))"},
      {"!FLAG", "NOT(FLAG)"},
      {"NOT(A) AND B", "(AND NOT(A) B)"},
      {"NOT + 1", "(+ NOT 1)"},
      // NOT before a dotted constant is the prefix; the dBase forms keep working around it.
      {"NOT .T.", "NOT(.T.)"},
      {".NOT. .T.", "NOT(.T.)"},
      {".NOT..F.", "NOT(.F.)"},
      {"NOT.T.", "NOT(.T.)"},
      {"NOT .f. .AND. A", "(AND NOT(.F.) A)"},
      {"A .OR. NOT .Y.", "(OR A NOT(.T.))"},
      {"NOT .5", "NOT(0.5d)"},
      {"NOT.A.AND.B", "(AND NOT(A) B)"},
      {".T. .OR. .f.", "(OR .T. .F.)"},
      {"CUST.NAME", "CUST.NAME"},
      {"CUST->NAME + X", "(+ CUST->NAME X)"},
      {"'abc'", "'abc'"},
      {"\"x y\"", "'x y'"},
      {"42", "42"},
      {"3000000000", "3000000000d"},
      {"1.5", "1.5d"},
      {".5 + 1", "(+ 0.5d 1)"},
      {"{^2024-01-31}", "#2024-01-31#"},
      {"{2024/1/5}", "#2024-01-05#"},
      {"{}", "NULL"},
      {"STR(PRICE,10,2)", "STR(PRICE,10,2)"},
      {"DELETED()", "DELETED()"},
      {"UPPER(NAME)+DTOS(BIRTH)", "(+ UPPER(NAME) DTOS(BIRTH))"},
      {"upper(NAME", "UPPER(NAME)"},
      {"A + ;B", "(+ A B)"},  // symbols without a meaning are skipped
  };
  for (const auto& c : cases) {
    std::unique_ptr<TDBFExpression> tree;
    // The fatal form is needed because the lines below dereference the tree, which stays null if
    // parsing throws.
    ASSERT_NO_THROW(tree = TDBFExpressionParserExt::Parse(c.text)) << c.text;
    ASSERT_TRUE(tree) << c.text;
    EXPECT_EQ(Dump(tree.get()), c.tree) << c.text;
    CheckParents(tree.get(), nullptr);
    // Parsing knows no table, so even a lone field keeps index -1 until ResolveFields runs.
    EXPECT_EQ(tree->FieldIndex, -1);
  }
}

// Blank or comment-only text is not an error but yields a null pointer, so callers must test the
// result before using it. An empty date {} differs: it yields a real NULL constant.
TEST(DBFParserTrees, NoExpressionGivesNoTree) {
  for (const char* text : {"", "   ", "/* only a comment */", "\t\r\n"})
    EXPECT_EQ(TDBFExpressionParserExt::Parse(text), nullptr) << text;
}

// Each node carries the fields found beneath it, in upper case, without repeats and in order of
// first appearance. Here Last and last merge into one LAST. The lookup ignores case but wants the
// whole name, so LAS is not found.
TEST(DBFParserTrees, FieldNamesListEveryFieldBelow) {
  auto tree = TDBFExpressionParserExt::Parse("upper(Last)+UPPER(FIRST)+STR(last)");
  ASSERT_TRUE(tree);
  EXPECT_EQ(tree->FieldNames, (std::vector<std::string>{"LAST", "FIRST"}));
  EXPECT_TRUE(tree->UsesField("last"));
  EXPECT_FALSE(tree->UsesField("LAS"));
  ASSERT_TRUE(tree->Left);
  // The sum groups to the left, so Left holds the first two calls with LAST and FIRST, and Right
  // holds STR(last) with LAST alone.
  EXPECT_EQ(tree->Left->FieldNames, (std::vector<std::string>{"LAST", "FIRST"}));
  EXPECT_EQ(tree->Right->FieldNames, (std::vector<std::string>{"LAST"}));

  // Value keeps the spelling of the source while FieldNames holds the upper-case form; code that
  // compares names should use the latter.
  auto field = TDBFExpressionParserExt::Parse("name");
  EXPECT_EQ(VarToStr(field->Value), "name");
  EXPECT_EQ(field->FieldNames, (std::vector<std::string>{"NAME"}));
  EXPECT_TRUE(TDBFExpressionParserExt::Parse("1 + 2")->FieldNames.empty());
}

// Argument counts are checked while parsing, before there are any values, so both too few and too
// many are refused here. A known function is reported in upper case even when typed as upper,
// because the lexer has already replaced its text; an unknown one keeps its spelling, as foo does.
TEST(DBFParserTrees, ErrorsNeverCrash) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"POS(A, B)", "Unknown function POS"},
      {"foo(1)", "Unknown function foo"},
      {"CUST.foo(1)", "Unknown function CUST"},
      {"UPPER()", "Invalid arguments for function UPPER"},
      {"upper(A, B)", "Invalid arguments for function UPPER"},
      {"STR(1,2,3,4,5)", "Invalid arguments for function STR"},
      {"A)", "Unexpected token )"},
      {"(A))", "Unexpected token )"},
      {"()", "Unexpected token )"},
      {"A B", "Unexpected token B"},
      {"A AND", "Unexpected end of expression"},
      {"A +", "Unexpected end of expression"},
      {"UPPER(", "Unexpected end of expression"},
      {"A, B", "Unexpected token ,"},
      {"'abc", "Unexpected end of expression"},
      {"UPPER(\"abc')", "Unexpected end of expression"},
      {"'", "Unexpected end of expression"},
      {"* A", "Unexpected token *"},
      {"LEFT(A B)", "Unexpected token B"},
      {"{^2024-02-30}", "Invalid date constant {^2024-02-30}"},
      {"{^2024-01", "Invalid date constant {^2024-01"},
      {"{yesterday}", "Invalid date constant {yesterday}"},
      {". .", "Unexpected token ."},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseError(c.text), c.message) << c.text;
}

TEST(DBFParserTrees, ResolveFieldsAgainstTheTable) {
  const std::vector<std::string> fields = {"NAME", "A", "B", "BIRTH"};
  // The lookup returns a column position, or -1 when nothing matches. It raises only the incoming
  // name to upper case ('n', 110, minus 32 is 'N', 78), so the entries of fields must be upper
  // case already. It refers to fields by reference and must not outlive it.
  TDBFFieldLookup lookup = [&fields](std::string_view name) {
    for (size_t i = 0; i < fields.size(); ++i) {
      bool same = fields[i].size() == name.size();
      for (size_t k = 0; same && k < name.size(); ++k)
        same = fields[i][k] == (name[k] >= 'a' && name[k] <= 'z' ? name[k] - 32 : name[k]);
      if (same) return static_cast<int>(i);
    }
    return -1;
  };
  auto single = TDBFExpressionParserExt::Parse("birth");
  TDBFExpressionParserExt::ResolveFields(*single, lookup);
  EXPECT_EQ(single->FieldIndex, 3);

  // A AND B names two fields, not one field AANDB.
  auto both = TDBFExpressionParserExt::Parse("A AND B");
  ASSERT_NO_THROW(TDBFExpressionParserExt::ResolveFields(*both, lookup));
  // An operator has no column of its own and keeps -1; its operands receive the positions of A and
  // B, 1 and 2.
  EXPECT_EQ(both->FieldIndex, -1);
  EXPECT_EQ(both->Left->FieldIndex, 1);
  EXPECT_EQ(both->Right->FieldIndex, 2);

  // When the prefix equals the given alias in any case, it is cut off in the node itself, and the
  // name lists above are updated too: the root ends with NAME, not CUST.NAME. Both the dot and the
  // arrow form are handled.
  auto qualified = TDBFExpressionParserExt::Parse("UPPER(cust.name)");
  TDBFExpressionParserExt::ResolveFields(*qualified, lookup, "CUST");
  EXPECT_EQ(Dump(qualified.get()), "UPPER(name)");
  EXPECT_EQ(qualified->FieldNames, (std::vector<std::string>{"NAME"}));
  auto arrow = TDBFExpressionParserExt::Parse("CUST->NAME");
  TDBFExpressionParserExt::ResolveFields(*arrow, lookup, "cust");
  EXPECT_EQ(arrow->FieldIndex, 0);

  // A prefix that differs from the alias, or any prefix when the alias is empty, stays in the
  // name. The lookup then fails, and the message shows the full qualified name.
  struct Case {
    const char* text;
    const char* alias;
    const char* message;
  } cases[] = {
      {"UPPER(NAME)+X", "", "Field X not found"},
      {"OTHER.NAME", "CUST", "Field OTHER.NAME not found"},
      {"CUST.NAME", "", "Field CUST.NAME not found"},
      {"IIF(A = 1, NOPE, B)", "", "Field NOPE not found"},
  };
  for (const auto& c : cases) {
    auto tree = TDBFExpressionParserExt::Parse(c.text);
    try {
      TDBFExpressionParserExt::ResolveFields(*tree, lookup, c.alias);
      // Reached only if ResolveFields returned normally; without it a missing exception would let
      // the case pass unnoticed.
      ADD_FAILURE() << c.text << ": no error";
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message, c.message) << c.text;
    }
  }
}

// Visitors -------------------------------------------------------------------------------------

std::unique_ptr<TDBFExpression> Constant(int32_t v) {
  auto node = std::make_unique<TDBFExpression>(ekConstant);
  node->Value = Variant(v);
  return node;
}

// Builds an operator node without the parser, so that shapes the parser would not produce can be
// tested. A null l makes the operator unary; r is required. Characters other than *, + and - all
// get the Id 15, so pass '/' for the fourth operator and nothing else.
std::unique_ptr<TDBFExpression> Op(char op, std::unique_ptr<TDBFExpression> l,
                                   std::unique_ptr<TDBFExpression> r) {
  auto node = std::make_unique<TDBFExpression>(ekOperator);
  node->Id = op == '*' ? 10 : op == '+' ? 11 : op == '-' ? 13 : 15;
  node->Value = Variant(std::string(1, op));
  // The parent links are set while l and r still own their nodes; after the moves below both
  // pointers are null.
  if (l) l->Parent = node.get();
  r->Parent = node.get();
  node->Left = std::move(l);
  node->Right = std::move(r);
  return node;
}

// Precedence is restored by rotating nodes, which changes the value: 2*(3+4) would be 14, but the
// rotated tree is (2*3)+4 = 10. Likewise (8-4)/2 = 2 turns into 8-(4/2) = 6. The rotation applies
// because these trees hold no group node; a real parenthesis is kept as a group and protects its
// content.
TEST(DBFParserVisitors, NormalizerRotatesRightNestedChains) {
  TDBFExpressionNormalizer normalizer;
  // 2 * 3 + 4 nested to the right as the dBase parser builds it.
  auto right = normalizer.Visit(Op('*', Constant(2), Op('+', Constant(3), Constant(4))));
  EXPECT_EQ(Dump(right.get()), "(+ (* 2 3) 4)");
  CheckParents(right.get(), nullptr);
  auto left = normalizer.Visit(Op('/', Op('-', Constant(8), Constant(4)), Constant(2)));
  EXPECT_EQ(Dump(left.get()), "(- 8 (/ 4 2))");
  CheckParents(left.get(), nullptr);

  TDBFExpressionCalculator calculator;
  // Calculate stores results in the nodes, so the value is read from the root afterwards.
  // Constants need no reader, hence the null callback.
  calculator.Calculate(nullptr, *right, nullptr, -1, nullptr);
  EXPECT_EQ(right->Result, Variant(10));

  // Trees of the parser already have their precedence: nothing moves, groups stay.
  for (const char* text : {"2*3+4", "(2+3)*4", "-A*B", "A*-B", "A/(B-C)"}) {
    auto tree = TDBFExpressionParserExt::Parse(text);
    std::string before = Dump(tree.get());
    // Visit takes ownership and may return a different node as root, so its result must replace
    // the old pointer.
    tree = normalizer.Visit(std::move(tree));
    EXPECT_EQ(Dump(tree.get()), before) << text;
  }
}

TEST(DBFParserVisitors, InvalidKindIsRefused) {
  TDBFExpressionVisitor visitor;
  auto bad = std::make_unique<TDBFExpression>(static_cast<TDBFExpressionKind>(3));
  try {
    visitor.Visit(std::move(bad));
    ADD_FAILURE() << "no error";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message, "Invalid expression");
  }
  // Kind 1 counts as a group.
  auto group = std::make_unique<TDBFExpression>(static_cast<TDBFExpressionKind>(1));
  group->Children.push_back(Constant(7));
  TDBFExpressionCalculator calculator;
  // This form takes the tree over and hands back the root; the other form works on a reference and
  // leaves ownership with the caller.
  auto result = calculator.Calculate(nullptr, std::move(group), nullptr, -1, nullptr);
  EXPECT_EQ(result->Result, Variant(7));
  EXPECT_EQ(result->TypeLetter, 'N');
}

// Calculator -----------------------------------------------------------------------------------

class DBFParserCalculator : public ::testing::Test {
 protected:
  // NAME is padded to ten characters like a fixed-width column, and the padding shows in expected
  // keys such as "SMITH     19900517". BIG lies beyond the Int32 range. Keys must be upper case
  // because the reader folds names before it looks them up.
  void SetUp() override {
    Record["NAME"] = Variant("Smith     ");
    Record["FIRST"] = Variant("John");
    Record["BIRTH"] = Variant::FromDate(EncodeDate(1990, 5, 17));
    Record["PRICE"] = Variant(12.5);
    Record["QTY"] = Variant(int32_t{7});
    Record["BIG"] = Variant(int64_t{5000000000});
    Record["NULLF"] = Variant::Null();
    Record["FLAG"] = Variant(true);
    Record["ZERO"] = Variant(int32_t{0});
  }

  // The reader of a table: the keyed value for the key field, the record for the others, and
  // "Field %s not found" for a name the table lacks.
  TDBFFieldReader Reader() {
    // The callback captures the fixture, so it must not be kept beyond the test.
    return [this](Variant& result, const TVirtualValue* value, int32_t valueIndex,
                  std::string_view name) {
      std::string upper(name);
      for (char& ch : upper)
        if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 32);
      ++Reads;
      // The keyed value replaces the record for NAME only, and only at index 0. Passing a null
      // value or index -1 therefore reads everything from the record.
      if (value && valueIndex == 0 && upper == "NAME") {
        result = value->Value;
        return;
      }
      auto it = Record.find(upper);
      if (it == Record.end()) throw Exception(Format("Field %s not found", {upper}));
      result = it->second;
    };
  }

  // Returns the result by value because the tree, and the root that Calculate refers to, are
  // destroyed on return. The optional letter receives the root's type letter.
  Variant Eval(const std::string& text, uint8_t* letter = nullptr) {
    auto tree = TDBFExpressionParserExt::Parse(text);
    EXPECT_TRUE(tree) << text;
    // EXPECT_TRUE merely records a failure and carries on, so this return prevents the dereference
    // of a null tree.
    if (!tree) return Variant();
    TDBFExpression& root = Calculator.Calculate(nullptr, *tree, nullptr, -1, Reader());
    if (letter) *letter = root.TypeLetter;
    return root.Result;
  }

  std::string EvalError(const std::string& text) {
    try {
      Eval(text);
    } catch (const Exception& e) {
      return e.Message;
    }
    return "no error";
  }

  std::map<std::string, Variant> Record;
  TDBFExpressionCalculator Calculator;
  int Reads = 0;
};

// The letter is C for text, N for numbers, dates and logical values, and 0 for NULL. Minus on
// texts moves the left side's trailing blanks to the end: "Smith     " - "John" gives SmithJohn
// followed by five blanks, keeping the key length at 14. A number added to a text is appended, so
// '12' + 3 is "123". For the early dates, 1899-12-30 12:00 is 0.5; one day less is -0.5 on the
// continuous line, meaning day -1 at noon, stored as -1.5.
TEST_F(DBFParserCalculator, KeyExpressionsAndOperators) {
  struct Case {
    const char* text;
    Variant expected;
    uint8_t letter;
  } cases[] = {
      {"UPPER(NAME)+DTOS(BIRTH)", Variant("SMITH     19900517"), 'C'},
      {"upper(name) + upper(first)", Variant("SMITH     JOHN"), 'C'},
      {"STR(PRICE,10,2)", Variant("     12.50"), 'C'},
      {"STR(QTY)", Variant("         7"), 'C'},
      {"NAME - FIRST", Variant("SmithJohn     "), 'C'},
      {"'12' + 3", Variant("123"), 'C'},
      {"2 * 3 + 4", Variant(10), 'N'},
      {"2 + 3 * 4", Variant(14), 'N'},
      {"(2 + 3) * 4", Variant(20), 'N'},
      {"7 - 2 - 1", Variant(4), 'N'},
      {"-2 * 3", Variant(-6), 'N'},
      {"-QTY + 10", Variant(3), 'N'},
      {"10 - -QTY", Variant(17), 'N'},
      {"12 + 3.5", Variant(15.5), 'N'},
      {"5 / 2", Variant(2.5), 'N'},
      {"PRICE * 2", Variant(25.0), 'N'},
      {"BIG + 1", Variant(int64_t{5000000001}), 'N'},
      {"QTY > 5", Variant(true), 'N'},
      {"QTY < 5", Variant(false), 'N'},
      {"QTY >= 7", Variant(true), 'N'},
      {"QTY <= 6", Variant(false), 'N'},
      {"QTY <> 7", Variant(false), 'N'},
      {"QTY # 8", Variant(true), 'N'},
      {"QTY = 7", Variant(true), 'N'},
      {"FIRST = 'John'", Variant(true), 'N'},
      {"FIRST < 'Karl'", Variant(true), 'N'},
      {"BIRTH + 1", Variant::FromDate(EncodeDate(1990, 5, 18)), 'N'},
      {"BIRTH - 17", Variant::FromDate(EncodeDate(1990, 4, 30)), 'N'},
      {"BIRTH - {^1990-05-01}", Variant(16.0), 'N'},
      // Before 1899-12-30 a serial's fraction is the time of day whatever its sign: -1.5 is
      // 1899-12-29 12:00. Arithmetic counts on the continuous time line.
      {"{^1899-12-30 12:00} - 1", Variant::FromDate(-1.5), 'N'},
      {"{^1899-12-29 18:00} + 1", Variant::FromDate(0.75), 'N'},
      {"{^1899-12-30 12:00} - {^1899-12-29 12:00}", Variant(1.0), 'N'},
      {"{^1899-12-28 06:00} - {^1899-12-29 18:00}", Variant(-1.5), 'N'},
      {"BIRTH > {^1990-01-01}", Variant(true), 'N'},
      {"DTOS(BIRTH) = '19900517'", Variant(true), 'N'},
      {"DELETED()", Variant(false), 'N'},
      {".NOT. FLAG", Variant(false), 'N'},
      {"NOT .T.", Variant(false), 'N'},
      {".NOT. .F.", Variant(true), 'N'},
      {"NOT .F. .AND. FLAG", Variant(true), 'N'},
      {"NOT DELETED() AND QTY = 7", Variant(true), 'N'},
      {"IIF(QTY > 5, 'big', 'small')", Variant("big"), 'C'},
      {"IIF(FLAG .AND. QTY = 7, 1, 0)", Variant(1), 'N'},
      {"FLAG AND QTY = 8", Variant(false), 'N'},
      {"QTY = 8 OR FLAG", Variant(true), 'N'},
      {"LEFT(NAME, QTY - 4) + STR(QTY, 3)", Variant("Smi  7"), 'C'},
      {"QTY + NULLF", Variant::Null(), 0},
      {"NULLF = NULLF", Variant::Null(), 0},
      {"-NULLF", Variant::Null(), 0},
      {"{}", Variant::Null(), 0},
  };
  for (const auto& c : cases) {
    // No case expects 0xFF, so a letter that was not written is noticed, even where 0 is the
    // expected value.
    uint8_t letter = 0xFF;
    Variant result;
    ASSERT_NO_THROW(result = Eval(c.text, &letter)) << c.text;
    // The type is compared separately so that an equal number of the wrong type fails: 5 / 2 has
    // to be a Double, while 2 * 3 + 4 has to stay an integer.
    EXPECT_EQ(result.VType(), c.expected.VType()) << c.text << ": " << result;
    if (c.expected.IsNull())
      EXPECT_TRUE(result.IsNull()) << c.text;
    else
      EXPECT_EQ(result, c.expected) << c.text << ": " << result;
    EXPECT_EQ(letter, c.letter) << c.text;
  }
}

// The order of operands matters for dates: BIRTH - 17 is a date, but 5 - BIRTH is refused. A text
// may take part in plus but not in multiplication or division. The zero check covers integers,
// doubles and divisors that only become zero when calculated, such as QTY - 7 with QTY at 7.
TEST_F(DBFParserCalculator, Errors) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"'abc' * 2", "Invalid arguments for multiplication"},
      {"NAME / 2", "Invalid arguments for division"},
      {"-NAME", "Invalid arguments for substraction"},
      {"+FIRST", "Invalid arguments for addition"},
      {"BIRTH * 2", "Invalid arguments for multiplication"},
      {"BIRTH + BIRTH", "Invalid arguments for addition"},
      {"5 - BIRTH", "Invalid arguments for substraction"},
      {"NAME AND FLAG", "Invalid arguments for logical operator"},
      {"UPPER(NOSUCH)", "Field NOSUCH not found"},
      {"LEFT(NAME, 'x')", "Invalid arguments for function LEFT"},
      // A zero divisor is an error, as it is for MOD, never an infinity or NaN in a key.
      {"1/0", "Division by zero"},
      {"QTY / ZERO", "Division by zero"},
      {"PRICE / 0.0", "Division by zero"},
      {"0 / ZERO", "Division by zero"},
      {"BIG / (QTY - 7)", "Division by zero"},
  };
  for (const auto& c : cases) EXPECT_EQ(EvalError(c.text), c.message) << c.text;
}

// One tree is calculated three times with different inputs. The first run takes NAME from the
// keyed value and QTY from the record, giving "JONES" plus " 7". Each of the two fields is read
// once, so Reads is 2.
TEST_F(DBFParserCalculator, ReaderGetsKeyedValueAndCalculatorIsReused) {
  auto tree = TDBFExpressionParserExt::Parse("UPPER(NAME) + STR(QTY, 2)");
  TVirtualValue keyed;
  keyed.SetText("Jones");
  Calculator.Calculate(nullptr, *tree, &keyed, 0, Reader());
  EXPECT_EQ(tree->Result, Variant("JONES 7"));
  EXPECT_EQ(Reads, 2);
  // The changed record must show up in the next run, which proves that results left in the nodes
  // by the earlier run are not reused when a reader is present.
  Record["QTY"] = Variant(int32_t{12});
  Calculator.Calculate(nullptr, *tree, nullptr, -1, Reader());
  EXPECT_EQ(tree->Result, Variant("SMITH     12"));

  // Without a reader a field keeps the value it had.
  Calculator.Calculate(nullptr, *tree, nullptr, -1, nullptr);
  EXPECT_EQ(tree->Result, Variant("SMITH     12"));

  // The visitor form returns the visited root; the factory gives the form a table holds.
  std::unique_ptr<TDBFExpressionCalculator> owned = CreateDBFExpressionCalculator();
  auto root = owned->Calculate(nullptr, TDBFExpressionParserExt::Parse("QTY * 2"), nullptr,
                                   -1, Reader());
  EXPECT_EQ(root->Result, Variant(24));
}

// Parentheses, minus signs, calls and NOT prefixes each nest the parser one step deeper, so each
// kind is tried with 200 levels. The texts have no closing parentheses, so the complexity message
// also shows that the limit is hit before the end of the text. One hundred parentheses must still
// parse.
TEST(DBFParserTrees, HugeExpressionsAreRefused) {
  // Nesting beyond the limit, and a text of too many lexems.
  std::string deep(200, '(');
  EXPECT_EQ(ParseError(deep + "1"), "Expression is too complex");
  EXPECT_EQ(ParseError(std::string(100, '(') + "1" + std::string(100, ')')), "no error");
  std::string minus(200, '-');
  EXPECT_EQ(ParseError(minus + "A"), "Expression is too complex");
  std::string calls;
  for (int i = 0; i < 200; ++i) calls += "UPPER(";
  EXPECT_EQ(ParseError(calls + "A"), "Expression is too complex");
  std::string nots;
  for (int i = 0; i < 200; ++i) nots += "NOT ";
  EXPECT_EQ(ParseError(nots + "A"), "Expression is too complex");
  // A chain has no nesting in its text, yet left grouping makes the tree one level deeper per
  // operator. With 100,000 subtractions it is refused for its length.
  std::string chain = "1";
  for (int i = 0; i < 100000; ++i) chain += "-1";
  EXPECT_EQ(ParseError(chain), "Expression is too complex");
}

// Every level keeps the argument 7 waiting or passes it on: MIN(1, i) is 0 for i = 0 and 1
// afterwards, so MAX returns QTY's 7 through all 50 levels.
TEST_F(DBFParserCalculator, DeepNestingStaysWithinTheArgumentStack) {
  std::string text = "QTY";
  for (int i = 0; i < 50; ++i) text = "MAX(" + text + ", MIN(1, " + std::to_string(i) + "))";
  EXPECT_EQ(Eval(text), Variant(7.0));
  // The 200 subtractions give a left-leaning tree that is accepted although 200 open parentheses
  // are not; 1 - 200 = -199.
  std::string sum = "1";
  for (int i = 0; i < 200; ++i) sum += " - 1";
  EXPECT_EQ(Eval(sum), Variant(-199));
}

// Random texts from the characters and words of expressions: parsing and calculating either
// work or raise the system's exception, never anything else.
TEST_F(DBFParserCalculator, RandomTextsOnlyRaiseExceptions) {
  const char* pieces[] = {"NAME", "QTY", "BIRTH", "NULLF", "FLAG", "X", "UPPER", "STR", "IIF",
                          "NOT", "AND", "OR", "DTOS", "LEFT", "(", ")", ",", "+", "-", "*",
                          "/", "<", ">", "=", "#", "!", ".", "{", "}", "^", "'a'", "\"b",
                          "'", "1", "2.5", "0", "2024-01-31", " ", "->", "$", "[", "]"};
  // The fixed start value repeats the same texts on every run, so a failure can be reproduced. It
  // must not be zero, since shifts and exclusive-or would then return zero forever.
  uint64_t seed = 0x9E3779B97F4A7C15ull;
  auto next = [&seed] {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    return seed;
  };
  int parsed = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string text;
    // Between 1 and 12 pieces are joined without separators, so neighbours can merge into new
    // words or unclosed strings.
    const int count = 1 + static_cast<int>(next() % 12);
    for (int k = 0; k < count; ++k) text += pieces[next() % std::size(pieces)];
    try {
      auto tree = TDBFExpressionParserExt::Parse(text);
      if (!tree) continue;
      // Counted before normalizing and calculating, so a text that parses but fails later still
      // counts.
      ++parsed;
      TDBFExpressionNormalizer normalizer;
      tree = normalizer.Visit(std::move(tree));
      Calculator.Calculate(nullptr, *tree, nullptr, -1, Reader());
    } catch (const Exception&) {
    } catch (...) {
      // The handler above accepts the expected exception type silently; anything else lands here
      // and is reported with the text that caused it.
      ADD_FAILURE() << "foreign exception for " << text;
    }
  }
  // Guards against an empty success: if nearly every text were refused by the parser, the
  // calculator would hardly be exercised and the loop would still pass.
  EXPECT_GT(parsed, 1000);
}

}  // namespace
}  // namespace travo
