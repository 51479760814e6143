/*
 * Implements the provider-neutral half of a data-access layer: name quoting and normalising, a
 * light reading of SELECT statements, and default behaviour for transactions and connections. The
 * dialect object turns statement text into lexems, and its two parse methods fill caller-supplied
 * lists of tables and columns whose names pass through the same normalising code. The table list
 * keeps sorted indexes beside its items and puts off rebuilding them while an update is open. A
 * connection needs Init after construction; it then lends out one cached internal command under a
 * lock, and its failover loop lets an error hook decide whether to reconnect or repeat the work.
 * Base operations that need a real database raise until a provider overrides them.
 */
#include "access/CRAccess.h"

#include <algorithm>

#include "access/CRAccessInternal.h"
#include "platform/Format.h"
#include "platform/Locale.h"
#include "platform/SysUtils.h"

namespace travo {

[[noreturn]] void RaiseUnknownProp(int code) {
  RaiseAssertion(std::to_string(code).c_str(), "CRAccess", __LINE__);
}

// =============================================================================================
// Dialect

void TCRTableInfo::SetTableName(std::string name) {
  FTableName = std::move(name);
  // An entry may have no owner. With one, a new name can change the sort order, so the indexes
  // must follow unless an update is open.
  if (Owner) Owner->Changed();
}

void TCRTableInfo::SetTableAlias(std::string alias) {
  FTableAlias = std::move(alias);
  if (Owner) Owner->Changed();
}

std::unique_ptr<TCRTableInfo> NewCRTableInfo(TCRTablesInfo* owner) {
  return std::make_unique<TCRTableInfo>(owner);
}

TCRTablesInfo::TCRTablesInfo(TTableInfoClass tableInfoClass) : FTableInfoClass(tableInfoClass) {}

// The indexes are rebuilt even if an outer update is still open. Lookups ignore them until the
// count is back at zero, so it is the outermost call that makes them count.
void TCRTablesInfo::EndUpdate() {
  --FUpdateCount;
  RebuildIndexes();
}

// The entry starts with an empty name and alias, and Index records its position. Entries are held
// by pointer, so the returned address stays valid while the list grows, until Clear destroys the
// entry.
TCRTableInfo* TCRTablesInfo::Add() {
  FItems.push_back(FTableInfoClass(this));
  FItems.back()->Index = static_cast<int32_t>(FItems.size() - 1);
  Changed();
  return FItems.back().get();
}

void TCRTablesInfo::Clear() {
  FItems.clear();
  RebuildIndexes();
}

void TCRTablesInfo::SetCaseSensitive(bool value) {
  FCaseSensitive = value;
  // The sort order depends on the comparison, so indexes built under the old setting would mislead
  // the binary search.
  RebuildIndexes();
}

TCRTableInfo* TCRTablesInfo::GetItem(int index) const {
  if (index < 0 || index >= Count())
    throw Exception(Format(STablesInfoIndexOutOfBounds, {index}));
  return FItems[static_cast<size_t>(index)].get();
}

// Equal and Compare must agree on what counts as the same key: IndexBy searches with Compare and
// confirms the hit with Equal.
bool TCRTablesInfo::Equal(std::string_view a, std::string_view b) const {
  return FCaseSensitive ? a == b : CompareKeys(a, b) == 0;
}

int TCRTablesInfo::Compare(std::string_view a, std::string_view b) const {
  return FCaseSensitive ? a.compare(b) : CompareKeys(a, b);
}

void TCRTablesInfo::Changed() {
  // Outside an update, adding one table and setting its name and alias would sort both indexes
  // three times, hence the brackets in ParseTablesInfo.
  if (FUpdateCount == 0) RebuildIndexes();
}

void TCRTablesInfo::RebuildIndexes() {
  // Fills the index with 0..n-1 and sorts those positions by key. For the names T2, T1, T1 the
  // result is 1, 2, 0, and IndexByName("T1") then answers 1.
  auto build = [this](std::vector<int>& index, bool byAlias) {
    index.resize(FItems.size());
    for (size_t i = 0; i < FItems.size(); ++i) index[i] = static_cast<int>(i);
    std::stable_sort(index.begin(), index.end(), [&](int a, int b) {
      const auto& ka = byAlias ? FItems[a]->TableAlias() : FItems[a]->TableName();
      const auto& kb = byAlias ? FItems[b]->TableAlias() : FItems[b]->TableName();
      return Compare(ka, kb) < 0;
    });
  };
  build(FNameIndex, false);
  build(FAliasIndex, true);
}

int TCRTablesInfo::IndexBy(std::string_view key, bool byAlias) const {
  auto keyOf = [&](int i) -> const std::string& {
    return byAlias ? FItems[i]->TableAlias() : FItems[i]->TableName();
  };
  // During an update the indexes may lag behind the items, so the items are scanned instead. The
  // answer follows the same rule as the indexed search: the first match in list order, or -1.
  if (FUpdateCount > 0) {
    for (int i = 0; i < Count(); ++i)
      if (Equal(keyOf(i), key)) return i;
    return -1;
  }
  const auto& index = byAlias ? FAliasIndex : FNameIndex;
  // The stable sort keeps equal keys in list order, so the lower bound is the first of them.
  auto it = std::lower_bound(index.begin(), index.end(), key,
                             [&](int i, std::string_view k) { return Compare(keyOf(i), k) < 0; });
  // The lower bound may be the next greater key when the wanted one is absent, so equality has to
  // be checked.
  if (it != index.end() && Equal(keyOf(*it), key)) return *it;
  return -1;
}

int TCRTablesInfo::IndexByName(std::string_view name) const { return IndexBy(name, false); }
int TCRTablesInfo::IndexByAlias(std::string_view alias) const { return IndexBy(alias, true); }

TCRTableInfo* TCRTablesInfo::FindByName(std::string_view name) const {
  int i = IndexByName(name);
  return i >= 0 ? FItems[static_cast<size_t>(i)].get() : nullptr;
}

// Scans the items directly and so also works while an update is open. With aliasRequired false, an
// entry without an alias matches whatever alias is asked for: ("T", "") answers a search for T
// with alias x. The reverse does not hold: an entry with alias x is not found by an empty alias.
// The first match in list order wins.
TCRTableInfo* TCRTablesInfo::FindByNameAndAlias(std::string_view name, std::string_view alias,
                                                bool aliasRequired) const {
  for (const auto& item : FItems) {
    if (!Equal(item->TableName(), name)) continue;
    if (Equal(item->TableAlias(), alias) || (!aliasRequired && item->TableAlias().empty()))
      return item.get();
  }
  return nullptr;
}

// Tells whether a character can start an unquoted identifier in the given case. Letters are tested
// by ASCII range, so bytes outside it call for quotes.
bool TSQLInfo::FirstCharNeedsQuotes(char ch, TIdentCase identCase) const {
  const bool upper = ch >= 'A' && ch <= 'Z';
  const bool lower = ch >= 'a' && ch <= 'z';
  switch (identCase) {
    case identUpper: return !upper;
    case identLower: return !lower;
    default: return !(upper || lower);
  }
}

// Digits, '$' and '_' are allowed after the first character but not as the first: in an upper-case
// dialect A1 needs no quotes, while 1A and _A do.
bool TSQLInfo::CharNeedsQuotes(char ch, TIdentCase identCase) const {
  if (ch == '$' || ch == '_' || (ch >= '0' && ch <= '9')) return false;
  return FirstCharNeedsQuotes(ch, identCase);
}

std::string TSQLInfo::Quote(std::string_view name, char left, char right) const {
  // A name that is already one quoted identifier is returned as it is, so quoting twice does no
  // harm. This test uses the dialect's own quote characters, not the two passed in.
  if (IsQuoted(name)) return std::string(name);
  std::string result;
  result.reserve(name.size() + 2);
  result += left;
  for (char ch : name) {
    result += ch;
    // With '"' as the quote, a"b becomes "a""b"; without the doubling the inner quote would end
    // the identifier early.
    if (ch == right) result += right;
  }
  result += right;
  return result;
}

std::string TSQLInfo::UnQuote(std::string_view name) const {
  if (!IsQuoted(name)) return std::string(name);
  const char right = RightQuote();
  std::string result;
  std::string_view inner = name.substr(1, name.size() - 2);
  for (size_t i = 0; i < inner.size(); ++i) {
    result += inner[i];
    // IsQuoted has established that each right quote in here has its twin next to it, so skipping
    // one character drops the twin and stays in range.
    if (inner[i] == right) ++i;  // the second of a doubled quote
  }
  return result;
}

bool TSQLInfo::IsQuoted(std::string_view name) const {
  const char left = LeftQuote(), right = RightQuote();
  // The length test keeps a lone quote character from passing as both the opening and the closing
  // quote.
  if (name.size() < 2 || name.front() != left || name.back() != right) return false;
  std::string_view inner = name.substr(1, name.size() - 2);
  for (size_t i = 0; i < inner.size(); ++i) {
    if (inner[i] != right) continue;
    // A single right quote inside means the text is more than one identifier. For "a"."b" the
    // quote after a is followed by '.', so the answer is false and the name can still be split at
    // its dot.
    if (i + 1 >= inner.size() || inner[i + 1] != right) return false;
    ++i;
  }
  return true;
}

// Decides by characters alone, without looking up keywords. An empty name needs no quotes.
bool TSQLInfo::QuotesNeeded(std::string_view name) const {
  if (name.empty()) return false;
  const TIdentCase identCase = IdentCase();
  if (FirstCharNeedsQuotes(name[0], identCase)) return true;
  for (size_t i = 1; i < name.size(); ++i)
    if (CharNeedsQuotes(name[i], identCase)) return true;
  return false;
}

std::string TSQLInfo::NormalizeName(std::string_view name, bool quoteNames,
                                    bool unquoteNames) const {
  return NormalizeNameWithQuotes(name, LeftQuote(), RightQuote(), quoteNames, unquoteNames);
}

// Splits a dotted name at the first separator outside quotes, normalises both sides by recursion
// and joins them again. With neither flag, names are folded to the dialect's case and quoted where
// their characters demand it; quoteNames alone quotes each part and keeps its case; unquoteNames
// alone gives plain text; both together quote just the parts that need it. In an upper-case
// dialect without flags, emp."Id" becomes EMP."Id".
std::string TSQLInfo::NormalizeNameWithQuotes(std::string_view name, char left, char right,
                                              bool quoteNames, bool unquoteNames) const {
  if (name.empty()) return {};
  size_t sep = std::string_view::npos;
  if (name.front() == left) {
    // The closing quote followed by '.': a doubled quote inside the name is skipped.
    for (size_t i = 1; i < name.size(); ++i) {
      if (name[i] != right) continue;
      if (i + 1 < name.size() && name[i + 1] == right) {
        ++i;
        continue;
      }
      if (i + 1 < name.size() && name[i + 1] == '.') sep = i + 1;
      break;
    }
  } else {
    sep = name.find('.');
  }
  if (sep != std::string_view::npos) {
    return NormalizeNameWithQuotes(name.substr(0, sep), left, right, quoteNames, unquoteNames) +
           "." +
           NormalizeNameWithQuotes(name.substr(sep + 1), left, right, quoteNames, unquoteNames);
  }
  std::string part(name);
  const bool quoted = IsQuoted(part);
  // Folding comes before the QuotesNeeded test: in an upper-case dialect emp must become EMP
  // first, or its small letters would cause it to be quoted. A quoted name keeps its case, because
  // there the case is significant.
  if (!quoteNames && !quoted) {
    if (IdentCase() == identUpper)
      part = AsciiUpperCase(part);
    else if (IdentCase() == identLower)
      part = AsciiLowerCase(part);
  }
  // A part that arrived quoted normally ends here too: its leading quote character makes
  // QuotesNeeded true, and Quote hands it back unchanged.
  if (!unquoteNames && (quoteNames || QuotesNeeded(part))) return Quote(part, left, right);
  std::string plain = UnQuote(part);
  if (quoteNames && QuotesNeeded(plain)) return Quote(plain, left, right);
  return plain;
}

// Scans from the right, so that the last part is always the name, however many qualifiers precede
// it: cat.sch."a.b" gives Name "a.b" with its quotes, Schema sch and Catalog cat. Beyond three
// parts, the leftmost ones are dropped.
TSQLObjectName TSQLInfo::SplitObjectName(std::string_view name) const {
  TSQLObjectName result;
  std::string* parts[] = {&result.Name, &result.Schema, &result.Catalog};
  int found = 0;
  const char left = LeftQuote(), right = RightQuote();
  bool inQuotes = false;
  size_t end = name.size();  // end of the part being scanned (exclusive)
  // The decrement sits in the condition because i is unsigned; with an empty name the loop does
  // not run and Name stays empty.
  for (size_t i = name.size(); i-- > 0;) {
    const char ch = name[i];
    // Going backwards, the right quote is met first and opens the quoted stretch. When both quotes
    // are the same character, a doubled one closes and reopens it at once, so dots inside stay
    // protected.
    if (!inQuotes && ch == right) {
      inQuotes = true;
    } else if (inQuotes && ch == left) {
      inQuotes = false;
    } else if (!inQuotes && ch == '.') {
      if (found < 3) *parts[found] = std::string(name.substr(i + 1, end - i - 1));
      ++found;
      end = i;
    }
  }
  if (found < 3) *parts[found] = std::string(name.substr(0, end));
  return result;
}

namespace {

std::unique_ptr<TSQLParser> MakeLexer(TSQLParserClass parserClass, const std::string& sql) {
  TRAVO_ASSERT(parserClass != nullptr);
  auto parser = parserClass(sql);
  parser->OmitBlank = true;
  parser->OmitComment = true;
  return parser;
}

// Codes from 100 up count as names too, so a keyword can be used as a table name. Callers have to
// rule out the clause and join words themselves.
bool IsNameLexem(TLexemCode code) { return code == lxIdentifier || code >= 100; }

// Finds the first of the codes outside parentheses; the lexer stands after it. 0 when none.
TLexemCode FindOutside(TSQLParser& parser, std::initializer_list<TLexemCode> codes) {
  return parser.ToLexemOf(codes);
}

}  // namespace

// Each pass of the outer loop takes one table reference, then skips to the next separator. FROM a
// x JOIN b ON a.id = b.id, c yields a with alias x, then b, then c. A top-level list ends at a
// clause word, a nested one at its closing parenthesis, and both end with the text.
void TSQLInfo::ReadTableList(TSQLParser& parser, TCRTablesInfo& tablesInfo, bool nested) const {
  std::string lexem;
  TLexemCode code = parser.GetNext(lexem);
  while (code != lxEndOfText) {
    // The parenthesis is left consumed; a caller reading a nested list goes on with the lexem
    // after it.
    if (code == lxRightParen) return;
    if (!nested && parser.IsClauseLexem(code)) return;
    if (code == lxComma || code == lxFull || code == lxInner || code == lxJoin ||
        code == lxLeft || code == lxOuter || code == lxRight) {
      code = parser.GetNext(lexem);
      continue;
    }
    if (code == lxLeftParen) {
      std::string next;
      TLexemCode after = parser.GetNext(next);
      // Tables inside a sub-query belong to that query and are not listed. Counting depth finds
      // the matching parenthesis even when the sub-query holds parentheses of its own.
      if (after == lxSelect || after == lxWith) {
        // A sub-query: skip to its closing parenthesis.
        int depth = 1;
        while (depth > 0 && after != lxEndOfText) {
          after = parser.GetNext(next);
          if (after == lxLeftParen) ++depth;
          if (after == lxRightParen) --depth;
        }
      } else {
        // The lexem just looked at is the first of the nested list, and the recursive call expects
        // to read it itself.
        parser.Back();
        ReadTableList(parser, tablesInfo, true);
      }
      // For a derived table this lexem is often its alias, which the skipping loop below passes
      // over without recording.
      code = parser.GetNext(lexem);
    } else {
      // A table reference.
      if (IsTablePrefixKeyword() && code == 133) code = parser.GetNext(lexem);
      std::string tableName;
      while (IsNameLexem(code) || code == lxPoint) {
        // Two names in a row without a dot between them end the table name: in s.t x the name is
        // s.t, and x is left for the alias step.
        if (code != lxPoint && !tableName.empty() && tableName.back() != '.') break;
        if (code >= 100 && parser.IsClauseLexem(code)) break;
        if (code == lxJoin || code == lxOn || code == lxInner || code == lxLeft ||
            code == lxRight || code == lxFull || code == lxOuter || code == lxAs)
          break;
        tableName += lexem;
        code = parser.GetNext(lexem);
      }
      if (!tableName.empty()) {
        if (IsAsBeforeTableAlias() && code == lxAs) code = parser.GetNext(lexem);
        // A dialect can consume its own syntax here. It may move the lexer on and change the name,
        // so code and lexem must be current again when it returns.
        ParseTableSuffix(parser, code, lexem, tableName);
        std::string alias;
        if (code == lxIdentifier ||
            (code >= 100 && code != lxFull && code != lxInner && code != lxJoin &&
             code != lxLeft && code != lxOn && code != lxRight && code != lxOuter &&
             !parser.IsClauseLexem(code))) {
          alias = lexem;
          code = parser.GetNext(lexem);
        }
        // A name followed by '(' is taken as a function call and not listed; the skipping loop
        // then steps over its arguments.
        if (code != lxLeftParen) {
          std::string name = NormalizeName(tableName, false, false);
          std::string normAlias = NormalizeName(alias, false, false);
          // Repeated references are listed once. As the alias is not required to match, FROM t, t
          // x gives a single entry, while FROM t x, t y gives two.
          if (tablesInfo.FindByNameAndAlias(name, normAlias, false) == nullptr) {
            TCRTableInfo* info = tablesInfo.Add();
            info->SetTableName(name);
            info->SetTableAlias(normAlias);
          }
        }
      }
    }
    // Skip to the next table reference.
    int depth = 0;
    // Join conditions and leftover lexems are passed over here. Separators count at depth 0 alone,
    // so the comma in ON f(a, b) = 1 does not start a new table. Reading on from an unrecognised
    // lexem also keeps the outer loop moving when no table name was found.
    while (code != lxEndOfText) {
      if (code == lxLeftParen) {
        ++depth;
      } else if (code == lxRightParen) {
        // An unmatched closing parenthesis ends the list being read, which is how a nested call
        // normally finishes.
        if (depth == 0) return;
        --depth;
      } else if (depth == 0) {
        if (code == lxComma || code == lxJoin || code == lxFull || code == lxInner ||
            code == lxLeft || code == lxRight || code == lxOuter)
          break;
        if (!nested && parser.IsClauseLexem(code)) return;
      }
      code = parser.GetNext(lexem);
    }
  }
}

// Adds the tables of the main SELECT to the list without clearing it first. A statement without a
// SELECT or FROM outside parentheses adds nothing.
void TSQLInfo::ParseTablesInfo(const std::string& sql, TCRTablesInfo& tablesInfo) const {
  TRAVO_ASSERT(ParserClass != nullptr);
  auto parser = MakeLexer(ParserClass, sql);
  tablesInfo.BeginUpdate();
  // A guard object closes the update, so the early returns and an exception from the lexer cannot
  // leave the list stuck in update mode.
  struct TEnd {
    TCRTablesInfo& t;
    ~TEnd() { t.EndUpdate(); }
  } end{tablesInfo};
  TLexemCode code = FindOutside(*parser, {lxWith, lxSelect});
  // After WITH, the search goes on for a SELECT outside parentheses. This passes over the
  // bracketed queries of the WITH list and reaches the main one.
  if (code == lxWith) code = FindOutside(*parser, {lxSelect});
  if (code != lxSelect) return;
  if (FindOutside(*parser, {lxFrom}) != lxFrom) return;
  ReadTableList(*parser, tablesInfo, false);
}

// Appends one entry per item of the main select list. An entry holds either a column name with its
// table or an expression, and in both cases perhaps an alias. An item starts out as a column
// reference and becomes an expression as soon as something is left over before the comma or FROM.
void TSQLInfo::ParseColumnsInfo(const std::string& sql, TCRColumnsInfo& columnsInfo) const {
  TRAVO_ASSERT(ParserClass != nullptr);
  auto parser = MakeLexer(ParserClass, sql);
  std::string lexem;
  TLexemCode code = FindOutside(*parser, {lxWith, lxSelect});
  // Steps back so that the next search meets the same SELECT again; after WITH the lexer must go
  // forward instead.
  if (code != lxWith) parser->Back();
  if (FindOutside(*parser, {lxSelect}) != lxSelect) return;
  code = parser->GetNext(lexem);
  bool more = true;
  while (more && code != lxEndOfText) {
    while (parser->IsSelectModifier(code)) code = parser->GetNext(lexem);
    std::string column, table, expression, alias;
    bool isExpression = false;
    if ((code == lxIdentifier || code == lxAsterisk || code >= 100) && code != lxFrom) {
      column = lexem;
      code = parser->GetNext(lexem);
      // Each dot moves the name read so far into the qualifier. For c.s.t.id the table grows from
      // c to c.s to c.s.t, and the column ends as id.
      for (int dots = 0; dots < 3 && code == lxPoint; ++dots) {
        std::string part;
        TLexemCode next = parser->GetNext(part);
        if (!(next == lxIdentifier || next == lxAsterisk || next >= 100)) {
          // No name follows the dot, so that lexem is given back. The dot is still the current
          // lexem and makes the item an expression below.
          parser->Back();
          break;
        }
        table = table.empty() ? column : table + "." + column;
        column = part;
        code = parser->GetNext(lexem);
      }
      ColumnParsed(*parser, code, lexem);
      if (code == lxAs) code = parser->GetNext(lexem);
      if ((code == lxIdentifier || code >= 100) && code != lxFrom) {
        alias = lexem;
        code = parser->GetNext(lexem);
      }
    }
    // The rest of the item up to ',' or FROM at depth 0.
    int depth = 0;
    TLexemCode prev = 0;
    while (code != lxEndOfText) {
      // FROM and commas inside parentheses belong to the expression, as in extract(year from d).
      if (depth == 0 && (code == lxComma || code == lxFrom)) break;
      // The first leftover lexem turns the item into an expression. What was read as qualifier,
      // column and alias becomes its beginning, because none of it can be trusted in those roles
      // any more.
      if (!isExpression) {
        isExpression = true;
        expression = table.empty() ? column : table + "." + column;
        if (!alias.empty()) expression += alias;
        alias.clear();
      }
      if (code == lxLeftParen) ++depth;
      if (code == lxRightParen) --depth;
      // An AS outside parentheses introduces the alias and is kept out of the expression; one
      // inside, as in a cast, stays part of it.
      if (depth == 0 && code == lxAs) {
        prev = code;
        code = parser->GetNext(lexem);
        continue;
      }
      // A name right after a finished operand may be the alias, so it is held back. If more lexems
      // follow, it goes back into the expression. For f(a) x the expression grows to f(a), and x,
      // coming after ')', remains as the alias.
      if (depth == 0 && (code == lxIdentifier || code >= 100) &&
          (prev == lxIdentifier || prev == lxNumber || prev == lxString || prev >= 100 ||
           prev == lxRightParen || prev == lxAs)) {
        if (!alias.empty()) expression += alias;
        alias = lexem;
      } else {
        if (!alias.empty()) {
          expression += alias;
          alias.clear();
        }
        expression += lexem;
      }
      prev = code;
      code = parser->GetNext(lexem);
    }
    // A bare NULL looks like a column name to the code above but is a value. With a qualifier it
    // stays a column.
    if (!isExpression && table.empty() && parser->IsNullWord(column)) {
      isExpression = true;
      expression = column;
    }
    auto info = std::make_unique<TCRColumnInfo>();
    if (isExpression) {
      info->Expression = expression;
    } else {
      info->Name = NormalizeName(column, false, true);
      info->Table = NormalizeName(table, false, true);
    }
    // No match against the table list is made here; -1 marks the index as unset.
    info->TableIndex = -1;
    info->Alias = NormalizeName(alias, false, true);
    columnsInfo.Add(std::move(info));
    if (code == lxComma) {
      code = parser->GetNext(lexem);
    } else {
      more = false;
    }
  }
}

std::string TSQLInfo::NamesToList(const std::vector<std::string>& list, bool normalize,
                                  std::string_view separator) const {
  std::string result;
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) result += separator;
    result += normalize ? NormalizeName(list[i], false, false) : list[i];
  }
  return result;
}

