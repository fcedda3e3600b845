#include "installer/utils/ssh/agent_key.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>

#include "installer/utils/ssh/bcrypt_pbkdf.h"
#include "installer/utils/ssh/client.h"
#include "util/base64.h"
#include "util/files.h"
#include "util/unicode.h"

namespace installer_commons::installer::utils::ssh {
namespace {

using util::SecretString;

// A byte buffer for decrypted key material, overwritten with zeros when released.
struct WipedBytes {
    Bytes data;
    WipedBytes() = default;
    explicit WipedBytes(std::size_t size) : data(size) {}
    WipedBytes(const WipedBytes&) = delete;
    WipedBytes& operator=(const WipedBytes&) = delete;
    ~WipedBytes() {
        if (!data.empty()) OPENSSL_cleanse(data.data(), data.size());
    }
};

ByteView secret_bytes(const SecretString& s) { return as_bytes(s.expose()); }
SecretString to_secret(ByteView bytes) { return SecretString(as_text(bytes)); }

// The text of the most recent OpenSSL error, and an empty queue afterwards.
std::string openssl_error(std::string_view fallback = "unknown OpenSSL error") {
    unsigned long code = 0, last = 0;
    while ((code = ERR_get_error()) != 0) last = code;
    if (last == 0) return std::string(fallback);
    char text[256];
    ERR_error_string_n(last, text, sizeof(text));
    return text;
}

struct BnFree {
    void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

Bytes bn_magnitude(const BIGNUM* bn) {
    Bytes out(static_cast<std::size_t>(BN_num_bytes(bn)));
    BN_bn2bin(bn, out.data());
    return out;
}

// The mpint content (two's complement, minimal) of an unsigned magnitude.
SecretString mpint_content(ByteView magnitude) {
    WireWriter w;
    w.mpint_from_unsigned(magnitude);
    Bytes framed = w.take();
    SecretString out(as_text(ByteView(framed).subspan(4)));
    OPENSSL_cleanse(framed.data(), framed.size());
    return out;
}

SecretString mpint_content(const BIGNUM* bn) {
    WipedBytes magnitude;
    magnitude.data = bn_magnitude(bn);
    return mpint_content(magnitude.data);
}

// An mpint content as an unsigned big integer; negative numbers and empty encodings are refused.
std::expected<Bn, std::string> bn_from_mpint(const SecretString& content, std::string_view name, std::string_view kind) {
    ByteView bytes = secret_bytes(content);
    if (bytes.empty())
        return std::unexpected(fmt::format("invalid {} {}: empty number", kind, name));
    if (bytes[0] & 0x80)
        return std::unexpected(fmt::format("invalid {} {}: negative number", kind, name));
    if (bytes[0] == 0) bytes = bytes.subspan(1);
    Bn bn(BN_secure_new());
    if (!bn || BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), bn.get()) == nullptr)
        return std::unexpected(fmt::format("invalid {} {}: {}", kind, name, openssl_error()));
    return bn;
}

struct Curve {
    std::string_view ssh_name;   // nistp256
    std::string_view group;      // prime256v1
    const EVP_MD* (*md)();
};
constexpr Curve kCurves[] = {
    {"nistp256", "prime256v1", EVP_sha256},
    {"nistp384", "secp384r1", EVP_sha384},
    {"nistp521", "secp521r1", EVP_sha512},
};
const Curve* curve_by_ssh_name(std::string_view name) {
    for (const auto& c : kCurves)
        if (c.ssh_name == name) return &c;
    return nullptr;
}
const Curve* curve_by_group(std::string_view group) {
    for (const auto& c : kCurves)
        if (c.group == group) return &c;
    return nullptr;
}

KeyLoadError format_error(std::string detail) { return {KeyLoadError::Kind::Format, std::move(detail)}; }
KeyLoadError decrypt_error(std::string detail) { return {KeyLoadError::Kind::Decrypt, std::move(detail)}; }

}  // namespace

// Builds identities; a friend of AgentIdentity.
struct AgentIdentityBuilder {
    static std::shared_ptr<AgentIdentity> make() { return std::shared_ptr<AgentIdentity>(new AgentIdentity()); }

