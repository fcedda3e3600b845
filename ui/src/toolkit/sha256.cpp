/*
 * Hashes a byte view in one call, with a GLib checksum object that is freed before the return.
 */
#include "toolkit/sha256.h"

#include <glib.h>

namespace installer_ui::toolkit {

std::array<unsigned char, 32> sha256(std::string_view data) {
    std::array<unsigned char, 32> digest{};
    GChecksum* sha = g_checksum_new(G_CHECKSUM_SHA256);
    g_checksum_update(sha, reinterpret_cast<const guchar*>(data.data()), static_cast<gssize>(data.size()));
    // GLib reads this as the buffer's capacity and overwrites it with the length written, 32 for
    // SHA-256.
    gsize size = digest.size();
    g_checksum_get_digest(sha, digest.data(), &size);
    g_checksum_free(sha);
    return digest;
}

}  // namespace installer_ui::toolkit
