#pragma once
// A self-signed certificate for 127.0.0.1 and localhost, made on the spot, so the stand-in service
// can speak HTTPS without any key material kept in the repository.

#include <filesystem>
#include <string>

namespace mvx::sim {

struct CertificateFiles {
    std::filesystem::path cert;  // PEM certificate (also the CA file a client may trust)
    std::filesystem::path key;   // PEM private key
};

// Writes "cert.pem" and "key.pem" into dir. Returns false and sets error on failure.
bool make_self_signed_certificate(const std::filesystem::path& dir, CertificateFiles& out,
                                  std::string& error);

}  // namespace mvx::sim
