#include "httpclient/trusted_roots.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

namespace quill::httpclient {

struct TrustedRoots {
  explicit TrustedRoots(X509_STORE* roots) : store(roots) {}
  ~TrustedRoots() { X509_STORE_free(store); }
  TrustedRoots(const TrustedRoots&) = delete;
  TrustedRoots& operator=(const TrustedRoots&) = delete;

  X509_STORE* store;
};

namespace {

std::shared_ptr<const TrustedRoots> withCurlsFlags(X509_STORE* store) {
  // The flags curl sets on the store it fills itself, so that chains are judged as curl would judge them.
  if (store != nullptr) X509_STORE_set_flags(store, X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
  return std::make_shared<const TrustedRoots>(store);
}

// curl makes a new SSL_CTX for every connection; each takes a reference to the one store.
CURLcode onSslContext(CURL*, void* context, void* roots) {
  X509_STORE* store = static_cast<const TrustedRoots*>(roots)->store;
  if (store == nullptr) return CURLE_OUT_OF_MEMORY;
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(context), store);
  return CURLE_OK;
}

}  // namespace

std::shared_ptr<const TrustedRoots> systemTrustedRoots() {
  static const std::shared_ptr<const TrustedRoots> roots = [] {
    X509_STORE* store = X509_STORE_new();
    // OpenSSL's own default places: the bundle is read now, the hashed folder looked into by name as chains
    // need it. An unreadable or empty SSL_CERT_FILE gives no roots from it, as in any OpenSSL program.
    if (store != nullptr) X509_STORE_set_default_paths(store);
    return withCurlsFlags(store);
  }();
  return roots;
}

std::shared_ptr<const TrustedRoots> trustedRootsFromFile(const std::filesystem::path& file) {
  X509_STORE* store = X509_STORE_new();
  if (store != nullptr) X509_STORE_load_file(store, file.c_str());
  ERR_clear_error();
  return withCurlsFlags(store);
}

void verifyAgainst(CURL* easy, const TrustedRoots& roots) {
  // Without these curl would still read its compiled-in bundle for every new connection, the callback's store
  // notwithstanding: Debian's build names a folder too, which turns curl's own cache of the bundle off.
  curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(easy, CURLOPT_PROXY_CAINFO, nullptr);
  curl_easy_setopt(easy, CURLOPT_PROXY_CAPATH, nullptr);
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &onSslContext);
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, const_cast<TrustedRoots*>(&roots));
}

}  // namespace quill::httpclient
