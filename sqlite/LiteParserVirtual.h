// The lexer of SQLite SQL text; the table definitions it parses into are TTableMembers
// (foundation/TableMembers.h).
#pragma once

#include <string_view>
#include <vector>

#include "foundation/CRParser.h"

namespace travo {

// Lexem codes of the SQLite words added to the SQL keywords (ORDER keeps the SQL code 135).
constexpr TLexemCode lxLiteAlter = 1000;
constexpr TLexemCode lxLiteCreate = 1001;
constexpr TLexemCode lxLitePragma = 1002;
constexpr TLexemCode lxLiteTrigger = 1003;
constexpr TLexemCode lxLiteDrop = 1004;
constexpr TLexemCode lxLiteDefault = 1005;
constexpr TLexemCode lxLiteIndex = 1006;
constexpr TLexemCode lxLiteForeign = 1007;
constexpr TLexemCode lxLiteTable = 1008;
constexpr TLexemCode lxLiteField = 1009;
constexpr TLexemCode lxLiteAdd = 1010;
constexpr TLexemCode lxLiteUnique = 1011;
constexpr TLexemCode lxLiteDate = 1012;
constexpr TLexemCode lxLiteType = 1013;
constexpr TLexemCode lxLiteCheck = 1014;
constexpr TLexemCode lxLiteUser = 1015;

namespace LiteParserVirtual {
// The process-wide lists every SQLite lexer shares: the SQL keywords with the SQLite words,
// sorted; the SQL clause codes followed by LIMIT.
const TLexemList& LiteKeywordLexems();
const TClauseList& LiteClauseLexems();
}  // namespace LiteParserVirtual

// The SQL lexer with SQLite's identifier quoting: "name", [name] and `name` are quoted
// identifiers. Inside "..." and `...` identifiers and '...' strings a doubled quote character
// stands for the character itself and does not end the lexem, as in SQLite.
class TLiteParser : public TSQLParser {
 public:
  using TSQLParser::TSQLParser;

  void InitParser() override;

 protected:
  bool IsIdentQuote(char ch) const override;
  void ScanToQuote(char quote) override;
};

// Statement boundaries of an SQL text as SQLite prepares it: lone ';' (empty statements) before
// the first statement are skipped, and a statement ends at the ';' that completes it (the ';'
// inside a trigger's body does not).
//
// The length of the text's first statement, its ';' included (the whole text without one).
size_t LiteFirstStatementLength(std::string_view sql);
// Whether the text holds nothing but blanks and comments.
bool LiteIsBlankText(std::string_view sql);
// Whether anything but blanks and comments follows the text's first statement (a further ';'
// too, as SQLite's own one-statement check counts it).
bool LiteHasSeveralStatements(std::string_view sql);

}  // namespace travo
