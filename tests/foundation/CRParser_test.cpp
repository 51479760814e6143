#include "foundation/CRParser.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/SysUtils.h"

namespace travo {
namespace {

using Lexems = std::vector<std::pair<TLexemCode, std::string>>;

// Reads every lexem up to and including lxEndOfText.
Lexems ReadAll(TParser& parser) {
  Lexems result;
  std::string text;
  for (int guard = 0; guard < 1000; ++guard) {
    TLexemCode code = parser.GetNext(text);
    result.emplace_back(code, text);
    if (code == lxEndOfText) break;
  }
  return result;
}

template <class T = TParser>
Lexems Lex(const std::string& text, const std::function<void(TParser&)>& setup = nullptr) {
  auto parser = TParser::Create<T>(text);
  if (setup) setup(*parser);
  return ReadAll(*parser);
}

const Lexems::value_type End{lxEndOfText, ""};

// Test lists --------------------------------------------------------------------------------

TEST(CRParserLists, UnitListsHoldTheirCodes) {
  const TLexemList& keywords = CRParser::SQLKeywordLexems();
  EXPECT_EQ(keywords.Count(), 51);
  EXPECT_TRUE(keywords.Sorted());
  struct Case {
    const char* key;
    TLexemCode code;
  } cases[] = {{"ALL", 100},    {"GROUP", 118},   {"MINUS", 129}, {"ORDER", 135},
               {"WHERE", 155},  {"VALUES", 157},  {"CONFLICT", 161}, {"select", 147}};
  for (const auto& c : cases) {
    int i = keywords.IndexOf(c.key);
    ASSERT_NE(i, -1) << c.key;
    EXPECT_EQ(keywords.GetValue(i), c.code) << c.key;
  }
  for (int i = 0; i < keywords.Count(); ++i) {
    TLexemCode code = keywords.GetValue(i);
    EXPECT_TRUE(code >= 100 && code <= 161) << keywords.GetKey(i);
    for (TLexemCode unused : {107, 122, 133, 136, 138, 139, 140, 141, 158, 159, 160})
      EXPECT_NE(code, unused);
  }
  EXPECT_EQ(keywords.MaxLength(), 11);  // TRANSACTION

  EXPECT_EQ(CRParser::SymbolLexems().Count(), 28);
  EXPECT_EQ(CRParser::SymbolLexems().MaxLength(), 1);
  EXPECT_EQ(CRParser::SQLSymbolLexems().Count(), 11);
  EXPECT_EQ(CRParser::OperatorLexems().Count(), 3);

  const TClauseList& clauses = CRParser::SQLClauseLexems();
  std::vector<TLexemCode> codes;
  for (int i = 0; i < clauses.Count(); ++i) codes.push_back(clauses.GetCode(i));
  EXPECT_EQ(codes, (std::vector<TLexemCode>{155, 118, 119, 152, 122, 129, 135}));
  EXPECT_EQ(clauses.IndexOf(lxLimit), -1);
  EXPECT_THROW(clauses.GetCode(7), EListError);
}

TEST(CRParserLists, LengthIndexFollowsChanges) {
  TLexemList list;
  list.Add("<>", 6);
  list.Add("<", 3);
  list.Add(">=", 4);
  // Unsorted lists are indexed too: each length group is ordered by its keys.
  const TLexemList::TPositions* two = list.GetLengthIndex(2);
  ASSERT_NE(two, nullptr);
  EXPECT_EQ(*two, (TLexemList::TPositions{0, 2}));
  EXPECT_EQ(list.GetLengthIndex(0), nullptr);
  EXPECT_EQ(list.GetLengthIndex(3), nullptr);
  EXPECT_EQ(list.MaxLength(), 2);

  list.Add("<=>", 7);  // a change drops the index; the next lookup sees the new key
  ASSERT_NE(list.GetLengthIndex(3), nullptr);
  EXPECT_EQ(list.MaxLength(), 3);
  list.Clear();
  EXPECT_EQ(list.MaxLength(), 0);
  EXPECT_EQ(list.GetLengthIndex(1), nullptr);
}

TEST(CRParserLists, LengthIndexBuildsOnceAcrossThreads) {
  TLexemList list;
  for (int i = 0; i < 200; ++i) list.Add(std::string(static_cast<size_t>(i % 7 + 1), 'A') +
                                             std::to_string(i), i + 1);
  list.Sort();
  std::vector<std::thread> threads;
  std::vector<const TLexemList::TPositions*> seen(8);
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] { seen[static_cast<size_t>(t)] = list.GetLengthIndex(5); });
  for (auto& th : threads) th.join();
  for (auto* p : seen) EXPECT_EQ(p, seen[0]);
  ASSERT_NE(seen[0], nullptr);
}

