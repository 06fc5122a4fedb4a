/*
 * Builds a throwaway certificate chain with OpenSSL: the constructor makes a self-signed
 * authority, lets it sign a server certificate and turns the results into PEM text. Only the
 * authority's certificate goes to disk; the server certificate and its key stay in strings, and
 * the authority's private key is gone once the constructor returns. Steps checked with require
 * throw on failure.
 */
#include "support/zone_test_authority.hpp"

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>

namespace quill::test {
namespace {

// Turns an OpenSSL free function into a stateless deleter, so objects held this way are released
// even when a later require throws.
template <auto Free>
struct Deleter {
  template <class T>
  void operator()(T* p) const { Free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using Certificate = std::unique_ptr<X509, Deleter<X509_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO_free>>;

void require(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test authority: ") + what);
}

// RSA rather than ECDSA: Wine's certificate chain check now and then refuses a valid ECDSA signature.
Key newKey() {
  Key key(EVP_RSA_gen(2048));
  require(key != nullptr, "key generation");
  return key;
}

// The context is what "hash" and "keyid" are computed from: the certificate's own public key must
// be set before the first, and the issuer must already carry its key identifier for the second.
void addExtension(X509* certificate, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  require(extension != nullptr, "extension");
  // Appends a copy (-1 means at the end), so the original still has to be freed here.
  X509_add_ext(certificate, extension, -1);
  X509_EXTENSION_free(extension);
}

// A null issuer means self-signed: the certificate names itself as issuer, and the caller passes
// the subject's own key as issuerKey.
Certificate issue(EVP_PKEY* subjectKey, const char* commonName, X509* issuer, EVP_PKEY* issuerKey, long serial) {
  Certificate certificate(X509_new());
  require(certificate != nullptr, "certificate");
  // The field counts from zero: 2 stands for X.509 version 3, the one that has extensions.
  X509_set_version(certificate.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 7 * 24 * 3600);
  X509_set_pubkey(certificate.get(), subjectKey);
  X509_NAME* name = X509_get_subject_name(certificate.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
  X509* signer = issuer != nullptr ? issuer : certificate.get();
  X509_set_issuer_name(certificate.get(), X509_get_subject_name(signer));
  if (issuer == nullptr) {
    addExtension(certificate.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(certificate.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    addExtension(certificate.get(), signer, NID_subject_key_identifier, "hash");
  } else {
    addExtension(certificate.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(certificate.get(), signer, NID_key_usage, "critical,digitalSignature");
    addExtension(certificate.get(), signer, NID_ext_key_usage, "serverAuth");
    // Clients match the host they dialled against these entries, and an address needs an IP entry
    // of its own.
    addExtension(certificate.get(), signer, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
    addExtension(certificate.get(), signer, NID_authority_key_identifier, "keyid");
  }
  // Comes last because the signature covers the names, dates, key and extensions set above.
  // Success is the signature's size, not 1.
  require(X509_sign(certificate.get(), issuerKey, EVP_sha256()) > 0, "signing");
  return certificate;
}

std::string pem(const std::function<int(BIO*)>& write) {
  Bio bio(BIO_new(BIO_s_mem()));
  require(bio != nullptr && write(bio.get()) == 1, "PEM");
  char* data = nullptr;
  // The bytes belong to the BIO and have no terminator, hence the copy by size before it is freed.
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

ZoneTestAuthority::ZoneTestAuthority(const std::filesystem::path& folder) {
  Key authorityKey = newKey();
  Certificate authority = issue(authorityKey.get(), "quill test authority", nullptr, authorityKey.get(), 1);
  Key serverKey = newKey();
  Certificate server = issue(serverKey.get(), "localhost", authority.get(), authorityKey.get(), 2);

  caFile_ = folder / "test-authority.pem";
  std::ofstream(caFile_, std::ios::binary) << pem([&](BIO* bio) { return PEM_write_bio_X509(bio, authority.get()); });
  serverCertificate_ = pem([&](BIO* bio) { return PEM_write_bio_X509(bio, server.get()); });
  serverKey_ = pem([&](BIO* bio) {
    return PEM_write_bio_PrivateKey(bio, serverKey.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
}

}  // namespace quill::test
