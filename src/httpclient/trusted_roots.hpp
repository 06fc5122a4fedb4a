#pragma once

#include <curl/curl.h>

#include <filesystem>
#include <memory>

namespace quill::httpclient {

// The authorities that HTTPS servers (and an HTTPS proxy) are verified against. On Linux they are OpenSSL's
// defaults, SSL_CERT_FILE and SSL_CERT_DIR when set, else the system's bundle and folder, read into one store
// that every connection shares; on Windows they are Windows' own store, which Schannel consults.
struct TrustedRoots;

// The system's roots: one object for the whole process, read on the first call. That call costs a bundle's
// parse (tens of milliseconds), so it comes at start-up or with the first list fetch, before anything is served.
std::shared_ptr<const TrustedRoots> systemTrustedRoots();

// Only the authorities in the PEM file `file`, read now; a test's own authority.
std::shared_ptr<const TrustedRoots> trustedRootsFromFile(const std::filesystem::path& file);

// Makes `easy` verify the servers it connects to against `roots`, which must outlive its transfers.
void verifyAgainst(CURL* easy, const TrustedRoots& roots);

}  // namespace quill::httpclient
