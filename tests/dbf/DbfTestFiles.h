// Files, tables and values shared by the dbf tests: a temporary folder removed with everything in
// it, the fixture files and copies of them (a test that writes works on its copy), whole files
// as bytes, tables opened the way the engine opens them, and the message an Exception carries.
#pragma once

#include <stdlib.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "dbf/DBFDBase.h"
#include "foundation/TableMembers.h"
#include "foundation/VirtualValues.h"
#include "platform/Endian.h"
#include "platform/Exceptions.h"

namespace travo::testing {

// A fresh folder under the system's temporary folder, removed with its contents at the end.
class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "travo-dbf-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
    path_ = pattern;
  }
  ~TempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::string& Path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  // Copies a file into the folder under its own name; returns the copy's path.
  std::string Copy(const std::string& source) const {
    std::string target = File(std::filesystem::path(source).filename().string());
    std::filesystem::copy_file(source, target, std::filesystem::copy_options::overwrite_existing);
    return target;
  }

 private:
  std::string path_;
};

// Upper-case hex of the bytes, for messages that show keys and pages.
inline std::string Hex(const TBytes& b) {
  static const char* digits = "0123456789ABCDEF";
  std::string s;
  for (uint8_t c : b) {
    s.push_back(digits[c >> 4]);
    s.push_back(digits[c & 15]);
  }
  return s;
}

// The table of the format, opened with its production index.
inline std::unique_ptr<TDBFDBase> OpenWithIndex(const std::string& folder, const std::string& name,
                                                TDBFFormat format, bool readOnly) {
  auto t = TDBFDBase::GetDBFClass(format)(folder, name, format);
  t->Open();
  t->OpenFile(readOnly, false);
  return t;
}

// The path of a file or folder among the test fixtures.
inline std::string Fixture(const std::string& relative) {
  return std::string(TRAVO_FIXTURES_DIR) + "/" + relative;
}

inline std::vector<uint8_t> ReadFileBytes(const std::string& fileName) {
  std::ifstream f(fileName, std::ios::binary | std::ios::ate);
  if (!f) throw std::runtime_error("cannot read " + fileName);
  std::vector<uint8_t> bytes(static_cast<size_t>(f.tellg()));
  f.seekg(0);
  if (!f.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size())))
    throw std::runtime_error("cannot read " + fileName);
  return bytes;
}

inline void WriteFileBytes(const std::string& fileName, const std::vector<uint8_t>& bytes) {
  std::ofstream f(fileName, std::ios::binary | std::ios::trunc);
  if (!f) throw std::runtime_error("cannot write " + fileName);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// An empty FoxPro memo file (block size 64) with the given text values from block 8 on.
inline void WriteFpt(const std::string& fileName, const std::vector<std::string>& values) {
  std::vector<uint8_t> b(512, 0);
  for (const std::string& s : values) {
    const size_t at = b.size();
    b.resize(at + ((8 + s.size() + 63) / 64) * 64, 0);
    StoreBE32(&b[at], 1);
    StoreBE32(&b[at + 4], static_cast<uint32_t>(s.size()));
    std::memcpy(&b[at + 8], s.data(), s.size());
  }
  StoreBE32(&b[0], static_cast<uint32_t>(b.size() / 64));
  StoreBE16(&b[6], 64);
  WriteFileBytes(fileName, b);
}

// Opens a created table and its file (read-only unless told otherwise) and hands it back.
template <class T>
std::unique_ptr<T> OpenedTable(std::unique_ptr<T> table, bool readOnly = true) {
  table->Open();
  table->OpenFile(readOnly, false);
  return table;
}

// A column and the members of a table to create, as a CREATE TABLE statement gives them.
inline TColumnInfo Column(const std::string& name, const std::string& type, int32_t length = -1,
                          int32_t scale = -1, bool autoInc = false) {
  TColumnInfo c;
  c.Name = name;
  c.DataType = type;
  c.Length = length;
  c.Scale = scale;
  c.AutoIncrement = autoInc ? 1 : 0;
  return c;
}

inline TTableMembers Members(std::vector<TColumnInfo> columns,
                             std::vector<TConstraintInfo> constraints = {}) {
  TTableMembers m;
  m.Columns = std::move(columns);
  m.Constraints = std::move(constraints);
  return m;
}

// The bytes of a field in the record buffer.
inline std::string FieldBytes(const TDBFDBase& t, int field) {
  return std::string(
      reinterpret_cast<const char*>(t.RecordBytes().data() + t.GetFieldOffset(field)),
      static_cast<size_t>(t.GetFieldByteSize(field)));
}

// Runs the body and returns the message of the Exception it raises ("" when none).
template <class F>
std::string MessageOf(F&& body) {
  try {
    body();
  } catch (const Exception& e) {
    return e.Message;
  }
  return std::string();
}

// Values as a caller hands them to a table.
inline TVirtualValue Text(std::string s) {
  TVirtualValue v;
  v.SetText(std::move(s));
  return v;
}
inline TVirtualValue Int(int64_t i) {
  TVirtualValue v;
  v.SetInt64(i);
  return v;
}
inline TVirtualValue Dbl(double d) {
  TVirtualValue v;
  v.SetDouble(d);
  return v;
}
inline TVirtualValue Null() {
  return TVirtualValue();
}

}  // namespace travo::testing
