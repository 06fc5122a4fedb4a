#include "httpclient/trusted_roots.hpp"

#include <string>

namespace quill::httpclient {

// Schannel verifies against Windows' own store unless curl is given a file; curl is built with no bundle of
// its own, and SSL_CERT_FILE and SSL_CERT_DIR mean nothing here.
struct TrustedRoots {
  std::string file;  // empty: Windows' store
};

std::shared_ptr<const TrustedRoots> systemTrustedRoots() {
  static const auto roots = std::make_shared<const TrustedRoots>();
  return roots;
}

std::shared_ptr<const TrustedRoots> trustedRootsFromFile(const std::filesystem::path& file) {
  return std::make_shared<const TrustedRoots>(TrustedRoots{file.string()});
}

void verifyAgainst(CURL* easy, const TrustedRoots& roots) {
  if (!roots.file.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, roots.file.c_str());
}

}  // namespace quill::httpclient
