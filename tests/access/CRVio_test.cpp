/*
 * Checks the HTTP, proxy and SSL option holders in two ways: through numeric property codes with
 * SetProp and GetProp, and through their public fields with Equals and AssignTo. The code tests
 * pin which holder answers a code and how a Variant is converted on its way into a field. The
 * equality tests come before the assignment test, which uses Equals to judge its copies and checks
 * by hand the fields that Equals passes over. The last test covers the order in which an IO
 * handler keeps its clients.
 */
#include "access/CRVio.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace travo {
namespace {

TEST(CRVioOptions, StartEmptyExceptTheProxyDefaults) {
  TProxyOptions proxy;
  Variant v;
  // GetProp reports through its result whether the holder owns the code and hands the value back
  // in v, so the result is asserted before v is looked at.
  ASSERT_TRUE(proxy.GetProp(pkProxyResolveDNS, v));
  EXPECT_TRUE(VarSameValue(v, Variant(true)));
  ASSERT_TRUE(proxy.GetProp(pkProxySocksVersion, v));
  EXPECT_TRUE(VarSameValue(v, Variant(int32_t{svNoSocks})));

  THttpOptions http;
  EXPECT_FALSE(http.Enabled);
  EXPECT_EQ(http.ProxyOptions, nullptr);
  TSSLOptions ssl;
  // The loop counts through the codes, so it relies on the SSL codes being consecutive and all
  // answered by TSSLOptions; a code put between them for another holder would fail the assertion.
  for (int32_t code = pkUseSSL; code <= pkSSLIgnoreServerCertificateInsecurity; ++code) {
    ASSERT_TRUE(ssl.GetProp(code, v)) << code;
    // The type of the returned value picks the check: flags must start false, and the remaining
    // options are text that must start empty.
    if (v.VType() == varBoolean)
      EXPECT_FALSE(v.AsBoolean()) << code;
    else
      EXPECT_EQ(v.AsString(), "") << code;
  }
}

// Every code is set and read back on the holder that owns it, converted to the field's type;
// every other holder leaves it alone.
TEST(CRVioOptions, EachHolderAnswersItsOwnCodes) {
  // Given and read differ where the holder converts: the text "8080" comes back as the integer
  // 8080, the integer 1 as true, and 258 (0x102) keeps only its low byte, 2, which is svSocks5.
  struct Case {
    int32_t code;
    Variant given;
    Variant read;
  } cases[] = {
      {pkUseHttp, Variant("True"), Variant(true)},
      {pkHttpUrl, Variant("https://h/tunnel.php"), Variant("https://h/tunnel.php")},
      {pkHttpUsername, Variant("u"), Variant("u")},
      {pkHttpPassword, Variant("p"), Variant("p")},
      {pkHttpTrustServerCertificate, Variant(int32_t{1}), Variant(true)},
      {pkProxyHostname, Variant("proxy"), Variant("proxy")},
      {pkProxyPort, Variant("8080"), Variant(int32_t{8080})},
      {pkProxyUsername, Variant("pu"), Variant("pu")},
      {pkProxyPassword, Variant("pp"), Variant("pp")},
      {pkProxySocksVersion, Variant(int32_t{258}), Variant(int32_t{svSocks5})},  // low byte
      {pkProxyResolveDNS, Variant(false), Variant(false)},
      {pkUseSSL, Variant(true), Variant(true)},
      {pkSSLCA, Variant("ca.pem"), Variant("ca.pem")},
      {pkSSLCert, Variant("cert.pem"), Variant("cert.pem")},
      {pkSSLKey, Variant("key.pem"), Variant("key.pem")},
      {pkSSLCipher, Variant("AES256"), Variant("AES256")},
      {pkSSLIgnoreServerCertificateValidity, Variant(true), Variant(true)},
      {pkSSLIgnoreServerCertificateConstraints, Variant(true), Variant(true)},
      {pkSSLTrustServerCertificate, Variant(true), Variant(true)},
      {pkSSLIgnoreServerCertificateInsecurity, Variant(true), Variant(true)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    THttpOptions http;
    TProxyOptions proxy;
    TSSLOptions ssl;
    // Adding the results, rather than joining them with ||, makes all three holders see the code,
    // so a sum of 1 proves that one accepts it and the other two refuse.
    const int owners = int{http.SetProp(c.code, c.given)} + int{proxy.SetProp(c.code, c.given)} +
                       int{ssl.SetProp(c.code, c.given)};
    EXPECT_EQ(owners, 1);

    // The old content makes sure that a GetProp which returns true without writing the value is
    // noticed.
    Variant got("stale");
    // Here || must stop at the first holder that answers, because a holder that does not own the
    // code clears the value, as the check on foreign codes below shows for HTTP.
    const bool read = http.GetProp(c.code, got) || proxy.GetProp(c.code, got) ||
                      ssl.GetProp(c.code, got);
    ASSERT_TRUE(read);
    // The type is compared apart from the value, so that the conversion itself is pinned: a port
    // must come back as an integer, not as the text it was given as.
    EXPECT_EQ(got.VType(), c.read.VType());
    EXPECT_TRUE(VarSameValue(got, c.read)) << got;
  }
  // Codes outside 50..69 belong to nobody, and the value comes back cleared.
  for (int32_t code : {49, 70, 24}) {
    // 49 and 70 are the direct neighbours of the range, so a bound that is off by one shows up
    // here.
    THttpOptions http;
    TProxyOptions proxy;
    TSSLOptions ssl;
    Variant v("stale");
    EXPECT_FALSE(http.SetProp(code, Variant(true)) || proxy.SetProp(code, Variant(true)) ||
                 ssl.SetProp(code, Variant(true)));
    EXPECT_FALSE(http.GetProp(code, v));
    EXPECT_TRUE(v.IsEmpty());
  }
}

TEST(CRVioOptions, ValuesOfTheWrongTypeRaiseTheVariantError) {
  TProxyOptions proxy;
  // The conversion fails before anything is stored, which is why the port still has its initial 0
  // afterwards.
  EXPECT_THROW(proxy.SetProp(pkProxyPort, Variant("eighty")), EVariantError);
  EXPECT_EQ(proxy.Port, 0);
  TSSLOptions ssl;
  // Null has no boolean meaning, so it is refused with the same error instead of being read as
  // false.
  EXPECT_THROW(ssl.SetProp(pkUseSSL, Variant::Null()), EVariantError);
}

TEST(CRVioOptions, EqualityComparesThePublishedFields) {
  // Each row changes at most one field and lists which holders must still be equal. Two changes
  // leave their holder equal: Enabled of the HTTP options and ResolveDNS of the proxy options are
  // not compared.
  struct Case {
    const char* what;
    std::function<void(THttpOptions&, TProxyOptions&, TSSLOptions&)> change;
    bool httpEqual, proxyEqual, sslEqual;
  } cases[] = {
      {"nothing", [](auto&, auto&, auto&) {}, true, true, true},
      {"http flag", [](THttpOptions& h, auto&, auto&) { h.Enabled = true; }, true, true, true},
      {"http url", [](THttpOptions& h, auto&, auto&) { h.Url = "U"; }, false, true, true},
      {"http user", [](THttpOptions& h, auto&, auto&) { h.Username = "x"; }, false, true, true},
      {"http password", [](THttpOptions& h, auto&, auto&) { h.Password = "x"; }, false, true, true},
      {"http trust", [](THttpOptions& h, auto&, auto&) { h.TrustServerCertificate = true; }, false,
       true, true},
      {"proxy host", [](auto&, TProxyOptions& p, auto&) { p.Hostname = "H"; }, true, false, true},
      {"proxy port", [](auto&, TProxyOptions& p, auto&) { p.Port = 1; }, true, false, true},
      {"proxy user", [](auto&, TProxyOptions& p, auto&) { p.Username = "x"; }, true, false, true},
      {"proxy password", [](auto&, TProxyOptions& p, auto&) { p.Password = "x"; }, true, false,
       true},
      {"proxy socks", [](auto&, TProxyOptions& p, auto&) { p.SocksVersion = svSocks4; }, true,
       false, true},
      {"proxy dns", [](auto&, TProxyOptions& p, auto&) { p.ResolveDNS = false; }, true, true, true},
      {"ssl flag", [](auto&, auto&, TSSLOptions& s) { s.Enabled = true; }, true, true, false},
      {"ssl ca", [](auto&, auto&, TSSLOptions& s) { s.CA = "x"; }, true, true, false},
      {"ssl cert", [](auto&, auto&, TSSLOptions& s) { s.Cert = "x"; }, true, true, false},
      {"ssl key", [](auto&, auto&, TSSLOptions& s) { s.Key = "x"; }, true, true, false},
      {"ssl cipher", [](auto&, auto&, TSSLOptions& s) { s.Cipher = "x"; }, true, true, false},
      {"ssl validity",
       [](auto&, auto&, TSSLOptions& s) { s.IgnoreServerCertificateValidity = true; }, true, true,
       false},
      {"ssl constraints",
       [](auto&, auto&, TSSLOptions& s) { s.IgnoreServerCertificateConstraints = true; }, true,
       true, false},
      {"ssl trust", [](auto&, auto&, TSSLOptions& s) { s.TrustServerCertificate = true; }, true,
       true, false},
      {"ssl insecurity",
       [](auto&, auto&, TSSLOptions& s) { s.IgnoreServerCertificateInsecurity = true; }, true,
       true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TProxyOptions proxyA, proxyB;
    THttpOptions httpA, httpB;
    // The two HTTP holders point to different proxy objects in every row, even in "nothing", so
    // comparing the pointers would fail as surely as comparing the proxy contents.
    httpA.ProxyOptions = &proxyA;
    httpB.ProxyOptions = &proxyB;
    TSSLOptions sslA, sslB;
    // Only the B side is changed; the A side keeps its defaults and serves as the reference.
    c.change(httpB, proxyB, sslB);
    EXPECT_EQ(httpA.Equals(&httpB), c.httpEqual);
    EXPECT_EQ(proxyA.Equals(&proxyB), c.proxyEqual);
    EXPECT_EQ(sslA.Equals(&sslB), c.sslEqual);
    // The proxy options never count for the HTTP holder.
    EXPECT_EQ(httpB.Equals(&httpA), c.httpEqual);
  }
  // Text is compared exactly.
  THttpOptions a, b;
  a.Url = "http://h";
  b.Url = "HTTP://h";
  EXPECT_FALSE(a.Equals(&b));
  // Equals takes a pointer, and null counts as unequal rather than as an error, even for a holder
  // that has only defaults.
  EXPECT_FALSE(a.Equals(nullptr));
  EXPECT_FALSE(TProxyOptions().Equals(nullptr));
  EXPECT_FALSE(TSSLOptions().Equals(nullptr));
}

TEST(CRVioOptions, AssignmentCopiesEveryField) {
  // Every source field gets a value other than its default (ResolveDNS is false because it starts
  // true), so a field that is not copied cannot pass unnoticed.
  TProxyOptions proxy;
  proxy.Hostname = "proxy";
  proxy.Port = 3128;
  proxy.Username = "pu";
  proxy.Password = "pp";
  proxy.SocksVersion = svSocks5;
  proxy.ResolveDNS = false;
  TProxyOptions proxyCopy;
  proxy.AssignTo(proxyCopy);
  EXPECT_TRUE(proxyCopy.Equals(&proxy));
  // Equals does not look at ResolveDNS, so its copy needs a check of its own.
  EXPECT_FALSE(proxyCopy.ResolveDNS);

  TSSLOptions ssl;
  ssl.Enabled = true;
  ssl.CA = "ca";
  ssl.Cert = "cert";
  ssl.Key = "key";
  ssl.Cipher = "cipher";
  ssl.IgnoreServerCertificateValidity = true;
  ssl.IgnoreServerCertificateConstraints = true;
  ssl.TrustServerCertificate = true;
  ssl.IgnoreServerCertificateInsecurity = true;
  TSSLOptions sslCopy;
  ssl.AssignTo(sslCopy);
  // One call is enough here, since the equality table shows that each of these nine fields counts
  // for TSSLOptions.
  EXPECT_TRUE(sslCopy.Equals(&ssl));

  THttpOptions http;
  http.Enabled = true;
  http.Url = "https://h/t";
  http.Username = "hu";
  http.Password = "hp";
  http.TrustServerCertificate = true;
  http.ProxyOptions = &proxy;

  // With proxy options on both sides they are assigned too.
  TProxyOptions targetProxy;
  THttpOptions target;
  target.ProxyOptions = &targetProxy;
  http.AssignTo(target);
  EXPECT_TRUE(target.Equals(&http));
  // Enabled is checked separately because Equals ignores it for HTTP options.
  EXPECT_TRUE(target.Enabled);
  // The target keeps its own proxy object and receives only the contents; taking over the pointer
  // would tie two holders to one object.
  EXPECT_EQ(target.ProxyOptions, &targetProxy);
  EXPECT_TRUE(targetProxy.Equals(&proxy));

  // A target without proxy options gets none; a source without them leaves the target's alone.
  THttpOptions bare;
  http.AssignTo(bare);
  EXPECT_TRUE(bare.Equals(&http));
  EXPECT_EQ(bare.ProxyOptions, nullptr);
  TProxyOptions untouched;
  untouched.Hostname = "mine";
  THttpOptions withProxy;
  withProxy.ProxyOptions = &untouched;
  bare.AssignTo(withProxy);
  EXPECT_EQ(untouched.Hostname, "mine");
}

TEST(CRVioIOHandler, RegisterClientAppends) {
  TCRIOHandler handler;
  // These addresses are made up and point to no object, so the handler may store and compare them
  // but must not follow them, neither on registration nor when it is destroyed.
  auto* first = reinterpret_cast<TCRConnection*>(0x10);
  auto* second = reinterpret_cast<TCRConnection*>(0x20);
  TCRIOHandlerUtils::RegisterClient(handler, first);
  TCRIOHandlerUtils::RegisterClient(handler, second);
  EXPECT_EQ(handler.Clients(), (std::vector<TCRConnection*>{first, second}));
}

}  // namespace
}  // namespace travo
