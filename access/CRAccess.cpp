#include "access/CRAccess.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "foundation/CLRClasses.h"
#include "foundation/CRFunctions.h"
#include "platform/Endian.h"
#include "platform/Format.h"
#include "platform/Locale.h"
#include "platform/SysUtils.h"

namespace travo {

namespace {

bool IsTrimChar(char ch) { return static_cast<unsigned char>(ch) <= ' '; }

bool IsBlankText(std::string_view s) { return std::all_of(s.begin(), s.end(), IsTrimChar); }

std::string TrimText(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && IsTrimChar(s[b])) ++b;
  while (e > b && IsTrimChar(s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}


}  // namespace

[[noreturn]] void RaiseUnknownProp(int code) {
  RaiseAssertion(std::to_string(code).c_str(), "CRAccess", __LINE__);
}

// =============================================================================================
// Dialect

void TCRTableInfo::SetTableName(std::string name) {
  FTableName = std::move(name);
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

void TCRTablesInfo::EndUpdate() {
  --FUpdateCount;
  RebuildIndexes();
}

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
  RebuildIndexes();
}

TCRTableInfo* TCRTablesInfo::GetItem(int index) const {
  if (index < 0 || index >= Count())
    throw Exception(Format(STablesInfoIndexOutOfBounds, {index}));
  return FItems[static_cast<size_t>(index)].get();
}

bool TCRTablesInfo::Equal(std::string_view a, std::string_view b) const {
  return FCaseSensitive ? a == b : CompareKeys(a, b) == 0;
}

int TCRTablesInfo::Compare(std::string_view a, std::string_view b) const {
  return FCaseSensitive ? a.compare(b) : CompareKeys(a, b);
}

void TCRTablesInfo::Changed() {
  if (FUpdateCount == 0) RebuildIndexes();
}

void TCRTablesInfo::RebuildIndexes() {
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
  if (FUpdateCount > 0) {
    for (int i = 0; i < Count(); ++i)
      if (Equal(keyOf(i), key)) return i;
    return -1;
  }
  const auto& index = byAlias ? FAliasIndex : FNameIndex;
  // The stable sort keeps equal keys in list order, so the lower bound is the first of them.
  auto it = std::lower_bound(index.begin(), index.end(), key,
                             [&](int i, std::string_view k) { return Compare(keyOf(i), k) < 0; });
  if (it != index.end() && Equal(keyOf(*it), key)) return *it;
  return -1;
}

int TCRTablesInfo::IndexByName(std::string_view name) const { return IndexBy(name, false); }
int TCRTablesInfo::IndexByAlias(std::string_view alias) const { return IndexBy(alias, true); }

TCRTableInfo* TCRTablesInfo::FindByName(std::string_view name) const {
  int i = IndexByName(name);
  return i >= 0 ? FItems[static_cast<size_t>(i)].get() : nullptr;
}

TCRTableInfo* TCRTablesInfo::FindByNameAndAlias(std::string_view name, std::string_view alias,
                                                bool aliasRequired) const {
  for (const auto& item : FItems) {
    if (!Equal(item->TableName(), name)) continue;
    if (Equal(item->TableAlias(), alias) || (!aliasRequired && item->TableAlias().empty()))
      return item.get();
  }
  return nullptr;
}

bool TSQLInfo::FirstCharNeedsQuotes(char ch, TIdentCase identCase) const {
  const bool upper = ch >= 'A' && ch <= 'Z';
  const bool lower = ch >= 'a' && ch <= 'z';
  switch (identCase) {
    case identUpper: return !upper;
    case identLower: return !lower;
    default: return !(upper || lower);
  }
}

bool TSQLInfo::CharNeedsQuotes(char ch, TIdentCase identCase) const {
  if (ch == '$' || ch == '_' || (ch >= '0' && ch <= '9')) return false;
  return FirstCharNeedsQuotes(ch, identCase);
}

std::string TSQLInfo::Quote(std::string_view name, char left, char right) const {
  if (IsQuoted(name)) return std::string(name);
  std::string result;
  result.reserve(name.size() + 2);
  result += left;
  for (char ch : name) {
    result += ch;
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
    if (inner[i] == right) ++i;  // the second of a doubled quote
  }
  return result;
}

bool TSQLInfo::IsQuoted(std::string_view name) const {
  const char left = LeftQuote(), right = RightQuote();
  if (name.size() < 2 || name.front() != left || name.back() != right) return false;
  std::string_view inner = name.substr(1, name.size() - 2);
  for (size_t i = 0; i < inner.size(); ++i) {
    if (inner[i] != right) continue;
    if (i + 1 >= inner.size() || inner[i + 1] != right) return false;
    ++i;
  }
  return true;
}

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
  if (!quoteNames && !quoted) {
    if (IdentCase() == identUpper)
      part = AsciiUpperCase(part);
    else if (IdentCase() == identLower)
      part = AsciiLowerCase(part);
  }
  if (!unquoteNames && (quoteNames || QuotesNeeded(part))) return Quote(part, left, right);
  std::string plain = UnQuote(part);
  if (quoteNames && QuotesNeeded(plain)) return Quote(plain, left, right);
  return plain;
}

TSQLObjectName TSQLInfo::SplitObjectName(std::string_view name) const {
  TSQLObjectName result;
  std::string* parts[] = {&result.Name, &result.Schema, &result.Catalog};
  int found = 0;
  const char left = LeftQuote(), right = RightQuote();
  bool inQuotes = false;
  size_t end = name.size();  // end of the part being scanned (exclusive)
  for (size_t i = name.size(); i-- > 0;) {
    const char ch = name[i];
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

bool IsNameLexem(TLexemCode code) { return code == lxIdentifier || code >= 100; }

// Finds the first of the codes outside parentheses; the lexer stands after it. 0 when none.
TLexemCode FindOutside(TSQLParser& parser, std::initializer_list<TLexemCode> codes) {
  return parser.ToLexemOf(codes);
}

}  // namespace

void TSQLInfo::ReadTableList(TSQLParser& parser, TCRTablesInfo& tablesInfo, bool nested) const {
  std::string lexem;
  TLexemCode code = parser.GetNext(lexem);
  while (code != lxEndOfText) {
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
      if (after == lxSelect || after == lxWith) {
        // A sub-query: skip to its closing parenthesis.
        int depth = 1;
        while (depth > 0 && after != lxEndOfText) {
          after = parser.GetNext(next);
          if (after == lxLeftParen) ++depth;
          if (after == lxRightParen) --depth;
        }
      } else {
        parser.Back();
        ReadTableList(parser, tablesInfo, true);
      }
      code = parser.GetNext(lexem);
    } else {
      // A table reference.
      if (IsTablePrefixKeyword() && code == 133) code = parser.GetNext(lexem);
      std::string tableName;
      while (IsNameLexem(code) || code == lxPoint) {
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
        ParseTableSuffix(parser, code, lexem, tableName);
        std::string alias;
        if (code == lxIdentifier ||
            (code >= 100 && code != lxFull && code != lxInner && code != lxJoin &&
             code != lxLeft && code != lxOn && code != lxRight && code != lxOuter &&
             !parser.IsClauseLexem(code))) {
          alias = lexem;
          code = parser.GetNext(lexem);
        }
        if (code != lxLeftParen) {
          std::string name = NormalizeName(tableName, false, false);
          std::string normAlias = NormalizeName(alias, false, false);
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
    while (code != lxEndOfText) {
      if (code == lxLeftParen) {
        ++depth;
      } else if (code == lxRightParen) {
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

void TSQLInfo::ParseTablesInfo(const std::string& sql, TCRTablesInfo& tablesInfo) const {
  TRAVO_ASSERT(ParserClass != nullptr);
  auto parser = MakeLexer(ParserClass, sql);
  tablesInfo.BeginUpdate();
  struct TEnd {
    TCRTablesInfo& t;
    ~TEnd() { t.EndUpdate(); }
  } end{tablesInfo};
  TLexemCode code = FindOutside(*parser, {lxWith, lxSelect});
  if (code == lxWith) code = FindOutside(*parser, {lxSelect});
  if (code != lxSelect) return;
  if (FindOutside(*parser, {lxFrom}) != lxFrom) return;
  ReadTableList(*parser, tablesInfo, false);
}

void TSQLInfo::ParseColumnsInfo(const std::string& sql, TCRColumnsInfo& columnsInfo) const {
  TRAVO_ASSERT(ParserClass != nullptr);
  auto parser = MakeLexer(ParserClass, sql);
  std::string lexem;
  TLexemCode code = FindOutside(*parser, {lxWith, lxSelect});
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
      for (int dots = 0; dots < 3 && code == lxPoint; ++dots) {
        std::string part;
        TLexemCode next = parser->GetNext(part);
        if (!(next == lxIdentifier || next == lxAsterisk || next >= 100)) {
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
      if (depth == 0 && (code == lxComma || code == lxFrom)) break;
      if (!isExpression) {
        isExpression = true;
        expression = table.empty() ? column : table + "." + column;
        if (!alias.empty()) expression += alias;
        alias.clear();
      }
      if (code == lxLeftParen) ++depth;
      if (code == lxRightParen) --depth;
      if (depth == 0 && code == lxAs) {
        prev = code;
        code = parser->GetNext(lexem);
        continue;
      }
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

void TSQLInfo::NamesFromList(std::string_view text, std::vector<std::string>& list,
                             bool normalize) const {
  list.clear();
  std::string trimmed = TrimText(text);
  size_t start = 0;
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

void TCRTransaction::AssignConnect(TCRTransaction* source) {
  InTransaction = source->InTransaction;
  if (InTransaction) NativeTransaction = false;
}

void TCRTransaction::StartTransaction() { RaiseAssertion(SMustBeOverrided, "CRAccess", __LINE__); }
void TCRTransaction::Commit() { RaiseAssertion(SMustBeOverrided, "CRAccess", __LINE__); }
void TCRTransaction::Rollback() { RaiseAssertion(SMustBeOverrided, "CRAccess", __LINE__); }
void TCRTransaction::CommitAfterStatement() { throw Exception(SOperationNotSupported); }
void TCRTransaction::Savepoint(const std::string&) { throw Exception(SOperationNotSupported); }
void TCRTransaction::ReleaseSavepoint(const std::string&) {
  throw Exception(SOperationNotSupported);
}
void TCRTransaction::RollbackToSavepoint(const std::string&) {
  throw Exception(SOperationNotSupported);
}

void TCRTransaction::CheckInactive() const {
  if (GetInTransaction()) throw Exception(SCantPerformOnActive);
}

void TCRTransaction::CheckActive() const {
  if (!GetInTransaction()) throw Exception(SCantPerformOnInactive);
}

// =============================================================================================
// Parameters

namespace {

bool IsBlobKind(TDataKind kind) {
  return kind == dkBlob || kind == dkText || kind == dkWText || kind == dkObject;
}

TSharedObject* ElementObject(const Variant& v) {
  return v.VType() == varByRef ? static_cast<TSharedObject*>(v.RefPointer()) : nullptr;
}

}  // namespace

TParamDesc::~TParamDesc() {
  try {
    FreeBlobs();
    FreeValues();
  } catch (...) {
  }
}

void TParamDesc::CheckRow(int row) const {
  if (row < 0 || (row > 0 && row >= ValueCount)) throw ERangeError(SArrayIndexOutOfRange);
}

Variant& TParamDesc::Element(int row) {
  if (ValueCount < 2 || !FValues) return Value;
  Detach();
  return (*FValues)[static_cast<size_t>(row)];
}

void TParamDesc::ReleaseElementObject(Variant& element) {
  if (TSharedObject* obj = ElementObject(element)) obj->Release();
  element.Clear();
}

void TParamDesc::Detach() {
  if (!FBorrowed || !FValues) return;
  // Writing through the parameter never changes the caller's array: the parameter takes its own
  // copy first, holding a reference of its own on every shared object in it.
  auto copy = std::make_shared<TParamValues>(*FValues);
  for (const Variant& element : *copy)
    if (TSharedObject* obj = ElementObject(element)) obj->AddRef();
  FValues = std::move(copy);
  FBorrowed = false;
}

void TParamDesc::AllocValues() {
  FBorrowed = false;
  if (ValueCount >= 2) FValues = std::make_shared<TParamValues>(static_cast<size_t>(ValueCount));
}

void TParamDesc::FreeValues() {
  FreeBlobs();
  if (FValues) {
    FValues.reset();  // drops this parameter's share only
    FBorrowed = false;
    Value.Clear();
  }
}

bool TParamDesc::GetItemNull(int row) const {
  if (ValueCount < 2 || !FValues) return GetNull();
  const Variant& element = (*FValues).at(static_cast<size_t>(row));
  if (IsBlobDataType()) {
    if (TSharedObject* obj = ElementObject(element)) {
      auto* blob = dynamic_cast<TBlob*>(obj);
      return blob == nullptr || blob->IsEmpty();
    }
  }
  return VarIsEmpty(element) || VarIsNull(element);
}

void TParamDesc::SetItemNull(int row, bool value) {
  if (!value) return;
  if (ValueCount < 2 || !FValues) {
    SetNull(true);
    return;
  }
  CheckRow(row);
  Variant& element = Element(row);
  if (IsBlobDataType()) {
    ReleaseElementObject(element);
    element = Variant::Null();
  } else {
    element = Variant::Null();
  }
}

TSharedObject* TParamDesc::GetItemObject(int row) const {
  return ElementObject(GetItemPtr(row));
}

void TParamDesc::SetItemObject(int row, TSharedObject* obj) {
  CheckRow(row);
  Variant& element = Element(row);
  if (ElementObject(element) == obj && obj != nullptr) return;
  if (&element == &Value && BlobObject && ElementObject(element) == BlobObject.get()) {
    BlobObject.Reset();
    element.Clear();
  } else {
    ReleaseElementObject(element);
  }
  if (obj == nullptr) {
    element = Variant::Null();
    return;
  }
  obj->AddRef();
  element = Variant::FromRef(varByRef, obj);
}

Variant TParamDesc::GetItemValue(int row) const { return GetItemPtr(row); }

void TParamDesc::SetItemValue(int row, const Variant& value) {
  CheckRow(row);
  Variant& element = Element(row);
  if (&element != &Value) ReleaseElementObject(element);
  element = OnEncrypt ? OnEncrypt(value) : value;
  if (ValueCount <= 1) IsNull = VarIsEmpty(value) || VarIsNull(value);
}

void TParamDesc::SetItemText(int row, std::string_view text) {
  if (OnEncrypt) {
    SetItemValue(row, Variant(text));
    return;
  }
  CheckRow(row);
  Variant& element = Element(row);
  // Batches put text of similar length in the same slot row after row: the previous row's buffer
  // takes it without an allocation when no other Variant holds it.
  if (element.VType() == varString && element.CustomData().use_count() == 1) {
    const_cast<std::string&>(element.StrRef()).assign(text.data(), text.size());
  } else {
    if (&element != &Value) ReleaseElementObject(element);
    element = Variant(text);
  }
  if (ValueCount <= 1) IsNull = false;
}

void TParamDesc::SetItemInt64(int row, int64_t value) {
  if (OnEncrypt) {
    SetItemValue(row, Variant(value));
    return;
  }
  CheckRow(row);
  Variant& element = Element(row);
  if (&element != &Value) ReleaseElementObject(element);
  element.SetInt64(value);
  if (ValueCount <= 1) IsNull = false;
}

void TParamDesc::SetItemDouble(int row, double value) {
  if (OnEncrypt) {
    SetItemValue(row, Variant(value));
    return;
  }
  CheckRow(row);
  Variant& element = Element(row);
  if (&element != &Value) ReleaseElementObject(element);
  element.SetDouble(value);
  if (ValueCount <= 1) IsNull = false;
}

void TParamDesc::Assign(const TParamDesc& source) {
  Name = source.Name;
  DataType = source.DataType;
  SubDataType = source.SubDataType;
  ParamType = source.ParamType;
  Size = source.Size;
  IsNull = source.IsNull;
  Flag1 = source.Flag1;
  ConvertEOL = source.ConvertEOL;
  Flag3 = source.Flag3;
}

void TParamDesc::Clear() {
  if (ValueCount > 1) SetValueCount(1);
  if (BlobObject) {
    if (ElementObject(Value) == BlobObject.get()) Value.Clear();
    BlobObject.Reset();
  }
}

int32_t TParamDesc::GetMaxStringSize(TCRConnection* connection) const {
  Variant v;
  connection->GetProp(pkMaxStringSize, v);
  return v.AsInteger();
}

void TParamDesc::SetDataType(TDataKind value) {
  if (value == DataType) return;
  FreeBlobs();
  DataType = value;
  if (ValueCount > 1) {
    FreeValues();
    AllocValues();
  }
}

void TParamDesc::SetValueCount(int32_t value) {
  if (value == ValueCount) return;
  FreeValues();
  ValueCount = value;
  AllocValues();
}

void TParamDesc::SetSize(int32_t value) {
  if (value == Size) return;
  if (ValueCount > 1) FreeValues();
  Size = value;
  if (ValueCount > 1) AllocValues();
}

void TParamDesc::SetValue(const Variant& value) {
  if (const TVarArray* array = value.IsArray() ? value.Array() : nullptr) {
    // A variant array of per-row values: the parameter gets its own copy of the elements.
    auto values = std::make_shared<TParamValues>();
    values->reserve(array->ElementCount());
    for (size_t i = 0; i < array->ElementCount(); ++i) values->push_back(array->Get(i));
    SetValueArray(std::move(values));
    return;
  }
  Value = OnEncrypt ? OnEncrypt(value) : value;
  IsNull = VarIsEmpty(value) || VarIsNull(value);
}

void TParamDesc::SetValueArray(TParamValuesPtr values) {
  FreeValues();
  ValueCount = values ? static_cast<int32_t>(values->size()) : 0;
  FValues = std::move(values);
  FBorrowed = true;
  IsNull = false;
}

const Variant& TParamDesc::GetItemPtr(int row) const {
  CheckRow(row);
  if (ValueCount < 2 || !FValues) return Value;
  return (*FValues)[static_cast<size_t>(row)];
}

void TParamDesc::AllocBlobs() {
  if (!IsBlobDataType()) return;
  if (ValueCount >= 2 && FValues) {
    for (int row = 0; row < ValueCount; ++row) {
      if (GetItemObject(row) != nullptr) continue;
      TRefPtr<TBlob> blob = TBlob::Create(DataType == dkWText);
      SetItemObject(row, blob.get());
    }
  } else if (!BlobObject) {
    BlobObject = TBlob::Create(DataType == dkWText);
    SetObject(BlobObject.get());
  }
}

void TParamDesc::FreeBlobs() {
  if (!IsBlobDataType()) return;
  // The objects of a borrowed array are the caller's.
  if (FValues && !FBorrowed) {
    for (Variant& element : *FValues)
      if (ElementObject(element) != nullptr) {
        ReleaseElementObject(element);
        element = Variant::Null();
      }
  }
  if (BlobObject) {
    if (ElementObject(Value) == BlobObject.get()) Value.Clear();
    BlobObject.Reset();
  }
}

bool TParamDesc::IsBlobDataType() const { return IsBlobKind(DataType); }

TSharedObject* TParamDesc::GetObject() const { return ElementObject(Value); }

void TParamDesc::SetObject(TSharedObject* obj) {
  Value = obj != nullptr ? Variant::FromRef(varByRef, obj) : Variant();
}

void TParamDesc::SetNull(bool value) {
  IsNull = value;
  if (GetObject() == nullptr && ValueCount == 1) {
    if (value)
      Value = Variant::Null();
    else
      Value.Clear();
  }
}

int TParamDescs::FindParamIndex(std::string_view name) const {
  for (int i = 0; i < Count(); ++i)
    if (SameText(GetItem(i)->Name, name)) return i;
  return -1;
}

TParamDesc* TParamDescs::FindParam(std::string_view name) const {
  int i = FindParamIndex(name);
  return i >= 0 ? GetItem(i) : nullptr;
}

// =============================================================================================
// Commands

namespace {
class TBaseCommandClass final : public TCRCommandClass {};
}  // namespace

const TCRCommandClass& TCRCommandClass::Base() {
  static TBaseCommandClass instance;
  return instance;
}

std::unique_ptr<TCRCommand> TCRCommandClass::NewCommand() const { RaiseAbstractError(); }

std::unique_ptr<TSQLInfo> TCRCommandClass::NewSQLInfo() const {
  return std::make_unique<TSQLInfo>(GetParserClass());
}

TSQLParserClass TCRCommandClass::GetParserClass() const {
  RaiseAssertion(SMustBeOverrided, "CRAccess", __LINE__);
}

std::unique_ptr<TParamDesc> TCRCommandClass::NewParamDesc() const {
  return std::make_unique<TParamDesc>();
}

std::unique_ptr<TCRMapRules> TCRCommandClass::NewMapRules() const {
  return std::make_unique<TCRMapRules>();
}

TCRCommand::~TCRCommand() = default;

void TCRCommand::EnsureBatchCommand() {
  if (BatchCommand) return;
  TRAVO_ASSERT(Connection != nullptr);
  BatchCommand = Connection->GetCommandClass().NewCommand();
  BatchCommand->ParentCommand = this;
  BatchCommand->SetConnection(Connection);
  BatchCommand->SetProp(pkVerbatimSQL, true);
  BatchCommand->TrimFixedChar = TrimFixedChar;
}

void TCRCommand::InternalExecuteBatch(int iters, int offset) {
  TRAVO_ASSERT(BatchCommand != nullptr);
  BatchCommand->SetSQL(GetBatchSQL(iters, offset));
  BatchCommand->BatchIters = iters;
  BatchCommand->BatchOffset = offset;
  BatchCommand->BatchProcessedRows = 0;
  BatchCommand->Execute();
}

void TCRCommand::Unprepare() {
  SetCursorState(cuInactive);
  if (BatchCommand && BatchCommand->GetPrepared()) BatchCommand->Unprepare();
}

bool TCRCommand::GetPrepared() const { RaiseAbstractError(); }
void TCRCommand::Execute() { RaiseAbstractError(); }
TCommandCursorState TCRCommand::GetCursorState() const { RaiseAbstractError(); }
void TCRCommand::SetCursorState(TCommandCursorState) { RaiseAbstractError(); }
void TCRCommand::CreateProcCall(const std::string&) { RaiseAbstractError(); }

std::string TCRCommand::BatchSavepointName() const {
  char hex[32];
  std::snprintf(hex, sizeof hex, "%016" PRIX64,
                static_cast<uint64_t>(reinterpret_cast<uintptr_t>(this)));
  return std::string("SAVEPOINT_BU_") + hex;
}

void TCRCommand::ExecuteBatch(int iters, int offset) {
  if (!IsDMLStatement()) throw Exception(SNotAllowableForBulk);
  if (Params.Count() > 0 &&
      static_cast<int64_t>(offset) + iters > Params.GetItem(0)->GetValueCount())
    throw Exception(SInvalidBatchParamsCount);
  EnsureBatchCommand();
  TRAVO_ASSERT(Connection != nullptr);
  TCRTransaction* transaction = Connection->GetInternalTransaction();
  const bool wasActive = transaction->GetInTransaction();
  // Held on every path while the batch runs inside a transaction someone else opened.
  std::unique_lock<std::recursive_mutex> lock;
  if (wasActive) lock = std::unique_lock<std::recursive_mutex>(transaction->GetLock());
  std::string savepoint;
  bool startedHere = false;
  const int perExecution = GetBatchIters(iters);
  try {
    if ((UseTransactionForBatch() || perExecution != iters) && !wasActive) {
      transaction->StartTransaction();
      startedHere = true;
    }
    if ((UseSavepointForBatch() || perExecution != iters) && wasActive &&
        transaction->GetInTransaction()) {
      savepoint = BatchSavepointName();
      transaction->Savepoint(savepoint);
    }
    InternalExecuteBatch(iters, offset);
    if (transaction->GetInTransaction() && !wasActive) transaction->Commit();
  } catch (...) {
    // Undo exactly what this batch opened: its savepoint, or the transaction it started. A
    // transaction that was running before the batch stays open.
    try {
      if (transaction->GetInTransaction()) {
        if (!savepoint.empty())
          transaction->RollbackToSavepoint(savepoint);
        else if (startedHere && !wasActive)
          transaction->Rollback();
      }
    } catch (...) {
    }
    if (OnAfterExecute) OnAfterExecute(false);
    throw;
  }
  if (lock.owns_lock()) lock.unlock();
  if (OnAfterExecute) OnAfterExecute(true);
}

void TCRCommand::SetSQL(const std::string& sql) {
  StatementType = stNotDetected;
  BatchIters = 1;
  BatchOffset = 0;
  UserSQL = sql;
  NativeSQL = VerbatimSQL ? sql : ParseSQL(sql, &Params, "");
}

TSQLInfo& TCRCommand::GetSQLInfo() {
  if (Connection) return Connection->GetSQLInfo();
  if (!OwnSQLInfo) OwnSQLInfo = CreateSQLInfo();
  return *OwnSQLInfo;
}

void TCRCommand::AddParamInfo(const std::string& name, int32_t startPosition, int32_t endPosition,
                              TParamDesc* param) {
  TDAParamInfo* info = ParamsInfo.Add();
  info->ParamName = name;
  info->StartPosition = startPosition;
  info->EndPosition = endPosition;
  info->ParamRef = param;
}

TParamDesc* TCRCommand::AddParam() {
  auto param = CommandClass().NewParamDesc();
  param->Owner = this;
  TParamDesc* raw = param.get();
  Params.Add(std::move(param));
  return raw;
}

std::string TCRCommand::ParseSQL(const std::string& sql, TParamDescs* params,
                                 const std::string& renamePrefix) {
  ParamsInfo.Clear();
  if (ScanParams && params != nullptr) params->Clear();
  if (sql.find(':') == std::string::npos && sql.find('?') == std::string::npos) return sql;
  StatementType = stUnknown;
  std::string builder;
  builder.reserve(sql.size() + sql.size() / 2);
  auto parser = CommandClass().GetParserClass()(sql);
  parser->OmitBlank = false;
  parser->OmitComment = true;
  parser->KeepQuotes = true;
  parser->DecSeparator = '.';
  int64_t start = 0;  // 0-based start of the text not yet copied
  int count = 0;
  TLexemCode prev = lxEndOfText;
  std::string lexem;
  for (;;) {
    TLexemCode code = parser->GetNext(lexem);
    if (code == lxEndOfText) break;
    if (code == lxColon || code == lxQuestion) {
      // The marker is one character, right before the lexer's position.
      const int64_t markerPos = parser->CurrPos() - 1;
      builder.append(sql, static_cast<size_t>(start), static_cast<size_t>(markerPos - start));
      HandleMarker(*parser, code == lxColon ? ':' : '?', prev, count, builder, params,
                   renamePrefix);
      ++count;
      start = parser->CurrPos();
      prev = code;
      continue;
    }
    prev = code;
  }
  if (start < static_cast<int64_t>(sql.size())) builder.append(sql, static_cast<size_t>(start));
  // The statement type follows the same rule with and without parameter markers.
  DetectSQLTypeOf(sql);
  return builder;
}

void TCRCommand::HandleMarker(TSQLParser& parser, char marker, TLexemCode codeBefore, int count,
                              std::string& builder, TParamDescs* params,
                              const std::string& renamePrefix) {
  std::string lexem;
  TLexemCode code = parser.GetNext(lexem);
  bool at = false;
  if (code == lxAt) {
    at = true;
    code = parser.GetNext(lexem);
  }
  const bool named = code == lxIdentifier || code == lxNumber || code >= 100;
  // ';' ends an unnamed marker like ',' and ')'. A '?' is a parameter whatever follows it: the
  // engine binds every '?' outside literals, so one left in the text would be bound to nothing.
  const bool unnamed = code == lxComma || code == lxRightParen || code == lxSemicolon ||
                       code == lxBlank || code == lxEndOfText || (marker == '?' && !named && !at);
  if ((!named && !unnamed) || IsNotParameter(code, codeBefore)) {
    builder += marker;
    if (at) builder += '@';
    builder += lexem;
    return;
  }
  std::string name;
  if (!named) {
    name = "p" + std::to_string(count);
    parser.Back();
  } else {
    name = at ? "@" + lexem : lexem;
    if (code == lxNumber) {
      std::string next;
      if (parser.GetNext(next) == lxIdentifier)
        name += next;
      else
        parser.Back();
    }
  }
  TSQLInfo& info = GetSQLInfo();
  if (name.size() >= 2 && name.front() == info.LeftQuote() && name.back() == info.RightQuote())
    name = name.substr(1, name.size() - 2);
  if (params != nullptr) {
    TParamDesc* param = nullptr;
    if (ScanParams) {
      param = AddParam();
      param->SetName(name);
    } else if (ParamsInfo.Count() < params->Count()) {
      param = params->GetItem(ParamsInfo.Count());
    }
    builder += '?';
    const auto pos = static_cast<int32_t>(builder.size());
    AddParamInfo(name, pos, pos + 1, param);
    ParamAdded(builder, parser, param);
  } else {
    builder += renamePrefix;
    builder += name;
  }
}

void TCRCommand::DetectSQLTypeOf(const std::string& sql) {
  StatementType = stUnknown;
  auto parser = CommandClass().GetParserClass()(sql);
  parser->OmitBlank = true;
  parser->OmitComment = true;
  parser->KeepQuotes = true;
  std::string lexem;
  TLexemCode code = parser->GetNext(lexem);
  TSQLInfo& info = GetSQLInfo();
  auto returningFollows = [&]() {
    if (!info.IsReturningSupported()) return false;
    return parser->ToLexem(lxReturning, false) == lxReturning;
  };
  switch (code) {
    case lxDelete: StatementType = stDelete; break;
    case lxInsert: StatementType = returningFollows() ? stInsertReturning : stInsert; break;
    case lxUpdate: StatementType = returningFollows() ? stUpdateReturning : stUpdate; break;
    case lxWith: StatementType = stSelect; break;
    case lxSelect: {
      TLexemCode found = parser->ToLexemOf({lxFrom, lxInto});
      if (found == lxInto)
        StatementType = stSelectInto;
      else if (found == lxFrom)
        StatementType = parser->ToLexem(lxInto, false) == lxInto ? stSelectInto : stSelect;
      else
        StatementType = stSelectNoFrom;
      break;
    }
    default:
      StatementType = info.IsRowReturningKeyword(code) ? stOtherQuery : stUnknown;
      break;
  }
}

bool TCRCommand::IsDMLStatement() {
  if (StatementType == stNotDetected) DetectSQLType();
  return StatementType >= stInsert && StatementType <= stUpdateReturning;
}

bool TCRCommand::SetProp(int code, const Variant& value) {
  switch (code) {
    case pkAutoTransactions: AutoCommit = value.AsBoolean(); return true;
    case pkScanParams: {
      const bool scan = value.AsBoolean();
      const bool changed = scan != ScanParams;
      ScanParams = scan;
      if (changed && scan && !UserSQL.empty()) NativeSQL = ParseSQL(UserSQL, &Params, "");
      return true;
    }
    case pkVerbatimSQL: VerbatimSQL = value.AsBoolean(); return true;
    case pkQuoteNames: QuoteNames = value.AsBoolean(); return true;
    case pkNumericAsCurrency: NumericAsCurrency = value.AsBoolean(); return true;
    case pkNumericAsBCD: NumericAsBCD = value.AsBoolean(); return true;
    case pkBatchIters: BatchIters = value.AsInteger(); return true;
    case pkBatchOffset: BatchOffset = value.AsInteger(); return true;
    case 29: case 31: case pkBatchProcessedRows: case 89: case 92:
      return true;
    default:
      RaiseUnknownProp(code);
  }
}

bool TCRCommand::GetProp(int code, Variant& value) {
  value.Clear();
  switch (code) {
    case pkScanParams: value = ScanParams; return true;
    case pkVerbatimSQL: value = VerbatimSQL; return true;
    case pkQuoteNames: value = QuoteNames; return true;
    case pkBatchProcessedRows: value = BatchProcessedRows; return true;
    case 29: value = true; return true;
    case 32: case 40: case 92: value = false; return true;
    case 89: value = int32_t{0}; return true;
    default:
      RaiseUnknownProp(code);
  }
}

// =============================================================================================
// Connections

TCRConnection::~TCRConnection() {
  // Destroyed while lent out: the pool must not go on counting it as handed out.
  if (Pool) {
    std::shared_ptr<TCRConnectionPoolLink> pool = std::move(Pool);
    pool->ConnectionDestroyed(this);
  }
}

void TCRConnection::Init() {
  InternalTransaction = NewTransaction();
  InternalTransaction->AddConnection(this);
  MapRules = CreateMapRules();
}

void TCRConnection::EnlistInDistributedTransaction() { throw Exception(SMSDTCNotSupported); }
void TCRConnection::LeaveDistributedTransaction() { throw Exception(SMSDTCNotSupported); }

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

void TCRConnection::Connect(const std::string&) {
  ConnectTickCount = GetTickCount();
  IsValid = true;
}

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

std::unique_ptr<TCRCommand> TCRConnection::AcquireInternalCommand() {
  std::unique_ptr<TCRCommand> stale;
  {
    std::lock_guard<std::mutex> guard(FLock);
    if (InternalCommand && CheckCommand(InternalCommand.get())) return std::move(InternalCommand);
    stale = std::move(InternalCommand);
  }
  stale.reset();
  return CreateInternalCommand();
}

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

void TCRConnection::ProcessFailOver(const Exception& e, bool& fail) {
  if (InProcessError) return;
  int attempt = 0;
  for (;;) {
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
        Reconnected = true;
      } catch (...) {
      }
      InProcessError = false;
      if (Reconnected && reexecute) throw EFailOver(flag);
      ++attempt;
    }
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
    case pkUsername: SetUsername(value.AsString()); return true;
    case pkPassword: SetPassword(value.AsString()); return true;
    case pkServer: SetServer(value.AsString()); return true;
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
    case 4: case pkMaxStringSize: case pkLastInsertId: value = int32_t{0}; return true;
    default:
      RaiseUnknownProp(code);
  }
}

// =============================================================================================
// Record sets: field descriptors

const uint8_t* DateTimeToInternal(const TData& data, const uint8_t* value, TDataKind kind,
                                  bool convert, uint8_t (&scratch)[8]) {
  TDateConvertMode mode;
  switch (kind) {
    case dkDate: mode = dcmDate; break;
    case dkTime: mode = dcmTime; break;
    case dkDateTime: mode = dcmDateTime; break;
    default: return value;
  }
  std::memset(scratch, 0, sizeof scratch);
  if (convert) data.GetDateFromBuf(value, scratch, false, mode);
  return scratch;
}

void InternalToDateTime(const TData& data, const uint8_t* buffer, uint8_t* value, TDataKind kind) {
  switch (kind) {
    case dkDate: data.PutDateToBuf(value, buffer, false, dcmDate); break;
    case dkTime: data.PutDateToBuf(value, buffer, false, dcmTime); break;
    case dkDateTime: data.PutDateToBuf(value, buffer, false, dcmDateTime); break;
    default: break;
  }
}

uint16_t TCRFieldDesc::GetLength() const {
  return Converter != nullptr ? static_cast<uint16_t>(MapLength) : Length;
}

TDataKind TCRFieldDesc::GetDataType() const {
  return Converter != nullptr ? Converter->DestType : DataType;
}

void TCRFieldDesc::Assign(const TFieldDesc& source) {
  TFieldDesc::Assign(source);
  const auto* src = dynamic_cast<const TCRFieldDesc*>(&source);
  TRAVO_ASSERT(src != nullptr);
  DBType = src->DBType;
  DBLength = src->DBLength;
  DBScale = src->DBScale;
  MapRule = src->MapRule;
  MapLength = src->GetLength();
  MapScale = src->MapScale;
  MapHasValueLen = src->MapHasValueLen;
  Converter = src->Converter;
}

const std::string& TCRFieldDesc::GetQuotedName(const TSQLInfo& sqlInfo, bool force) {
  if (force) {
    if (!FForcedQuotedNameSet) {
      FForcedQuotedName = sqlInfo.QuoteName(ActualName);
      FForcedQuotedNameSet = true;
    }
    return FForcedQuotedName;
  }
  if (!FQuotedNameSet) {
    FQuotedName = sqlInfo.QuotesNeeded(ActualName) ? sqlInfo.QuoteName(ActualName) : ActualName;
    FQuotedNameSet = true;
  }
  return FQuotedName;
}

// =============================================================================================
// Record sets: open, fetch and close

TCRRecordSet::~TCRRecordSet() {
  try {
    Close();
  } catch (...) {
  }
  FreeFetchBuffer();
  Command.reset();
  TablesInfo.reset();
}

void TCRRecordSet::Init() {
  TMemData::Init();
  CreateCommand();
  TablesInfo = std::make_unique<TCRTablesInfo>(Command->CommandClass().GetTableInfoClass());
  MapRules = Command->CommandClass().NewMapRules();
  KeepLongStrings = true;
  StringsInline = true;
  Prop87 = true;
}

void TCRRecordSet::CreateCommand() { RaiseAbstractError(); }

void TCRRecordSet::SetCommand(std::unique_ptr<TCRCommand> command) { Command = std::move(command); }

TCRConnection* TCRRecordSet::GetConnection() const {
  return Command ? Command->GetConnection() : nullptr;
}

void TCRRecordSet::SetConnection(TCRConnection* connection) { Command->SetConnection(connection); }

void TCRRecordSet::SetSQL(const std::string& sql) { Command->SetSQL(sql); }

bool TCRRecordSet::CommandHasResultSet() { return Command->CommandResultKind == rkResultSet; }

void TCRRecordSet::FreeFetchBuffer() {
  if (FetchBuffer != nullptr) Marshal::FreeBuffer(FetchBuffer);
  FetchBuffer = nullptr;
  FetchBufferSize = 0;
}

void TCRRecordSet::FetchBlock(TBlockHeader*, int32_t& rowsFetched) { rowsFetched = 0; }

void TCRRecordSet::SetTrimFixedChar(bool value) {
  TMemData::SetTrimFixedChar(value);
  Command->TrimFixedChar = value;
}

void TCRRecordSet::InternalPrepare() { Command->Prepare(); }
void TCRRecordSet::InternalUnPrepare() { Command->Unprepare(); }

void TCRRecordSet::Prepare() {
  if (Prepared) return;
  try {
    TMemData::Prepare();
    if (CommandHasResultSet()) {
      InternalInitFields();
      Prepared = true;
    }
  } catch (...) {
    Prepared = false;
    try {
      InternalUnPrepare();
    } catch (...) {
    }
    throw;
  }
}

void TCRRecordSet::UnPrepare() {
  try {
    TMemData::UnPrepare();
  } catch (...) {
    TablesInfo->Clear();
    throw;
  }
  TablesInfo->Clear();
}

void TCRRecordSet::InternalOpen(bool reopen) {
  Canceled = false;
  LastBlockShort = false;
  Eof = false;
  ExecuteAndOpen(reopen);
}

void TCRRecordSet::ExecuteAndOpen(bool reopen) {
  ExecuteCommand(Command->BatchIters, Command->BatchOffset);
  if ((!reopen || ReinitFieldsOnReopen()) && (!Prepared || NeedInitFieldsOnOpen()))
    InternalInitFields();
  // An updating table named before the statement's tables were known is resolved now.
  if (UpdatingTableIndex < 0 && !UpdatingTable.empty()) ResolveUpdatingTable();
  if (FetchAllFlag)
    FetchAll();
  else
    FetchMore(false);
}

void TCRRecordSet::ExecuteCommand(int iters, int offset) {
  try {
    if (iters == 1 && offset == 0 &&
        (Command->Params.Count() == 0 || Command->Params.GetItem(0)->GetValueCount() <= 1)) {
      Command->SetProp(pkBatchIters, int32_t{1});
      Command->SetProp(pkBatchOffset, int32_t{0});
      Command->Execute();
    } else {
      Command->ExecuteBatch(iters, offset);
    }
  } catch (...) {
    Canceled = false;
    throw;
  }
  Canceled = false;
}

void TCRRecordSet::InternalClose() {
  LastBlockShort = false;
  FreeFetchBuffer();
}

void TCRRecordSet::FetchAll() {
  while (FetchMore(false)) {
  }
}

void TCRRecordSet::CheckFetchCanceled(bool& cancel) {
  if (Canceled) throw Exception(SFetchCanceled);
  cancel = false;
}

bool TCRRecordSet::FetchMore(bool backward) {
  std::unique_lock<std::recursive_mutex> lock;
  if (Dependents && !Dependents->empty()) {
    if (!DependentsLock) DependentsLock = std::make_unique<std::recursive_mutex>();
    lock = std::unique_lock<std::recursive_mutex>(*DependentsLock);
  }
  if (IsShared()) {
    auto* parent = dynamic_cast<TMemData*>(Parent);
    if (parent == nullptr) return false;
    if (!parent->DependentsLock) parent->DependentsLock = std::make_unique<std::recursive_mutex>();
    std::lock_guard<std::recursive_mutex> parentLock(*parent->DependentsLock);
    return parent->FetchMore(backward);
  }
  bool result = false;
  const TCommandCursorState state = Command->GetCursorState();
  if (state != cuInactive && state != cuFetched) {
    try {
      bool cancel = false;
      CheckFetchCanceled(cancel);
      if (!cancel) {
        try {
          result = Fetch();
        } catch (...) {
          Eof = true;
          throw;
        }
      }
    } catch (...) {
      DoAfterFetch();
      throw;
    }
    DoAfterFetch();
  }
  if (Command->GetCursorState() == cuFetched && UnprepareAfterFetch()) {
    const TCommandResultKind kind = Command->CommandResultKind;
    InternalUnPrepare();
    Command->CommandResultKind = kind;
    Prepared = false;
  }
  return result;
}

void TCRRecordSet::ReleaseBlockValues(TBlockHeader* block, int used) {
  if (!HasComplexFields) return;
  for (int i = 0; i < used; ++i) FreeComplexFields(BlockRecord(block, i), true);
}

void TCRRecordSet::ClearComplexFieldPointers(TBlockHeader* block) {
  if (!HasComplexFields) return;
  static constexpr uint8_t zero[8] = {};
  // The slots are found once for the block, not once per record (a record of very many heap
  // fields is walked field by field).
  constexpr int MaxSlots = 64;
  int32_t slots[MaxSlots];
  int count = 0;
  for (const auto& fd : *FieldDescs) {
    if (!fd || !fd->IsComplex || fd->FieldKind == fkCalculated || fd->HasParent) continue;
    if (count == MaxSlots) {
      count = -1;
      break;
    }
    slots[count++] = fd->DataOffset;
  }
  for (int i = 0; i < block->ItemCount; ++i) {
    uint8_t* record = BlockRecord(block, i);
    if (count >= 0) {
      for (int k = 0; k < count; ++k) std::memcpy(record + slots[k], zero, sizeof zero);
      continue;
    }
    for (const auto& fd : *FieldDescs) {
      if (!fd || !fd->IsComplex || fd->FieldKind == fkCalculated || fd->HasParent) continue;
      std::memcpy(record + fd->DataOffset, zero, sizeof zero);
    }
  }
}

bool TCRRecordSet::Fetch() {
  if (Command->GetCursorState() < cuFetching) Command->SetCursorState(cuFetching);
  if (!CanFetchBlock()) return false;
  TBlockHeader* block = nullptr;
  const bool reuse = BlockManager->FirstBlock != nullptr && (UniDirectional || ReusesFetchBlock());
  TItemHeader* savedFirst = FirstItem;
  TItemHeader* savedLast = LastItem;
  const int32_t lastOrder = LastItem != nullptr ? LastItem->Order : 0;
  if (reuse) {
    block = BlockManager->FirstBlock;
    for (int i = 0; i < block->ItemCount; ++i) {
      TItemHeader* item = BlockManager->BlockItem(block, i);
      if (item->Flag == ItemFlagUsed && HasComplexFields)
        FreeComplexFields(TBlockManager::GetRecordPtr(item), true);
    }
    BlockManager->TakeBlock(block);
  } else {
    BlockManager->AllocBlock(block, static_cast<uint16_t>(FetchRows));
    if (FetchBuffer == nullptr) AllocFetchBuffer();
  }
  // From here the block's items are this fetch's alone; the list may still point into a reused
  // block, and is relinked or emptied below.
  int32_t rows = 0;
  try {
    ClearComplexFieldPointers(block);
    FetchBlock(block, rows);
  } catch (const std::exception& e) {
    ReleaseBlockValues(block, block->ItemCount);
    BlockManager->FreeBlock(block);
    if (reuse) {
      // The reused block held the whole list.
      InitData();
    } else {
      FirstItem = savedFirst;
      LastItem = savedLast;
      if (FirstItem) FirstItem->Prior = nullptr;
      if (LastItem) LastItem->Next = nullptr;
    }
    if (!HandleFetchError(e)) throw;
    return false;
  }
  RowsFetched = rows;
  if (rows > 0) {
    LinkFetchedBlock(block, rows, lastOrder);
    AfterFetchBlock(block);
    const TCommandCursorState state = Command->GetCursorState();
    if (state == cuInactive || state == cuFetched) FreeFetchBuffer();
    return true;
  }
  ReleaseBlockValues(block, block->ItemCount);
  BlockManager->FreeBlock(block);
  if (reuse) {
    FirstItem = nullptr;
    LastItem = nullptr;
    CurrentItem = nullptr;
  }
  FreeFetchBuffer();
  AfterEmptyFetch();
  if (BlockManager->FirstBlock == nullptr) InitData();
  return false;
}

void TCRRecordSet::LinkFetchedBlock(TBlockHeader* block, int32_t count, int32_t lastOrder) {
  const int capacity = block->ItemCount;
  const bool forwardOnly = UniDirectional || ReusesFetchBlock();
  const bool wasEmpty = FirstItem == nullptr;
  // Free items of a short block give back whatever the provider wrote into them.
  for (int i = count; i < capacity; ++i)
    if (HasComplexFields) FreeComplexFields(BlockRecord(block, i), true);
  BlockManager->ClaimBlockItems(block, count);
  TItemHeader* prev = (forwardOnly || wasEmpty) ? nullptr : LastItem;
  int32_t order = lastOrder;
  TItemHeader* first = nullptr;
  for (int i = 0; i < capacity; ++i) {
    TItemHeader* item = BlockManager->BlockItem(block, i);
    if (i >= count) {
      item->Rollback = nullptr;
      item->Status = isUnmodified;
      item->UpdateResult = urNone;
      continue;
    }
    InitItem(item);
    item->Prior = prev;
    item->Next = nullptr;
    if (prev) prev->Next = item;
    item->Order = ++order;
    if (first == nullptr) first = item;
    prev = item;
  }
  if (forwardOnly || wasEmpty) FirstItem = first;
  LastItem = prev;
  FirstItem->Prior = nullptr;
  LastItem->Next = nullptr;
  if (OnCalcFields) UpdateCalcFields(first, LastItem);
  AccountFetchedBlock(block, count);
  if (count < capacity) LastBlockShort = true;
}

void TCRRecordSet::AccountFetchedBlock(TBlockHeader* block, int32_t count) {
  if (IsFiltered() && !FetchAllFlag)
    RenumberFrom(BlockManager->BlockItem(block, 0), false, false);
  else if (!LastBlockShort)
    RecordCount += count;
}

void TCRRecordSet::GetNextRecord(uint8_t* record) {
  if (GetEof()) return;
  const bool forwardOnly = UniDirectional || ReusesFetchBlock();
  TItemHeader* item;
  if (FirstItem == nullptr) {
    if (!FetchMore(false)) {
      Eof = true;
      CurrentItem = nullptr;
      return;
    }
    item = FirstItem;
  } else if (CurrentItem == nullptr) {
    item = FirstItem;
  } else {
    item = CurrentItem->Next;
  }
  for (;;) {
    while (item == nullptr) {
      TItemHeader* last = LastItem;
      if (!FetchMore(false)) {
        Eof = true;
        CurrentItem = nullptr;
        return;
      }
      if (forwardOnly) {
        FirstItem->Prior = nullptr;
        LastItem->Next = nullptr;
      }
      item = (forwardOnly || last == nullptr || last->Next == nullptr) ? FirstItem : last->Next;
    }
    if (!IsItemFiltered(item)) break;
    item = item->Next;
  }
  Bof = false;
  Eof = false;
  CurrentItem = item;
  TrackCurrentItem();
  if (record != nullptr) GetRecord(record);
}

void TCRRecordSet::GetPriorRecord(uint8_t* record) {
  if (UniDirectional || ReusesFetchBlock()) {
    Bof = true;
    CurrentItem = nullptr;
    return;
  }
  TMemData::GetPriorRecord(record);
}

void TCRRecordSet::DeleteRecord() {
  if (!(UniDirectional || ReusesFetchBlock())) {
    TMemData::DeleteRecord();
    return;
  }
  DoApplyDelete();
  if (CurrentItem == nullptr) return;
  const int32_t k = CurrentItem->Order;
  if (CurrentItem == LastItem) {
    CurrentItem->Order = k - 1;
    FetchMore(false);
    CurrentItem = FirstItem;
  } else {
    RemoveRecord();
    if (CurrentItem != nullptr && FirstItem == LastItem) CurrentItem->Order = k;
  }
}

void TCRRecordSet::SortItems() {
  if ((SortColumns && SortColumns->Count() > 0) || KeepOrigOrder) FetchAll();
  TMemData::SortItems();
}

void TCRRecordSet::FilterUpdated() {
  const TCommandCursorState state = Command->GetCursorState();
  const bool more = state != cuInactive && state < cuFetched;
  const bool wasEof = Eof;
  TMemData::FilterUpdated();
  Eof = Eof && wasEof && !more;
}

void TCRRecordSet::CheckIndexFieldNames() {
  if (UniDirectional) throw Exception(SIndexFieldNamesUni);
}

void TCRRecordSet::InitSortColumn(TSortColumn& column) {
  TMemData::InitSortColumn(column);
  if (TCRConnection* connection = GetConnection())
    column.SortKind = static_cast<TSortKind>(connection->DefaultSortType);
}

void TCRRecordSet::Reopen() {
  if (IsShared()) return;
  if (Command->GetCursorState() > cuPrepared) Command->SetCursorState(cuPrepared);
  FreeData();
  InitData();
  InternalOpen(true);
  if (!GetFilterText().empty()) FilterUpdated();
}

bool TCRRecordSet::GetConvertEOL() const {
  TCRConnection* connection = GetConnection();
  return connection != nullptr && connection->ConvertEOL;
}

std::unique_ptr<TFieldDesc> TCRRecordSet::NewFieldDesc(const TDataClass& dataClass) const {
  return std::make_unique<TCRFieldDesc>(dataClass);
}

bool TCRRecordSet::SetProp(int code, const Variant& value) {
  switch (code) {
    case pkUniDirectional:
      UniDirectional = value.AsBoolean();
      if (UniDirectional) FetchAllFlag = false;
      return true;
    case pkFetchRows: {
      // A block's item count is 16 bits wide; 0 would end every read at once.
      const int32_t rows = value.AsInteger();
      if (rows < 1 || rows > 65535) throw Exception(SInvalidFetchRows);
      if (rows != FetchRows) {
        FreeFetchBuffer();
        FetchRows = rows;
      }
      return true;
    }
    case pkFetchAll:
      if (!FetchAllLocked) FetchAllFlag = value.AsBoolean() && !UniDirectional;
      return true;
    case pkKeepLongStrings: KeepLongStrings = value.AsBoolean(); return true;
    case pkStringsInline: StringsInline = value.AsBoolean(); return true;
    case pkIndexFieldNames: SetIndexFieldNames(value.AsString()); return true;
    case 30: Prop30 = value.AsBoolean(); return true;
    case pkFetchAllLocked: FetchAllLocked = value.AsBoolean(); return true;
    case pkExtendedFieldsInfo: ExtendedFieldsInfo = value.AsBoolean(); return true;
    case 38: Prop38 = value.AsBoolean(); return true;
    case 39: Prop39 = static_cast<uint8_t>(value.AsInteger() & 0xFF); return true;
    case 41: return true;
    case pkEncryptedFields: EncryptedFields = value.AsString(); return true;
    case 81: Prop81 = value.AsBoolean(); return true;
    case 82: Prop82 = value.AsBoolean(); return true;
    case pkKeyFields:
      KeyFields = value.AsString();
      FKeyFieldsValid[0] = FKeyFieldsValid[1] = false;
      return true;
    case pkUpdatingTable:
      UpdatingTable = value.AsString();
      ForgetFieldCaches();
      IdentityField = nullptr;
      UpdatingTableIndex = -1;
      if (Active) ResolveUpdatingTable();
      return true;
    case 86: Prop86 = value.AsString(); return true;
    case 87: Prop87 = value.AsBoolean(); return true;
    case pkTrackChangedFields: TrackChangedFields = value.AsBoolean(); return true;
    default:
      RaiseUnknownProp(code);
  }
}

bool TCRRecordSet::GetProp(int code, Variant& value) {
  value.Clear();
  switch (code) {
    case pkFetchAll: value = FetchAllFlag; return true;
    case 30: value = Prop30; return true;
    case pkExtendedFieldsInfo: value = ExtendedFieldsInfo; return true;
    case 38: value = Prop38; return true;
    case 39: value = static_cast<int32_t>(Prop39); return true;
    case 81: value = Prop81; return true;
    case 82: value = Prop82; return true;
    case pkKeyFields: value = KeyFields; return true;
    case pkTrackChangedFields: value = TrackChangedFields; return true;
    default:
      RaiseUnknownProp(code);
  }
}

// =============================================================================================
// Record sets: type mapping and key fields

void TCRRecordSet::ForgetFieldCaches() {
  FKeyFieldsValid[0] = FKeyFieldsValid[1] = false;
  FDataFieldsValid[0] = FDataFieldsValid[1] = false;
}

void TCRRecordSet::ClearFields() {
  // The cached lists and the identity field point at the descriptors that go now.
  ForgetFieldCaches();
  IdentityField = nullptr;
  TMemData::ClearFields();
}

void TCRRecordSet::InitFieldDescs() {
  TMemData::InitFieldDescs();
  ForgetFieldCaches();
  TCRConnection* connection = GetConnection();
  const bool anyRules =
      MapRules->Count() > 0 ||
      (connection && connection->MapRules && connection->MapRules->Count() > 0);
  for (const auto& fd : *FieldDescs) {
    auto* field = static_cast<TCRFieldDesc*>(fd.get());
    field->MapRule = nullptr;
    field->Converter = nullptr;
    if (!MapRules->Enabled || !anyRules) continue;
    TCRMapRule* rule = nullptr;
    TOnDemandConverter* converter = GetFieldMapRule(*field, rule);
    if (rule == nullptr) continue;
    bool satisfied = field->DataType == rule->FieldType;
    if (satisfied) {
      switch (field->DataType) {
        case dkVarChar: case dkExtVarChar: case dkWVarChar: case dkExtWVarChar:
        case dkBytes: case dkVarBytes: case dkExtVarBytes:
          satisfied = rule->FieldLength == -1 || rule->FieldLength == field->Length;
          break;
        case dkBCD: case dkFMTBCD:
          satisfied = (rule->FieldLength == -1 || rule->FieldLength == field->Length) &&
                      (rule->FieldScale == -1 || rule->FieldScale == field->Scale);
          break;
        default:
          break;
      }
    }
    if (satisfied) continue;
    field->MapRule = rule;
    if (converter == nullptr) continue;
    field->Converter = converter;
    field->MapHasValueLen = HasValueLen(converter->DestType);
    if (rule->FieldLength >= 0)
      field->MapLength = rule->FieldLength;
    else if (converter->LengthProc)
      field->MapLength = converter->LengthProc(field->Length);
    else
      field->MapLength = field->MapHasValueLen ? 32 : field->Length;
    if (rule->FieldScale >= 0)
      field->MapScale = rule->FieldScale;
    else if (converter->ScaleProc)
      field->MapScale = converter->ScaleProc(field->Scale);
    else
      field->MapScale = field->Scale;
  }
  DetectIdentityField();
}

TOnDemandConverter* TCRRecordSet::GetFieldMapRule(const TCRFieldDesc& fieldDesc,
                                                  TCRMapRule*& rule) {
  return MapFieldDataType(fieldDesc.Name, fieldDesc.DataType, fieldDesc.DBType, fieldDesc.DBLength,
                          fieldDesc.DBScale, rule);
}

TOnDemandConverter* TCRRecordSet::MapFieldDataType(const std::string& name, TDataKind dataType,
                                                   uint16_t dbType, int32_t dbLength,
                                                   int32_t dbScale, TCRMapRule*& rule) {
  TCRConnection* connection = GetConnection();
  TCRMapRules* connRules = connection ? connection->MapRules.get() : nullptr;
  rule = MapRules->FindRuleByFieldName(name, dbType, dbLength, dbScale);
  if (!rule && connRules) rule = connRules->FindRuleByFieldName(name, dbType, dbLength, dbScale);
  if (!rule) rule = MapRules->FindRuleByDBType(dbType, dbLength, dbScale);
  if (!rule && connRules) rule = connRules->FindRuleByDBType(dbType, dbLength, dbScale);
  if (!rule) return nullptr;
  const bool sameType = rule->FieldType == dataType ||
                        (rule->FieldType == dkVarChar && dataType == dkExtVarChar) ||
                        (rule->FieldType == dkWVarChar && dataType == dkExtWVarChar);
  if (sameType && (rule->FieldLength == -1 || rule->FieldLength == dbLength) &&
      (rule->FieldScale == -1 || rule->FieldScale == dbScale)) {
    rule = nullptr;
    return nullptr;
  }
  TDataKind source = dataType;
  if (source == dkVarBytes) source = dkBytes;
  if (source == dkExtVarBytes) source = dkExtBytes;
  return MapRules->GetConverterManager()->FindOnDemandConverter(source, rule->FieldType);
}

TFetchConverter* TCRRecordSet::FindFieldMapRule(const std::string& name, uint16_t dbType,
                                                int32_t dbLength, int32_t dbScale) {
  TCRConnection* connection = GetConnection();
  TCRMapRules* connRules = connection ? connection->MapRules.get() : nullptr;
  TCRMapRule* rule = MapRules->FindRuleByFieldName(name, dbType, dbLength, dbScale);
  if (!rule && connRules) rule = connRules->FindRuleByFieldName(name, dbType, dbLength, dbScale);
  if (!rule) rule = MapRules->FindRuleByDBType(dbType, dbLength, dbScale);
  if (!rule && connRules) rule = connRules->FindRuleByDBType(dbType, dbLength, dbScale);
  if (!rule) return nullptr;
  return MapRules->GetConverterManager()->FindFetchConverter(dbType, dbLength, dbScale,
                                                             rule->FieldType);
}

TConvertInfo& TCRRecordSet::MappingInfo(const TCRFieldDesc& field) {
  TConvertInfo& info = FConvertInfo;
  info.StringHeap = StringHeap.get();
  info.SourceOffset = 0;
  info.DestOffset = 0;
  info.IgnoreConvertErrors = field.MapRule->IgnoreErrors;
  if (info.Format != field.MapRule->Format) info.Format = field.MapRule->Format;
  return info;
}

void TCRRecordSet::GetFieldData(const TFieldDesc& fieldDesc, const uint8_t* valuePtr,
                                uint16_t& length, void* dest, bool mapped) {
  const auto& field = static_cast<const TCRFieldDesc&>(fieldDesc);
  if (!mapped || field.Converter == nullptr) {
    TMemData::GetFieldData(fieldDesc, valuePtr, length, dest, mapped);
    return;
  }
  uint8_t scratch[8];
  const uint8_t* source = DateTimeToInternal(*this, valuePtr, field.DataType, true, scratch);
  TConvertInfo& info = MappingInfo(field);
  info.Source = source;
  info.SourceLength = HasValueLen(field.DataType) ? length : field.Length;
  info.SourceScale = field.Scale;
  info.Dest = dest;
  info.DestLength = field.GetLength();
  info.DestScale = field.MapScale;
  const TConvertStatus status = field.Converter->GetProc(info);
  if (status == csSuccess || field.MapRule->IgnoreErrors) {
    length = field.MapHasValueLen ? static_cast<uint16_t>(info.DestLength) : 0;
    return;
  }
  const uint16_t storedLength = length;
  length = 0;
  Variant v;
  GetDataAsVariant(valuePtr, storedLength, field.DataType, field.SubDataType, field.HasParent,
                   field.Fixed, v, false);
  throw EDataMappingError(field.Name, status, VarToStr(v));
}

uint8_t* TCRRecordSet::GetMappedFieldData(const TFieldDesc& fieldDesc, uint8_t* valuePtr,
                                          uint16_t& length, TDataKind& kind, bool& hasParent,
                                          bool& isFixed, bool& stored) {
  const auto* field = dynamic_cast<const TCRFieldDesc*>(&fieldDesc);
  if (field == nullptr || field->Converter == nullptr)
    return TMemData::GetMappedFieldData(fieldDesc, valuePtr, length, kind, hasParent, isFixed,
                                        stored);
  const TDataKind mappedKind = field->Converter->DestType;
  const int64_t size = std::max<int64_t>(GetBufferSize(mappedKind, field->MapLength), 8) + 8;
  auto* buffer = static_cast<uint8_t*>(Marshal::AllocBuffer(size));
  std::memset(buffer, 0, static_cast<size_t>(size));
  try {
    GetFieldData(fieldDesc, valuePtr, length, buffer, true);
  } catch (...) {
    Marshal::FreeBuffer(buffer);
    throw;
  }
  // Date and time values come out in their external forms; the caller reads stored forms.
  uint8_t external[8];
  std::memcpy(external, buffer, sizeof external);
  InternalToDateTime(*this, external, buffer, mappedKind);
  kind = mappedKind;
  hasParent = false;
  stored = false;
  return buffer;
}

void TCRRecordSet::PutFieldData(const TFieldDesc& fieldDesc, uint8_t* valuePtr,
                                uint8_t* lengthPtr, const void* value, uint16_t length,
                                bool mapped, bool noRound) {
  const auto& field = static_cast<const TCRFieldDesc&>(fieldDesc);
  if (!mapped || field.Converter == nullptr) {
    TMemData::PutFieldData(fieldDesc, valuePtr, lengthPtr, value, length, mapped, noRound);
    return;
  }
  uint8_t scratch[8];
  auto* target =
      const_cast<uint8_t*>(DateTimeToInternal(*this, valuePtr, field.DataType, false, scratch));
  TConvertInfo& info = MappingInfo(field);
  info.Source = value;
  info.SourceLength = field.MapHasValueLen ? length : field.GetLength();
  info.SourceScale = field.MapScale;
  info.Dest = target;
  info.DestLength = field.Length;
  info.DestScale = field.Scale;
  const TConvertStatus status = field.Converter->PutProc(info);
  if (status != csSuccess && !field.MapRule->IgnoreErrors) {
    Variant v;
    GetDataAsVariant(static_cast<const uint8_t*>(value), length,
                     TData::PlainKind(field.Converter->DestType),
                     field.SubDataType, false, false, v, false);
    throw EDataMappingError(field.Name, status, VarToStr(v));
  }
  if (lengthPtr != nullptr && HasValueLen(field.DataType))
    StoreLE16(lengthPtr, static_cast<uint16_t>(info.DestLength));
  if (target != valuePtr) InternalToDateTime(*this, target, valuePtr, field.DataType);
}

void TCRRecordSet::InitRecordLayout() {
  TMemData::InitRecordLayout();
  ChangedFieldsOffset = 0;
  if (!TrackChangedFields || FieldDescs->Count() == 0) return;
  ChangedFieldsOffset = DataSize + GetIndicatorSize();
  int32_t size = ChangedFieldsOffset + (FieldDescs->Count() - 1) / 8 + 1;
  if ((size & 1) != 0) ++size;
  RecordSize = size;
}

bool TCRRecordSet::GetFieldChanged(const TFieldDesc& fieldDesc, uint8_t* record) {
  if (!TrackChangedFields || ChangedFieldsOffset == 0 || fieldDesc.FieldNo == 0) return false;
  const int bit = fieldDesc.FieldNo - 1;
  return (record[ChangedFieldsOffset + bit / 8] & (1u << (bit % 8))) != 0;
}

void TCRRecordSet::SetFieldChanged(const TFieldDesc& fieldDesc, uint8_t* record, bool changed) {
  if (!TrackChangedFields || ChangedFieldsOffset == 0 || fieldDesc.FieldNo == 0) return;
  const int bit = fieldDesc.FieldNo - 1;
  uint8_t& byte = record[ChangedFieldsOffset + bit / 8];
  if (changed)
    byte = static_cast<uint8_t>(byte | (1u << (bit % 8)));
  else
    byte = static_cast<uint8_t>(byte & ~(1u << (bit % 8)));
}

void TCRRecordSet::InitRecord(uint8_t* record) {
  TMemData::InitRecord(record);
  if (TrackChangedFields && ChangedFieldsOffset > 0)
    std::memset(record + ChangedFieldsOffset, 0,
                static_cast<size_t>((FieldDescs->Count() - 1) / 8 + 1));
}

TCRTableInfo* TCRRecordSet::GetUpdatingTableInfo() const {
  if (!TablesInfo || TablesInfo->Count() == 0 || UpdatingTableIndex < 0 ||
      UpdatingTableIndex >= TablesInfo->Count())
    return nullptr;
  return TablesInfo->GetItem(UpdatingTableIndex);
}

void TCRRecordSet::ResolveUpdatingTable() {
  const std::string name = Command->GetSQLInfo().NormalizeName(UpdatingTable);
  if (TablesInfo->Count() > 0) {
    int index = 0;
    if (!name.empty()) {
      index = TablesInfo->IndexByName(name);
      if (index < 0) index = TablesInfo->IndexByAlias(name);
      if (index < 0) index = FindUpdatingTableIndex(name);
      if (index < 0) throw Exception(Format(SWrongUpdatingTable, {name}));
    }
    UpdatingTableIndex = index;
  } else if (!name.empty()) {
    TCRTableInfo* info = TablesInfo->Add();
    info->SetTableName(name);
    UpdatingTableIndex = 0;
  }
  ForgetFieldCaches();
  DetectIdentityField();
}

void TCRRecordSet::DetectIdentityField() {
  IdentityField = nullptr;
  TCRTableInfo* table = GetUpdatingTableInfo();
  if (table == nullptr) return;
  for (const auto& fd : *FieldDescs) {
    auto* field = static_cast<TCRFieldDesc*>(fd.get());
    if (field->FieldKind == fkCalculated || field->HasParent) continue;
    if (field->IsAutoIncrement && field->TableInfo == table) {
      IdentityField = field;
      return;
    }
  }
}

void TCRRecordSet::GetKeyFields(TFieldDescList& list, bool flag) {
  const int cache = UseAlternateKeyFields(flag) ? 1 : 0;
  if (FKeyFieldsValid[cache]) {
    list = FKeyFields[cache];
    return;
  }
  list.clear();
  if (!KeyFields.empty()) {
    TSQLInfo& info = Command->GetSQLInfo();
    size_t pos = 1;
    while (pos <= KeyFields.size()) {
      std::string name = ExtractFieldName(KeyFields, pos);
      if (name.empty()) continue;
      name = info.NormalizeName(name, false, true);
      auto* field = static_cast<TCRFieldDesc*>(FindField(name));
      if (field == nullptr) throw Exception(Format(SKeyFieldNotFound, {name}));
      list.push_back(field);
    }
  } else if (IdentityField != nullptr) {
    list.push_back(IdentityField);
  } else {
    GetKeyFieldDescs(list);
  }
  FKeyFields[cache] = list;
  FKeyFieldsValid[cache] = true;
}

void TCRRecordSet::GetKeyFieldDescs(TFieldDescList& list) {
  list.clear();
  TCRTableInfo* table = GetUpdatingTableInfo();
  // Without a key-fields source the list stays empty, and a caller that needs keys reports it.
  if (table == nullptr || !KeyFieldsSource) return;
  const std::string names = KeyFieldsSource(table->GetTableName());
  TSQLInfo& info = Command->GetSQLInfo();
  size_t pos = 1;
  while (pos <= names.size()) {
    std::string name = ExtractFieldName(names, pos);
    if (name.empty()) continue;
    if (auto* field = static_cast<TCRFieldDesc*>(FindField(info.NormalizeName(name, false, true))))
      list.push_back(field);
  }
}

void TCRRecordSet::CollectDataFieldDescs(TFieldDescList& list, bool forAllTables) {
  list.clear();
  TCRTableInfo* table = GetUpdatingTableInfo();
  for (const auto& fd : *FieldDescs) {
    auto* field = static_cast<TCRFieldDesc*>(fd.get());
    if (field->FieldKind == fkCalculated || field->HasParent) continue;
    if (!forAllTables && field->TableInfo != table) continue;
    if (field == IdentityField && !IdentityFieldIsUpdatable()) continue;
    list.push_back(field);
  }
}

void TCRRecordSet::GetDataFields(TFieldDescList& list, bool forAllTables) {
  const int cache = forAllTables ? 1 : 0;
  if (!FDataFieldsValid[cache]) {
    CollectDataFieldDescs(FDataFields[cache], forAllTables);
    FDataFieldsValid[cache] = true;
  }
  list = FDataFields[cache];
}

void TCRRecordSet::GetKeyAndDataFields(TFieldDescList (&lists)[2], bool flag) {
  GetKeyFields(lists[0], flag);
  GetDataFields(lists[1], flag);
}

std::unique_ptr<TCRRecordSet> CreateRecordSetFor(TCRConnection& connection) {
  auto recordSet = connection.NewRecordSet();
  recordSet->SetConnection(&connection);
  return recordSet;
}

// =============================================================================================
// Metadata record sets

void TDataHelper::AllocBuffer() {
  FreeBuffer();
  RecordBuffer = Data->AllocRecBuf();
  std::memset(RecordBuffer, 0, static_cast<size_t>(Data->RecordSize));
}

void TDataHelper::FreeBuffer() {
  if (RecordBuffer == nullptr) return;
  if (FOwnsValues && Data->HasComplexFields) Data->FreeComplexFields(RecordBuffer, true);
  FOwnsValues = false;
  TData::FreeRecBuf(RecordBuffer);
  RecordBuffer = nullptr;
}

void TDataHelper::InitRecord() {
  if (FOwnsValues && Data->HasComplexFields) Data->FreeComplexFields(RecordBuffer, true);
  Data->InitRecord(RecordBuffer);
  if (Data->HasComplexFields) {
    Data->CreateComplexFields(RecordBuffer, true);
    FOwnsValues = true;
  }
}

void TDataHelper::AppendRecord() {
  Data->AppendRecord(RecordBuffer);
  FOwnsValues = false;  // moved into the record
}

bool TDataHelper::NextRecord() {
  if (FOwnsValues && Data->HasComplexFields) Data->FreeComplexFields(RecordBuffer, true);
  FOwnsValues = false;  // a read record's values are borrowed from the data
  Data->GetNextRecord(RecordBuffer);
  return !Data->GetEof();
}

Variant TDataHelper::GetFieldValue(int index) {
  Variant value;
  Data->GetFieldAsVariant(*Data->FieldDescs->Items(index - 1), RecordBuffer, value);
  return value;
}

void TDataHelper::SetFieldValue(int index, const Variant& value) {
  Data->PutFieldAsVariant(*Data->FieldDescs->Items(index - 1), RecordBuffer, value);
}

std::string RestrictionValue(const TMetaDataRestrictions& restrictions, std::string_view name) {
  for (const std::string& item : restrictions) {
    const size_t eq = item.find('=');
    if (eq == std::string::npos) continue;
    if (SameText(TrimText(std::string_view(item).substr(0, eq)), name)) return item.substr(eq + 1);
  }
  return {};
}

TCRMetaData::~TCRMetaData() {
  DataHelper.reset();
  RecordSetHelper.reset();
  RecordSet.reset();
  Data.reset();
}

void TCRMetaData::Init() {
  Data = CreateData<TMemData>();
  Data->AutoFieldDescs = false;
  RecordSet = CreateRecordSet();
  RecordSet->MapRules->Enabled = false;
  RecordSet->SetProp(pkFetchAll, true);
  RecordSet->SetProp(pkStringsInline, false);
  DataHelper = std::make_unique<TDataHelper>(Data.get());
  RecordSetHelper = std::make_unique<TDataHelper>(RecordSet.get());
  Operator = "=";
}

std::unique_ptr<TCRRecordSet> TCRMetaData::CreateRecordSet() { RaiseAbstractError(); }

namespace {
[[noreturn]] void RaiseUnsupportedKind() { throw Exception(SUnsupportedMetaDataKind); }
}  // namespace

TData* TCRMetaData::OpenMetaData(TCRConnection* connection, TCRTransaction* transaction,
                                 const std::string& kind,
                                 const TMetaDataRestrictions& restrictions) {
  DataHelper->FreeBuffer();
  RecordSetHelper->FreeBuffer();
  Data->Close();
  RecordSet->Close();
  Connection = connection;
  RecordSet->SetConnection(connection);
  RecordSet->SetTransaction(transaction);
  return GetMetaData(AsciiLowerCase(TrimText(kind)), restrictions);
}

TData* TCRMetaData::GetMetaData(const std::string& kind, const TMetaDataRestrictions& r) {
  if (kind.empty() || kind == "metadatakinds") return GetMetaDataKinds();
  if (kind == "restrictions") return GetRestrictions(r);
  if (kind == "tables") return GetTables(r);
  if (kind == "columns") return GetColumns(r);
  if (kind == "procedures") return GetProcedures(r);
  if (kind == "procedureparameters") return GetProcedureParameters(r);
  if (kind == "indexes") return GetIndexes(r);
  if (kind == "indexcolumns") return GetIndexColumns(r);
  if (kind == "constraints") return GetConstraints(r);
  if (kind == "constraintcolumns") return GetConstraintColumns(r);
  if (kind == "databases") return GetDatabases(r);
  if (kind == "datatypes") return GetDataTypes(r);
  if (kind == "users") return GetUsers(r);
  if (kind == "roles") return GetRoles(r);
  if (kind == "userdefinedtypes") return GetUserDefinedTypes(r);
  if (kind == "packages") return GetPackages(r);
  RaiseUnsupportedKind();
}

void TCRMetaData::ClearFields() {
  DataHelper->FreeBuffer();
  Data->Close();
  Data->FieldDescs->Clear();
}

int TCRMetaData::AddField(const std::string& name, TDataKind kind, int32_t length) {
  std::unique_ptr<TFieldDesc> fd = Data->CreateFieldDesc();
  fd->Name = name;
  fd->ActualName = name;
  fd->SetDataType(kind);
  fd->Size = Data->GetBufferSize(kind, length);
  if (length > 0) fd->Length = static_cast<uint16_t>(length);
  fd->FieldNo = static_cast<uint16_t>(Data->FieldDescs->Count() + 1);
  Data->FieldDescs->Add(std::move(fd));
  return Data->FieldDescs->Count();
}

void TCRMetaData::OpenData() {
  Data->InitFields();
  Data->Open();
  DataHelper->AllocBuffer();
}

void TCRMetaData::AddRow(const std::vector<Variant>& values) {
  DataHelper->InitRecord();
  for (size_t i = 0; i < values.size(); ++i)
    DataHelper->SetFieldValue(static_cast<int>(i + 1), values[i]);
  DataHelper->AppendRecord();
}

namespace {
constexpr int kNameLen = 100;
}  // namespace

void TCRMetaData::CreateMetaDataKindsFields() {
  ClearFields();
  AddField("METADATA_NAME", dkVarChar, 50);
}

void TCRMetaData::InternalGetMetaDataKindsList(std::vector<std::string>& list) {
  list = {"MetaDataKinds", "Restrictions",        "Tables",  "Columns",
          "Procedures",    "ProcedureParameters", "Indexes", "IndexColumns",
          "Constraints",   "ConstraintColumns"};
}

TData* TCRMetaData::GetMetaDataKinds() {
  std::vector<std::string> list;
  InternalGetMetaDataKindsList(list);
  CreateMetaDataKindsFields();
  OpenData();
  for (const std::string& name : list) AddRow({Variant(name)});
  Data->SetToBegin();
  return Data.get();
}

void TCRMetaData::CreateRestrictionsFields() {
  ClearFields();
  AddField("METADATA_NAME", dkVarChar, 50);
  AddField("RESTRICTION_NAME", dkVarChar, 50);
}

void TCRMetaData::InternalGetRestrictionsList(std::vector<std::string>& list,
                                              const std::string& kind) {
  if (kind == "restrictions")
    list = {"METADATA_NAME"};
  else if (kind == "tables")
    list = {"TABLE_CATALOG", "TABLE_SCHEMA", "TABLE_NAME", "TABLE_TYPE"};
  else if (kind == "columns")
    list = {"TABLE_CATALOG", "TABLE_SCHEMA", "TABLE_NAME", "COLUMN_NAME"};
  else if (kind == "procedures")
    list = {"PROCEDURE_CATALOG", "PROCEDURE_SCHEMA", "PROCEDURE_NAME", "PROCEDURE_TYPE"};
  else if (kind == "procedureparameters")
    list = {"PROCEDURE_CATALOG", "PROCEDURE_SCHEMA", "PROCEDURE_NAME", "PARAMETER_NAME"};
  else if (kind == "indexes" || kind == "indexcolumns")
    list = {"TABLE_CATALOG", "TABLE_SCHEMA", "TABLE_NAME", "INDEX_NAME"};
  else if (kind == "constraints")
    list = {"TABLE_CATALOG", "TABLE_SCHEMA", "TABLE_NAME", "CONSTRAINT_NAME", "CONSTRAINT_TYPE"};
  else if (kind == "constraintcolumns")
    list = {"TABLE_CATALOG", "TABLE_SCHEMA", "TABLE_NAME", "CONSTRAINT_NAME", "COLUMN_NAME"};
  else
    list.clear();
}

TData* TCRMetaData::GetRestrictions(const TMetaDataRestrictions& restrictions) {
  // The kind's name is read under both spellings callers use.
  std::string kind = RestrictionValue(restrictions, "METAINFO_NAME");
  if (kind.empty()) kind = RestrictionValue(restrictions, "METADATA_NAME");
  kind = AsciiLowerCase(TrimText(kind));
  CreateRestrictionsFields();
  OpenData();
  std::vector<std::string> names;
  auto addKind = [&](const std::string& k) {
    InternalGetRestrictionsList(names, k);
    for (const std::string& name : names) AddRow({Variant(k), Variant(name)});
  };
  if (!kind.empty()) {
    addKind(kind);
  } else {
    std::vector<std::string> kinds;
    InternalGetMetaDataKindsList(kinds);
    for (const std::string& k : kinds) addKind(AsciiLowerCase(k));
  }
  Data->SetToBegin();
  return Data.get();
}

void TCRMetaData::CreateTablesFields() {
  ClearFields();
  AddField("TABLE_CATALOG", dkVarChar, kNameLen);
  AddField("TABLE_SCHEMA", dkVarChar, kNameLen);
  AddField("TABLE_NAME", dkVarChar, kNameLen);
  AddField("TABLE_TYPE", dkVarChar, 50);
}

void TCRMetaData::CreateColumnsFields() {
  ClearFields();
  AddField("TABLE_CATALOG", dkVarChar, kNameLen);
  AddField("TABLE_SCHEMA", dkVarChar, kNameLen);
  AddField("TABLE_NAME", dkVarChar, kNameLen);
  AddField("COLUMN_NAME", dkVarChar, kNameLen);
  AddField("POSITION", dkInteger, 0);
  AddField("DATA_TYPE", dkVarChar, 50);
  AddField("DATA_LENGTH", dkInteger, 0);
  AddField("DATA_PRECISION", dkInteger, 0);
  AddField("DATA_SCALE", dkInteger, 0);
  AddField("NULLABLE", dkInteger, 0);
  AddField("DEFAULT_VALUE", dkText, 0);
}

void TCRMetaData::CreateProceduresFields() {
  ClearFields();
  AddField("PROCEDURE_CATALOG", dkVarChar, kNameLen);
  AddField("PROCEDURE_SCHEMA", dkVarChar, kNameLen);
  AddField("PROCEDURE_NAME", dkVarChar, kNameLen);
  AddField("PROCEDURE_TYPE", dkVarChar, 50);
}

void TCRMetaData::CreateProcedureParametersFields() {
  ClearFields();
  AddField("PROCEDURE_CATALOG", dkVarChar, kNameLen);
  AddField("PROCEDURE_SCHEMA", dkVarChar, kNameLen);
  AddField("PROCEDURE_NAME", dkVarChar, kNameLen);
  AddField("PARAMETER_NAME", dkVarChar, kNameLen);
  AddField("POSITION", dkInteger, 0);
  AddField("DIRECTION", dkVarChar, 10);
  AddField("DATA_TYPE", dkVarChar, 50);
  AddField("DATA_LENGTH", dkInteger, 0);
  AddField("DATA_PRECISION", dkInteger, 0);
  AddField("DATA_SCALE", dkInteger, 0);
}

void TCRMetaData::CreateIndexesFields() {
  ClearFields();
  AddField("TABLE_CATALOG", dkVarChar, kNameLen);
  AddField("TABLE_SCHEMA", dkVarChar, kNameLen);
  AddField("TABLE_NAME", dkVarChar, kNameLen);
  AddField("INDEX_CATALOG", dkVarChar, kNameLen);
  AddField("INDEX_SCHEMA", dkVarChar, kNameLen);
  AddField("INDEX_NAME", dkVarChar, kNameLen);
  AddField("UNIQUE", dkInteger, 0);
}

void TCRMetaData::CreateIndexColumnsFields() {
  ClearFields();
  AddField("TABLE_CATALOG", dkVarChar, kNameLen);
  AddField("TABLE_SCHEMA", dkVarChar, kNameLen);
  AddField("TABLE_NAME", dkVarChar, kNameLen);
  AddField("INDEX_CATALOG", dkVarChar, kNameLen);
  AddField("INDEX_SCHEMA", dkVarChar, kNameLen);
  AddField("INDEX_NAME", dkVarChar, kNameLen);
  AddField("COLUMN_NAME", dkVarChar, kNameLen);
  AddField("COLUMN_POSITION", dkInteger, 0);
  AddField("SORT_ORDER", dkVarChar, 4);
}

void TCRMetaData::CreateConstraintsFields() {
  ClearFields();
  AddField("TABLE_CATALOG", dkVarChar, kNameLen);
  AddField("TABLE_SCHEMA", dkVarChar, kNameLen);
  AddField("TABLE_NAME", dkVarChar, kNameLen);
  AddField("CONSTRAINT_NAME", dkVarChar, kNameLen);
  AddField("CONSTRAINT_TYPE", dkVarChar, kNameLen);
  AddField("INDEX_CATALOG", dkVarChar, kNameLen);
  AddField("INDEX_SCHEMA", dkVarChar, kNameLen);
  AddField("INDEX_NAME", dkVarChar, kNameLen);
}

void TCRMetaData::CreateConstraintColumnsFields() {
  ClearFields();
  AddField("TABLE_CATALOG", dkVarChar, kNameLen);
  AddField("TABLE_SCHEMA", dkVarChar, kNameLen);
  AddField("TABLE_NAME", dkVarChar, kNameLen);
  AddField("CONSTRAINT_NAME", dkVarChar, kNameLen);
  AddField("COLUMN_NAME", dkVarChar, kNameLen);
  AddField("COLUMN_POSITION", dkInteger, 0);
}

void TCRMetaData::CreateDatabasesFields() {
  ClearFields();
  AddField("DATABASE_NAME", dkVarChar, kNameLen);
}

TData* TCRMetaData::GetTables(const TMetaDataRestrictions&) { RaiseAbstractError(); }
TData* TCRMetaData::GetColumns(const TMetaDataRestrictions&) { RaiseAbstractError(); }
TData* TCRMetaData::GetProcedures(const TMetaDataRestrictions&) { RaiseAbstractError(); }
TData* TCRMetaData::GetProcedureParameters(const TMetaDataRestrictions&) { RaiseAbstractError(); }
TData* TCRMetaData::GetIndexes(const TMetaDataRestrictions&) { RaiseAbstractError(); }
TData* TCRMetaData::GetIndexColumns(const TMetaDataRestrictions&) { RaiseAbstractError(); }
TData* TCRMetaData::GetConstraints(const TMetaDataRestrictions&) { RaiseAbstractError(); }
TData* TCRMetaData::GetConstraintColumns(const TMetaDataRestrictions&) { RaiseUnsupportedKind(); }
TData* TCRMetaData::GetDatabases(const TMetaDataRestrictions&) { RaiseUnsupportedKind(); }
TData* TCRMetaData::GetDataTypes(const TMetaDataRestrictions&) { RaiseUnsupportedKind(); }
TData* TCRMetaData::GetUsers(const TMetaDataRestrictions&) { RaiseUnsupportedKind(); }
TData* TCRMetaData::GetRoles(const TMetaDataRestrictions&) { RaiseUnsupportedKind(); }
TData* TCRMetaData::GetUserDefinedTypes(const TMetaDataRestrictions&) { RaiseUnsupportedKind(); }
TData* TCRMetaData::GetPackages(const TMetaDataRestrictions&) { RaiseUnsupportedKind(); }

void TCRMetaData::CopyRecordValues(const std::vector<int>& sourceIndexes,
                                   const std::vector<int>& destIndexes) {
  const size_t n = std::min(sourceIndexes.size(), destIndexes.size());
  for (size_t i = 0; i < n; ++i)
    DataHelper->SetFieldValue(destIndexes[i], RecordSetHelper->GetFieldValue(sourceIndexes[i]));
}

void TCRMetaData::ParseRestrictions(std::vector<bool>& flags, const std::string& listText,
                                    const std::vector<std::string>& names) {
  flags.assign(names.size(), listText.empty());
  if (listText.empty()) return;
  size_t start = 0;
  for (size_t i = 0; i <= listText.size(); ++i) {
    if (i < listText.size() && listText[i] != ',') continue;
    const std::string item =
        AsciiUpperCase(TrimText(std::string_view(listText).substr(start, i - start)));
    for (size_t k = 0; k < names.size(); ++k)
      if (item == names[k]) flags[k] = true;
    start = i + 1;
  }
}

void TCRMetaData::AddWhere(std::string& where, const std::string& fieldName,
                           const std::string& value, bool addWhenEmpty) {
  if (!addWhenEmpty && value.empty()) return;
  // The value is a name as a caller writes it: quotes come off, so that "my table" matches.
  TSQLInfo& info = Connection != nullptr ? Connection->GetSQLInfo() : DefaultSQLInfo();
  const std::string name = info.NormalizeName(value, false, true);
  if (name.empty() && !addWhenEmpty) return;
  if (!where.empty()) where += " AND ";
  if (name.empty()) {
    where += fieldName + " IS NULL";
    return;
  }
  std::string quoted;
  for (char ch : name) {
    quoted += ch;
    if (ch == '\'') quoted += '\'';
  }
  where += fieldName + " " + Operator + " '" + quoted + "'";
}

// =============================================================================================
// Bulk loaders

void TCRLoader::SetColumnFromField(TCRLoaderColumn& column, const TFieldDesc& fieldDesc) {
  column.Name = fieldDesc.Name;
  column.DataType = fieldDesc.DataType;
  column.SubDataType = fieldDesc.SubDataType;
  const TDataKind kind = fieldDesc.DataType;
  if ((kind >= 7 && kind <= 16) || (kind >= 18 && kind <= 20)) {
    column.Precision = fieldDesc.Length;
    column.Scale = fieldDesc.Scale;
  } else {
    column.Size = fieldDesc.Length;
    column.DataSize = fieldDesc.Size;
  }
}

bool TCRLoader::SetProp(int code, const Variant& value) {
  switch (code) {
    case pkQuoteNames: QuoteNames = value.AsBoolean(); return true;
    case pkClearParamValues: ClearParamValues = value.AsBoolean(); return true;
    default: RaiseUnknownProp(code);
  }
}

bool TCRLoader::GetProp(int code, Variant& value) {
  value.Clear();
  switch (code) {
    case pkQuoteNames: value = QuoteNames; return true;
    case pkClearParamValues: value = ClearParamValues; return true;
    default: RaiseUnknownProp(code);
  }
}

TCRLoaderColumn* TCRLoader::AddColumn() {
  auto column = GetColumnClass();
  TCRLoaderColumn* raw = column.get();
  Columns.Add(std::move(column));
  return raw;
}

void TCRLoader::Prepare() {
  HeldReferences = false;
  if (IsBlankText(TableName)) throw Exception(STableNameMustBeDefined);
  Reset();
  InternalPrepare();
}

void TCRLoader::Reset() {
  LastRow = -1;
  FirstPendingRow = 0;
}

void TCRLoader::CheckPutData(int column, int row) {
  if (column < 0 || column >= Columns.Count()) throw Exception(SInvalidColumnNumber);
  if (row < LastRow + 1 || row < 1 || row > LastRow + 2) throw Exception(SInvalidRowNumber);
  if (!CanPutData()) throw Exception(SPutDataOnlyInEvent);
}

void TCRLoader::PutColumnData(int column, int row, const Variant& value) {
  CheckPutData(column, row);
  LastRow = row - 1;
  PutColumnValue(column, row, value);
}

void TCRSimpleLoader::Init() {
  TCRLoader::Init();
  CreateCommand();
}

void TCRSimpleLoader::CreateCommand() { RaiseAbstractError(); }

void TCRSimpleLoader::InternalPrepare() {
  Command->Unprepare();
  Command->SetConnection(Connection);
  TSQLInfo& info = Command->GetSQLInfo();
  std::string sql = "INSERT INTO " + info.NormalizeName(TableName) + "(";
  for (int i = 0; i < Columns.Count(); ++i) {
    if (i > 0) sql += ",";
    sql += info.NormalizeName(Columns[i]->Name, QuoteNames, false);
  }
  sql += ") VALUES (";
  for (int i = 0; i < Columns.Count(); ++i) sql += i > 0 ? ",?" : "?";
  sql += ")";
  for (int i = Command->Params.Count(); i < Columns.Count(); ++i) {
    TParamDesc* param = Command->AddParam();
    param->SetDataType(Columns[i]->DataType);
    param->SetSize(Columns[i]->Size);
    param->SetParamType(1);
  }
  Command->SetSQL(sql);
  Command->Prepare();
}

void TCRSimpleLoader::PutColumnValue(int column, int, const Variant& value) {
  Command->Params[column]->SetValue(value);
  if (TSharedObject* obj = value.VType() == varByRef
                               ? static_cast<TSharedObject*>(value.RefPointer())
                               : nullptr) {
    FHeld.push_back(TRefPtr<TSharedObject>::Retain(obj));
    HeldReferences = true;
  }
}

bool TCRSimpleLoader::CanPutData() { return Command && !Command->NativeSQL.empty(); }

void TCRSimpleLoader::Reset() {
  TCRLoader::Reset();
  Command->Params.Clear();
  FHeld.clear();
}

void TCRSimpleLoader::PutColumnData(int column, int row, const Variant& value) {
  // Nothing is written by a rejected call: check first, then write the pending row.
  CheckPutData(column, row);
  if (LastRow != -1 && row > LastRow + 1) FlushRow();
  LastRow = row - 1;
  PutColumnValue(column, row, value);
}

void TCRSimpleLoader::FlushRow() {
  Command->Execute();
  FirstPendingRow = LastRow + 1;
  if (HeldReferences) {
    FHeld.clear();
    HeldReferences = false;
  }
  if (ClearParamValues)
    for (int i = 0; i < Command->Params.Count(); ++i) Command->Params[i]->SetNull(true);
}

void TCRSimpleLoader::Finish() {
  if (LastRow >= FirstPendingRow) FlushRow();
}

void TCRSimpleLoader::Unprepare() {
  Command->Unprepare();
  Reset();
}

}  // namespace travo