// The old contents of list are dropped before text is read, so text must not point into one of its
// strings. Commas and semicolons both separate, and empty pieces are skipped: "a, b;;c" gives a, b
// and c.
void TSQLInfo::NamesFromList(std::string_view text, std::vector<std::string>& list,
                             bool normalize) const {
  list.clear();
  std::string trimmed = TrimText(text);
  size_t start = 0;
  // The loop runs one step past the last character so that the final piece is closed like the
  // others.
  for (size_t i = 0; i <= trimmed.size(); ++i) {
    if (i < trimmed.size() && trimmed[i] != ',' && trimmed[i] != ';') continue;
    std::string piece = TrimText(std::string_view(trimmed).substr(start, i - start));
    if (normalize) piece = NormalizeName(piece, false, true);
    if (!piece.empty()) list.push_back(std::move(piece));
    start = i + 1;
  }
}

TSQLInfo& DefaultSQLInfo() {
  static TSQLInfo info(nullptr);
  return info;
}

// Meant to be called repeatedly with the same pos. For "ID; NAME", pos 1 returns ID and moves to
// 4, then NAME is returned and pos becomes 9, past the 8 characters. Test pos against the length
// to find the end: an empty result can also come from two semicolons in a row.
std::string ExtractFieldName(std::string_view text, size_t& pos) {
  if (pos < 1) pos = 1;
  if (pos > text.size()) {
    pos = text.size() + 1;
    return {};
  }
  size_t start = pos - 1;
  size_t semi = text.find(';', start);
  size_t end = semi == std::string_view::npos ? text.size() : semi;
  pos = semi == std::string_view::npos ? text.size() + 1 : semi + 2;
  return TrimText(text.substr(start, end - start));
}