// The base lexer -------------------------------------------------------------------------------

TEST(CRParserTParser, Lexems) {
  auto keepQuotes = [](TParser& p) { p.KeepQuotes = true; };
  auto lowerKeywords = [](TParser& p) { p.UpperKeywords = false; };
  auto omitComment = [](TParser& p) { p.OmitComment = true; };
  auto blanks = [](TParser& p) { p.OmitBlank = false; };
  auto noInline = [](TParser& p) { p.DisableInlineComment = true; };
  struct Case {
    std::string text;
    std::function<void(TParser&)> setup;
    Lexems want;
  } cases[] = {
      {"a.b", nullptr, {{lxIdentifier, "a"}, {lxPoint, "."}, {lxIdentifier, "b"}, End}},
      {"and x", nullptr, {{lxOpAnd, "AND"}, {lxIdentifier, "x"}, End}},
      {"and x", lowerKeywords, {{lxOpAnd, "and"}, {lxIdentifier, "x"}, End}},
      {"12.5", nullptr, {{lxNumber, "12.5"}, End}},
      {"12.", nullptr, {{lxNumber, "12"}, {lxPoint, "."}, End}},
      {".5", nullptr, {{lxPoint, "."}, {lxNumber, "5"}, End}},
      // No sign or exponent belongs to a number.
      {"1.5E-3", nullptr,
       {{lxNumber, "1.5"}, {lxIdentifier, "E"}, {lxMinus, "-"}, {lxNumber, "3"}, End}},
      {"1,5", [](TParser& p) { p.DecSeparator = ','; }, {{lxNumber, "1,5"}, End}},
      {"x$1", nullptr, {{lxIdentifier, "x$1"}, End}},
      {"$x", nullptr, {{lxDollar, "$"}, {lxIdentifier, "x"}, End}},
      {"'it''s'", nullptr, {{lxString, "it"}, {lxString, "s"}, End}},
      {"'it''s'", keepQuotes, {{lxString, "'it'"}, {lxString, "'s'"}, End}},
      {"\"q\" ''", nullptr, {{lxString, "q"}, {lxString, ""}, End}},
      {"'abc", nullptr, {{lxString, "abc"}, End}},
      {"'abc", keepQuotes, {{lxString, "'abc"}, End}},
      {"a //note\r\nb", nullptr,
       {{lxIdentifier, "a"}, {lxComment, "//note"}, {lxIdentifier, "b"}, End}},
      {"a //note\r\nb", omitComment, {{lxIdentifier, "a"}, {lxIdentifier, "b"}, End}},
      {"a//b", noInline,
       {{lxIdentifier, "a"}, {lxSlash, "/"}, {lxSlash, "/"}, {lxIdentifier, "b"}, End}},
      {"/*/ b", nullptr, {{lxComment, "/*/"}, {lxIdentifier, "b"}, End}},
      {"/* x\r\n*/y", nullptr, {{lxComment, "/* x\r\n*/"}, {lxIdentifier, "y"}, End}},
      {"a /* open", nullptr, {{lxIdentifier, "a"}, {lxComment, "/* open"}, End}},
      {"a /* open", omitComment, {{lxIdentifier, "a"}, End}},
      {"a  b", blanks, {{lxIdentifier, "a"}, {lxBlank, "  "}, {lxIdentifier, "b"}, End}},
      {"a\t\r\n ", blanks, {{lxIdentifier, "a"}, {lxBlank, "\t\r\n "}, End}},
      {"<>{|}~", nullptr,
       {{lxLess, "<"}, {lxGreater, ">"}, {lxSymbol, "{"}, {lxSymbol, "|"}, {lxSymbol, "}"},
        {lxSymbol, "~"}, End}},
      // Every byte of a UTF-8 character is a letter: identifiers keep whole characters.
      {"gr\xC3\xB6\xC3\x9F" "e+caf\xC3\xA9", nullptr,
       {{lxIdentifier, "gr\xC3\xB6\xC3\x9F" "e"}, {lxPlus, "+"}, {lxIdentifier, "caf\xC3\xA9"},
        End}},
      {"\xE2\x82\xAC" "5", nullptr, {{lxIdentifier, "\xE2\x82\xAC" "5"}, End}},
      {"", nullptr, {End}},
      {"   ", nullptr, {End}},
  };
  for (const auto& c : cases) EXPECT_EQ(Lex(c.text, c.setup), c.want) << c.text;
}

