#pragma once

#include <filesystem>
#include <string>

namespace quill::test {

// A certificate authority made for one test run, and a server certificate it issued for "localhost" and
// 127.0.0.1, so list servers can speak HTTPS that the client verifies for real.
class ZoneTestAuthority {
 public:
  explicit ZoneTestAuthority(const std::filesystem::path& folder);

  // The authority's certificate in PEM, as a file the client can trust.
  const std::filesystem::path& caFile() const noexcept { return caFile_; }
  const std::string& serverCertificatePem() const noexcept { return serverCertificate_; }
  const std::string& serverKeyPem() const noexcept { return serverKey_; }

 private:
  std::filesystem::path caFile_;
  std::string serverCertificate_;
  std::string serverKey_;
};

}  // namespace quill::test
