#pragma once
// Certificates and private keys for the upload-method checks, made with Debian's openssl in a
// folder of their own that is removed with the object.
//
//   qv_test::TlsFiles tls;
//   auto key = tls.key("a.key", qv_test::TlsKey::ec);
//   auto cert = tls.certificate("a.pem", key);                          // valid now
//   auto old = tls.certificate("old.pem", key, "20200101000000Z", "20210101000000Z");
//   auto chain = tls.chain("full.pem", key);                            // leaf, then its CA
//   auto bad = tls.with_bad_date("bad.pem", old, qv_test::CertDate::not_after, qv_test::BadTime::month_13);
#include <filesystem>
#include <string>

namespace qv_test {

enum class TlsKey {
    rsa,                  // PKCS#8 "PRIVATE KEY"
    rsa_pkcs1,            // "RSA PRIVATE KEY"
    ec,                   // P-256, PKCS#8
    ec_sec1,              // P-256, "EC PRIVATE KEY"
    ed25519,              // PKCS#8
    rsa_encrypted,        // PKCS#8 "ENCRYPTED PRIVATE KEY", passphrase "secret"
    rsa_pkcs1_encrypted,  // "RSA PRIVATE KEY" with Proc-Type 4,ENCRYPTED, passphrase "secret"
};

// A validity date of a certificate, and ways to spoil one so that it no longer reads
// (`openssl x509 -dates` says "Bad time value").
enum class CertDate { not_before, not_after };
enum class BadTime {
    month_13,   // "211301000000Z"
    letter,     // "2101010000" + "4x" + "Z"
    no_zone,    // "210101000000+"
};

class TlsFiles {
public:
    TlsFiles();
    ~TlsFiles();
    TlsFiles(const TlsFiles&) = delete;
    TlsFiles& operator=(const TlsFiles&) = delete;

    const std::filesystem::path& dir() const { return dir_; }
    // A new key in the folder; answers its path.
    std::filesystem::path key(const std::string& name, TlsKey kind);
    // A self-signed certificate for `key` (unencrypted), valid for two days from now, or between
    // the two times given ("YYYYMMDDHHMMSSZ").
    std::filesystem::path certificate(const std::string& name, const std::filesystem::path& key,
                                      const std::string& not_before = {}, const std::string& not_after = {});
    // A full chain: a certificate for `key` issued by a CA made for it, followed by the CA's
    // certificate; `ca_first` writes them the other way round.
    std::filesystem::path chain(const std::string& name, const std::filesystem::path& key, bool ca_first = false);
    // A copy of the certificate `cert` (UTCTime dates, as openssl writes dates before 2050) with
    // one date spoilt in its DER bytes; the signature no longer covers it.
    std::filesystem::path with_bad_date(const std::string& name, const std::filesystem::path& cert, CertDate which,
                                        BadTime how);

private:
    std::filesystem::path dir_;
    int serial_ = 1;
};

}  // namespace qv_test
