#include "foundation/CRParser.h"

#include <algorithm>
#include <cstring>

#include "platform/Format.h"
#include "platform/SysUtils.h"
#include "platform/Unicode.h"

namespace travo {

namespace {

inline uint8_t Byte(char c) { return static_cast<uint8_t>(c); }

inline char UpperASCII(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - ('a' - 'A')) : c;
}

inline bool IsBlankChar(char c) { return c == 9 || c == 10 || c == 13 || c == 32; }

}  // namespace

// TLexemList ---------------------------------------------------------------------------------

TLexemList::~TLexemList() { DropLengthIndex(); }

void TLexemList::Changed() {
  TIntValueStringList::Changed();
  DropLengthIndex();
}

void TLexemList::DropLengthIndex() {
  std::lock_guard<std::mutex> guard(FLock);
  FLengthIndex.store(nullptr, std::memory_order_release);
  FLengthIndexOwner.reset();
}

const TLexemList::TLengthIndex* TLexemList::BuildLengthIndex() const {
  std::lock_guard<std::mutex> guard(FLock);
  // Another thread may have built it while this one waited.
  if (const TLengthIndex* built = FLengthIndex.load(std::memory_order_acquire)) return built;

  auto index = std::make_unique<TLengthIndex>();
  index->Entries.resize(1);
  for (int i = 0; i < GetCount(); ++i) {
    size_t n = GetKey(i).size();
    if (n == 0) continue;
    if (n >= index->Entries.size()) index->Entries.resize(n + 1);
    if (!index->Entries[n]) index->Entries[n] = std::make_unique<TPositions>();
    index->Entries[n]->push_back(i);
  }
  // Each length group in byte order of its keys, so that lookups by halves also work for a list
  // that was not sorted; for a sorted list this keeps the item order.
  for (auto& entry : index->Entries) {
    if (!entry) continue;
    std::stable_sort(entry->begin(), entry->end(), [this](int a, int b) {
      return std::memcmp(GetKey(a).data(), GetKey(b).data(), GetKey(a).size()) < 0;
    });
  }
  index->MaxLength = static_cast<int>(index->Entries.size()) - 1;
  FLengthIndexOwner = std::move(index);
  FLengthIndex.store(FLengthIndexOwner.get(), std::memory_order_release);
  return FLengthIndexOwner.get();
}

const TLexemList::TLengthIndex* TLexemList::Index() const {
  const TLengthIndex* index = FLengthIndex.load(std::memory_order_acquire);
  return index ? index : BuildLengthIndex();
}

const TLexemList::TPositions* TLexemList::GetLengthIndex(int64_t len) const {
  const TLengthIndex* index = Index();
  if (len < 0 || static_cast<uint64_t>(len) >= index->Entries.size()) return nullptr;
  return index->Entries[static_cast<size_t>(len)].get();
}

int TLexemList::MaxLength() const { return Index()->MaxLength; }

// TClauseList --------------------------------------------------------------------------------

TLexemCode TClauseList::GetCode(int index) const {
  if (index < 0 || index >= Count()) RaiseListIndexError(index);
  return FCodes[static_cast<size_t>(index)];
}

int TClauseList::IndexOf(TLexemCode code) const {
  auto it = std::find(FCodes.begin(), FCodes.end(), code);
  return it == FCodes.end() ? -1 : static_cast<int>(it - FCodes.begin());
}

// The unit's lists ---------------------------------------------------------------------------

namespace {

struct TLexemEntry {
  const char* Text;
  TLexemCode Code;
};

void Fill(TLexemList& list, std::initializer_list<TLexemEntry> entries) {
  for (const auto& e : entries) list.Add(e.Text, e.Code);
  list.Sort();
  list.GetLengthIndex(0);  // built now, so that parsers only ever read it
}

struct TUnitLists {
  TLexemList Symbols, Operators, SQLSymbols, SQLKeywords;
  TClauseList SQLClauses{lxWhere, lxGroup, lxHaving, lxUnion, 122, lxMinusKeyword, lxOrder};

