#pragma once
// The objects that write a provider's secret into the cluster by server-side apply: its
// namespace, and the secret itself with the data as string data (the API server encodes it).
#include <nlohmann/json.hpp>

#include "executors/tasks/product/provider_config.h"
#include "executors/tasks/product/secret_provider/secret_provider.h"

namespace installer_commons::executors::tasks::product::secret_provider {

// {apiVersion: v1, kind: Namespace, metadata: {name: <spec namespace>}}.
nlohmann::json secret_namespace_object(const SecretSpec& spec);

// {apiVersion: v1, kind: Secret, metadata: {name, namespace, annotations and labels when not
// empty}, type: <Kubernetes type>, stringData: {<key>: <value>, ...}}. It holds the secret's
// values: wipe it with wipe_string_data when done.
nlohmann::json provider_secret_object(const SecretSpec& spec, const SecretData& data);

// Overwrites the texts of the object's `stringData`.
void wipe_string_data(nlohmann::json& secret);

}  // namespace installer_commons::executors::tasks::product::secret_provider
