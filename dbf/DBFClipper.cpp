/*
 * Specialises the base table for Clipper by fixing its format and memo kind; everything else is
 * inherited.
 */
#include "dbf/DBFClipper.h"

#include <memory>
#include <string>

namespace travo {

std::unique_ptr<TDBFDBase> TDBFClipper::Create(const std::string& folder,
                                               const std::string& tableName,
                                               TDBFFormat headerFormat) {
  return std::make_unique<TDBFClipper>(folder, tableName, headerFormat);
}

TDBFClipper::TDBFClipper(const std::string& folder, const std::string& tableName,
                         TDBFFormat headerFormat)
    : TDBFDBase(folder, tableName, headerFormat) {
  // Assigned after the base constructor has run, so the table is dfClipper whatever headerFormat
  // was passed.
  Format = dfClipper;
}

TDBFMemoFormat TDBFClipper::GetMemoFileClass() {
  return mfClipper;
}

}  // namespace travo
