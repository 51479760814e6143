#include "dbf/DBFIndexes.h"

#include <algorithm>
#include <cstring>

#include "dbf/DBFParser.h"
#include "platform/Exceptions.h"
#include "platform/Format.h"

namespace travo {

namespace {

constexpr const char* SIndexDamaged = "Index file %s is damaged: %s";

bool SameIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 32);
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 32);
    if (x != y) return false;
  }
  return true;
}

}  // namespace

// Paths ------------------------------------------------------------------------------------------

TIndexPathNode* TIndexPath::Leaf() const {
  TIndexPathNode* node = Root_.get();
  while (node != nullptr && node->Child) node = node->Child.get();
  return node;
}

TIndexPathNode* TIndexPath::AddLevel() {
  if (!Root_) {
    Root_ = std::make_unique<TIndexPathNode>();
    return Root_.get();
  }
  TIndexPathNode* leaf = Leaf();
  leaf->Child = std::make_unique<TIndexPathNode>();
  leaf->Child->Parent = leaf;
  return leaf->Child.get();
}

TIndexPath TDBFIndexFile::CopyPath(const TIndexPathNode* node) {
  TIndexPath copy;
  if (node == nullptr) return copy;
  while (node->Parent != nullptr) node = node->Parent;
  for (; node != nullptr; node = node->Child.get()) {
    TIndexPathNode* level = copy.AddLevel();
    level->Page = node->Page;
    level->Entry = node->Entry;
    level->IsLeaf = node->IsLeaf;
  }
  return copy;
}

TIndexPathNode* TDBFIndexFile::PathRoot(TIndexPathNode* node) {
  while (node != nullptr && node->Parent != nullptr) node = node->Parent;
  return node;
}

TIndexPathNode* TDBFIndexFile::PathLeaf(TIndexPathNode* node) {
  while (node != nullptr && node->Child) node = node->Child.get();
  return node;
}

// Key comparison ---------------------------------------------------------------------------------

