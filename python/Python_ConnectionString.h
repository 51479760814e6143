// The connection-string keys of the binding itself (pooling, autocommit, time values). The DBF
// provider's keys come from the builder the product builder chains, so every key of both is
// also a keyword argument of connect.
#pragma once

#include <cstdint>
#include <string>

#include "access/CRConnectionString.h"

namespace travo {

// Property codes handled by the binding's connection object (pkTimeKind, 97, is the framework's).
constexpr int32_t pkAutocommit = 50002;
constexpr int32_t pkDisablePooling = 50003;
constexpr int32_t pkPoolId = 50004;

// The pooling defaults, shared by the keys below and the connection_pool settings.
constexpr bool DefaultPoolingEnabled = false;
constexpr bool DefaultDisablePooling = false;
constexpr int32_t DefaultPoolId = 0;
constexpr int32_t DefaultPoolMinSize = 0;
constexpr int32_t DefaultPoolMaxSize = 100;
constexpr int32_t DefaultPoolLifetime = 0;  // milliseconds; 0 = unlimited
constexpr bool DefaultPoolValidate = false;
constexpr bool DefaultAutocommit = true;

// The value names of TTimeKind (tkLocal, tkUTC), read with or without their prefix.
const TEnumTypeInfo& TimeKindTypeInfo();

class TPythonConnectionStringBuilder : public TConnectionStringBuilder {
 public:
  using TConnectionStringBuilder::TConnectionStringBuilder;
  void InitParams() override;
  // Empty DSN, Host, Port, User, Password and Database values are dropped instead of refused:
  // generic DB-API code passes them whether the driver needs them or not.
  bool IgnoreUnknownParam(const std::string& name, const std::string& value) const override;
  virtual bool IsAutocommitSupported() const;
};

// The product's builder: the binding's keys, then the DBF provider's.
class TPythonTravoConnectionStringBuilder : public TPythonConnectionStringBuilder {
 public:
  TPythonTravoConnectionStringBuilder(TCreateKey key, TGetParamProc getProp, TSetParamProc setProp);
};

}  // namespace travo