TEST(CRParserTParser, DecimalSeparatorComesFromTheFormatSettings) {
  TFormatSettings saved = DefaultFormatSettings();
  DefaultFormatSettings().DecimalSeparator = ',';
  auto parser = TParser::Create(std::string("1,5 2.5"));
  DefaultFormatSettings() = saved;
  EXPECT_EQ(parser->DecSeparator, ',');
  EXPECT_EQ(ReadAll(*parser), (Lexems{{lxNumber, "1,5"},
                                      {lxNumber, "2"},
                                      {lxPoint, "."},
                                      {lxNumber, "5"},
                                      End}));
}

TEST(CRParserTParser, UnknownSymbol) {
  struct Case {
    std::string text, message;
  } cases[] = {
      {"a \x01", "Parser: The unknown symbol $01  '\x01'"},
      {std::string("a\0b", 3), std::string("Parser: The unknown symbol $00  '") + '\0' + "'"},
      {"a \x1F", "Parser: The unknown symbol $1F  '\x1F'"},
  };
  for (const auto& c : cases) {
    auto parser = TParser::Create(c.text);
    std::string lexem;
    EXPECT_EQ(parser->GetNext(lexem), lxIdentifier);
    try {
      parser->GetNext(lexem);
      ADD_FAILURE() << "no error for " << c.text;
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message, c.message);
    }
    // The position stays on the character.
    EXPECT_THROW(parser->GetNext(lexem), Exception);
  }
}

TEST(CRParserTParser, PositionsBackAndEnd) {
  auto parser = TParser::Create(std::string("ab cd  ef"));
  std::string lexem;
  EXPECT_EQ(parser->GetNext(lexem), lxIdentifier);
  EXPECT_EQ(lexem, "ab");
  EXPECT_EQ(parser->CurrPos(), 2);
  EXPECT_EQ(parser->PrevPos(), 0);
  parser->Back();
  EXPECT_EQ(parser->GetNext(lexem), lxIdentifier);
  EXPECT_EQ(lexem, "ab");
  parser->GetNext(lexem);
  EXPECT_EQ(lexem, "cd");
  EXPECT_EQ(parser->CurrPos(), 5);
  EXPECT_EQ(parser->PrevPos(), 2);
  parser->GetNext(lexem);
  EXPECT_EQ(parser->PrevPos(), 5);
  EXPECT_EQ(parser->PrevPrevPos(), 2);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(parser->GetNext(lexem), lxEndOfText);
    EXPECT_EQ(lexem, "");
  }
  parser->ResetParser();
  EXPECT_EQ(parser->GetNext(lexem), lxIdentifier);
  EXPECT_EQ(lexem, "ab");
}

TEST(CRParserTParser, ToLexemAndToLexemOf) {
  auto parser = TParser::Create(std::string("f(a, (b)) , c ) d"));
  EXPECT_EQ(parser->ToLexem(lxComma, true), lxComma);
  EXPECT_EQ(parser->CurrPos(), 11);  // the comma at depth 0, not the one inside
  EXPECT_EQ(parser->ToLexemOf({lxIdentifier}, true), lxIdentifier);
  EXPECT_EQ(parser->ToLexemOf({lxIdentifier}, true), lxRightParen);  // below depth 0
  EXPECT_EQ(parser->ToLexem(lxComma), lxEndOfText);

  parser = TParser::Create(std::string("(x) y"));
  EXPECT_EQ(parser->ToLexemOf({lxIdentifier}), lxIdentifier);
  EXPECT_EQ(parser->CurrPos(), 5);  // y: the x inside parentheses is passed over
}

