// The module's name, product word and version, its docstrings, and the process-wide format
// settings the binding fixes when it is loaded. Nothing here touches the interpreter, so the
// C++ tests can check it directly.
#pragma once

#include <string>

#include "platform/SysUtils.h"

namespace travo {

// Class operations only: which module, product and version a module type stands for.
class TPythonModuleInfo {
 public:
  virtual ~TPythonModuleInfo() = default;
  virtual std::string GetModuleName() const;   // abstract here
  virtual std::string GetProductName() const;  // abstract here
  virtual std::string GetVersion() const;      // abstract here
};

class TPythonTravoModuleInfo : public TPythonModuleInfo {
 public:
  std::string GetModuleName() const override { return "travo"; }
  std::string GetProductName() const override { return "Travo"; }
  std::string GetVersion() const override { return "1.0.1"; }
};

// The documented objects, in the order of the docstring table.
enum TPythonDoc : int {
  pdModule,
  pdConnect,
  pdDate,
  pdTime,
  pdTimestamp,
  pdDateFromTicks,
  pdTimeFromTicks,
  pdTimestampFromTicks,
  pdBinary,
  pdConnection,
  pdConnectionClose,
  pdConnectionCursor,
  pdConnectionCommit,
  pdConnectionRollback,
  pdConnectionId,
  pdConnectionPooled,
  pdConnectionPoolId,
  pdConnectionConnectString,
  pdConnectionAutocommit,
  pdConnectionAddTypeCast,
  pdConnectionClearTypeCast,
  pdConnectionMessages,
  pdConnectionErrorHandler,
  pdCursor,
  pdCursorSetInputSizes,
  pdCursorSetOutputSize,
  pdCursorExecute,
  pdCursorExecuteMany,
  pdCursorClose,
  pdCursorFetchOne,
  pdCursorFetchMany,
  pdCursorFetchAll,
  pdCursorRowCount,
  pdCursorArraySize,
  pdCursorDescription,
  pdCursorRowNumber,
  pdCursorLastRowId,
  pdCursorNext,
  pdCursorScroll,
  pdCursorConnection,
  pdCursorCallProc,
  pdCursorAddTypeCast,
  pdCursorClearTypeCast,
  pdCursorMessages,
  pdCursorErrorHandler,
  pdCursorIter,
  pdCursorNextSlot,
  pdWarning,
  pdError,
  pdInterfaceError,
  pdDatabaseError,
  pdDataError,
  pdOperationalError,
  pdIntegrityError,
  pdInternalError,
  pdProgrammingError,
  pdNotSupportedError,
  pdXid,
  pdXidFormatId,
  pdXidGlobalTransactionId,
  pdXidBranchQualifier,
  pdBinaryType,
  pdBinaryValue,
  pdDateTime,
  pdDateTimeGetQuoted,
  pdDateTimeAdapted,
  pdDateTimeType,
  pdDescription,
  pdDescriptionName,
  pdDescriptionTypeCode,
  pdDescriptionDisplaySize,
  pdDescriptionInternalSize,
  pdDescriptionPrecision,
  pdDescriptionScale,
  pdDescriptionNullOk,
  pdDbType,
  pdSpecific,
  pdNaN,
  pdInfinity,
  pdNegInfinity,
  pdConnectionPool,
  pdPoolEnabled,
  pdPoolId,
  pdPoolMinSize,
  pdPoolMaxSize,
  pdPoolLifetime,
  pdPoolValidate,
  pdCount
};

// The docstring of an object of the table (a placeholder sentence where no text is written).
const std::string& PythonDocString(TPythonDoc doc);

// The module docstring: the module description, two CR LF line breaks, "Version: " and the
// version of the module information.
std::string ComposeModuleDocString(const TPythonModuleInfo& info);

// The binding's format settings: English (United States) with '.' as decimal separator, a blank
// as thousands separator, '-' as date separator, "yyyy-mm-dd", ':' and "hh:mm:ss".
void ApplyPythonFormatSettings(TFormatSettings& settings);

// The load step: the process-wide default settings become the binding's, then the conversion
// layer's own settings are rebuilt from them. Runs once; later calls do nothing.
void InitializePythonBinding();

}  // namespace travo
