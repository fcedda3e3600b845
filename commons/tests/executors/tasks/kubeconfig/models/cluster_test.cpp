#include "executors/tasks/kubeconfig/models/cluster.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "executors/tasks/product/models/helm_standin.h"
#include "support/env_guard.h"

using namespace installer_commons;
using executors::tasks::kubeconfig::models::kubeconfig_for_cluster;
using helm_test::read_file;

namespace {

class TempKubeconfig : public ::testing::Test {
protected:
    void SetUp() override { env.set("TMPDIR", tmp.path.string()); }
    helm_test::TempDir tmp;
    qv_test::EnvGuard env;
};

}  // namespace

TEST_F(TempKubeconfig, DocumentsForTokenAndClientCertificate) {
    struct Case {
        config::KubernetesCluster cluster;
        std::string context;
        std::string document;
    };
    const Case cases[] = {
        {{"prod", "https://top-level.example", config::ServiceAccountToken{"https://10.0.0.1:6443", util::SecretString("tok")}},
         "prod",
         "clusters:\n- name: prod\n  cluster:\n    server: https://10.0.0.1:6443\n"
         "users:\n- name: prod\n  user:\n    token: tok\n"
         "contexts:\n- name: prod\n  context:\n    cluster: prod\n    user: prod\n"
         "current-context: prod\nkind: Config\napiVersion: v1\n"},
        {{"", "", config::ClientCertificate{"https://api:6443", "/pki/client.crt", util::SecretString("/pki/client.key")}},
         "temp-context",
         "clusters:\n- name: temp-context\n  cluster:\n    server: https://api:6443\n"
         "users:\n- name: temp-context\n  user:\n    client-certificate: /pki/client.crt\n    client-key: /pki/client.key\n"
         "contexts:\n- name: temp-context\n  context:\n    cluster: temp-context\n    user: temp-context\n"
         "current-context: temp-context\nkind: Config\napiVersion: v1\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.context);
        auto handle = kubeconfig_for_cluster(c.cluster);
        ASSERT_TRUE(handle.has_value()) << handle.error().display();
        EXPECT_EQ(handle->context, c.context);
        ASSERT_NE(handle->temp_file, nullptr);
        EXPECT_EQ(handle->temp_file->path(), handle->path);
        EXPECT_EQ(read_file(handle->path), c.document);
    }
    EXPECT_TRUE(std::filesystem::is_empty(tmp.path));
}

TEST_F(TempKubeconfig, PrivateUniqueFilesThatGoWithTheirHandle) {
    const config::KubernetesCluster cluster{"c", "", config::ServiceAccountToken{"https://x", util::SecretString("t")}};
    auto first = kubeconfig_for_cluster(cluster);
    auto second = kubeconfig_for_cluster(cluster);
    ASSERT_TRUE(first.has_value() && second.has_value());
    EXPECT_NE(first->path, second->path);
    EXPECT_EQ(first->path.parent_path(), tmp.path);
    EXPECT_TRUE(std::regex_match(first->path.filename().string(), std::regex(R"(\.tmp[A-Za-z0-9]{6}\.yaml)")));
    struct stat st{};
    ASSERT_EQ(::stat(first->path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const auto kept = second->path;
    first->temp_file.reset();
    EXPECT_FALSE(std::filesystem::exists(first->path));
    EXPECT_TRUE(std::filesystem::exists(kept));
}

TEST_F(TempKubeconfig, AKubeconfigFileRecordWritesNothing) {
    auto handle = kubeconfig_for_cluster({"c", "", config::KubeconfigFile{"/nowhere/config", std::nullopt, nullptr}});
    ASSERT_TRUE(handle.has_value());
    EXPECT_EQ(handle->path, "/nowhere/config");
    EXPECT_EQ(handle->context, "default");
    EXPECT_EQ(handle->temp_file, nullptr);
    auto named = kubeconfig_for_cluster({"c", "", config::KubeconfigFile{"/nowhere/config", "ops", nullptr}});
    EXPECT_EQ(named->context, "ops");
    EXPECT_TRUE(std::filesystem::is_empty(tmp.path));
}

TEST_F(TempKubeconfig, AnUnwritableFolderIsAnIoError) {
    env.set("TMPDIR", (tmp.path / "missing").string());
    auto handle = kubeconfig_for_cluster({"c", "", config::ServiceAccountToken{"https://x", util::SecretString("t")}});
    ASSERT_FALSE(handle.has_value());
    EXPECT_EQ(handle.error().to_error().chain(), "I/O error: No such file or directory");
}
