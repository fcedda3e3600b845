#include <gtest/gtest.h>

#include "util/url.h"

using installer_commons::util::Url;

TEST(Url, SerialisesAbsoluteUrls) {
    struct Case {
        const char* input;
        const char* href;
    } cases[] = {
        {"oci://registry.quorvane.io/platform/qv-drive", "oci://registry.quorvane.io/platform/qv-drive"},
        {"OCI://Registry.Example/Charts", "oci://Registry.Example/Charts"},
        {"HTTPS://Charts.Example.COM", "https://charts.example.com/"},
        {"https://example.com:443/a/./b/../c", "https://example.com/a/c"},
        {"http://example.com:8080", "http://example.com:8080/"},
        {"https:\\\\example.com\\a\\b", "https://example.com/a/b"},
        {"https://user:p@ss@host/", "https://user:p%40ss@host/"},
        {"http://[0:0::1]:8080/x", "http://[::1]:8080/x"},
        {"http://[2001:DB8:0:0:1:0:0:1]/", "http://[2001:db8::1:0:0:1]/"},
        {"http://0x7f.1/", "http://127.0.0.1/"},
        {"https://h/a b?c d#e f", "https://h/a%20b?c%20d#e%20f"},
        {"https://h/%7e?x='y'", "https://h/%7e?x=%27y%27"},
        {"  https://h/\tx\n ", "https://h/x"},
        {"urn:isbn:0451450523", "urn:isbn:0451450523"},
        {"git+ssh://git@code.example/a.git", "git+ssh://git@code.example/a.git"},
        {"file:///opt/charts/qv", "file:///opt/charts/qv"},
        {"file://localhost/opt", "file:///opt"},
        {"https://h/a/..", "https://h/"},
    };
    for (const auto& c : cases) {
        auto url = Url::parse(c.input);
        ASSERT_TRUE(url.has_value()) << c.input << ": " << url.error().message();
        EXPECT_EQ(url->href(), c.href) << c.input;
        // The serialisation parses to itself.
        auto again = Url::parse(url->href());
        ASSERT_TRUE(again.has_value()) << url->href();
        EXPECT_EQ(again->href(), url->href());
    }
}

TEST(Url, RefusesWhatIsNoAbsoluteUrl) {
    struct Case {
        const char* input;
        const char* reason;
    } cases[] = {
        {"charts/qv-drive", "relative URL without a base"},
        {"", "relative URL without a base"},
        {"://x", "relative URL without a base"},
        {"1http://x", "relative URL without a base"},
        {"https://", "empty host"},
        {"https://user@/x", "empty host"},
        {"http://exa mple.com/", "invalid host"},
        {"http://ex%41mple%2fcom/", "invalid host"},
        {"https://host:99999/", "invalid port number"},
        {"https://host:8o/", "invalid port number"},
        {"http://[::1/", "invalid IPv6 address"},
        {"http://[1:2:3:4:5:6:7:8:9]/", "invalid IPv6 address"},
        {"http://256.1.1.1/", "invalid IPv4 address"},
        {"http://b\xc3\xbc" "cher.example/", "non-ASCII host is not supported"},
    };
    for (const auto& c : cases) {
        auto url = Url::parse(c.input);
        ASSERT_FALSE(url.has_value()) << c.input << " read as " << url->href();
        EXPECT_EQ(url.error().message(), c.reason) << c.input;
    }
}
