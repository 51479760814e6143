/*
 * Copies, compares and gives code-based access to the proxy, HTTP and SSL settings of a
 * connection, and enters connections in an I/O handler's client list. In each options class
 * SetProp and GetProp switch over the same set of codes, so a setting written under a code is read
 * back under that code. Both answer false for a code outside the set, which is the contract that
 * SetPropCallback and GetPropCallback build on: the first raises, the second reads Null. A new
 * setting therefore needs a case in both methods, and a place in AssignTo where that copies field
 * by field.
 */
#include "access/CRVio.h"

namespace travo {

namespace {

// Enumerations and small numbers travel as integers whose low byte is kept.
uint8_t LowByte(const Variant& value) { return static_cast<uint8_t>(value.AsInteger() & 0xFF); }

}  // namespace

// TProxyOptions -------------------------------------------------------------------------------

void TProxyOptions::AssignTo(TProxyOptions& dest) const {
  // Copying onto itself has nothing to do, so it ends before any field is touched.
  if (&dest == this) return;
  dest.Hostname = Hostname;
  dest.Port = Port;
  dest.Username = Username;
  dest.Password = Password;
  dest.SocksVersion = SocksVersion;
  dest.ResolveDNS = ResolveDNS;
}

// A null argument compares as unequal, and the && chain stops there before other is dereferenced.
// Strings are compared exactly, so letter case counts.
bool TProxyOptions::Equals(const TProxyOptions* other) const {
  return other && Hostname == other->Hostname && Port == other->Port &&
         Username == other->Username && Password == other->Password &&
         SocksVersion == other->SocksVersion;
}

// The value is converted before the field is assigned, so a conversion that raises leaves the old
// setting in place. True means only that the code was recognised; the values are not range-checked
// here.
bool TProxyOptions::SetProp(int32_t code, const Variant& value) {
  switch (code) {
    case pkProxyHostname: Hostname = value.AsString(); return true;
    case pkProxyPort: Port = value.AsInteger(); return true;
    case pkProxyUsername: Username = value.AsString(); return true;
    case pkProxyPassword: Password = value.AsString(); return true;
    case pkProxySocksVersion:
      // Only the low byte reaches the enumeration: 5 stays 5, 261 (0x105) also becomes 5, and -1
      // becomes 255.
      SocksVersion = static_cast<TCRSocksVersion>(LowByte(value));
      return true;
    case pkProxyResolveDNS: ResolveDNS = value.AsBoolean(); return true;
    default: return false;
  }
}

bool TProxyOptions::GetProp(int32_t code, Variant& value) const {
  // Clearing first means that an unknown code leaves the caller with an empty value beside the
  // false result, not with what an earlier call had put there.
  value.Clear();
  switch (code) {
    case pkProxyHostname: value = Variant(Hostname); return true;
    case pkProxyPort: value = Variant(Port); return true;
    case pkProxyUsername: value = Variant(Username); return true;
    case pkProxyPassword: value = Variant(Password); return true;
    // The enumeration is widened to a 32-bit integer, the form SetProp takes back through
    // AsInteger.
    case pkProxySocksVersion: value = Variant(int32_t{SocksVersion}); return true;
    case pkProxyResolveDNS: value = Variant(ResolveDNS); return true;
    default: return false;
  }
}

// THttpOptions --------------------------------------------------------------------------------

void THttpOptions::AssignTo(THttpOptions& dest) const {
  if (&dest == this) return;
  dest.Enabled = Enabled;
  dest.Url = Url;
  dest.Username = Username;
  dest.Password = Password;
  dest.TrustServerCertificate = TrustServerCertificate;
  // The nested proxy settings are copied by value into the object dest already has; the pointer
  // itself is never handed over, so the two sides don't come to share one object. When either side
  // has none, this step is skipped and dest keeps the proxy settings it had.
  if (ProxyOptions && dest.ProxyOptions) ProxyOptions->AssignTo(*dest.ProxyOptions);
}

bool THttpOptions::Equals(const THttpOptions* other) const {
  return other && Url == other->Url && Username == other->Username &&
         Password == other->Password && TrustServerCertificate == other->TrustServerCertificate;
}

bool THttpOptions::SetProp(int32_t code, const Variant& value) {
  switch (code) {
    case pkUseHttp: Enabled = value.AsBoolean(); return true;
    case pkHttpUrl: Url = value.AsString(); return true;
    case pkHttpUsername: Username = value.AsString(); return true;
    case pkHttpPassword: Password = value.AsString(); return true;
    case pkHttpTrustServerCertificate: TrustServerCertificate = value.AsBoolean(); return true;
    // Proxy codes are not passed on to ProxyOptions; they get false here and have to be sent to
    // that object directly.
    default: return false;
  }
}

bool THttpOptions::GetProp(int32_t code, Variant& value) const {
  value.Clear();
  switch (code) {
    case pkUseHttp: value = Variant(Enabled); return true;
    case pkHttpUrl: value = Variant(Url); return true;
    case pkHttpUsername: value = Variant(Username); return true;
    case pkHttpPassword: value = Variant(Password); return true;
    case pkHttpTrustServerCertificate: value = Variant(TrustServerCertificate); return true;
    default: return false;
  }
}

// TSSLOptions ---------------------------------------------------------------------------------

void TSSLOptions::AssignTo(TSSLOptions& dest) const {
  if (&dest == this) return;
  // Assigns the object as a whole, unlike the field-by-field copies above, so a plain field added
  // to the class is carried over without a change here.
  dest = *this;
}

bool TSSLOptions::Equals(const TSSLOptions* other) const {
  return other && Enabled == other->Enabled && CA == other->CA && Cert == other->Cert &&
         Key == other->Key && Cipher == other->Cipher &&
         IgnoreServerCertificateValidity == other->IgnoreServerCertificateValidity &&
         IgnoreServerCertificateConstraints == other->IgnoreServerCertificateConstraints &&
         TrustServerCertificate == other->TrustServerCertificate &&
         IgnoreServerCertificateInsecurity == other->IgnoreServerCertificateInsecurity;
}

bool TSSLOptions::SetProp(int32_t code, const Variant& value) {
  switch (code) {
    case pkUseSSL: Enabled = value.AsBoolean(); return true;
    case pkSSLCA: CA = value.AsString(); return true;
    case pkSSLCert: Cert = value.AsString(); return true;
    case pkSSLKey: Key = value.AsString(); return true;
    case pkSSLCipher: Cipher = value.AsString(); return true;
    case pkSSLIgnoreServerCertificateValidity:
      IgnoreServerCertificateValidity = value.AsBoolean();
      return true;
    case pkSSLIgnoreServerCertificateConstraints:
      IgnoreServerCertificateConstraints = value.AsBoolean();
      return true;
    case pkSSLTrustServerCertificate: TrustServerCertificate = value.AsBoolean(); return true;
    case pkSSLIgnoreServerCertificateInsecurity:
      IgnoreServerCertificateInsecurity = value.AsBoolean();
      return true;
    // No field has been changed when this is reached, so a caller may offer the same code to
    // another options object.
    default: return false;
  }
}

bool TSSLOptions::GetProp(int32_t code, Variant& value) const {
  value.Clear();
  switch (code) {
    case pkUseSSL: value = Variant(Enabled); return true;
    case pkSSLCA: value = Variant(CA); return true;
    case pkSSLCert: value = Variant(Cert); return true;
    case pkSSLKey: value = Variant(Key); return true;
    case pkSSLCipher: value = Variant(Cipher); return true;
    case pkSSLIgnoreServerCertificateValidity:
      value = Variant(IgnoreServerCertificateValidity);
      return true;
    case pkSSLIgnoreServerCertificateConstraints:
      value = Variant(IgnoreServerCertificateConstraints);
      return true;
    case pkSSLTrustServerCertificate: value = Variant(TrustServerCertificate); return true;
    case pkSSLIgnoreServerCertificateInsecurity:
      value = Variant(IgnoreServerCertificateInsecurity);
      return true;
    default: return false;
  }
}

// TCRIOHandlerUtils ---------------------------------------------------------------------------

void TCRIOHandlerUtils::RegisterClient(TCRIOHandler& handler, TCRConnection* client) {
  // Each call appends one entry at the end, so clients stay in order of registration and a client
  // registered twice is listed twice.
  handler.FClients.push_back(client);
}

}  // namespace travo