    static std::expected<SharedIdentity, KeyLoadError> rsa(SecretString e, SecretString n, SecretString d,
                                                           SecretString iqmp, SecretString p, SecretString q) {
        auto id = make();
        id->type_ = AgentIdentity::Type::Rsa;
        id->key_type_ = "ssh-rsa";
        id->public_blob_ = WireWriter().string("ssh-rsa").string(secret_bytes(e)).string(secret_bytes(n)).take();
        id->e_ = std::move(e);
        id->n_ = std::move(n);
        id->d_ = std::move(d);
        id->iqmp_ = std::move(iqmp);
        id->p_ = std::move(p);
        id->q_ = std::move(q);
        return check(std::move(id));
    }

    static std::expected<SharedIdentity, KeyLoadError> ed25519(ByteView public_key, ByteView seed) {
        if (public_key.size() != 32) return std::unexpected(format_error("invalid Ed25519 public key length"));
        if (seed.size() != 32) return std::unexpected(format_error("invalid Ed25519 private key length"));
        auto id = make();
        id->type_ = AgentIdentity::Type::Ed25519;
        id->key_type_ = "ssh-ed25519";
        id->public_blob_ = WireWriter().string("ssh-ed25519").string(public_key).take();
        id->d_ = to_secret(seed);
        // The public half must be the one the seed gives.
        Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
        if (!key) return std::unexpected(format_error("invalid Ed25519 key: " + openssl_error()));
        std::uint8_t derived[32];
        std::size_t length = sizeof(derived);
        if (EVP_PKEY_get_raw_public_key(key.get(), derived, &length) != 1 || length != 32 ||
            std::memcmp(derived, public_key.data(), 32) != 0)
            return std::unexpected(format_error("Ed25519 public key does not match the private key"));
        return SharedIdentity(std::move(id));
    }

    static std::expected<SharedIdentity, KeyLoadError> ecdsa(const Curve& curve, ByteView point, SecretString d) {
        auto id = make();
        id->type_ = AgentIdentity::Type::Ecdsa;
        id->key_type_ = fmt::format("ecdsa-sha2-{}", curve.ssh_name);
        id->public_blob_ = WireWriter().string(id->key_type_).string(curve.ssh_name).string(point).take();
        id->curve_ = std::string(curve.group);
        id->n_ = SecretString(as_text(point));
        id->d_ = std::move(d);
        return check(std::move(id));
    }

    // Refuses at load time a key that could not sign later.
    static std::expected<SharedIdentity, KeyLoadError> check(std::shared_ptr<AgentIdentity> id) {
        auto key = id->type_ == AgentIdentity::Type::Rsa ? rebuild_rsa(*id) : rebuild_ecdsa(*id);
        if (!key) return std::unexpected(format_error(key.error()));
        return SharedIdentity(std::move(id));
    }

    // The RSA key from n, e, d, p and q; the CRT values are derived here.
    static std::expected<Pkey, std::string> rebuild_rsa(const AgentIdentity& id) {
        auto n = bn_from_mpint(id.n_, "modulus", "RSA");
        if (!n) return std::unexpected(n.error());
        auto e = bn_from_mpint(id.e_, "exponent", "RSA");
        if (!e) return std::unexpected(e.error());
        auto d = bn_from_mpint(id.d_, "private exponent", "RSA");
        if (!d) return std::unexpected(d.error());
        auto p = bn_from_mpint(id.p_, "prime p", "RSA");
        if (!p) return std::unexpected(p.error());
        auto q = bn_from_mpint(id.q_, "prime q", "RSA");
        if (!q) return std::unexpected(q.error());

        auto fail = [](std::string cause) { return std::unexpected("could not rebuild RSA key: " + cause); };
        std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_secure_new(), BN_CTX_free);
        Bn dmp1(BN_secure_new()), dmq1(BN_secure_new()), iqmp(BN_secure_new()), p1(BN_secure_new()),
            q1(BN_secure_new());
        if (!ctx || !dmp1 || !dmq1 || !iqmp || !p1 || !q1) return fail(openssl_error());
        if (BN_is_zero(p->get()) || BN_is_zero(q->get()) || BN_is_one(p->get()) || BN_is_one(q->get()))
            return fail("primes must be greater than one");
        if (!BN_sub(p1.get(), p->get(), BN_value_one()) || !BN_sub(q1.get(), q->get(), BN_value_one()) ||
            !BN_mod(dmp1.get(), d->get(), p1.get(), ctx.get()) || !BN_mod(dmq1.get(), d->get(), q1.get(), ctx.get()) ||
            BN_mod_inverse(iqmp.get(), q->get(), p->get(), ctx.get()) == nullptr)
            return fail(openssl_error("the primes are not coprime"));

