#include "sqlite/LiteErrorVirtual.h"

#include "sqlite/LiteCallVirtual.h"

namespace travo {

void GetSQLiteErrorInfo(const TSQLite3API& api, int code, int& errorCode, std::string& message) {
  errorCode = code;
  message.clear();
  if (api.DatabaseHandle) {
    int extended = api.GetExtendedErrorCode();
    // The database keeps the code of its last failure; a failure it never saw (a misuse caught
    // before the call reached it) must not borrow an older code or message.
    if (extended != 0 && (extended & 0xFF) == (code & 0xFF)) {
      errorCode = extended;
      message = api.GetErrorMessage();
    }
  }
  if (message.empty()) TCustomSQLite3API::GetErrorText(code, message);
}

void RaiseSQLiteError(const TSQLite3API& api, int code) {
  int errorCode;
  std::string message;
  GetSQLiteErrorInfo(api, code, errorCode, message);
  throw ESQLiteError(errorCode, std::move(message));
}

}  // namespace travo
