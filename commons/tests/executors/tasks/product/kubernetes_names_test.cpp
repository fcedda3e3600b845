/*
 * Checks the rules for Kubernetes names in two steps: first the two yes-or-no predicates against
 * one shared table, then the check functions that turn a refusal into a message. Each table row
 * holds both answers, since a name with a full stop can be a subdomain without being a label. The
 * messages are compared as whole texts, limits included.
 */
#include <gtest/gtest.h>

#include <string>

#include "executors/tasks/product/kubernetes_names.h"

using namespace installer_commons::executors::tasks::product;

namespace {

TEST(KubernetesNames, LabelsAndSubdomains) {
    struct Case {
        std::string name;
        bool label;
        bool subdomain;
    };
    // The length limits are met exactly: 63 letters pass as a label and 64 do not. Three parts of
    // 63, three full stops and a last part of 61 make 253, the longest subdomain accepted; one
    // letter more makes 254.
    const Case cases[] = {
        {"quorvane", true, true},
        {"cert-manager", true, true},
        {"a", true, true},
        {"0day", true, true},
        {std::string(63, 'a'), true, true},
        {std::string(64, 'a'), false, true},  // the API server limits only the whole subdomain
        {std::string(253, 'a'), false, true},
        {std::string(254, 'a'), false, false},
        {"quorvane-manual-tls.v2", false, true},
        {std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." + std::string(61, 'd'), false, true},
        {std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." + std::string(62, 'd'), false, false},
        {"", false, false},
        {"Quorvane", false, false},
        {"-lead", false, false},
        {"trail-", false, false},
        {"a..b", false, false},
        {".a", false, false},
        {"a.", false, false},
        {"a_b", false, false},
        {"a/b", false, false},
        {"../secrets", false, false},
        {"a%2Fb", false, false},
        {"a b", false, false},
        {"caf\xC3\xA9", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_rfc1123_label(c.name), c.label) << c.name;
        EXPECT_EQ(is_rfc1123_subdomain(c.name), c.subdomain) << c.name;
    }
}

TEST(KubernetesNames, RefusalsQuoteTheName) {
    EXPECT_TRUE(check_namespace_name("ingress-nginx"));
    EXPECT_TRUE(check_secret_name("harbor-pull-secret"));
    auto ns = check_namespace_name("a/b");
    ASSERT_FALSE(ns);
    EXPECT_EQ(ns.error().message(),
              "invalid namespace name \"a/b\": a namespace name must be at most 63 lower-case letters, digits or '-', "
              "starting and ending with a letter or digit");
    // The line feed must show up in the message as a backslash and an n, so that a refused name
    // cannot break the message in two.
    auto secret = check_secret_name("x\n");
    ASSERT_FALSE(secret);
    EXPECT_EQ(secret.error().message(),
              "invalid secret name \"x\\n\": a secret name must be at most 253 lower-case letters, digits, '-' or '.', "
              "each part between full stops starting and ending with a letter or digit");
}

}  // namespace