        std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> bld(OSSL_PARAM_BLD_new(), OSSL_PARAM_BLD_free);
        if (!bld || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n->get()) ||
            !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e->get()) ||
            !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_D, d->get()) ||
            !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, p->get()) ||
            !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, q->get()) ||
            !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1, dmp1.get()) ||
            !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2, dmq1.get()) ||
            !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1, iqmp.get()))
            return fail(openssl_error());
        return from_params(bld.get(), "RSA", fail);
    }

    static std::expected<Pkey, std::string> rebuild_ecdsa(const AgentIdentity& id) {
        auto fail = [](std::string cause) { return std::unexpected("could not rebuild ECDSA key: " + cause); };
        auto d = bn_from_mpint(id.d_, "private scalar", "ECDSA");
        if (!d) return std::unexpected(d.error());
        std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> bld(OSSL_PARAM_BLD_new(), OSSL_PARAM_BLD_free);
        if (!bld || !OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, id.curve_.c_str(), 0) ||
            !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, id.n_.expose().data(),
                                              id.n_.size()) ||
            !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, d->get()))
            return fail(openssl_error());
        auto key = from_params(bld.get(), "EC", fail);
        if (!key) return key;
        // The point must lie on the curve and belong to the scalar.
        std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> check(
            EVP_PKEY_CTX_new_from_pkey(nullptr, key->get(), nullptr), EVP_PKEY_CTX_free);
        if (!check || EVP_PKEY_pairwise_check(check.get()) != 1) return fail(openssl_error("key pair check failed"));
        return key;
    }

    template <typename Fail>
    static std::expected<Pkey, std::string> from_params(OSSL_PARAM_BLD* bld, const char* type, Fail fail) {
        std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(OSSL_PARAM_BLD_to_param(bld),
                                                                              OSSL_PARAM_free);
        std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
            EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr), EVP_PKEY_CTX_free);
        EVP_PKEY* raw = nullptr;
        if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
            EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_KEYPAIR, params.get()) != 1)
            return fail(openssl_error());
        return Pkey(raw);
    }
};

Bytes AgentSignature::blob() const { return WireWriter().string(algorithm).string(bytes).take(); }

std::string AgentIdentity::fingerprint() const {
    std::uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(public_blob_.data(), public_blob_.size(), digest, &length, EVP_sha256(), nullptr);
    std::string b64 = util::base64_encode(std::string_view(reinterpret_cast<const char*>(digest), length));
    while (!b64.empty() && b64.back() == '=') b64.pop_back();
    return "SHA256:" + b64;
}

namespace {

std::expected<Bytes, std::string> digest_sign(EVP_PKEY* key, const EVP_MD* md, ByteView data) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    std::size_t length = 0;
    // EVP_DigestSign wants a non-null pointer even for empty data.
    static const std::uint8_t empty = 0;
    const std::uint8_t* in = data.empty() ? &empty : data.data();
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, md, nullptr, key) != 1 ||
        EVP_DigestSign(ctx.get(), nullptr, &length, in, data.size()) != 1)
        return std::unexpected(openssl_error());
    Bytes out(length);
    if (EVP_DigestSign(ctx.get(), out.data(), &length, in, data.size()) != 1) return std::unexpected(openssl_error());
    out.resize(length);
    return out;
}

}  // namespace