  TUnitLists() {
    Fill(Symbols, {{"!", lxExclamation}, {"\"", lxDoubleQuote}, {"#", lxHash},
                   {"$", lxDollar},      {"%", lxPercent},      {"&", lxAmpersand},
                   {"'", lxQuote},       {"(", lxLeftParen},    {")", lxRightParen},
                   {"*", lxAsterisk},    {"+", lxPlus},         {",", lxComma},
                   {"-", lxMinus},       {".", lxPoint},        {"/", lxSlash},
                   {":", lxColon},       {";", lxSemicolon},    {"<", lxLess},
                   {"=", lxEqual},       {">", lxGreater},      {"?", lxQuestion},
                   {"@", lxAt},          {"[", lxLeftBracket},  {"\\", lxBackSlash},
                   {"]", lxRightBracket}, {"^", lxCaret},        {"_", lxUnderscore},
                   {"`", lxBackQuote}});
    Fill(Operators, {{"AND", lxOpAnd}, {"NOT", lxOpNot}, {"OR", lxOpOr}});
    Fill(SQLSymbols, {{"*", lxAsterisk},
                      {",", lxComma},
                      {".", lxPoint},
                      {"/", lxSlash},
                      {":", lxColon},
                      {";", lxSemicolon},
                      {"=", lxEqual},
                      {"(", lxLeftParen},
                      {")", lxRightParen},
                      {"@", lxAt},
                      {"?", lxQuestion}});
    Fill(SQLKeywords,
         {{"ALL", lxAll},           {"AND", lxAnd},
          {"AS", lxAs},             {"BEGIN", lxBegin},
          {"BY", lxBy},             {"CASE", lxCase},
          {"COMMIT", lxCommit},     {"DELETE", lxDelete},
          {"DESC", lxDesc},         {"DISTINCT", lxDistinct},
          {"ELSE", lxElse},         {"END", lxEnd},
          {"EXECUTE", lxExecute},   {"FETCH", lxFetch},
          {"FOR", lxFor},           {"FROM", lxFrom},
          {"FULL", lxFull},         {"GROUP", lxGroup},
          {"HAVING", lxHaving},     {"INNER", lxInner},
          {"INSERT", lxInsert},     {"INTO", lxInto},
          {"IS", lxIs},             {"JOIN", lxJoin},
          {"LEFT", lxLeft},         {"LIMIT", lxLimit},
          {"LOCK", lxLock},         {"MINUS", lxMinusKeyword},
          {"NOT", lxNot},           {"OFFSET", lxOffset},
          {"ON", lxOn},             {"OR", lxOr},
          {"ORDER", lxOrder},       {"OUTER", lxOuter},
          {"RELEASE", lxRelease},   {"RETURNING", lxReturning},
          {"RIGHT", lxRight},       {"ROLLBACK", lxRollback},
          {"SAVEPOINT", lxSavepoint}, {"SELECT", lxSelect},
          {"SET", lxSet},           {"THEN", lxThen},
          {"TO", lxTo},             {"TRANSACTION", lxTransaction},
          {"UNION", lxUnion},       {"UPDATE", lxUpdate},
          {"WHEN", lxWhen},         {"WHERE", lxWhere},
          {"WITH", lxWith},         {"VALUES", lxValues},
          {"CONFLICT", lxConflict}});
  }
};

const TUnitLists& UnitLists() {
  static const TUnitLists lists;
  return lists;
}

}  // namespace

namespace CRParser {
const TLexemList& SymbolLexems() { return UnitLists().Symbols; }
const TLexemList& OperatorLexems() { return UnitLists().Operators; }
const TLexemList& SQLSymbolLexems() { return UnitLists().SQLSymbols; }
const TLexemList& SQLKeywordLexems() { return UnitLists().SQLKeywords; }
const TClauseList& SQLClauseLexems() { return UnitLists().SQLClauses; }
}  // namespace CRParser

// TParser ------------------------------------------------------------------------------------

TParser::TParser(TCreateKey, std::string text)
    : Text(std::move(text)), TextLength(static_cast<int64_t>(Text.size())) {}

void TParser::InitParser() {
  SymbolLexems = &CRParser::SymbolLexems();
  KeywordLexems = &CRParser::OperatorLexems();
  CommentBegin = "/*";
  CommentEnd = "*/";
  DecSeparator = DefaultFormatSettings().DecimalSeparator;
  OmitBlank = true;
  UpperKeywords = true;
  KeepQuotes = false;
  ResetParser();
}

void TParser::ResetParser() {
  Pos = 1;
  ScanStart = 1;
  PrevScanStart = 1;
  Lexem.clear();
}

bool TParser::IsSymbol(char ch) const {
  uint8_t b = Byte(ch);
  return (b >= 33 && b <= 47) || (b >= 58 && b <= 64) || (b >= 91 && b <= 94) || b == 96 ||
         (b >= 123 && b <= 127);
}

