/*
 * Pins the byte stream of FingerprintEncoder and the digest made from it, mostly as hex text.
 * Encoder calls append to one buffer and can be chained, so their order is part of the result.
 * Numbers come out little-endian, and a changed width, terminator or order breaks the expected
 * bytes.
 */
#include <gtest/gtest.h>

#include "support/hex_text.h"

#include "executors/fingerprint.h"

using installer_commons::executors::FingerprintEncoder;
using installer_commons::executors::input_fingerprint;

namespace {

using qv_test::hex;

std::string path_bytes(std::string_view p) {
    FingerprintEncoder e;
    e.path(p);
    return hex(e.bytes());
}

}  // namespace

TEST(Fingerprint, SshSettingsExampleEncodesByteForByte) {
    // Text ends with ff, a flag or an absent optional takes eight bytes, and a path is its
    // components without slashes followed by an eight-byte counter.
    FingerprintEncoder e;
    e.tag(true).text("root").path("/root/.ssh/id.pub").path("/root/.ssh/id").optional_text(std::nullopt);
    EXPECT_EQ(hex(e.bytes()),
              "01 00 00 00 00 00 00 00 "
              "72 6f 6f 74 ff "
              "72 6f 6f 74 2e 73 73 68 69 64 2e 70 75 62 01 00 00 00 00 00 00 d0 "
              "72 6f 6f 74 2e 73 73 68 69 64 00 00 00 00 00 00 00 d0 "
              "00 00 00 00 00 00 00 00");
}

TEST(Fingerprint, PathWalk) {
    EXPECT_EQ(path_bytes(""), "00 00 00 00 00 00 00 00");
    EXPECT_EQ(path_bytes("/"), "00 00 00 00 00 00 00 00");
    EXPECT_EQ(path_bytes("/home/u/.ssh/id"), path_bytes("/home/u/./.ssh//id"));
    EXPECT_EQ(path_bytes("/home/u/.ssh/id"), path_bytes("/home/u/.ssh/id/"));
    EXPECT_EQ(path_bytes("/a/."), path_bytes("/a"));
    // Both paths give 11 component bytes, 4+1+4+2 against 4+1+2+2+2. The 3 * 14 characters
    // compared below cover these and the first three bytes of the counter, which are equal too.
    EXPECT_NE(path_bytes("/home/u/.ssh/id"), path_bytes("/home/u/.s/sh/id"));
    // Same bytes, only the counter tells them apart.
    EXPECT_EQ(path_bytes("/home/u/.ssh/id").substr(0, 3 * 14), path_bytes("/home/u/.s/sh/id").substr(0, 3 * 14));
}

TEST(Fingerprint, NumbersAndUuid) {
    FingerprintEncoder e;
    auto id = installer_commons::util::Uuid::parse("00112233-4455-6677-8899-aabbccddeeff").value();
    // A u16 takes two bytes, so 2222, which is 0x08ae, appears as ae 08 after its eight-byte
    // presence flag.
    e.u64(0x0102).u16(22).optional_u16(std::nullopt).optional_u16(2222).uuid(id);
    EXPECT_EQ(hex(e.bytes()),
              "02 01 00 00 00 00 00 00 16 00 00 00 00 00 00 00 00 00 01 00 00 00 00 00 00 00 ae 08 "
              "00 11 22 33 44 55 66 77 88 99 aa bb cc dd ee ff");
}

TEST(Fingerprint, DigestIsLowerHexSha256) {
    EXPECT_EQ(input_fingerprint({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    FingerprintEncoder e;
    e.u64(0);
    std::string digest = input_fingerprint(e.take());
    EXPECT_EQ(digest.size(), 64u);
    EXPECT_EQ(digest.find_first_not_of("0123456789abcdef"), std::string::npos);
}