std::expected<AgentSignature, std::string> AgentIdentity::sign(ByteView data, std::uint32_t flags) const {
    constexpr std::uint32_t kRsaSha2_256 = 0x02;
    switch (type_) {
    case Type::Rsa: {
        auto key = AgentIdentityBuilder::rebuild_rsa(*this);
        if (!key) return std::unexpected(key.error());
        const bool sha256 = (flags & kRsaSha2_256) != 0;
        auto sig = digest_sign(key->get(), sha256 ? EVP_sha256() : EVP_sha512(), data);
        if (!sig) return std::unexpected("RSA signing failed: " + sig.error());
        return AgentSignature{sha256 ? "rsa-sha2-256" : "rsa-sha2-512", std::move(*sig)};
    }
    case Type::Ed25519: {
        ByteView seed = secret_bytes(d_);
        Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
        if (!key) return std::unexpected("signing failed: " + openssl_error());
        auto sig = digest_sign(key.get(), nullptr, data);
        if (!sig) return std::unexpected("signing failed: " + sig.error());
        return AgentSignature{"ssh-ed25519", std::move(*sig)};
    }
    case Type::Ecdsa: {
        auto key = AgentIdentityBuilder::rebuild_ecdsa(*this);
        if (!key) return std::unexpected("signing failed: " + key.error());
        const Curve* curve = curve_by_group(curve_);
        auto der = digest_sign(key->get(), curve->md(), data);
        if (!der) return std::unexpected("signing failed: " + der.error());
        const unsigned char* cursor = der->data();
        std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> sig(
            d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(der->size())), ECDSA_SIG_free);
        if (!sig) return std::unexpected("signing failed: " + openssl_error());
        const BIGNUM* r = nullptr;
        const BIGNUM* s = nullptr;
        ECDSA_SIG_get0(sig.get(), &r, &s);
        WireWriter w;
        w.mpint_from_unsigned(bn_magnitude(r)).mpint_from_unsigned(bn_magnitude(s));
        return AgentSignature{key_type_, w.take()};
    }
    }
    return std::unexpected("signing failed: unsupported key type");
}

namespace {

// ---- OpenSSH private-key format -------------------------------------------------------------

constexpr std::string_view kOpensshBegin = "-----BEGIN OPENSSH PRIVATE KEY-----";
constexpr std::string_view kOpensshEnd = "-----END OPENSSH PRIVATE KEY-----";
constexpr std::string_view kMagic{"openssh-key-v1\0", 15};

// The armoured body's bytes; its lines may be broken anywhere by white space.
std::optional<Bytes> decode_key_body(std::string_view text) {
    std::string compact;
    compact.reserve(text.size());  // no reallocation leaves copies behind
    for (char c : text)
        if (c != '\n' && c != '\r' && c != ' ' && c != '\t') compact += c;
    auto decoded = util::base64_decode(compact);
    util::wipe(compact);
    if (!decoded) return std::nullopt;
    Bytes out(decoded->begin(), decoded->end());
    util::wipe(*decoded);
    return out;
}

struct Cipher {
    std::string_view name;
    const EVP_CIPHER* (*evp)();
    std::size_t key_length;
    std::size_t iv_length;
    std::size_t block_size;
    std::size_t tag_length;
};
constexpr Cipher kCiphers[] = {
    {"none", nullptr, 0, 0, 8, 0},
    {"aes128-ctr", EVP_aes_128_ctr, 16, 16, 16, 0},
    {"aes192-ctr", EVP_aes_192_ctr, 24, 16, 16, 0},
    {"aes256-ctr", EVP_aes_256_ctr, 32, 16, 16, 0},
    {"aes128-cbc", EVP_aes_128_cbc, 16, 16, 16, 0},
    {"aes192-cbc", EVP_aes_192_cbc, 24, 16, 16, 0},
    {"aes256-cbc", EVP_aes_256_cbc, 32, 16, 16, 0},
    {"aes128-gcm@openssh.com", EVP_aes_128_gcm, 16, 12, 16, 16},
    {"aes256-gcm@openssh.com", EVP_aes_256_gcm, 32, 12, 16, 16},
};

// Decrypts the private section; a GCM tag that does not verify means a wrong passphrase.
std::expected<void, KeyLoadError> decrypt_section(const Cipher& cipher, ByteView key_iv, ByteView encrypted,
                                                  ByteView tag, WipedBytes& plain) {
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    const std::uint8_t* key = key_iv.data();
    const std::uint8_t* iv = key_iv.data() + cipher.key_length;
    plain.data.assign(encrypted.size() + 16, 0);
    int length = 0, final_length = 0;
    bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), cipher.evp(), nullptr, nullptr, nullptr) == 1;
    if (ok && cipher.tag_length != 0)
        ok = EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(cipher.iv_length), nullptr) == 1;
    ok = ok && EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key, iv) == 1 &&
         EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1 &&
         EVP_DecryptUpdate(ctx.get(), plain.data.data(), &length, encrypted.data(),
                           static_cast<int>(encrypted.size())) == 1;
    if (!ok) return std::unexpected(format_error("could not decrypt the key: " + openssl_error()));
    if (cipher.tag_length != 0 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag.size()),
                            const_cast<std::uint8_t*>(tag.data())) != 1)
        return std::unexpected(format_error("could not decrypt the key: " + openssl_error()));
    if (EVP_DecryptFinal_ex(ctx.get(), plain.data.data() + length, &final_length) != 1) {
        ERR_clear_error();
        return std::unexpected(decrypt_error("wrong passphrase or corrupted key (authentication tag mismatch)"));
    }
    plain.data.resize(static_cast<std::size_t>(length + final_length));
    return {};
}

