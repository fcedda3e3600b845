#pragma once
// A source of Kubernetes secrets for chart deployment, registered in the installation context
// under its provider id by the product executor.
namespace installer_commons::executors::tasks::product::secret_provider {

class SecretProvider {
public:
    virtual ~SecretProvider() = default;
};

}  // namespace installer_commons::executors::tasks::product::secret_provider