// =============================================================================================
// Transactions

bool TCRTransaction::AddConnection(TCRConnection* connection) {
  // A connection is added at most once, which is why RemoveConnection can stop after erasing one
  // match.
  if (std::find(Connections.begin(), Connections.end(), connection) != Connections.end())
    return false;
  Connections.push_back(connection);
  return true;
}

bool TCRTransaction::RemoveConnection(TCRConnection* connection) {
  auto it = std::find(Connections.begin(), Connections.end(), connection);
  if (it == Connections.end()) return false;
  Connections.erase(it);
  return true;
}

TCRConnection* TCRTransaction::GetConnection(int index) const {
  if (index < 0 || index >= ConnectionCount()) RaiseListIndexError(index);
  return Connections[static_cast<size_t>(index)];
}

bool TCRTransaction::SetProp(int code, const Variant& value) {
  switch (code) {
    case pkIsolationLevel:
      IsolationLevel = static_cast<uint8_t>(value.AsInteger() & 0xFF);
      return true;
    case 23:
      Prop23 = value.AsBoolean();
      return true;
    default:
      RaiseUnknownProp(code);
  }
}

bool TCRTransaction::GetProp(int code, Variant& value) {
  value.Clear();
  switch (code) {
    case pkIsolationLevel:
      value = static_cast<int32_t>(IsolationLevel);
      return true;
    case 23:
      value = Prop23;
      return true;
    default:
      RaiseUnknownProp(code);
  }
}