std::expected<SharedIdentity, KeyLoadError> parse_private_section(WireReader& r) {
    auto truncated = [] { return std::unexpected(format_error("truncated OpenSSH private key")); };
    auto type = r.text();
    if (!type) return truncated();
    SharedIdentity id;
    if (*type == "ssh-rsa") {
        auto n = r.string(), e = r.string(), d = r.string(), iqmp = r.string(), p = r.string(), q = r.string();
        if (r.failed()) return truncated();
        auto built = AgentIdentityBuilder::rsa(to_secret(*e), to_secret(*n), to_secret(*d), to_secret(*iqmp),
                                               to_secret(*p), to_secret(*q));
        if (!built) return std::unexpected(built.error());
        id = std::move(*built);
    } else if (*type == "ssh-ed25519") {
        auto pk = r.string(), sk = r.string();
        if (r.failed()) return truncated();
        if (sk->size() != 64) return std::unexpected(format_error("invalid Ed25519 private key length"));
        auto built = AgentIdentityBuilder::ed25519(*pk, sk->subspan(0, 32));
        if (!built) return std::unexpected(built.error());
        id = std::move(*built);
    } else if (type->starts_with("ecdsa-sha2-")) {
        auto curve_name = r.text();
        auto point = r.string(), d = r.string();
        if (r.failed()) return truncated();
        const Curve* curve = curve_by_ssh_name(*curve_name);
        if (curve == nullptr || *type != fmt::format("ecdsa-sha2-{}", *curve_name))
            return std::unexpected(format_error(fmt::format("unsupported key type {}", *type)));
        auto built = AgentIdentityBuilder::ecdsa(*curve, *point, to_secret(*d));
        if (!built) return std::unexpected(built.error());
        id = std::move(*built);
    } else {
        return std::unexpected(format_error(fmt::format("unsupported key type {}", *type)));
    }
    auto comment = r.string();  // the agent announces its own comment instead
    if (!comment) return truncated();
    // Padding: 1, 2, 3, … up to the block size.
    ByteView padding = r.rest();
    for (std::size_t i = 0; i < padding.size(); ++i)
        if (padding[i] != static_cast<std::uint8_t>(i + 1))
            return std::unexpected(format_error("invalid padding in OpenSSH private key"));
    return id;
}

