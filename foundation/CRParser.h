// The lexer framework every text parser of the system is built on: lexem codes, lexem lists (text
// to code), the base lexer TParser, the SQL lexer TSQLParser and the SQL clause functions.
//
// Parsers are created in two phases through TParser::Create<T>(text): construction stores the
// text, then the virtual InitParser runs, so a descendant's configuration and character classes
// take part. A descendant chooses its lists and options in its InitParser override (calling the
// base first); its constructor takes TParser::TCreateKey and forwards it.
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/CRTypes.h"

namespace travo {

using TLexemCode = int32_t;

// Codes of the scanner itself.
constexpr TLexemCode lxEndOfText = 0;
constexpr TLexemCode lxSymbol = -102;
constexpr TLexemCode lxIdentifier = -103;
constexpr TLexemCode lxNumber = -105;
constexpr TLexemCode lxString = -106;
constexpr TLexemCode lxBlank = -107;
constexpr TLexemCode lxComment = -108;

// One-character symbols.
constexpr TLexemCode lxExclamation = 1;
constexpr TLexemCode lxDoubleQuote = 2;
constexpr TLexemCode lxHash = 3;
constexpr TLexemCode lxDollar = 4;
constexpr TLexemCode lxPercent = 5;
constexpr TLexemCode lxAmpersand = 6;
constexpr TLexemCode lxQuote = 7;
constexpr TLexemCode lxLeftParen = 8;
constexpr TLexemCode lxRightParen = 9;
constexpr TLexemCode lxAsterisk = 10;
constexpr TLexemCode lxPlus = 11;
constexpr TLexemCode lxComma = 12;
constexpr TLexemCode lxMinus = 13;
constexpr TLexemCode lxPoint = 14;
constexpr TLexemCode lxSlash = 15;
constexpr TLexemCode lxColon = 16;
constexpr TLexemCode lxSemicolon = 17;
constexpr TLexemCode lxLess = 18;
constexpr TLexemCode lxEqual = 19;
constexpr TLexemCode lxGreater = 20;
constexpr TLexemCode lxQuestion = 21;
constexpr TLexemCode lxAt = 22;
constexpr TLexemCode lxLeftBracket = 23;
constexpr TLexemCode lxBackSlash = 24;
constexpr TLexemCode lxRightBracket = 25;
constexpr TLexemCode lxCaret = 26;
constexpr TLexemCode lxUnderscore = 27;
constexpr TLexemCode lxBackQuote = 28;

// Operators of the base lexer.
constexpr TLexemCode lxOpAnd = 29;
constexpr TLexemCode lxOpNot = 30;
constexpr TLexemCode lxOpOr = 31;

// SQL keywords (107, 122, 133, 136, 138-141 and 158-160 have no text in the base list).
constexpr TLexemCode lxAll = 100;
constexpr TLexemCode lxAnd = 101;
constexpr TLexemCode lxAs = 102;
constexpr TLexemCode lxBegin = 103;
constexpr TLexemCode lxBy = 104;
constexpr TLexemCode lxCase = 105;
constexpr TLexemCode lxCommit = 106;
constexpr TLexemCode lxDelete = 108;
constexpr TLexemCode lxDesc = 109;
constexpr TLexemCode lxDistinct = 110;
constexpr TLexemCode lxElse = 111;
constexpr TLexemCode lxEnd = 112;
constexpr TLexemCode lxExecute = 113;
constexpr TLexemCode lxFetch = 114;
constexpr TLexemCode lxFor = 115;
constexpr TLexemCode lxFrom = 116;
constexpr TLexemCode lxFull = 117;
constexpr TLexemCode lxGroup = 118;
constexpr TLexemCode lxHaving = 119;
constexpr TLexemCode lxInner = 120;
constexpr TLexemCode lxInsert = 121;
constexpr TLexemCode lxInto = 123;
constexpr TLexemCode lxIs = 124;
constexpr TLexemCode lxJoin = 125;
constexpr TLexemCode lxLeft = 126;
constexpr TLexemCode lxLimit = 127;
constexpr TLexemCode lxLock = 128;
constexpr TLexemCode lxMinusKeyword = 129;
constexpr TLexemCode lxNot = 130;
constexpr TLexemCode lxOffset = 131;
constexpr TLexemCode lxOn = 132;
constexpr TLexemCode lxOr = 134;
constexpr TLexemCode lxOrder = 135;
constexpr TLexemCode lxOuter = 137;
constexpr TLexemCode lxRelease = 142;
constexpr TLexemCode lxReturning = 143;
constexpr TLexemCode lxRight = 144;
constexpr TLexemCode lxRollback = 145;
constexpr TLexemCode lxSavepoint = 146;
constexpr TLexemCode lxSelect = 147;
constexpr TLexemCode lxSet = 148;
constexpr TLexemCode lxThen = 149;
constexpr TLexemCode lxTo = 150;
constexpr TLexemCode lxTransaction = 151;
constexpr TLexemCode lxUnion = 152;
constexpr TLexemCode lxUpdate = 153;
constexpr TLexemCode lxWhen = 154;
constexpr TLexemCode lxWhere = 155;
constexpr TLexemCode lxWith = 156;
constexpr TLexemCode lxValues = 157;
constexpr TLexemCode lxConflict = 161;

// A lexem list: key = lexem text (no lower-case ASCII letters), value = its code (at least 1).
// Lookups by the scanner go through an index by key length. The index is built on first use,
// published through an atomic pointer, and dropped by every change of the list; a list must not
// change while parsers in other threads read it.
class TLexemList : public TIntValueStringList {
 public:
  using TPositions = std::vector<int>;