// Takes over the source's transaction state. If the source is in a transaction, this object is
// marked as not native; the mark is not set back here when it is not.
void TCRTransaction::AssignConnect(TCRTransaction* source) {
  InTransaction = source->InTransaction;
  if (InTransaction) NativeTransaction = false;
}

void TCRTransaction::StartTransaction() { RaiseAssertion(SMustBeOverrided, "CRAccess", __LINE__); }
void TCRTransaction::Commit() { RaiseAssertion(SMustBeOverrided, "CRAccess", __LINE__); }
void TCRTransaction::Rollback() { RaiseAssertion(SMustBeOverrided, "CRAccess", __LINE__); }
// Unlike the three above, which fail with an assertion, the operations from here on raise an
// ordinary exception saying the database does not support them.
void TCRTransaction::CommitAfterStatement() { throw Exception(SOperationNotSupported); }
void TCRTransaction::Savepoint(const std::string&) { throw Exception(SOperationNotSupported); }
void TCRTransaction::ReleaseSavepoint(const std::string&) {
  throw Exception(SOperationNotSupported);
}
void TCRTransaction::RollbackToSavepoint(const std::string&) {
  throw Exception(SOperationNotSupported);
}

void TCRTransaction::CheckInactive() const {
  // Asks through the virtual getter, so a provider that tracks the state itself is respected.
  if (GetInTransaction()) throw Exception(SCantPerformOnActive);
}

