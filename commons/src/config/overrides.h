#pragma once
// The process-wide command-line overrides: four cells, each empty at start and set at most once
// for the life of the process (by the application's set-up, before any reader runs). Readers
// take no lock: a set cell publishes its value with a release store that is never undone.
#include <atomic>
#include <optional>
#include <string>
#include <string_view>

#include "config/registry_credentials.h"
#include "util/secret.h"

namespace installer_commons::config {

template <typename T>
class OverrideCell {
public:
    OverrideCell() = default;
    OverrideCell(const OverrideCell&) = delete;
    OverrideCell& operator=(const OverrideCell&) = delete;
    ~OverrideCell() { delete value_.load(std::memory_order_acquire); }

    // Puts the value into an empty cell and answers true; a set cell keeps its value and the
    // new one is discarded (answers false).
    bool set(T value) {
        auto* fresh = new T(std::move(value));
        const T* expected = nullptr;
        if (value_.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) return true;
        delete fresh;
        return false;
    }
    // The value of a set cell, or nullptr.
    const T* get() const { return value_.load(std::memory_order_acquire); }
    bool is_set() const { return get() != nullptr; }

private:
    std::atomic<const T*> value_{nullptr};
};

// `bundle` (short `b`): the catalogue file, over INSTALLER_BUNDLE and the built-in catalogue.
extern OverrideCell<std::string> BUNDLE_PATH_OVERRIDE;
// `harbor-host`, `harbor-username`, `harbor-password`: the registry credentials, over the
// environment, the configuration and the built-in defaults. A set cell is used unchanged, the
// empty text included. The password is a secret: never logged or shown.
extern OverrideCell<std::string> HARBOR_HOST_OVERRIDE;
extern OverrideCell<std::string> HARBOR_USERNAME_OVERRIDE;
extern OverrideCell<util::SecretString> HARBOR_PASSWORD_OVERRIDE;

// Views of the three registry cells, for resolve_registry_credentials (none for an unset cell).
RegistryOverrides registry_overrides();

}  // namespace installer_commons::config