// A lexer of another vocabulary: its own symbol list with two-character symbols, set in
// InitParser, which runs after construction.
struct ComparisonParser : TParser {
  using TParser::TParser;
  static const TLexemList& Symbols() {
    static const TLexemList& list = []() -> const TLexemList& {
      static TLexemList l;
      l.Add("<", 1);
      l.Add("<>", 2);
      l.Add("=", 3);
      l.Sort();
      return l;
    }();
    return list;
  }
  void InitParser() override {
    TParser::InitParser();
    SymbolLexems = &Symbols();
  }
};

TEST(CRParserTParser, LongestSymbolMatch) {
  EXPECT_EQ(Lex<ComparisonParser>("a<>b"),
            (Lexems{{lxIdentifier, "a"}, {2, "<>"}, {lxIdentifier, "b"}, End}));
  EXPECT_EQ(Lex<ComparisonParser>("<=<<"), (Lexems{{1, "<"}, {3, "="}, {1, "<"}, {1, "<"}, End}));
  EXPECT_EQ(Lex<ComparisonParser>("<!"), (Lexems{{1, "<"}, {lxSymbol, "!"}, End}));
}

// The SQL lexer ------------------------------------------------------------------------------

TEST(CRParserTSQLParser, Lexems) {
  auto omitComment = [](TParser& p) { p.OmitComment = true; };
  auto keepQuotes = [](TParser& p) { p.KeepQuotes = true; };
  struct Case {
    std::string text;
    std::function<void(TParser&)> setup;
    Lexems want;
  } cases[] = {
      {"select Distinct a from T wHeRe x group by 1",
       nullptr,
       {{lxSelect, "SELECT"}, {lxDistinct, "DISTINCT"}, {lxIdentifier, "a"}, {lxFrom, "FROM"},
        {lxIdentifier, "T"}, {lxWhere, "WHERE"}, {lxIdentifier, "x"}, {lxGroup, "GROUP"},
        {lxBy, "BY"}, {lxNumber, "1"}, End}},
      {"a AND NOT b OR c",
       nullptr,
       {{lxIdentifier, "a"}, {lxAnd, "AND"}, {lxNot, "NOT"}, {lxIdentifier, "b"}, {lxOr, "OR"},
        {lxIdentifier, "c"}, End}},
      {"\"Order\".\"my \"\"col\" = 'it''s'",
       nullptr,
       {{lxIdentifier, "\"Order\""}, {lxPoint, "."}, {lxIdentifier, "\"my \""},
        {lxIdentifier, "\"col\""}, {lxEqual, "="}, {lxString, "it"}, {lxString, "s"}, End}},
      {"'a' \"b\"", keepQuotes, {{lxString, "'a'"}, {lxIdentifier, "\"b\""}, End}},
      {"\"open", nullptr, {{lxIdentifier, "\"open"}, End}},
      {"#tmp $v x#1", nullptr,
       {{lxIdentifier, "#tmp"}, {lxIdentifier, "$v"}, {lxIdentifier, "x#1"}, End}},
      {"a<>1 AND b>=2", nullptr,
       {{lxIdentifier, "a"}, {lxSymbol, "<"}, {lxSymbol, ">"}, {lxNumber, "1"}, {lxAnd, "AND"},
        {lxIdentifier, "b"}, {lxSymbol, ">"}, {lxEqual, "="}, {lxNumber, "2"}, End}},
      {"a-1--x\r\n+2", nullptr,
       {{lxIdentifier, "a"}, {lxSymbol, "-"}, {lxNumber, "1"}, {lxComment, "--x"},
        {lxSymbol, "+"}, {lxNumber, "2"}, End}},
      {"a-1--x\r\n+2", omitComment,
       {{lxIdentifier, "a"}, {lxSymbol, "-"}, {lxNumber, "1"}, {lxSymbol, "+"}, {lxNumber, "2"},
        End}},
      {"a//b /* c */ d", nullptr,
       {{lxIdentifier, "a"}, {lxSlash, "/"}, {lxSlash, "/"}, {lxIdentifier, "b"},
        {lxComment, "/* c */"}, {lxIdentifier, "d"}, End}},
      {":p ? @v; 2.50e3", nullptr,
       {{lxColon, ":"}, {lxIdentifier, "p"}, {lxQuestion, "?"}, {lxAt, "@"}, {lxIdentifier, "v"},
        {lxSemicolon, ";"}, {lxNumber, "2.50"}, {lxIdentifier, "e3"}, End}},
      {"SELECT gr\xC3\xB6\xC3\x9F" "e FROM \"caf\xC3\xA9\"", nullptr,
       {{lxSelect, "SELECT"}, {lxIdentifier, "gr\xC3\xB6\xC3\x9F" "e"}, {lxFrom, "FROM"},
        {lxIdentifier, "\"caf\xC3\xA9\""}, End}},
      {"[x] %", nullptr,
       {{lxSymbol, "["}, {lxIdentifier, "x"}, {lxSymbol, "]"}, {lxSymbol, "%"}, End}},
      {"\"SELECT\" Conflict", nullptr,
       {{lxIdentifier, "\"SELECT\""}, {lxConflict, "CONFLICT"}, End}},
  };
  for (const auto& c : cases) EXPECT_EQ(Lex<TSQLParser>(c.text, c.setup), c.want) << c.text;
}