void TCRTransaction::CheckActive() const {
  if (!GetInTransaction()) throw Exception(SCantPerformOnInactive);
}

// =============================================================================================
// Connections

TCRConnection::~TCRConnection() {
  // Destroyed while lent out: the pool must not go on counting it as handed out.
  if (Pool) {
    // The member is emptied first, and the local share keeps the pool alive during the call. The
    // provider's part of the object is already destroyed by now, so virtual calls on it reach the
    // base versions.
    std::shared_ptr<TCRConnectionPoolLink> pool = std::move(Pool);
    pool->ConnectionDestroyed(this);
  }
}

void TCRConnection::Init() {
  // NewTransaction and CreateMapRules are virtual. From the base constructor the provider's
  // versions would not be reached, and the base NewTransaction raises.
  InternalTransaction = NewTransaction();
  InternalTransaction->AddConnection(this);
  MapRules = CreateMapRules();
}

void TCRConnection::EnlistInDistributedTransaction() { throw Exception(SMSDTCNotSupported); }
void TCRConnection::LeaveDistributedTransaction() { throw Exception(SMSDTCNotSupported); }

// A provider can be instantiated without overriding these; calling one it left out raises at run
// time.
const TCRCommandClass& TCRConnection::GetCommandClass() const { RaiseAbstractError(); }
std::unique_ptr<TCRRecordSet> TCRConnection::NewRecordSet() { RaiseAbstractError(); }
std::unique_ptr<TCRTransaction> TCRConnection::NewTransaction() { RaiseAbstractError(); }
std::unique_ptr<TCRLoader> TCRConnection::NewLoader() { RaiseAbstractError(); }
std::unique_ptr<TCRMetaData> TCRConnection::NewMetaData() { RaiseAbstractError(); }
void TCRConnection::Disconnect() { RaiseAbstractError(); }
void TCRConnection::Ping() { RaiseAbstractError(); }
void TCRConnection::AssignConnect(TCRConnection*) { RaiseAbstractError(); }
bool TCRConnection::CheckIsValid() { RaiseAbstractError(); }
std::string TCRConnection::GetServerVersion() { RaiseAbstractError(); }
std::string TCRConnection::GetServerVersionFull() { RaiseAbstractError(); }
std::string TCRConnection::GetClientVersion() { RaiseAbstractError(); }

