// The Clipper table: dBase III layout with the Clipper memo file, no index.
#pragma once

#include <memory>
#include <string>

#include "dbf/DBFDBase.h"

namespace travo {

class TDBFClipper : public TDBFDBase {
 public:
  static std::unique_ptr<TDBFDBase> Create(const std::string& folder, const std::string& tableName,
                                           TDBFFormat headerFormat);
  TDBFClipper(const std::string& folder, const std::string& tableName, TDBFFormat headerFormat);
  TDBFMemoFormat GetMemoFileClass() override;
};

}  // namespace travo