TEST(CRParserTSQLParser, ConfigurationAndWords) {
  TFormatSettings saved = DefaultFormatSettings();
  DefaultFormatSettings().DecimalSeparator = ',';
  auto parser = TParser::Create<TSQLParser>("1.5");
  DefaultFormatSettings() = saved;
  EXPECT_EQ(parser->DecSeparator, '.');  // SQL numbers always use the full stop
  EXPECT_EQ(ReadAll(*parser), (Lexems{{lxNumber, "1.5"}, End}));

  EXPECT_TRUE(parser->IsNullWord("NULL"));
  for (const char* s : {"null", "Null", "NULLS", ""}) EXPECT_FALSE(parser->IsNullWord(s)) << s;
  EXPECT_TRUE(parser->IsSelectModifier(lxAll));
  EXPECT_TRUE(parser->IsSelectModifier(lxDistinct));
  EXPECT_FALSE(parser->IsSelectModifier(lxSelect));
  for (TLexemCode code : {155, 118, 119, 152, 122, 129, 135})
    EXPECT_TRUE(parser->IsClauseLexem(code));
  for (TLexemCode code : {lxFrom, lxLimit, lxOffset, lxIdentifier})
    EXPECT_FALSE(parser->IsClauseLexem(code));
}

// Clause functions -------------------------------------------------------------------------

const TSQLParserClass SQL = SQLParserClass<TSQLParser>;

