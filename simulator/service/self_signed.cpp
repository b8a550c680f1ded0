/*
 * Generates a P-256 key, builds a certificate that names itself as issuer, signs it with that same
 * key and writes both as PEM. The subject and public key go in before the extensions, which are
 * computed from the certificate, and signing comes last because the signature covers everything
 * set earlier. Each failure sets the error text and returns false, while the smart pointers
 * release the OpenSSL objects and files.
 */
#include "simulator/service/self_signed.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>

namespace mvx::sim {

namespace {

struct FileCloser {
    void operator()(FILE* f) const {
        if (f) std::fclose(f);
    }
};

bool add_extension(X509* cert, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The certificate is both issuer and subject here; the "hash" key identifier is derived from
    // the subject's public key, so that key must already be set.
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) return false;
    // X509_add_ext stores a copy, so the extension is freed whether or not adding succeeds.
    bool ok = X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return ok;
}

}  // namespace

bool make_self_signed_certificate(const std::filesystem::path& dir, CertificateFiles& out,
                                  std::string& error) {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
    if (!key) {
        error = "cannot generate a key";
        return false;
    }
    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), &X509_free);
    if (!cert) {
        error = "cannot create a certificate";
        return false;
    }
    // Version numbers are zero-based: 2 means X.509 v3, which extensions require.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    // Valid from an hour ago, so a client clock running slightly behind still accepts it, until 48
    // hours from now.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 2L * 24 * 3600);
    X509_set_pubkey(cert.get(), key.get());
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"),
                               -1, -1, 0);
    X509_set_issuer_name(cert.get(), name);
    if (!add_extension(cert.get(), NID_basic_constraints, "critical,CA:TRUE") ||
        !add_extension(cert.get(), NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1") ||
        !add_extension(cert.get(), NID_subject_key_identifier, "hash")) {
        error = "cannot add the certificate's extensions";
        return false;
    }
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) {
        error = "cannot sign the certificate";
        return false;
    }

    out.cert = dir / "cert.pem";
    out.key = dir / "key.pem";
    std::unique_ptr<FILE, FileCloser> cf(std::fopen(out.cert.c_str(), "wb"));
    std::unique_ptr<FILE, FileCloser> kf(std::fopen(out.key.c_str(), "wb"));
    if (!cf || !kf) {
        error = "cannot write the certificate files in " + dir.string();
        return false;
    }
    if (PEM_write_X509(cf.get(), cert.get()) != 1 ||
        PEM_write_PrivateKey(kf.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        error = "cannot write the certificate files in " + dir.string();
        return false;
    }
    return true;
}

}  // namespace mvx::sim
