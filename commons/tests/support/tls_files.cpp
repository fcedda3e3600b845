/*
 * Makes keys, certificates and chains for tests by running the openssl program, with all files
 * kept in one temporary folder that goes away with the object. The constructor also lays down the
 * small database that openssl ca needs for certificates with chosen dates. Keys are normally made
 * first and their paths passed to the certificate and chain methods; a finished certificate can
 * then be turned into one with a malformed date. A step that fails throws, with openssl's own
 * output in the message.
 */
#include "support/tls_files.h"

#include <stdlib.h>

#include <fstream>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "support/processes.h"

namespace qv_test {
namespace {

namespace fs = std::filesystem;

// Runs openssl with `args`; a failure throws with what it wrote.
void openssl(const fs::path& dir, std::vector<std::string> args) {
    // The arguments were passed by value, so adding the program path does not touch the caller's
    // list.
    args.insert(args.begin(), "/usr/bin/openssl");
    const fs::path errors = dir / "openssl.err";
    // Removes the output of the previous run, so a failure cannot quote an older message.
    fs::remove(errors);
    if (run_program(args, errors) == 0) return;
    std::string command;
    for (const auto& a : args) command += " " + a;
    throw std::runtime_error("openssl failed:" + command + "\n" + read_text(errors));
}

}  // namespace

TlsFiles::TlsFiles() {
    std::string tmpl = (fs::temp_directory_path() / "qv-tls-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    // The smallest configuration of `openssl ca`, the one command of openssl 3.0 that sets
    // both validity dates.
    std::ofstream(dir_ / "ca.cnf") << "[ca]\ndefault_ca = d\n[d]\ndatabase = " << (dir_ / "index.txt").string()
                                   << "\nnew_certs_dir = " << dir_.string() << "\nserial = " << (dir_ / "serial").string()
                                   << "\ndefault_md = sha256\npolicy = p\nunique_subject = no\n[p]\ncommonName = supplied\n";
    // openssl ca wants its database file to exist, even when it lists no certificates yet.
    std::ofstream(dir_ / "index.txt").close();
    // The first serial number, in hexadecimal; openssl ca counts it up in this file after each
    // certificate.
    std::ofstream(dir_ / "serial") << "1000\n";
}

TlsFiles::~TlsFiles() {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
}

// The command decides the file format: genpkey writes PKCS#8, genrsa with -traditional writes
// PKCS#1, and ecparam writes SEC1. The encrypted kinds share one fixed passphrase, which the
// methods below hand to openssl for any key; it is ignored when the key is not encrypted.
fs::path TlsFiles::key(const std::string& name, TlsKey kind) {
    const std::string out = (dir_ / name).string();
    switch (kind) {
        case TlsKey::rsa:
            openssl(dir_, {"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", out});
            break;
        case TlsKey::rsa_pkcs1: openssl(dir_, {"genrsa", "-traditional", "-out", out, "2048"}); break;
        case TlsKey::ec:
            openssl(dir_, {"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", out});
            break;
        case TlsKey::ec_sec1: openssl(dir_, {"ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", out}); break;
        case TlsKey::ed25519: openssl(dir_, {"genpkey", "-algorithm", "ED25519", "-out", out}); break;
        case TlsKey::rsa_encrypted:
            openssl(dir_, {"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-aes-256-cbc", "-pass",
                           "pass:secret", "-out", out});
            break;
        case TlsKey::rsa_pkcs1_encrypted:
            openssl(dir_, {"genrsa", "-traditional", "-aes256", "-passout", "pass:secret", "-out", out, "2048"});
            break;
    }
    return out;
}

// Makes a self-signed certificate whose common name is the file name. With both dates empty it is
// valid for two days from now. If either is set, both go to openssl ca as given, so supply the
// pair, for example 250101000000Z and 260101000000Z.
fs::path TlsFiles::certificate(const std::string& name, const fs::path& key, const std::string& not_before,
                               const std::string& not_after) {
    const std::string out = (dir_ / name).string();
    const std::string subject = "/CN=" + name;
    if (not_before.empty() && not_after.empty()) {
        openssl(dir_, {"req", "-x509", "-new", "-key", key.string(), "-passin", "pass:secret", "-subj", subject, "-days",
                       "2", "-out", out});
        return out;
    }
    const std::string csr = (dir_ / (name + ".csr")).string();
    openssl(dir_, {"req", "-new", "-key", key.string(), "-passin", "pass:secret", "-subj", subject, "-out", csr});
    // With -selfsign the request is signed by its own key, so no separate CA is involved; -batch
    // keeps openssl from asking for confirmation.
    openssl(dir_, {"ca", "-batch", "-config", (dir_ / "ca.cnf").string(), "-selfsign", "-keyfile", key.string(),
                   "-passin", "pass:secret", "-in", csr, "-out", out, "-startdate", not_before, "-enddate", not_after,
                   "-notext"});
    return out;
}

// Issues a leaf for the given key from a new CA made for this call, and writes both into one PEM
// file. The leaf comes first unless ca_first is set. The separate parts stay in the folder under
// the same name with suffixes such as .ca.pem and .leaf.pem.
fs::path TlsFiles::chain(const std::string& name, const fs::path& key, bool ca_first) {
    const std::string base = (dir_ / name).string();
    openssl(dir_, {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                   base + ".ca.key", "-out", base + ".ca.pem", "-days", "2", "-subj", "/CN=Test CA for " + name,
                   "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign"});
    openssl(dir_, {"req", "-new", "-key", key.string(), "-passin", "pass:secret", "-subj", "/CN=" + name, "-out",
                   base + ".csr"});
    // The counter gives each leaf of this object a different serial number.
    openssl(dir_, {"x509", "-req", "-in", base + ".csr", "-CA", base + ".ca.pem", "-CAkey", base + ".ca.key",
                   "-set_serial", std::to_string(serial_++), "-days", "2", "-out", base + ".leaf.pem"});
    const std::string leaf = read_text(base + ".leaf.pem");
    const std::string ca = read_text(base + ".ca.pem");
    std::ofstream(dir_ / name, std::ios::binary) << (ca_first ? ca + leaf : leaf + ca);
    return dir_ / name;
}

// Patches a validity date in the DER bytes and wraps them as PEM again. Each patch keeps the
// length, so the DER structure around the date still fits. The certificate is not signed again, so
// its signature no longer matches its content.
fs::path TlsFiles::with_bad_date(const std::string& name, const fs::path& cert, CertDate which, BadTime how) {
    const std::string der = (dir_ / (name + ".der")).string();
    openssl(dir_, {"x509", "-in", cert.string(), "-outform", "DER", "-out", der});
    std::string bytes = read_text(der);
    // The validity dates are the first two UTCTime values: tag 0x17, length 13, "YYMMDDHHMMSSZ".
    std::size_t at = std::string::npos;
    int seen = 0;
    // A match takes 15 bytes, two of header and 13 of text, so the loop stops where a whole one no
    // longer fits.
    for (std::size_t i = 0; i + 15 <= bytes.size(); ++i) {
        const std::string_view field(bytes.data() + i + 2, 13);
        if (bytes[i] != 0x17 || bytes[i + 1] != 13 || field.back() != 'Z' ||
            field.substr(0, 12).find_first_not_of("0123456789") != std::string_view::npos)
            continue;
        // Counts the matches as it goes: the first is the start date, the second the end date.
        if (seen++ == (which == CertDate::not_before ? 0 : 1)) {
            at = i + 2;
            break;
        }
    }
    // Dates from 2050 on are stored as GeneralizedTime, which the search does not match, so such a
    // certificate ends here.
    if (at == std::string::npos) throw std::runtime_error("no UTCTime validity dates in " + cert.string());
    switch (how) {
        // Starting from 250101000000Z, the three cases give 251301000000Z, 25010100004xZ and
        // 250101000000+.
        case BadTime::month_13: bytes.replace(at + 2, 2, "13"); break;
        case BadTime::letter: bytes.replace(at + 10, 2, "4x"); break;
        case BadTime::no_zone: bytes[at + 12] = '+'; break;
    }
    std::ofstream(der, std::ios::binary | std::ios::trunc) << bytes;
    const std::string base64 = (dir_ / (name + ".b64")).string();
    // openssl breaks the base64 text into lines and ends the last one, so the END marker starts on
    // a line of its own.
    openssl(dir_, {"base64", "-e", "-in", der, "-out", base64});
    std::ofstream(dir_ / name, std::ios::binary)
        << "-----BEGIN CERTIFICATE-----\n" << read_text(base64) << "-----END CERTIFICATE-----\n";
    return dir_ / name;
}

}  // namespace qv_test
