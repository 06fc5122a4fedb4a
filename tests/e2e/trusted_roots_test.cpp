// The roots the program trusts are OpenSSL's defaults: an authority named the usual way, by SSL_CERT_FILE or
// SSL_CERT_DIR (as a company's TLS-intercepting proxy would need), is trusted by the list fetch and by an https
// target alike, and without it the error names the certificate problem.
#include "end_to_end.hpp"
#include "support/proxy_child_process.hpp"
#include "support/zone_test_authority.hpp"

#include <cstdlib>
#include <map>

namespace quill::e2e {
namespace {

// Both tests look for this text inside a longer line, one about the list and one about the target,
// so a change in the TLS library's wording fails both at once.
const std::string kUntrusted = "SSL certificate problem: unable to get local issuer certificate";

// Holds one test authority and a server certificate it signed, which the list server and the https
// target both present. A test then varies only what the program's environment says about that
// authority.
class TrustedRoots : public EndToEnd {
 protected:
  TrustedRoots() : authority(files.path()) {
    certificate = files.write("server.pem", authority.serverCertificatePem()).string();
    privateKey = files.write("server.key", authority.serverKeyPem()).string();
    // A folder as c_rehash leaves one: the authority under its subject hash.
    hashed = files.path() / "hashed";
    std::filesystem::create_directories(hashed);
    std::filesystem::copy_file(authority.caFile(), hashed / "authority.pem");
  }

  // OpenSSL finds an authority in a folder by a file name made from its subject hash, so
  // authority.pem alone would go unnoticed until rehash adds that link. It runs here rather than
  // in the constructor because ASSERT_EQ returns from the function, which a constructor doesn't
  // allow.
  void SetUp() override {
    EndToEnd::SetUp();
    ASSERT_EQ(std::system(("openssl rehash " + hashed.string() + " >/dev/null 2>&1").c_str()), 0);
  }

  // Must stay declared before the authority, whose constructor takes this folder's path: members
  // are built in the order of declaration.
  test::TempFolder files;
  test::ZoneTestAuthority authority;
  std::string certificate;
  std::string privateKey;
  std::filesystem::path hashed;
};

TEST_F(TrustedRoots, TheListOverHttpsIsVerifiedAgainstTheAuthoritiesOpenSslIsNamed) {
  test::StandIn tlsList(2, {"--list-certificate", certificate, "--list-private-key", privateKey});
  ASSERT_TRUE(tlsList.ready()) << tlsList.startFailure();
  ASSERT_FALSE(tlsList.zoneTlsUrl().empty());
  struct Case {
    const char* name;
    std::map<std::string, std::string> variables;
    std::string line;
  };
  // The last two cases expect the same line: an empty SSL_CERT_FILE must end like an unset one,
  // with the authority unknown.
  const Case cases[] = {
      {"SSL_CERT_FILE names the authority", {{"SSL_CERT_FILE", authority.caFile().string()}}, liveLine(kDomain)},
      {"SSL_CERT_DIR holds it", {{"SSL_CERT_DIR", hashed.string()}}, liveLine(kDomain)},
      {"neither does", {}, unreadableLine(kUntrusted)},
      {"SSL_CERT_FILE is empty", {{"SSL_CERT_FILE", ""}}, unreadableLine(kUntrusted)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TunnelRun run(tlsList, kDomain);
    // The name is registered in the failing cases too, so that the certificate is the only thing
    // that can keep them from going live.
    ASSERT_TRUE(tlsList.registerName(kDomain, run.makeKey()));
    run.setEnvironment("QIL_TUNNEL_ZONE_URL", tlsList.zoneTlsUrl());
    for (const auto& [name, value] : c.variables) run.setEnvironment(name, value);
    run.start({kDomain, site.path().string()});
    // Not fatal, so the program is still interrupted after a miss. An unreadable list doesn't end
    // the program: it runs until the interrupt and exits with 0 in all four cases.
    EXPECT_TRUE(run.waitForCount(c.line, 1, 10s)) << run.out() << run.process().err();
    ASSERT_TRUE(run.interrupt(10s).has_value());
    EXPECT_EQ(run.process().status(), 0);
  }
}

TEST_F(TrustedRoots, AnHttpsTargetIsVerifiedAgainstTheAuthoritySslCertFileNames) {
  test::TempFolder served;
  served.write("hello.txt", "from the local server\n");
  const auto port = test::freePort();
  // nghttpd takes the private key before the certificate, after the port.
  test::ChildProcess server(
      {"nghttpd", "--address=127.0.0.1", "-d", served.path().string(), std::to_string(port), privateKey, certificate});
  ASSERT_TRUE(test::waitForPort(port, 10));
  const std::string target = "https://127.0.0.1:" + std::to_string(port);

  {
    SCOPED_TRACE("trusted");
    TunnelRun run(standin, kDomain);
    run.setEnvironment("SSL_CERT_FILE", authority.caFile().string());
    ASSERT_TRUE(startLive(run, 1, {target}));
    const Visit visit = curlVisit("/hello.txt", true);
    EXPECT_EQ(visit.status, 200);
    EXPECT_EQ(visit.body, "from the local server\n");
    ASSERT_TRUE(run.interrupt(10s).has_value());
  }
  {
    SCOPED_TRACE("untrusted");
    TunnelRun run(standin, kDomain);
    // The tunnel goes live although the target's certificate can't be verified; the visitor gets a
    // 502, and the reason goes to standard error.
    ASSERT_TRUE(startLive(run, 1, {target}));
    const Visit visit = curlVisit("/hello.txt", true);
    EXPECT_EQ(visit.status, 502);
    const std::string line = "the server at " + target + " didn't answer: " + kUntrusted + "\n";
    // The line may be read only after curl has its answer, hence the wait.
    EXPECT_TRUE(run.process().waitUntil([&] { return run.process().err().find(line) != std::string::npos; }, 5s))
        << run.process().err();
    ASSERT_TRUE(run.interrupt(10s).has_value());
  }
}

}  // namespace
}  // namespace quill::e2e
