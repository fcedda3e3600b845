/*
 * Takes both password readers through an unset, a set, an empty and a badly encoded variable; the
 * value is looked up at every call and comes back with its spaces kept, or as an empty secret.
 */
#include <gtest/gtest.h>

#include "config/env_defaults.h"
#include "support/env_guard.h"

using namespace installer_commons;

TEST(EnvDefaults, PasswordsFromTheEnvironment) {
    const struct {
        const char* variable;
        util::SecretString (*read)();
    } sources[] = {
        {"INSTALLER_HARBOR_PASSWORD", config::harbor_password_from_env},
        {"VIRTUOZZO_PASSWORD", config::openstack_password_from_env},
    };
    for (const auto& s : sources) {
        qv_test::EnvGuard env;
        env.unset(s.variable);
        EXPECT_TRUE(s.read().empty()) << s.variable;
        env.set(s.variable, " p\u00e4ss ");
        EXPECT_EQ(s.read().expose(), " p\u00e4ss ") << s.variable;
        env.set(s.variable, "");
        EXPECT_TRUE(s.read().empty()) << s.variable;
        // A 0xff byte cannot occur in UTF-8, so the whole value is dropped rather than repaired.
        env.set(s.variable, "p\xffss");
        EXPECT_TRUE(s.read().empty()) << s.variable;
    }
    EXPECT_EQ(config::default_dns01_secret_name(), "cluster-issuer-dns01");
}