TEST(CRParserClauses, Extract) {
  struct Case {
    std::string sql;
    TLexemCode clause;
    bool omitComment;
    std::string want;
  } cases[] = {
      {"SELECT a, b FROM t1, t2 WHERE x = 1", lxFrom, true, "t1, t2"},
      {"SELECT * FROM t WHERE a = 1 GROUP BY b", lxWhere, true, "a = 1"},
      {"SELECT * FROM t WHERE a = 1 ORDER BY b", lxWhere, true, "a = 1"},
      {"SELECT * FROM t WHERE a = 1 UNION SELECT * FROM u WHERE b = 2", lxWhere, true, "a = 1"},
      {"SELECT * FROM t", lxWhere, true, ""},
      {"SELECT * FROM t WHERE a = (1)", lxWhere, true, "a = (1)"},
      {"SELECT * FROM (SELECT * FROM u WHERE k = 1) v", lxWhere, true, ""},
      {"SELECT * FROM (SELECT * FROM u WHERE k = 1) v", lxFrom, true,
       "(SELECT * FROM u WHERE k = 1) v"},
      {"WITH c AS (SELECT 1 FROM x WHERE y = 2) SELECT * FROM c WHERE z = 0", lxWhere, true,
       "z = 0"},
      {"WITH c AS (SELECT 1 FROM x WHERE y = 2) SELECT * FROM c WHERE z = 0", lxFrom, true, "c"},
      {"INSERT INTO t VALUES (1)", lxWhere, true, ""},
      {"SELECT * FROM", lxFrom, true, ""},
      {"SELECT * FROM WHERE x", lxFrom, true, ""},
      // The text up to the next clause ends with the clause's last lexem ...
      {"SELECT * FROM t WHERE a = 1 /* c */ ORDER BY b", lxWhere, true, "a = 1"},
      {"SELECT * FROM t WHERE a = 1 /* c */ ORDER BY b", lxWhere, false, "a = 1 /* c */"},
      // ... and at the end of the statement with its last character.
      {"SELECT * FROM t WHERE a = 1 -- c", lxWhere, true, "a = 1 -- c"},
      // A keyword right after the macro prefix opens no clause, but does end one.
      {"SELECT * FROM t &WHERE x", lxWhere, true, ""},
      {"SELECT * FROM t &WHERE x", lxFrom, true, "t &"},
      // Text glued to the keyword keeps its first character.
      {"SELECT * FROM\"t\" WHERE(x=1)", lxFrom, true, "\"t\""},
      {"SELECT * FROM\"t\" WHERE(x=1)", lxWhere, true, "(x=1)"},
      {"select * from t\r\nwhere\r\nb = 'WHERE'", lxWhere, true, "b = 'WHERE'"},
      {"SELECT * FROM t WHERE  a = 1", lxWhere, true, " a = 1"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(CRParser::ExtractClause(c.sql, SQL, c.omitComment, c.clause, "&"), c.want)
        << c.sql;
  EXPECT_EQ(CRParser::ExtractFromClause("SELECT a, b FROM t1, t2 WHERE x = 1", SQL, true, "&"),
            "t1, t2");
  EXPECT_EQ(CRParser::ExtractWhereClause("SELECT * FROM t WHERE a = 1", SQL, true, "&"), "a = 1");
}

TEST(CRParserClauses, AddWhereCondition) {
  struct Case {
    std::string sql;
    bool omitComment;
    std::string want;
  } cases[] = {
      {"SELECT * FROM t", true, "SELECT * FROM t\r\nWHERE a = 1 "},
      {"SELECT * FROM t WHERE x = 2 ORDER BY y", true,
       "SELECT * FROM t WHERE (x = 2) AND a = 1  ORDER BY y"},
      {"SELECT * FROM t;", true, "SELECT * FROM t\r\nWHERE a = 1 ;"},
      {"SELECT * FROM t WHERE x = 2;", true, "SELECT * FROM t WHERE (x = 2) AND a = 1 ;"},
      {"SELECT * FROM t WHERE", true, "SELECT * FROM t WHERE a = 1"},
      {"SELECT * FROM t WHERE ORDER BY y", true, "SELECT * FROM t WHERE a = 1 ORDER BY y"},
      {"SELECT b FROM t GROUP BY b", true, "SELECT b FROM t\r\nWHERE a = 1  GROUP BY b"},
      {"SELECT b FROM t WHERE x = 1 GROUP BY b HAVING COUNT(*) > 1", true,
       "SELECT b FROM t WHERE (x = 1) AND a = 1  GROUP BY b HAVING COUNT(*) > 1"},
      {"SELECT b FROM t WHERE x = 1 UNION SELECT b FROM u", true,
       "SELECT b FROM t WHERE (x = 1) AND a = 1  UNION SELECT b FROM u"},
      {"SELECT * FROM (SELECT * FROM u WHERE k = 1) v", true,
       "SELECT * FROM (SELECT * FROM u WHERE k = 1) v\r\nWHERE a = 1 "},
      {"SELECT * FROM t WHERE x IN (SELECT y FROM u ORDER BY y) ORDER BY x", true,
       "SELECT * FROM t WHERE (x IN (SELECT y FROM u ORDER BY y)) AND a = 1  ORDER BY x"},
      {"WITH c AS (SELECT 1 AS z) SELECT * FROM c WHERE z = 0", true,
       "WITH c AS (SELECT 1 AS z) SELECT * FROM c WHERE (z = 0) AND a = 1 "},
      // Comments: skipped, the condition goes before them; reported, the parenthesis and the
      // condition start on a new line so that the comment does not swallow them.
      {"SELECT * FROM t WHERE x = 2 -- c", true, "SELECT * FROM t WHERE (x = 2) AND a = 1  -- c"},
      {"SELECT * FROM t WHERE x = 2 -- c", false,
       "SELECT * FROM t WHERE (x = 2 -- c\r\n) AND a = 1 "},
      {"SELECT * FROM t WHERE x = 2 -- c\r\nORDER BY y", false,
       "SELECT * FROM t WHERE (x = 2 -- c\r\n) AND a = 1 \r\nORDER BY y"},
      {"SELECT * FROM t WHERE x = 2 -- c\r\n;", false,
       "SELECT * FROM t WHERE (x = 2 -- c\r\n) AND a = 1 \r\n;"},
      {"SELECT * FROM t WHERE -- c", false, "SELECT * FROM t WHERE -- c\r\na = 1 "},
      {"SELECT * FROM t -- c", false, "SELECT * FROM t -- c\r\nWHERE a = 1 "},
      // The parenthesis never lands inside a quoted name glued to WHERE.
      {"SELECT * FROM t WHERE\"x\"=2", true, "SELECT * FROM t WHERE(\"x\"=2) AND a = 1 "},
      {"SELECT * FROM t\r\nWHERE\r\nx = 2", true, "SELECT * FROM t\r\nWHERE\r\n(x = 2) AND a = 1 "},
      // Statements that are no SELECT stay as they are.
      {"INSERT INTO t VALUES (1)", true, "INSERT INTO t VALUES (1)"},
      {"UPDATE t SET x = 1 WHERE y = 2", true, "UPDATE t SET x = 1 WHERE y = 2"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(CRParser::AddWhereCondition(c.sql, "a = 1", SQL, c.omitComment, "&"), c.want)
        << c.sql;
  for (const char* blank : {"", "  ", "\r\n\t"})
    EXPECT_EQ(CRParser::AddWhereCondition("SELECT * FROM t", blank, SQL, true, "&"),
              "SELECT * FROM t");
}

TEST(CRParserClauses, GetWhereInsertion) {
  std::string condition = "a = 1";
  int64_t openPos = 0, condPos = 0;
  CRParser::GetWhereInsertion("DELETE FROM t", condition, SQL, true, "&", openPos, condPos);
  EXPECT_EQ(openPos, -1);
  EXPECT_EQ(condPos, -1);
  EXPECT_EQ(condition, "a = 1");

  CRParser::GetWhereInsertion("SELECT * FROM t WHERE x = 2 ORDER BY y", condition, SQL, true,
                              "&", openPos, condPos);
  EXPECT_EQ(openPos, 23);
  EXPECT_EQ(condPos, 27);
  EXPECT_EQ(condition, ") AND a = 1 ");
}

TEST(CRParserClauses, BadCharacterPassesToTheCaller) {
  EXPECT_THROW(CRParser::ExtractWhereClause("SELECT * FROM t WHERE \x02", SQL, true, "&"),
               Exception);
  EXPECT_THROW(CRParser::AddWhereCondition("SELECT \x02", "a = 1", SQL, true, "&"), Exception);
}

// A descendant with SQLite-style quoting and LIMIT as a clause keyword: the clause functions
// create the parser through its class, so its configuration applies.
struct BracketSQLParser : TSQLParser {
  using TSQLParser::TSQLParser;
  static const TClauseList& Clauses() {
    static const TClauseList list{155, 118, 119, 152, 122, 129, 135, lxLimit};
    return list;
  }
  void InitParser() override {
    TSQLParser::InitParser();
    ClauseLexems = &Clauses();
  }
  bool IsIdentQuote(char ch) const override { return ch == '"' || ch == '['; }
  void ScanToQuote(char quote) override { ScanToChar(quote == '[' ? ']' : quote); }
};

TEST(CRParserClauses, DescendantClassTakesPart) {
  const TSQLParserClass bracket = SQLParserClass<BracketSQLParser>;
  EXPECT_EQ(Lex<BracketSQLParser>("[a b].[where]"),
            (Lexems{{lxIdentifier, "[a b]"}, {lxPoint, "."}, {lxIdentifier, "[where]"}, End}));
  EXPECT_EQ(CRParser::AddWhereCondition("SELECT * FROM [t] LIMIT 5", "a = 1", bracket, true, "&"),
            "SELECT * FROM [t]\r\nWHERE a = 1  LIMIT 5");
  EXPECT_EQ(CRParser::ExtractWhereClause("SELECT * FROM t WHERE [x] = 1 LIMIT 5", bracket, true,
                                         "&"),
            "[x] = 1");
  // The base SQL lexer has no LIMIT clause: the WHERE runs on past it.
  EXPECT_EQ(CRParser::ExtractWhereClause("SELECT * FROM t WHERE x = 1 LIMIT 5", SQL, true, "&"),
            "x = 1 LIMIT 5");
}

}  // namespace
}  // namespace travo