std::expected<SharedIdentity, KeyLoadError> parse_openssh(std::string_view text,
                                                          const std::optional<SecretString>& passphrase) {
    auto begin = text.find(kOpensshBegin);
    auto end = text.find(kOpensshEnd);
    if (begin == std::string_view::npos || end == std::string_view::npos || end < begin)
        return std::unexpected(format_error("missing OpenSSH private key armour"));
    auto body = text.substr(begin + kOpensshBegin.size(), end - begin - kOpensshBegin.size());
    auto decoded_opt = decode_key_body(body);
    if (!decoded_opt) return std::unexpected(format_error("invalid Base64 in OpenSSH private key"));
    WipedBytes decoded;
    decoded.data = std::move(*decoded_opt);

    WireReader r(decoded.data);
    auto magic = r.raw(kMagic.size());
    if (!magic || as_text(*magic) != kMagic) return std::unexpected(format_error("not an openssh-key-v1 key"));
    auto cipher_name = r.text(), kdf_name = r.text();
    auto kdf_options = r.string();
    auto key_count = r.u32();
    auto public_blob = r.string();
    auto encrypted = r.string();
    if (r.failed()) return std::unexpected(format_error("truncated OpenSSH private key"));
    if (*key_count != 1)
        return std::unexpected(format_error(fmt::format("OpenSSH key file holds {} keys, expected 1", *key_count)));

    const Cipher* cipher = nullptr;
    for (const auto& c : kCiphers)
        if (c.name == *cipher_name) cipher = &c;
    if (cipher == nullptr)
        return std::unexpected(format_error(fmt::format("unsupported key cipher {}", *cipher_name)));
    if (encrypted->size() % cipher->block_size != 0)
        return std::unexpected(format_error("OpenSSH private key section is not a whole number of blocks"));

    WipedBytes plain;
    if (cipher->evp == nullptr) {
        if (*kdf_name != "none")
            return std::unexpected(format_error(fmt::format("unsupported key derivation {}", *kdf_name)));
        plain.data.assign(encrypted->begin(), encrypted->end());
    } else {
        if (*kdf_name != "bcrypt")
            return std::unexpected(format_error(fmt::format("unsupported key derivation {}", *kdf_name)));
        WireReader kdf(*kdf_options);
        auto salt = kdf.string();
        auto rounds = kdf.u32();
        if (kdf.failed()) return std::unexpected(format_error("invalid bcrypt options in OpenSSH private key"));
        if (!passphrase) return std::unexpected(decrypt_error("encrypted key requires a passphrase"));
        ByteView tag = r.rest();
        if (tag.size() < cipher->tag_length)
            return std::unexpected(format_error("truncated OpenSSH private key"));
        tag = tag.subspan(0, cipher->tag_length);
        WipedBytes key_iv(cipher->key_length + cipher->iv_length);
        if (!bcrypt_pbkdf(secret_bytes(*passphrase), *salt, *rounds, key_iv.data))
            return std::unexpected(decrypt_error("wrong passphrase or corrupted key (key derivation refused it)"));
        auto done = decrypt_section(*cipher, key_iv.data, *encrypted, tag, plain);
        if (!done) return std::unexpected(done.error());
    }

    WireReader section(plain.data);
    auto check1 = section.u32(), check2 = section.u32();
    if (section.failed()) return std::unexpected(format_error("truncated OpenSSH private key"));
    if (*check1 != *check2) {
        if (cipher->evp != nullptr) return std::unexpected(decrypt_error("wrong passphrase or corrupted key"));
        return std::unexpected(format_error("corrupted OpenSSH private key (check bytes differ)"));
    }
    auto id = parse_private_section(section);
    if (!id) return id;
    if (!std::equal((*id)->public_blob().begin(), (*id)->public_blob().end(), public_blob->begin(),
                    public_blob->end()))
        return std::unexpected(format_error("public key does not match the private key in OpenSSH private key"));
    return id;
}

// ---- PEM and PKCS#8 through OpenSSL ----------------------------------------------------------

struct PassphraseRequest {
    const std::optional<SecretString>* passphrase;
    bool asked = false;
};

int passphrase_callback(char* buffer, int size, int /*writing*/, void* user) {
    auto* request = static_cast<PassphraseRequest*>(user);
    request->asked = true;
    if (!request->passphrase->has_value()) return -1;
    std::string_view text = (*request->passphrase)->expose();
    if (text.size() > static_cast<std::size_t>(size)) return -1;
    if (!text.empty()) std::memcpy(buffer, text.data(), text.size());
    return static_cast<int>(text.size());
}

std::expected<SecretString, KeyLoadError> bn_param(const EVP_PKEY* key, const char* name) {
    BIGNUM* raw = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &raw) != 1)
        return std::unexpected(format_error(fmt::format("key lacks {}: {}", name, openssl_error())));
    Bn bn(raw);
    return mpint_content(bn.get());
}

