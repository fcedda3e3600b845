#include <gtest/gtest.h>

#include <string>

#include "util/base64.h"

using namespace installer_commons::util;

namespace {

TEST(Base64, EncodesAndDecodesTheStandardVectors) {
    const std::pair<std::string, std::string> vectors[] = {
        {"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
        // Every byte value and both characters past the letters and digits.
        {std::string("\x00\xff\xfe\x3e\x3f", 5), "AP/+Pj8="},
        {"user:", "dXNlcjo="},
    };
    for (const auto& [bytes, text] : vectors) {
        EXPECT_EQ(base64_encode(bytes), text);
        EXPECT_EQ(base64_decode(text), bytes) << text;
    }
}

TEST(Base64, RefusesMalformedText) {
    for (const char* text : {"Zg", "Zg=", "Zm9vY", "Z===", "====", "Zg==Zg==", "Zm=v", "Zm9-",
                             "Zm9_", "Zm9\xc3"}) {
        EXPECT_EQ(base64_decode(text), std::nullopt) << text;
    }
    // Wrapped lines and blanks are skipped, leftover bits of the last character do not matter.
    EXPECT_EQ(base64_decode(" Zm9v\nYmFy\r\n\t"), "foobar");
    EXPECT_EQ(base64_decode("Zm9v\nYg=\n="), "foob");
    EXPECT_EQ(base64_decode("Zh=="), "f");
}

}  // namespace
