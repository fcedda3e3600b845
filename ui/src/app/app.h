#pragma once
// The application handle that command bodies receive: the asynchronous runtime (a thread pool),
// managed state (one value per type), application events towards the page, the native dialogs
// and the parsed command line. The window and the test-support program installer-invoke each
// make one with their own event target and dialogs.
#include <any>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include "util/error.h"

namespace installer_ui::app {

// Where application events go: every web view of the application.
class EventTarget {
public:
    virtual ~EventTarget() = default;
    // Hands the event (name, compact JSON payload) over for delivery, in call order.
    virtual installer_commons::util::Status emit(std::string_view event, std::string payload_json) = 0;
};

struct FileFilter {
    std::string name;
    std::vector<std::string> extensions;
};

struct SaveDialogOptions {
    std::optional<std::string> title;
    std::optional<std::string> default_name;
    std::vector<FileFilter> filters;
    std::optional<std::string> directory;
};

// What a file dialog answers: a local path, a location of another kind (a URI that is not a
// local file), or nothing when the operator cancelled.
struct DialogChoice {
    enum class Kind { cancelled, path, other_location };
    Kind kind = Kind::cancelled;
    std::string value;
};

struct OpenDialogOptions {
    std::optional<std::string> title;
    std::optional<std::string> default_path;
    std::vector<FileFilter> filters;
    bool multiple = false;
    bool directory = false;
};

enum class MessageKind { info, warning, error };

// Native dialogs. Completion callbacks may run on any thread.
class DialogService {
public:
    virtual ~DialogService() = default;
    virtual void save_file(SaveDialogOptions options,
                           std::function<void(installer_commons::util::Result<DialogChoice>)> done) = 0;
    // Answers the chosen paths (one unless `multiple`), empty when cancelled.
    virtual void open_file(OpenDialogOptions options,
                           std::function<void(installer_commons::util::Result<std::vector<std::string>>)> done) = 0;
    virtual void message(std::string title, std::string text, MessageKind kind, std::function<void()> done) = 0;
};

// The parsed command line: each given option by name, a text for an option with a value, the
// boolean true for a flag.
struct CliMatches {
    std::map<std::string, nlohmann::json> args;
};

class App : public std::enable_shared_from_this<App> {
public:
    App(std::shared_ptr<EventTarget> events, std::shared_ptr<DialogService> dialogs, std::size_t threads);
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    boost::asio::thread_pool& runtime() { return pool_; }
    installer_commons::util::Status emit(std::string_view event, std::string payload_json);
    DialogService& dialogs() { return *dialogs_; }

    // Managed state: the first value of a type stays, a later one is dropped (answers false).
    template <typename T>
    bool manage(std::shared_ptr<T> value) {
        std::lock_guard lock(state_mutex_);
        return state_.emplace(std::type_index(typeid(T)), std::shared_ptr<void>(std::move(value))).second;
    }
    template <typename T>
    std::shared_ptr<T> try_state() const {
        std::lock_guard lock(state_mutex_);
        auto it = state_.find(std::type_index(typeid(T)));
        if (it == state_.end()) return nullptr;
        return std::static_pointer_cast<T>(it->second);
    }

    void set_cli_matches(std::optional<CliMatches> matches) { cli_ = std::move(matches); }
    // Nothing when the command line was rejected (or never given).
    const std::optional<CliMatches>& cli_matches() const { return cli_; }
    // Replaces the value of a given option by "[REDACTED]" (the registry password, once set-up
    // has moved it into its secret cell, so that the page cannot read it back).
    void redact_cli_value(const std::string& name);

    // Waits for every task to finish and stops the runtime.
    void shutdown();

private:
    std::shared_ptr<EventTarget> events_;
    std::shared_ptr<DialogService> dialogs_;
    boost::asio::thread_pool pool_;
    mutable std::mutex state_mutex_;
    std::map<std::type_index, std::shared_ptr<void>> state_;
    std::optional<CliMatches> cli_;
};

}  // namespace installer_ui::app