bool TParser::IsAlpha(char ch) const {
  uint8_t b = Byte(ch);
  return (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || b == '_' || b >= 128;
}

bool TParser::IsNumber(char ch) const { return ch >= '0' && ch <= '9'; }

bool TParser::IsStringQuote(char ch) const { return ch == '\'' || ch == '"'; }

bool TParser::IsIdentQuote(char /*ch*/) const { return false; }

bool TParser::IsInlineComment(char ch, int64_t p) const {
  return ch == '/' && p < TextLength && GetChar(p + 1) == '/';
}

void TParser::ScanToChar(char ch) {
  if (Pos < 1) Pos = 1;
  if (Pos > TextLength) {
    Pos = TextLength + 1;
    return;
  }
  size_t found = Text.find(ch, static_cast<size_t>(Pos - 1));
  Pos = (found == std::string::npos) ? TextLength + 1 : static_cast<int64_t>(found) + 1;
}

void TParser::ScanToQuote(char quote) { ScanToChar(quote); }

std::string TParser::CopyText(int64_t start, int64_t count) const {
  if (start < 1 || count <= 0 || start > TextLength) return std::string();
  count = std::min(count, TextLength - start + 1);
  return Text.substr(static_cast<size_t>(start - 1), static_cast<size_t>(count));
}

void TParser::AddToLexem(int64_t start, int64_t count) {
  if (LexemStart == -1) LexemStart = start;
  LexemLength += count;
}

int TParser::FindLexem(int64_t start, int64_t len, const TLexemList* list) const {
  if (!list || len <= 0) return -1;
  const TLexemList::TPositions* entry = list->GetLengthIndex(len);
  if (!entry || entry->empty()) return -1;

  std::string s(static_cast<size_t>(len), '\0');
  for (int64_t i = 0; i < len; ++i) s[static_cast<size_t>(i)] = UpperASCII(GetChar(start + i));

  int lo = 0;
  int hi = static_cast<int>(entry->size()) - 1;
  while (lo <= hi) {
    int mid = lo + (hi - lo) / 2;
    int item = (*entry)[static_cast<size_t>(mid)];
    int cmp = std::memcmp(list->GetKey(item).data(), s.data(), s.size());
    if (cmp < 0)
      lo = mid + 1;
    else if (cmp > 0)
      hi = mid - 1;
    else
      return item;
  }
  return -1;
}

void TParser::RaiseUnknownSymbol() const {
  char c = GetChar(Pos);
  std::string shown(1, c);
  if (Byte(c) >= 0x80) {
    // Show the whole character, never a lone byte of a UTF-8 sequence.
    std::string_view rest(Text.data() + (Pos - 1), static_cast<size_t>(TextLength - Pos + 1));
    size_t len = 0;
    NextUTF8(rest, len);
    shown = SanitizeUTF8(rest.substr(0, len));
  }
  static const char kHex[] = "0123456789ABCDEF";
  std::string message = "Parser: The unknown symbol $";
  message += kHex[Byte(c) >> 4];
  message += kHex[Byte(c) & 15];
  message += "  '" + shown + "'";
  throw Exception(std::move(message));
}

TLexemCode TParser::InternalGetNext() {
  char c = '\0';
  auto advance = [&] {
    ++Pos;
    c = GetChar(Pos);
  };

  PrevScanStart = ScanStart;
  ScanStart = Pos;

  // Blanks and comments.
  for (;;) {
    if (Pos > TextLength) {
      EmptyLexem();
      return lxEndOfText;
    }
    c = GetChar(Pos);
    EmptyLexem();
    int64_t mark = Pos;
    while (Pos <= TextLength && IsBlankChar(c)) advance();
    if (mark < Pos) AddToLexem(mark, Pos - mark);
    if (!OmitBlank && LexemLength > 0) return lxBlank;
    if (Pos > TextLength) {
      EmptyLexem();
      return lxEndOfText;
    }

    EmptyLexem();
    bool comment = false;
    if (!DisableInlineComment && IsInlineComment(c, Pos)) {
      mark = Pos;
      while (Pos <= TextLength && c != '\r' && c != '\n') advance();
      AddToLexem(mark, Pos - mark);
      comment = Pos > mark;  // an empty comment would never move the scan on
    } else if (!CommentBegin.empty() && c == CommentBegin[0] &&
               Pos + static_cast<int64_t>(CommentBegin.size()) - 1 <= TextLength &&
               Text.compare(static_cast<size_t>(Pos - 1), CommentBegin.size(), CommentBegin) ==
                   0) {
      // The closer is searched from the opener's first character on, so "/*/" is a whole
      // comment. Without a closer the comment runs to the end of the text.
      comment = true;
      mark = Pos;
      const auto endLength = static_cast<int64_t>(CommentEnd.size());
      while (Pos <= TextLength) {
        if (c == '\r' || c == '\n') {
          advance();
        } else if (endLength > 0 && Pos + endLength - 1 <= TextLength &&
                   Text.compare(static_cast<size_t>(Pos - 1), CommentEnd.size(), CommentEnd) ==
                       0) {
          Pos += endLength;
          c = GetChar(Pos);
          break;
        } else {
          advance();
        }
      }
      AddToLexem(mark, Pos - mark);
    }
    if (!comment) break;
    if (!OmitComment) return lxComment;
  }

  EmptyLexem();
  TLexemCode code;
  if (IsAlpha(c)) {
    code = lxIdentifier;
    int64_t mark = Pos;
    do {
      advance();
    } while (Pos <= TextLength && (IsAlpha(c) || IsNumber(c) || c == '$'));
    AddToLexem(mark, Pos - mark);
  } else if (IsNumber(c)) {
    code = lxNumber;
    int64_t mark = Pos;
    do {
      advance();
    } while (Pos <= TextLength && IsNumber(c));
    AddToLexem(mark, Pos - mark);
    if (c == DecSeparator && Pos + 1 <= TextLength && IsNumber(GetChar(Pos + 1))) {
      mark = Pos;
      do {
        advance();
      } while (Pos <= TextLength && IsNumber(c));
      AddToLexem(mark, Pos - mark);
    }
  } else if (IsSymbol(c)) {
    if (IsStringQuote(c) || IsIdentQuote(c)) {
      // A quoted identifier keeps its quotes whatever KeepQuotes says.
      bool keep = KeepQuotes || !IsStringQuote(c);
      code = IsStringQuote(c) ? lxString : lxIdentifier;
      if (keep) AddToLexem(Pos, 1);
      ++Pos;
      int64_t mark = Pos;
      ScanToQuote(c);
      if (Pos < mark) Pos = mark;  // a scan never moves backwards
      if (mark < Pos) AddToLexem(mark, Pos - mark);
      if (Pos <= TextLength) {
        if (keep) AddToLexem(Pos, 1);
        ++Pos;
      }
    } else {
      // The longest symbol of the list that the text starts with.
      code = lxSymbol;
      const int64_t start = Pos;
      int64_t end = Pos + 1;
      const int maxLength = SymbolLexems ? SymbolLexems->MaxLength() : 0;
      LexemStart = Pos;
      LexemLength = 0;
      do {
        ++LexemLength;
        advance();
        int k = FindLexem(start, LexemLength, SymbolLexems);
        if (k != -1) {
          Lexem = SymbolLexems->GetKey(k);
          code = SymbolLexems->GetValue(k);
          TRAVO_ASSERT_MSG(code >= 1, "Lexem code must be 1 or more");
          end = Pos;
        }
      } while (LexemLength < maxLength && Pos <= TextLength && IsSymbol(c));
      if (code == lxSymbol) {
        LexemStart = start;
        LexemLength = 1;
      }
      Pos = end;
    }
  } else {
    RaiseUnknownSymbol();
  }
  return code;
}

TLexemCode TParser::GetNextCode() {
  TLexemCode code = InternalGetNext();
  if (code < 1) Lexem = LexemLength > 0 ? CopyText(LexemStart, LexemLength) : std::string();
  if (code == lxIdentifier) {
    int k = FindLexem(LexemStart, LexemLength, KeywordLexems);
    if (k != -1) {
      code = KeywordLexems->GetValue(k);
      TRAVO_ASSERT_MSG(code >= 1, "Lexem code must be 1 or more");
      if (UpperKeywords)
        for (char& ch : Lexem) ch = UpperASCII(ch);
    }
  }
  return code;
}

TLexemCode TParser::GetNext(std::string& lexem) {
  lexem.clear();
  TLexemCode code = GetNextCode();
  lexem = Lexem;
  return code;
}

TLexemCode TParser::ToLexem(TLexemCode code, bool skipParentheses) {
  int depth = 0;
  for (;;) {
    TLexemCode read = GetNextCode();
    if (read == lxLeftParen)
      ++depth;
    else if (read == lxRightParen)
      --depth;
    if (read == code && (!skipParentheses || depth == 0)) return read;
    if (read == lxEndOfText) return read;
  }
}

TLexemCode TParser::ToLexemOf(std::span<const TLexemCode> codes, bool stopAtCloseParen) {
  int depth = 0;
  for (;;) {
    TLexemCode read = GetNextCode();
    if (read == lxEndOfText) return read;
    if (read == lxLeftParen) {
      ++depth;
    } else if (read == lxRightParen) {
      --depth;
      if (stopAtCloseParen && depth < 0) return read;
    } else if (depth == 0 && std::find(codes.begin(), codes.end(), read) != codes.end()) {
      return read;
    }
  }
}

// TSQLParser ---------------------------------------------------------------------------------

void TSQLParser::InitParser() {
  TParser::InitParser();
  KeywordLexems = &CRParser::SQLKeywordLexems();
  SymbolLexems = &CRParser::SQLSymbolLexems();
  ClauseLexems = &CRParser::SQLClauseLexems();
  DecSeparator = '.';
}

bool TSQLParser::IsClauseLexem(TLexemCode code) const {
  return ClauseLexems && ClauseLexems->IndexOf(code) != -1;
}

bool TSQLParser::IsSelectModifier(TLexemCode code) const {
  return code == lxAll || code == lxDistinct;
}

bool TSQLParser::IsNullWord(std::string_view s) const { return s == "NULL"; }

bool TSQLParser::IsAlpha(char ch) const {
  return TParser::IsAlpha(ch) || ch == '#' || ch == '$';
}

bool TSQLParser::IsStringQuote(char ch) const { return ch == '\''; }

bool TSQLParser::IsIdentQuote(char ch) const { return ch == '"'; }

bool TSQLParser::IsInlineComment(char ch, int64_t p) const {
  return ch == '-' && p + 1 <= TextLength && GetChar(p + 1) == '-';
}

// Clause functions ---------------------------------------------------------------------------

namespace {

// Creates the parser and reads up to the main SELECT; nullptr when the statement is no SELECT.
std::unique_ptr<TSQLParser> OpenAtMainSelect(const std::string& sql, TSQLParserClass parserClass,
                                             bool omitComment) {
  TRAVO_ASSERT_MSG(parserClass != nullptr, "Parser class required");
  std::unique_ptr<TSQLParser> parser = parserClass(sql);
  parser->OmitComment = omitComment;
  TLexemCode code = parser->ToLexemOf({lxWith, lxSelect}, false);
  // The SELECTs of parenthesised common table expressions are passed over.
  if (code == lxWith) code = parser->ToLexem(lxSelect, true);
  if (code == lxEndOfText) return nullptr;
  return parser;
}

// 1-based position where a clause's text starts after its keyword: the one blank or line break
// (CR LF counting as one) after the keyword is passed over; with no blank there (a quote or
// parenthesis glued to the keyword) the text starts right after the keyword.
int64_t ClauseTextStart(const std::string& sql, int64_t currPos) {
  auto at = [&](int64_t offset) {
    return (offset >= 0 && static_cast<size_t>(offset) < sql.size())
               ? sql[static_cast<size_t>(offset)]
               : '\0';
  };
  if (at(currPos) == '\r' && at(currPos + 1) == '\n') return currPos + 3;
  if (IsBlankChar(at(currPos))) return currPos + 2;
  return currPos + 1;
}

}  // namespace

namespace CRParser {

std::string ExtractClause(const std::string& sql, TSQLParserClass parserClass, bool omitComment,
                          TLexemCode clauseCode, const std::string& macroPrefix) {
  std::unique_ptr<TSQLParser> parser = OpenAtMainSelect(sql, parserClass, omitComment);
  if (!parser) return std::string();

  int64_t start = 0;
  int depth = 0;
  bool afterMacro = false;
  std::string text;
  TLexemCode code;
  do {
    code = parser->GetNext(text);
    if (code == clauseCode && !afterMacro && depth == 0)
      start = ClauseTextStart(sql, parser->CurrPos());
    else if (code == lxLeftParen)
      ++depth;
    else if (code == lxRightParen)
      --depth;
    afterMacro = code != lxString && text == macroPrefix;
    if (depth == 0 && parser->IsClauseLexem(code) && code != clauseCode) {
      parser->Back();
      break;
    }
  } while (code != lxEndOfText);

  if (start <= 0) return std::string();
  int64_t last = std::min<int64_t>(parser->CurrPos(), static_cast<int64_t>(sql.size()));
  if (last < start) return std::string();
  return sql.substr(static_cast<size_t>(start - 1), static_cast<size_t>(last - start + 1));
}

std::string ExtractFromClause(const std::string& sql, TSQLParserClass parserClass,
                              bool omitComment, const std::string& macroPrefix) {
  return ExtractClause(sql, parserClass, omitComment, lxFrom, macroPrefix);
}

std::string ExtractWhereClause(const std::string& sql, TSQLParserClass parserClass,
                               bool omitComment, const std::string& macroPrefix) {
  return ExtractClause(sql, parserClass, omitComment, lxWhere, macroPrefix);
}

void GetWhereInsertion(const std::string& sql, std::string& condition,
                       TSQLParserClass parserClass, bool omitComment,
                       const std::string& macroPrefix, int64_t& openPos, int64_t& condPos) {
  std::unique_ptr<TSQLParser> parser = OpenAtMainSelect(sql, parserClass, omitComment);
  if (!parser) {
    openPos = -1;
    condPos = -1;
    return;
  }

  bool whereFound = false;
  bool fromSeen = false;
  bool afterMacro = false;
  int depth = 0;
  int64_t wherePos = 0;
  int conditionLexems = 0;  // lexems other than comments read after WHERE
  TLexemCode code = 0;
  TLexemCode prevCode = 0;
  TLexemCode prevPrevCode = 0;
  std::string text;
  for (;;) {
    prevPrevCode = prevCode;
    prevCode = code;
    code = parser->GetNext(text);
    if (code == lxWhere && !afterMacro && depth == 0) {
      whereFound = true;
      conditionLexems = 0;
      wherePos = ClauseTextStart(sql, parser->CurrPos());
    } else if (code == lxFrom && !afterMacro && depth == 0) {
      fromSeen = true;
    } else if (code == lxLeftParen) {
      ++depth;
    } else if (code == lxRightParen) {
      --depth;
    }
    afterMacro = code != lxString && text == macroPrefix;
    if (fromSeen && depth == 0 && parser->IsClauseLexem(code) && code != lxWhere) break;
    if (code == lxEndOfText) break;
    if (whereFound && code != lxWhere && code != lxComment) ++conditionLexems;
  }

  // Before a final semicolon the condition goes in front of it.
  const bool beforeSemicolon = code == lxEndOfText && prevCode == lxSemicolon;
  condPos = beforeSemicolon ? parser->PrevPrevPos() : parser->PrevPos();
  if (!whereFound) {
    condition = "\r\nWHERE " + condition + " ";
    openPos = condPos + 1;
    return;
  }
  // The lexem that the condition follows; after a comment it starts on a new line, so that an
  // inline comment does not swallow it.
  const TLexemCode lastCode = beforeSemicolon ? prevPrevCode : prevCode;
  if (beforeSemicolon && conditionLexems > 0) --conditionLexems;
  openPos = wherePos;
  if (conditionLexems == 0) {
    // Nothing but comments after WHERE: no old condition to put in parentheses.
    condition = (lastCode == lxComment ? "\r\n" : " ") + condition +
                (lastCode == lxComment ? " " : "");
    openPos = condPos + 1;
  } else if (lastCode == lxComment) {
    condition = "\r\n) AND " + condition + " ";
  } else if (condPos < openPos) {
    condition = " " + condition;
    openPos = condPos + 1;
  } else {
    condition = ") AND " + condition + " ";
  }
}

std::string AddWhereCondition(const std::string& sql, const std::string& condition,
                              TSQLParserClass parserClass, bool omitComment,
                              const std::string& macroPrefix) {
  bool blank = std::all_of(condition.begin(), condition.end(),
                           [](char ch) { return static_cast<uint8_t>(ch) <= 32; });
  if (blank) return sql;

  std::string decorated = condition;
  int64_t openPos, condPos;
  GetWhereInsertion(sql, decorated, parserClass, omitComment, macroPrefix, openPos, condPos);
  if (openPos == -1) return sql;

  TRAVO_ASSERT(condPos >= 0 && static_cast<size_t>(condPos) <= sql.size());
  std::string result = sql;
  result.insert(static_cast<size_t>(condPos), decorated);
  if (openPos <= condPos) {
    TRAVO_ASSERT(openPos >= 1);
    result.insert(static_cast<size_t>(openPos - 1), "(");
  }
  return result;
}

}  // namespace CRParser

}  // namespace travo