void TCRConnection::RaiseNotSupported() { throw Exception(SOperationNotSupported); }

// Notes the time and marks the connection valid. It neither reads the string nor sets Connected.
void TCRConnection::Connect(const std::string&) {
  ConnectTickCount = GetTickCount();
  IsValid = true;
}

// The dialect is created on first use, when the provider's command class can be reached, and then
// kept for later calls.
TSQLInfo& TCRConnection::GetSQLInfo() {
  if (!SQLInfo) SQLInfo = CreateSQLInfo();
  return *SQLInfo;
}

std::unique_ptr<TCRCommand> TCRConnection::CreateInternalCommand() {
  auto command = GetInternalCommandClass().NewCommand();
  command->SetConnection(this);
  command->Component = Component;
  InitInternalCommand(command.get());
  return command;
}

// Takes the cached command out of its slot, so a second caller, or a nested ExecSQL, finds the
// slot empty and gets a command of its own. CheckCommand runs with the lock held and must not
// acquire or release an internal command, since the mutex is not recursive.
std::unique_ptr<TCRCommand> TCRConnection::AcquireInternalCommand() {
  std::unique_ptr<TCRCommand> stale;
  {
    std::lock_guard<std::mutex> guard(FLock);
    if (InternalCommand && CheckCommand(InternalCommand.get())) return std::move(InternalCommand);
    stale = std::move(InternalCommand);
  }
  // A rejected command is destroyed after the lock is released, so its destructor cannot block on
  // FLock.
  stale.reset();
  return CreateInternalCommand();
}