  TLexemList() = default;
  ~TLexemList() override;

  // The positions of the items whose key has `len` bytes, in byte order of their keys; nullptr
  // when there is none. Builds the index when needed.
  const TPositions* GetLengthIndex(int64_t len) const;
  // The length of the longest key (0 for a list without keys).
  int MaxLength() const;
  void DropLengthIndex();

 protected:
  void Changed() override;

 private:
  struct TLengthIndex {
    std::vector<std::unique_ptr<TPositions>> Entries;  // entry n: keys of n bytes; entry 0 empty
    int MaxLength = 0;
  };
  const TLengthIndex* BuildLengthIndex() const;
  const TLengthIndex* Index() const;

  mutable std::mutex FLock;
  mutable std::atomic<const TLengthIndex*> FLengthIndex{nullptr};
  mutable std::unique_ptr<TLengthIndex> FLengthIndexOwner;  // guarded by FLock
};

// A list of lexem codes.
class TClauseList {
 public:
  TClauseList() = default;
  TClauseList(std::initializer_list<TLexemCode> codes) : FCodes(codes) {}

  int Count() const { return static_cast<int>(FCodes.size()); }
  TLexemCode GetCode(int index) const;
  void Add(TLexemCode code) { FCodes.push_back(code); }
  int IndexOf(TLexemCode code) const;

 private:
  std::vector<TLexemCode> FCodes;
};

// The unit's process-wide lists, built once on first use and only read afterwards.
namespace CRParser {
const TLexemList& SymbolLexems();     // the 28 one-character symbols, codes 1-28
const TLexemList& OperatorLexems();   // AND 29, NOT 30, OR 31
const TLexemList& SQLSymbolLexems();  // * , . / : ; = ( ) @ ?
const TLexemList& SQLKeywordLexems(); // the 51 SQL keywords, codes 100-161
const TClauseList& SQLClauseLexems(); // 155, 118, 119, 152, 122, 129, 135
}  // namespace CRParser

// The base lexer: reads its whole input from one string, one lexem per GetNext.
class TParser {
 protected:
  // Only TParser::Create can make this token, so every parser is created in two phases.
  class TCreateKey {
    friend class TParser;
    TCreateKey() = default;
  };

 public:
  TParser(TCreateKey, std::string text);
  TParser(const TParser&) = delete;
  TParser& operator=(const TParser&) = delete;
  virtual ~TParser() = default;

  // Creates a parser of class T over the text and runs its InitParser.
  template <class T = TParser, class... Args>
  static std::unique_ptr<T> Create(std::string text, Args&&... args) {
    auto parser = std::make_unique<T>(TCreateKey{}, std::move(text), std::forward<Args>(args)...);
    parser->InitParser();
    return parser;
  }

  // Sets the configuration; descendants call the base first, then change lists and options.
  virtual void InitParser();
  // Back to the start of the text.
  virtual void ResetParser();
  // Reads the next lexem: its code, and its text in `lexem`. After lxEndOfText every further call
  // returns lxEndOfText again.
  virtual TLexemCode GetNext(std::string& lexem);
  TLexemCode GetNextCode();

  // The next read scans the last lexem again.
  void Back() { Pos = ScanStart; }
  // Reads until `code` (with skipParentheses only at parenthesis depth 0) or the end of the text;
  // returns the last code read.
  TLexemCode ToLexem(TLexemCode code, bool skipParentheses = false);
  // Reads until a code of `codes` at depth 0, the end of the text, or (with stopAtCloseParen) a
  // closing parenthesis below depth 0; returns the last code read.
  TLexemCode ToLexemOf(std::span<const TLexemCode> codes, bool stopAtCloseParen = false);
  TLexemCode ToLexemOf(std::initializer_list<TLexemCode> codes, bool stopAtCloseParen = false) {
    return ToLexemOf(std::span<const TLexemCode>(codes.begin(), codes.size()), stopAtCloseParen);
  }

  // 0-based offset of the first character after the last lexem.
  int64_t CurrPos() const { return Pos - 1; }
  // 0-based offset where the scan of the last lexem began (right after the lexem before it).
  int64_t PrevPos() const { return ScanStart - 1; }
  // The same for the scan before the last one.
  int64_t PrevPrevPos() const { return PrevScanStart - 1; }

  const std::string& GetText() const { return Text; }

