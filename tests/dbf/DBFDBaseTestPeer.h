// The table state tests and fuzz targets set by hand to build a damaged or half-made table (a
// cut descriptor block, a field moved, the tags an index is created with) or to look at what
// reads have learned; the library itself reaches it through TDBFDBase's accessors.
#pragma once

#include "dbf/DBFDBase.h"

namespace travo {

struct TDBFDBaseTestPeer {
  static std::unique_ptr<TStream>& Stream(TDBFDBase& t) { return t.Stream; }
  static TDBFFormat& Format(TDBFDBase& t) { return t.Format; }
  static TDBFFormat& HeaderFormat(TDBFDBase& t) { return t.HeaderFormat; }
  static TBytes& Descriptors(TDBFDBase& t) { return t.Descriptors; }
  static int32_t& DescriptorSize(TDBFDBase& t) { return t.DescriptorSize; }
  static int32_t& HeaderLength(TDBFDBase& t) { return t.HeaderLength; }
  static std::vector<int32_t>& FieldOffsets(TDBFDBase& t) { return t.FieldOffsets; }
  static std::vector<int32_t>& FieldSizes(TDBFDBase& t) { return t.FieldSizes; }
  static std::vector<bool>& KeyFields(TDBFDBase& t) { return t.KeyFields; }
  static std::vector<TNumericAlignment>& NumericAlignments(TDBFDBase& t) {
    return t.NumericAlignments;
  }
  static std::vector<TLogicalFieldFormat>& LogicalFormats(TDBFDBase& t) { return t.LogicalFormats; }
  static std::vector<std::string>& LongFieldNames(TDBFDBase& t) { return t.LongFieldNames; }
  static TIndexFieldArray& NewTags(TDBFDBase& t) { return t.NewTags; }
  static std::unique_ptr<TDBFIndexFile>& IndexFile(TDBFDBase& t) { return t.IndexFile; }
  static bool& MemoFileMissing(TDBFDBase& t) { return t.MemoFileMissing; }
  static bool& BuildTagsInBulk(TDBFDBase& t) { return t.BuildTagsInBulk; }
  static void RebuildIndex(TDBFDBase& t) { t.RebuildIndex(); }
  static int KeyFieldOfTag(TDBFDBase& t, int tag) { return t.KeyFieldOfTag(tag); }
  static void BuildFieldIndexKey(TDBFDBase& t, TBytes& key, Variant& value, int field, int tag) {
    t.BuildFieldIndexKey(key, value, field, tag);
  }
  static void BuildRecordIndexKey(TDBFDBase& t, TBytes& key, int tag) {
    t.BuildRecordIndexKey(key, tag);
  }
  static TTDBFTransactionData& UndoLog(TDBFDBase& t) { return t.UndoLog; }
  static std::shared_ptr<TDBFIndexJournal>& IndexJournal(TDBFDBase& t) { return t.IndexJournal; }
};

}  // namespace travo
