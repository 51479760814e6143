#include "sqlite/LiteParserVirtual.h"

namespace travo {

namespace LiteParserVirtual {

namespace {

struct TLiteKeyword {
  const char* Word;
  TLexemCode Code;
};

// In the order they join the SQL keywords.
constexpr TLiteKeyword kLiteKeywords[] = {
    {"ALTER", lxLiteAlter},     {"CREATE", lxLiteCreate}, {"PRAGMA", lxLitePragma},
    {"TRIGGER", lxLiteTrigger}, {"DROP", lxLiteDrop},     {"DEFAULT", lxLiteDefault},
    {"INDEX", lxLiteIndex},     {"FOREIGN", lxLiteForeign}, {"TABLE", lxLiteTable},
    {"FIELD", lxLiteField},     {"ADD", lxLiteAdd},       {"UNIQUE", lxLiteUnique},
    {"ORDER", lxOrder},         {"DATE", lxLiteDate},     {"TYPE", lxLiteType},
    {"CHECK", lxLiteCheck},     {"USER", lxLiteUser},
};

}  // namespace

const TLexemList& LiteKeywordLexems() {
  static const TLexemList* list = [] {
    static TLexemList result;
    result.Assign(CRParser::SQLKeywordLexems());
    for (const TLiteKeyword& k : kLiteKeywords) result.Add(k.Word, k.Code);
    result.Sort();
    return &result;
  }();
  return *list;
}

const TClauseList& LiteClauseLexems() {
  static const TClauseList* list = [] {
    static TClauseList result;
    const TClauseList& base = CRParser::SQLClauseLexems();
    for (int i = 0; i < base.Count(); ++i) result.Add(base.GetCode(i));
    result.Add(lxLimit);
    return &result;
  }();
  return *list;
}

}  // namespace LiteParserVirtual

void TLiteParser::InitParser() {
  TSQLParser::InitParser();
  KeywordLexems = &LiteParserVirtual::LiteKeywordLexems();
  ClauseLexems = &LiteParserVirtual::LiteClauseLexems();
}

bool TLiteParser::IsIdentQuote(char ch) const { return ch == '"' || ch == '[' || ch == '`'; }

void TLiteParser::ScanToQuote(char quote) {
  if (quote == '[') {
    ScanToChar(']');  // a bracketed name cannot hold ']'
    return;
  }
  // SQLite writes the quote character inside a quoted name or string by doubling it
  // ('O''Hara', "a""b"); the pair belongs to the lexem.
  for (;;) {
    ScanToChar(quote);
    if (Pos > TextLength || GetChar(Pos + 1) != quote) return;
    Pos += 2;
  }
}

}  // namespace travo