int32_t CompareKeyBytes(const uint8_t* a, const uint8_t* b, int32_t n) {
  if (n <= 0) return 0;
  const int r = std::memcmp(a, b, static_cast<size_t>(n));
  return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

int32_t CompareKeyText(const uint8_t* a, const uint8_t* b, int32_t n) {
  for (int32_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
    if (a[i] == 0) return 0;
  }
  return 0;
}

// The index file ---------------------------------------------------------------------------------

TDBFIndexFile::TDBFIndexFile(TDBFDBase& table, const std::string& fileName, bool createNew)
    : Table(table), FileName(fileName) {
  if (!createNew) Stream = std::make_unique<TFileStream>(FileName, Table.GetFileMode(Table.OpenReadOnly));
}

TDBFIndexFile::~TDBFIndexFile() = default;

void TDBFIndexFile::RaiseDamaged(const std::string& what) const {
  throw Exception(Format(SIndexDamaged, {FileName, what}));
}

int32_t TDBFIndexFile::CompareKeys(const uint8_t*, const uint8_t*, char, int32_t) {
  RaiseAbstractError();
}
void TDBFIndexFile::SeekBlock(int32_t) { RaiseAbstractError(); }
void TDBFIndexFile::ReadPage(int32_t, TBytes&) { RaiseAbstractError(); }
void TDBFIndexFile::WritePage(int32_t, const TBytes&) { RaiseAbstractError(); }
void TDBFIndexFile::CreateWithTags(const TIndexFieldArray&) { RaiseAbstractError(); }
void TDBFIndexFile::Open() { RaiseAbstractError(); }

void TDBFIndexFile::Close() {
  Stream.reset();
  FreeExpressions();
}

void TDBFIndexFile::CreateFile() { RaiseAbstractError(); }
int32_t TDBFIndexFile::IndexOfTag(std::string_view) { RaiseAbstractError(); }
int32_t TDBFIndexFile::GetTagCount() { return 0; }
std::string TDBFIndexFile::GetTagName(int32_t) { RaiseAbstractError(); }
bool TDBFIndexFile::IsTagTypeKnown(int32_t) { return false; }
bool TDBFIndexFile::IsTagDescending(int32_t) { return false; }
bool TDBFIndexFile::IsTagUnique(int32_t) { return false; }
char TDBFIndexFile::GetTagKeyType(int32_t) { RaiseAbstractError(); }
void TDBFIndexFile::SetTagKeyType(int32_t, char) { RaiseAbstractError(); }
int32_t TDBFIndexFile::GetTagKeyLength(int32_t) { RaiseAbstractError(); }
bool TDBFIndexFile::IsTagFieldNullable(int32_t) { return false; }
void TDBFIndexFile::GetTagExpressions(std::vector<std::string>&) { RaiseAbstractError(); }
void TDBFIndexFile::AddTag(int32_t, const std::string&, const std::string&) {
  RaiseAbstractError();
}
void TDBFIndexFile::DropTag(const std::string&) { RaiseAbstractError(); }
bool TDBFIndexFile::NextEntry(TIndexPathNode*, int32_t) { RaiseAbstractError(); }
bool TDBFIndexFile::PriorEntry(TIndexPathNode*, int32_t) { RaiseAbstractError(); }
TIndexPath TDBFIndexFile::FirstEntry(int32_t) { RaiseAbstractError(); }
TIndexPath TDBFIndexFile::LastEntry(int32_t) { RaiseAbstractError(); }
TIndexPath TDBFIndexFile::SeekKey(int32_t, std::span<const uint8_t>, bool&) {
  RaiseAbstractError();
}
TIndexPath TDBFIndexFile::SeekLastKey(int32_t, std::span<const uint8_t>, bool&) {
  RaiseAbstractError();
}
TIndexPath TDBFIndexFile::SkipEqualKeys(TIndexPathNode*, int32_t, std::span<const uint8_t>,
                                        bool&) {
  RaiseAbstractError();
}
void TDBFIndexFile::CollectRecNos(TIndexPathNode*, TIndexPathNode*, int32_t,
                                  std::vector<int32_t>&) {
  RaiseAbstractError();
}

std::vector<int32_t>& TDBFIndexFile::SplitRange(TIndexPathNode*, TIndexPathNode*, int32_t,
                                                std::vector<int32_t>& list) {
  return list;
}

TIndexPathNode* TDBFIndexFile::FindPath(TIndexPathNode*, int32_t, int32_t,
                                        std::span<const uint8_t>, bool&, TIndexPath&) {
  RaiseAbstractError();
}
void TDBFIndexFile::InsertKey(int32_t, int32_t, std::span<const uint8_t>) { RaiseAbstractError(); }
bool TDBFIndexFile::DeleteKey(int32_t, int32_t, std::span<const uint8_t>) { RaiseAbstractError(); }

TDBFExpression& TDBFIndexFile::GetTagExpression(int32_t tag) {
  if (tag < 0 || static_cast<size_t>(tag) >= Expressions.size() || !Expressions[tag])
    RaiseListIndexError(tag);
  return *Expressions[tag];
}

std::string TDBFIndexFile::GetTagFieldName(int32_t tag) {
  TDBFExpression& e = GetTagExpression(tag);
  if (e.Kind != ekField || e.FieldIndex < 0) return {};
  return Table.GetFieldName(e.FieldIndex);
}

std::unique_ptr<TDBFExpression> TDBFIndexFile::ParseKeyExpression(const std::string& text) {
  std::unique_ptr<TDBFExpression> tree = Table.ParseKeyExpression(text);
  if (!tree) return tree;
  if (tree->Kind == ekField) return tree;
  TDBFExpressionNormalizer normalizer;
  tree = normalizer.Visit(std::move(tree));
  tree->Parent = nullptr;
  tree->UpdateFieldNames();
  return tree;
}

bool TDBFIndexFile::TagExists(std::string_view name) {
  const int32_t n = GetTagCount();
  for (int32_t i = 0; i < n; ++i)
    if (SameIgnoringAsciiCase(GetTagName(i), name)) return true;
  return false;
}

void TDBFIndexFile::FreeExpressions() { Expressions.clear(); }

}  // namespace travo