std::expected<SharedIdentity, KeyLoadError> identity_from_pkey(const EVP_PKEY* key) {
    if (EVP_PKEY_is_a(key, "RSA")) {
        auto n = bn_param(key, OSSL_PKEY_PARAM_RSA_N);
        auto e = bn_param(key, OSSL_PKEY_PARAM_RSA_E);
        auto d = bn_param(key, OSSL_PKEY_PARAM_RSA_D);
        auto p = bn_param(key, OSSL_PKEY_PARAM_RSA_FACTOR1);
        auto q = bn_param(key, OSSL_PKEY_PARAM_RSA_FACTOR2);
        auto iqmp = bn_param(key, OSSL_PKEY_PARAM_RSA_COEFFICIENT1);
        for (auto* part : {&n, &e, &d, &p, &q, &iqmp})
            if (!*part) return std::unexpected(part->error());
        return AgentIdentityBuilder::rsa(std::move(*e), std::move(*n), std::move(*d), std::move(*iqmp), std::move(*p),
                                         std::move(*q));
    }
    if (EVP_PKEY_is_a(key, "ED25519")) {
        WipedBytes seed(32);
        std::uint8_t pub[32];
        std::size_t seed_length = 32, pub_length = 32;
        if (EVP_PKEY_get_raw_private_key(key, seed.data.data(), &seed_length) != 1 ||
            EVP_PKEY_get_raw_public_key(key, pub, &pub_length) != 1)
            return std::unexpected(format_error("invalid Ed25519 key: " + openssl_error()));
        return AgentIdentityBuilder::ed25519(ByteView(pub, pub_length), ByteView(seed.data.data(), seed_length));
    }
    if (EVP_PKEY_is_a(key, "EC")) {
        char group[64] = {};
        std::size_t group_length = 0;
        if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof(group), &group_length) != 1)
            return std::unexpected(format_error("EC key without a named curve"));
        const Curve* curve = curve_by_group(group);
        if (curve == nullptr) return std::unexpected(format_error(fmt::format("unsupported EC curve {}", group)));
        std::uint8_t point[256];
        std::size_t point_length = 0;
        if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof(point), &point_length) != 1)
            return std::unexpected(format_error("EC key without a public point: " + openssl_error()));
        auto d = bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY);
        if (!d) return std::unexpected(d.error());
        return AgentIdentityBuilder::ecdsa(*curve, ByteView(point, point_length), std::move(*d));
    }
    return std::unexpected(format_error(fmt::format("unsupported key type {}", EVP_PKEY_get0_type_name(key))));
}

std::expected<SharedIdentity, KeyLoadError> parse_pem(std::string_view text,
                                                      const std::optional<SecretString>& passphrase) {
    ERR_clear_error();
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())),
                                                  BIO_free);
    if (!bio) return std::unexpected(format_error(openssl_error()));
    PassphraseRequest request{&passphrase};
    Pkey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, passphrase_callback, &request));
    if (!key) {
        std::string cause = openssl_error("unsupported key format");
        if (request.asked && !passphrase) return std::unexpected(decrypt_error("encrypted key requires a passphrase"));
        if (request.asked) return std::unexpected(decrypt_error("wrong passphrase or corrupted key: " + cause));
        return std::unexpected(format_error(cause));
    }
    return identity_from_pkey(key.get());
}

}  // namespace

std::expected<SharedIdentity, KeyLoadError> parse_agent_identity(std::string_view key_text,
                                                                 const std::optional<SecretString>& passphrase) {
    if (key_text.find(kOpensshBegin) != std::string_view::npos) return parse_openssh(key_text, passphrase);
    return parse_pem(key_text, passphrase);
}

std::expected<SharedIdentity, KeyLoadError> load_agent_identity(std::string_view key_path,
                                                                const std::optional<SecretString>& passphrase) {
    const std::string path = expand_tilde(util::to_utf8_lossy(key_path));
    struct stat info {};
    if (path.empty() || ::stat(path.c_str(), &info) != 0)
        return std::unexpected(KeyLoadError{KeyLoadError::Kind::NotFound, path});
    // Read with plain system calls into a buffer that is wiped afterwards: a stream's own
    // buffer would keep a copy of an unencrypted key.
    auto read = util::read_whole_file(path, util::Contents::secret);
    if (!read) return std::unexpected(format_error(fmt::format("{}: {}", path, read.error().text())));
    struct WipeOnExit {
        std::string& text;
        ~WipeOnExit() { util::wipe(text); }
    } wipe_on_exit{*read};
    const std::string_view text = *read;
    if (!util::is_valid_utf8(text)) return std::unexpected(format_error("the key file is not valid UTF-8 text"));
    return parse_agent_identity(text, passphrase);
}

}  // namespace installer_commons::installer::utils::ssh