// The cache holds a single command. If the slot is already filled, this one is freed when surplus
// goes out of scope, after the lock is released. The caller's pointer is empty afterwards either
// way.
void TCRConnection::ReleaseInternalCommand(std::unique_ptr<TCRCommand>& command) {
  if (!command) return;
  std::unique_ptr<TCRCommand> surplus;
  {
    std::lock_guard<std::mutex> guard(FLock);
    if (!InternalCommand)
      InternalCommand = std::move(command);
    else
      surplus = std::move(command);
  }
}

void TCRConnection::ExecSQL(const std::string& sql) {
  std::unique_ptr<TCRCommand> command = AcquireInternalCommand();
  try {
    command->SetSQL(sql);
    command->Execute();
  } catch (...) {
    // The command goes back on failure as well, so an SQL error does not cost the connection its
    // cached command.
    ReleaseInternalCommand(command);
    throw;
  }
  ReleaseInternalCommand(command);
}

void TCRConnection::PrepareMetaDataRecordSet(TCRRecordSet* recordSet) {
  recordSet->SetProp(pkStringsInline, false);
  recordSet->SetProp(pkKeepLongStrings, true);
  recordSet->SetProp(pkFetchAll, true);
}

// Copies settings, not state: the open connection, transaction, dialect, cached command and pool
// share stay as they are, and so do AutoCommit and IsolationLevel. The fields are written
// directly, so a provider's overridden setters do not run.
void TCRConnection::Assign(const TCRConnection& source) {
  Server = source.Server;
  Username = source.Username;
  Password = source.Password;
  NumericAsCurrency = source.NumericAsCurrency;
  NumericAsBCD = source.NumericAsBCD;
  Prop47 = source.Prop47;
  TimeKind = source.TimeKind;
  OnError = source.OnError;
  IOHandler = source.IOHandler;
  source.HttpOptions.AssignTo(HttpOptions);
  source.ProxyOptions.AssignTo(ProxyOptions);
  source.SSLOptions.AssignTo(SSLOptions);
}

bool TCRConnection::ReturnToPool() {
  TRAVO_ASSERT(Pool != nullptr);
  // The hook and component belong to the borrower and are cleared before the pool can lend the
  // connection to someone else.
  OnError = nullptr;
  Component = nullptr;
  // The pool clears Pool; this share keeps it alive until it has finished with the connection.
  std::shared_ptr<TCRConnectionPoolLink> pool = Pool;
  // Read before: once kept, the connection belongs to the pool, whose validation may free it.
  TCRIOHandlerLink* ioHandler = IOHandler;
  const bool kept = pool->ReturnConnection(this);
  if (kept && ioHandler != nullptr) ioHandler->RegisterClient(this);
  return kept;
}

