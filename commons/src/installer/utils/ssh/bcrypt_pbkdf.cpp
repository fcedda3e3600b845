/*
 * Derives key bytes from a passphrase by iterating a Blowfish-based hash over SHA-512 digests. The
 * passphrase is digested once; each output block then digests the salt with a block counter, runs
 * the hash, and chains further rounds whose results are XORed together. Each block's bytes are
 * interleaved through the caller's key buffer, so every block must finish before the key is
 * usable. Intermediate digests and blocks are wiped at the end.
 */
#include "installer/utils/ssh/bcrypt_pbkdf.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include "installer/utils/ssh/blowfish.h"

namespace installer_commons::installer::utils::ssh {
namespace {

constexpr std::size_t kWords = 8;
constexpr std::size_t kHashSize = kWords * 4;
using Sha512 = std::array<std::uint8_t, SHA512_DIGEST_LENGTH>;
using Block = std::array<std::uint8_t, kHashSize>;

// One bcrypt hash of the hashed passphrase under the hashed salt.
void bcrypt_hash(const Sha512& sha_pass, const Sha512& sha_salt, Block& out) {
    // Exactly 32 characters, so the span below takes them all and leaves out the terminating zero.
    static constexpr char kMagic[] = "OxychromaticBlowfishSwatDynamite";
    Blowfish state;
    // The salt is the data argument and the passphrase the key; swapping them, or the order in the
    // loop, would derive different keys.
    state.expand(sha_salt, sha_pass);
    for (int i = 0; i < 64; ++i) {
        state.expand0(sha_salt);
        state.expand0(sha_pass);
    }
    std::array<std::uint32_t, kWords> cdata{};
    std::span<const std::uint8_t> magic(reinterpret_cast<const std::uint8_t*>(kMagic), kHashSize);
    std::size_t position = 0;
    // The shared position makes the eight words consume the 32 bytes once, in order.
    for (auto& word : cdata) word = blowfish_stream_to_word(magic, position);
    for (int i = 0; i < 64; ++i)
        for (std::size_t w = 0; w < kWords; w += 2) state.encrypt(cdata[w], cdata[w + 1]);
    // The words come out little-endian, unlike Blowfish's own byte order.
    for (std::size_t i = 0; i < kWords; ++i) {
        out[4 * i + 3] = static_cast<std::uint8_t>(cdata[i] >> 24);
        out[4 * i + 2] = static_cast<std::uint8_t>(cdata[i] >> 16);
        out[4 * i + 1] = static_cast<std::uint8_t>(cdata[i] >> 8);
        out[4 * i + 0] = static_cast<std::uint8_t>(cdata[i]);
    }
    OPENSSL_cleanse(cdata.data(), sizeof(cdata));
}

void sha512(std::initializer_list<std::span<const std::uint8_t>> parts, Sha512& out) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_sha512(), nullptr) == 1;
    // Once a step has failed, the short circuit skips the rest, so a null context is never used.
    for (auto part : parts) ok = ok && EVP_DigestUpdate(ctx, part.data(), part.size()) == 1;
    unsigned int length = 0;
    ok = ok && EVP_DigestFinal_ex(ctx, out.data(), &length) == 1;
    EVP_MD_CTX_free(ctx);
    // SHA-512 from the default provider cannot fail short of memory exhaustion.
    if (!ok) std::abort();
}

}  // namespace

bool bcrypt_pbkdf(std::span<const std::uint8_t> passphrase, std::span<const std::uint8_t> salt,
                  std::uint32_t rounds, std::span<std::uint8_t> key) {
    // Must precede the divisions: an empty key would give a stride of zero. The upper bound keeps
    // the stride at 32 or less.
    if (rounds < 1 || passphrase.empty() || salt.empty() || key.empty() || key.size() > kHashSize * kHashSize)
        return false;
    const std::size_t key_length = key.size();
    // Both divisions round up. A 48-byte key gives stride 2 and amount 24: block 1 fills bytes 0,
    // 2 to 46, block 2 bytes 1, 3 to 47.
    const std::size_t stride = (key_length + kHashSize - 1) / kHashSize;
    std::size_t amount = (key_length + stride - 1) / stride;

    Sha512 sha_pass{}, sha_salt{};
    Block out{}, tmp{};
    sha512({passphrase}, sha_pass);

    std::size_t left = key_length;
    for (std::uint32_t count = 1; left > 0; ++count) {
        const std::array<std::uint8_t, 4> count_salt{static_cast<std::uint8_t>(count >> 24),
                                                     static_cast<std::uint8_t>(count >> 16),
                                                     static_cast<std::uint8_t>(count >> 8),
                                                     static_cast<std::uint8_t>(count)};
        sha512({salt, count_salt}, sha_salt);
        bcrypt_hash(sha_pass, sha_salt, tmp);
        out = tmp;
        for (std::uint32_t round = 1; round < rounds; ++round) {
            // The next salt is the digest of the previous round's output, not of the XOR
            // accumulated in out.
            sha512({tmp}, sha_salt);
            bcrypt_hash(sha_pass, sha_salt, tmp);
            for (std::size_t j = 0; j < out.size(); ++j) out[j] ^= tmp[j];
        }
        // Unlike PBKDF2, the output bytes are spread over the key, not laid end to end.
        amount = std::min(amount, left);
        std::size_t i = 0;
        for (; i < amount; ++i) {
            std::size_t dest = i * stride + (count - 1);
            // Reached when the key doesn't divide evenly: with 97 bytes, stride 4 and amount 25,
            // block 2 stops at i = 24, as 24 * 4 + 1 is 97.
            if (dest >= key_length) break;
            key[dest] = out[i];
        }
        // Subtracts the bytes really written, which may be fewer than amount.
        left -= i;
    }
    OPENSSL_cleanse(sha_pass.data(), sha_pass.size());
    OPENSSL_cleanse(sha_salt.data(), sha_salt.size());
    OPENSSL_cleanse(out.data(), out.size());
    OPENSSL_cleanse(tmp.data(), tmp.size());
    return true;
}

}  // namespace installer_commons::installer::utils::ssh
