// Transport options of a connection: the HTTP-tunnel, proxy and SSL settings, and the link from a
// connection to the IO handler that carries its traffic.
//
// Nothing in this system opens network connections; the holders store, copy and compare what is
// set through their property codes, so that a pooled connection is only shared between callers
// that asked for the same transport.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/Variant.h"

namespace travo {

// Property codes of the transport options, set on connections and pool parameters.
constexpr int32_t pkUseHttp = 50;
constexpr int32_t pkHttpUrl = 51;
constexpr int32_t pkHttpUsername = 52;
constexpr int32_t pkHttpPassword = 53;
constexpr int32_t pkHttpTrustServerCertificate = 54;
constexpr int32_t pkProxyHostname = 55;
constexpr int32_t pkProxyPort = 56;
constexpr int32_t pkProxyUsername = 57;
constexpr int32_t pkProxyPassword = 58;
constexpr int32_t pkProxySocksVersion = 59;
constexpr int32_t pkProxyResolveDNS = 60;
constexpr int32_t pkUseSSL = 61;
constexpr int32_t pkSSLCA = 62;
constexpr int32_t pkSSLCert = 63;
constexpr int32_t pkSSLKey = 64;
constexpr int32_t pkSSLCipher = 65;
constexpr int32_t pkSSLIgnoreServerCertificateValidity = 66;
constexpr int32_t pkSSLIgnoreServerCertificateConstraints = 67;
constexpr int32_t pkSSLTrustServerCertificate = 68;
constexpr int32_t pkSSLIgnoreServerCertificateInsecurity = 69;

enum TCRSocksVersion : uint8_t { svNoSocks, svSocks4, svSocks5 };

// Each holder answers SetProp/GetProp for its own codes only and false for every other code, so
// that its owner decides what an unknown code means.

class TProxyOptions {
 public:
  std::string Hostname;
  int32_t Port = 0;
  std::string Username;
  std::string Password;
  TCRSocksVersion SocksVersion = svNoSocks;
  bool ResolveDNS = true;

  void AssignTo(TProxyOptions& dest) const;
  // Hostname, Port, Username, Password and SocksVersion; ResolveDNS does not count. False for no
  // holder at all.
  bool Equals(const TProxyOptions* other) const;

  bool SetProp(int32_t code, const Variant& value);
  bool GetProp(int32_t code, Variant& value) const;
};

class THttpOptions {
 public:
  bool Enabled = false;
  std::string Url;
  std::string Username;
  std::string Password;
  bool TrustServerCertificate = false;
  TProxyOptions* ProxyOptions = nullptr;  // not owned

  // Also assigns the proxy options into the target's when both have them.
  void AssignTo(THttpOptions& dest) const;
  // Url, Username, Password and TrustServerCertificate; neither the use flag nor the proxy
  // options count. False for no holder at all.
  bool Equals(const THttpOptions* other) const;

  bool SetProp(int32_t code, const Variant& value);
  bool GetProp(int32_t code, Variant& value) const;
};

class TSSLOptions {
 public:
  bool Enabled = false;
  std::string CA;
  std::string Cert;
  std::string Key;
  std::string Cipher;
  bool IgnoreServerCertificateValidity = false;
  bool IgnoreServerCertificateConstraints = false;
  bool TrustServerCertificate = false;
  bool IgnoreServerCertificateInsecurity = false;

  void AssignTo(TSSLOptions& dest) const;
  // Every field. False for no holder at all.
  bool Equals(const TSSLOptions* other) const;

  bool SetProp(int32_t code, const Variant& value);
  bool GetProp(int32_t code, Variant& value) const;
};

class TCRConnection;

// The transport handler a connection may name. It only keeps the connections registered with it;
// it neither owns them nor calls them.
class TCRIOHandler {
 public:
  virtual ~TCRIOHandler() = default;
  const std::vector<TCRConnection*>& Clients() const { return FClients; }

 private:
  friend class TCRIOHandlerUtils;
  std::vector<TCRConnection*> FClients;
};

class TCRIOHandlerUtils {
 public:
  TCRIOHandlerUtils() = delete;
  // Appends the client to the handler's list of clients.
  static void RegisterClient(TCRIOHandler& handler, TCRConnection* client);
};

}  // namespace travo
