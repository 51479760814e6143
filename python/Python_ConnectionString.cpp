/*
 * Registers the binding's own connection-string keys with their defaults and decides which unknown
 * keys may be dropped. The product builder then chains the DBF provider's builder, which brings in
 * that provider's keys.
 */
#include "python/Python_ConnectionString.h"

#include <array>
#include <string_view>

#include "access/CRAccess.h"
#include "platform/Locale.h"
#include "provider/DBFConnectionString.h"

namespace travo {

const TEnumTypeInfo& TimeKindTypeInfo() {
  static constexpr std::array<std::string_view, 2> names{"tkLocal", "tkUTC"};
  // Static because the reference returned, and the pointer InitParams passes on, must outlive the
  // call.
  static const TEnumTypeInfo info{names, tkLocal};
  return info;
}

void TPythonConnectionStringBuilder::InitParams() {
  AddParam(1, "DisablePooling", {"disable_pooling"}, pkDisablePooling, cpBoolean,
           Variant(DefaultDisablePooling));
  AddParam(1, "PoolId", {"pool_id"}, pkPoolId, cpInteger, Variant(DefaultPoolId));
  // The check is virtual: where a derived builder answers false, the Autocommit key is not
  // registered.
  if (IsAutocommitSupported())
    AddParam(2, "Autocommit", {}, pkAutocommit, cpBoolean, Variant(DefaultAutocommit));
  AddParam(2, "TimeKind", {}, pkTimeKind, cpEnum, Variant(int32_t{tkLocal}), &TimeKindTypeInfo(),
           "tk");
}

bool TPythonConnectionStringBuilder::IgnoreUnknownParam(const std::string& name,
                                                        const std::string& value) const {
  // Only empty values are forgiven, so Host=abc is not ignored here.
  if (!value.empty()) return false;
  static constexpr std::string_view ignored[] = {"DSN", "HOST", "PORT", "USER", "PASSWORD",
                                                 "DATABASE"};
  // The list is in upper case, so host and Host both match.
  const std::string upper = AsciiUpperCase(name);
  for (std::string_view n : ignored)
    if (upper == n) return true;
  return false;
}

bool TPythonConnectionStringBuilder::IsAutocommitSupported() const { return true; }

TPythonTravoConnectionStringBuilder::TPythonTravoConnectionStringBuilder(TCreateKey key,
                                                                         TGetParamProc getProp,
                                                                         TSetParamProc setProp)
    : TPythonConnectionStringBuilder(key, std::move(getProp), std::move(setProp)) {
  SetChainedBuilderClass(ConnectionStringBuilderClass<TDBFConnectionStringBuilder>);
}

}  // namespace travo