  // Configuration; set by InitParser, and by the caller before reading.
  bool OmitBlank = true;
  bool OmitComment = false;
  bool DisableInlineComment = false;
  bool UpperKeywords = true;
  bool KeepQuotes = false;
  char DecSeparator = '.';
  std::string CommentBegin = "/*";
  std::string CommentEnd = "*/";
  const TLexemList* SymbolLexems = nullptr;   // not owned
  const TLexemList* KeywordLexems = nullptr;  // not owned

 protected:
  // Character classes (bytes taken as unsigned; every byte of a UTF-8 sequence counts as a letter).
  virtual bool IsSymbol(char ch) const;
  virtual bool IsAlpha(char ch) const;
  virtual bool IsNumber(char ch) const;
  virtual bool IsStringQuote(char ch) const;
  virtual bool IsIdentQuote(char ch) const;
  // Whether an inline comment opens at position p (1-based) whose character is ch.
  virtual bool IsInlineComment(char ch, int64_t p) const;
  // Moves Pos to the first position at or after Pos holding ch, or to TextLength + 1.
  virtual void ScanToChar(char ch);
  // Moves Pos to the character that closes a string or quoted identifier opened by quote.
  virtual void ScanToQuote(char quote);

  // Text[p] (1-based) for p in 1..TextLength, #0 elsewhere.
  char GetChar(int64_t p) const {
    return (p >= 1 && p <= TextLength) ? Text[static_cast<size_t>(p - 1)] : '\0';
  }
  std::string CopyText(int64_t start, int64_t count) const;
  void AddToLexem(int64_t start, int64_t count);
  // Position of the item of `list` whose key equals the `len` characters from `start` (ASCII
  // letters of the text taken in upper case), or -1.
  int FindLexem(int64_t start, int64_t len, const TLexemList* list) const;
  TLexemCode InternalGetNext();

  // Scanner state. Positions are 1-based.
  int64_t ScanStart = 1;
  int64_t PrevScanStart = 1;
  int64_t LexemStart = -1;
  int64_t LexemLength = 0;
  std::string Lexem;
  std::string Text;
  int64_t TextLength = 0;
  int64_t Pos = 1;

 private:
  void EmptyLexem() {
    LexemStart = -1;
    LexemLength = 0;
  }
  [[noreturn]] void RaiseUnknownSymbol() const;
};

// The SQL lexer: SQL keywords and symbols, "--" comments, single-quoted strings, double-quoted
// identifiers (their text keeps the quotes and is never a keyword).
class TSQLParser : public TParser {
 public:
  using TParser::TParser;

  void InitParser() override;
  bool IsClauseLexem(TLexemCode code) const;
  // ALL and DISTINCT, the words that may follow SELECT.
  virtual bool IsSelectModifier(TLexemCode code) const;
  // True for exactly "NULL" (case and length).
  virtual bool IsNullWord(std::string_view s) const;

  const TClauseList* ClauseLexems = nullptr;  // not owned

 protected:
  bool IsAlpha(char ch) const override;
  bool IsStringQuote(char ch) const override;
  bool IsIdentQuote(char ch) const override;
  bool IsInlineComment(char ch, int64_t p) const override;
};

// A parser class as a value: creates and initialises a parser of that class over a text.
using TParserClass = std::unique_ptr<TParser> (*)(std::string text);
using TSQLParserClass = std::unique_ptr<TSQLParser> (*)(std::string text);

template <class T>
inline constexpr TParserClass ParserClass = [](std::string text) -> std::unique_ptr<TParser> {
  return TParser::Create<T>(std::move(text));
};
template <class T>
inline constexpr TSQLParserClass SQLParserClass =
    [](std::string text) -> std::unique_ptr<TSQLParser> {
  return TParser::Create<T>(std::move(text));
};

// Clause functions over the main SELECT of a statement (the first SELECT at parenthesis depth 0,
// after the common table expressions of a WITH). A keyword right after a lexem equal to
// macroPrefix does not open a clause.
namespace CRParser {
// The text of the clause opened by clauseCode, "" when there is none or the statement is no SELECT.
std::string ExtractClause(const std::string& sql, TSQLParserClass parserClass, bool omitComment,
                          TLexemCode clauseCode, const std::string& macroPrefix);
std::string ExtractFromClause(const std::string& sql, TSQLParserClass parserClass,
                              bool omitComment, const std::string& macroPrefix);
std::string ExtractWhereClause(const std::string& sql, TSQLParserClass parserClass,
                               bool omitComment, const std::string& macroPrefix);
// Decorates condition for insertion and computes where it goes (after the first condPos
// characters) and where an opening parenthesis goes (1-based openPos; no parenthesis when
// openPos > condPos). openPos and condPos are -1 when the statement is no SELECT.
void GetWhereInsertion(const std::string& sql, std::string& condition,
                       TSQLParserClass parserClass, bool omitComment,
                       const std::string& macroPrefix, int64_t& openPos, int64_t& condPos);
// The statement with condition added to the WHERE clause of its main SELECT (an existing
// condition goes in parentheses, joined by AND).
std::string AddWhereCondition(const std::string& sql, const std::string& condition,
                              TSQLParserClass parserClass, bool omitComment,
                              const std::string& macroPrefix);
}  // namespace CRParser

}  // namespace travo