// Asks OnError what to do and retries as long as it wants. Say the hook requests a reconnect and
// Connect fails: the hook is called again with attempt 1, and if Connect now works the loop ends,
// or EFailOver is thrown when reexecute is set. Without a hook, nothing happens.
void TCRConnection::ProcessFailOver(const Exception& e, bool& fail) {
  // Errors raised while the hook, Disconnect or Connect runs may lead back here; the flag makes
  // such a nested call return at once.
  if (InProcessError) return;
  int attempt = 0;
  for (;;) {
    // The request is off at first but stays on for later attempts, so a hook has to clear it to
    // stop the retries.
    bool reconnect = attempt > 0;
    bool reexecute = false;
    bool flag = false;
    if (OnError) {
      InProcessError = true;
      try {
        OnError(e, fail, reconnect, reexecute, attempt, flag);
      } catch (...) {
        InProcessError = false;
        throw;
      }
      InProcessError = false;
    }
    if (reconnect) {
      Reconnected = false;
      InProcessError = true;
      // The old link is dropped once, before the first attempt. Property 4 is put back on both
      // paths, and a failing Disconnect is ignored because Connect is tried regardless.
      if (attempt == 0) {
        try {
          Variant saved;
          GetProp(4, saved);
          SetProp(4, int32_t{1});
          try {
            Disconnect();
          } catch (...) {
            SetProp(4, saved);
            throw;
          }
          SetProp(4, saved);
        } catch (...) {
        }
      }
      try {
        Connect("");
        if (OnReconnected) OnReconnected();
        // Set after OnReconnected, so a failure in that handler counts as a failed attempt and the
        // loop asks the hook again.
        Reconnected = true;
      } catch (...) {
      }
      InProcessError = false;
      if (Reconnected && reexecute) throw EFailOver(flag);
      ++attempt;
    }
    // Reached when the hook gives up after at least one failed attempt. Connected reads true while
    // the handler runs and is false afterwards, whatever the handler did.
    if (!reconnect && attempt > 0 && !Reconnected && OnConnectionLost) {
      InProcessError = true;
      Connected = true;
      try {
        OnConnectionLost();
      } catch (...) {
      }
      Connected = false;
      InProcessError = false;
    }
    if (!reconnect || Reconnected) break;
  }
}

bool TCRConnection::SetProp(int code, const Variant& value) {
  // The transport holders answer their own codes (50-69).
  if (HttpOptions.SetProp(code, value) || ProxyOptions.SetProp(code, value) ||
      SSLOptions.SetProp(code, value))
    return true;
  switch (code) {
    // These go through the virtual setters, so a provider that overrides them sees values set by
    // code too.
    case pkUsername: SetUsername(value.AsString()); return true;
    case pkPassword: SetPassword(value.AsString()); return true;
    case pkServer: SetServer(value.AsString()); return true;
    // Accepted and ignored, so setting one of these on a provider without such an option does not
    // raise.
    case 4: case pkDatabase: case 25: return true;
    case pkAutoTransactions: AutoCommit = value.AsBoolean(); return true;
    case pkConvertEOL: ConvertEOL = value.AsBoolean(); return true;
    case 19: Prop19 = value.AsBoolean(); return true;
    case pkNumericAsCurrency: NumericAsCurrency = value.AsBoolean(); return true;
    case pkNumericAsBCD: NumericAsBCD = value.AsBoolean(); return true;
    case 47: Prop47 = value.AsBoolean(); return true;
    case pkIsolationLevel:
      SetIsolationLevel(static_cast<uint8_t>(value.AsInteger() & 0xFF));
      return true;
    case pkDefaultSortType:
      DefaultSortType = static_cast<uint8_t>(value.AsInteger() & 0xFF);
      return true;
    case pkTimeKind: TimeKind = static_cast<uint8_t>(value.AsInteger() & 0xFF); return true;
    default:
      RaiseUnknownProp(code);
  }
}

bool TCRConnection::GetProp(int code, Variant& value) {
  // The result is cleared before the lookup, so an unknown code raises without leaving the
  // caller's old value in place.
  value.Clear();
  // The transport holders answer their own codes (50-69).
  if (HttpOptions.GetProp(code, value) || ProxyOptions.GetProp(code, value) ||
      SSLOptions.GetProp(code, value))
    return true;
  switch (code) {
    case pkUsername: value = Username; return true;
    case pkPassword: value = Password; return true;
    case pkServer: value = Server; return true;
    case pkAutoTransactions: value = AutoCommit; return true;
    case pkIsolationLevel: value = static_cast<int32_t>(IsolationLevel); return true;
    case 47: value = Prop47; return true;
    case pkTimeKind: value = static_cast<int32_t>(TimeKind); return true;
    // Fixed answers for a provider that has nothing better to report. ProcessFailOver reads code 4
    // this way before it changes it.
    case 4: case pkMaxStringSize: case pkLastInsertId: value = int32_t{0}; return true;
    default:
      RaiseUnknownProp(code);
  }
}

}  // namespace travo
