#pragma once
// Writes a provider's secret into the cluster: its namespace, then the secret itself, each by
// server-side apply under the field manager "installer-secret-provider" with force, so that
// a new run converges on the same objects.
#include <string_view>

#include "executors/tasks/product/provider_config.h"
#include "executors/tasks/product/secret_provider/secret_provider.h"
#include "kube/client.h"
#include "util/error.h"

namespace installer_commons::executors::tasks::product::secret_provider {

inline constexpr std::string_view secret_field_manager = "installer-secret-provider";

// Fails with "Failed to ensure namespace '<namespace>'" (then the secret is not sent) or
// "Failed to apply secret '<namespace>/<name>'", above the client's error or the reason a
// name is refused (both names are checked before any request). The data never reaches an
// error text or a log.
util::Status apply_provider_secret(const kube::KubeClient& client, const SecretSpec& spec, SecretData data);

}  // namespace installer_commons::executors::tasks::product::secret_provider
