// Text helpers the data-access framework's units share.
#pragma once

#include <string>
#include <string_view>

#include "platform/TextUtils.h"

namespace travo {

inline bool IsBlankText(std::string_view s) { return TrimBlanks(s).empty(); }

inline std::string TrimText(std::string_view s) { return std::string(TrimBlanks(s)); }

}  // namespace travo
