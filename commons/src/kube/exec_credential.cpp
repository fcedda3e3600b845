/*
 * Turns the answer of an external command into a token, a client certificate with its key, or
 * both. run_exec_plugin passes the cluster description to the child through its environment, waits
 * for it to end and hands the captured stdout to read_exec_credential, which checks the JSON and
 * fills the result. Failures at each stage come back as a KubeError of kind Credentials. Nothing
 * is cached between calls, so a caller that wants to reuse a credential has to keep it and look at
 * its expiry. Guard objects wipe the raw output and the parsed tree on the way out, whichever
 * return is taken.
 */
#include "kube/exec_credential.h"

#include <ctime>

#include <nlohmann/json.hpp>

#include "util/base64.h"
#include "util/child_process.h"

namespace installer_commons::kube {

namespace {

// Recurses through arrays and objects and wipes the string values in place. Numbers, booleans,
// null and the discarded value of a failed parse fall through untouched.
void wipe_json(nlohmann::json& value) {
    if (value.is_string()) {
        util::wipe(value.get_ref<std::string&>());
    } else if (value.is_structured()) {
        // The reference matters: iterating by value would wipe copies and leave the originals in
        // memory.
        for (auto& item : value) wipe_json(item);
    }
}

// RFC 3339 with a "Z" or a numeric offset; fractions of a second are ignored.
std::optional<std::chrono::system_clock::time_point> parse_timestamp(const std::string& text) {
    // The fields first hold the numbers as written and are shifted to tm's conventions further
    // down.
    std::tm tm{};
    int consumed = 0;
    // %n stores how many characters were read but is not counted in sscanf's result, so a full
    // match yields 6, not 7.
    if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour, &tm.tm_min,
                    &tm.tm_sec, &consumed) != 6)
        return std::nullopt;
    std::string_view rest = std::string_view(text).substr(static_cast<std::size_t>(consumed));
    if (rest.starts_with('.')) {
        rest.remove_prefix(1);
        while (!rest.empty() && rest.front() >= '0' && rest.front() <= '9') rest.remove_prefix(1);
    }
    long offset = 0;
    if (rest == "Z" || rest == "z") {
        offset = 0;
    } else if (rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') && rest[3] == ':') {
        const int h = std::atoi(std::string(rest.substr(1, 2)).c_str()), m = std::atoi(std::string(rest.substr(4, 2)).c_str());
        // The offset is how far local time runs ahead of UTC, so it is subtracted at the end:
        // 02:00:00+02:00 gives 7200 and becomes 00:00:00 UTC, while -05:30 gives -19800 and moves
        // the time forward.
        offset = (rest[0] == '-' ? -1 : 1) * (h * 3600L + m * 60L);
    } else {
        return std::nullopt;
    }
    // tm counts years from 1900 and months from 0, so 2024-01 becomes 124 and 0.
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    // timegm reads the fields as UTC; mktime would apply the machine's own time zone.
    const std::time_t t = ::timegm(&tm);
    if (t == static_cast<std::time_t>(-1)) return std::nullopt;
    return std::chrono::system_clock::from_time_t(t - offset);
}

// Builds the JSON for KUBERNETES_EXEC_INFO. config.exec must be set, as it is dereferenced
// unchecked. Cluster settings that are empty or off are left out instead of being written as empty
// values.
std::string exec_info(const ClientConfig& config) {
    const auto& exec = *config.exec;
    nlohmann::ordered_json spec = {{"interactive", false}};
    if (exec.provide_cluster_info) {
        nlohmann::ordered_json cluster = {{"server", config.server}};
        if (!config.tls_server_name.empty()) cluster["tls-server-name"] = config.tls_server_name;
        if (config.insecure_skip_tls_verify) cluster["insecure-skip-tls-verify"] = true;
        if (config.ca_pem) cluster["certificate-authority-data"] = util::base64_encode(*config.ca_pem);
        if (!config.proxy_url.empty()) cluster["proxy-url"] = config.proxy_url;
        if (config.disable_compression) cluster["disable-compression"] = true;
        spec["cluster"] = std::move(cluster);
    }
    nlohmann::ordered_json info = {{"apiVersion", exec.api_version}, {"kind", "ExecCredential"}, {"spec", std::move(spec)}};
    return info.dump();
}

}  // namespace

KubeResult<ExecCredential> read_exec_credential(std::string_view output, std::string_view api_version) {
    auto fail = [](std::string text) { return std::unexpected(KubeError::credentials(std::move(text))); };
    // With exceptions turned off, malformed JSON yields a discarded value, which the is_object
    // check below rejects.
    auto parsed = nlohmann::json::parse(output, nullptr, false);
    // Declared after the parsed tree, so it is destroyed first and wipes strings that still exist.
    // The pointers returned by the text helper point into that tree and must not outlive this
    // function.
    struct Wiper {
        nlohmann::json& v;
        ~Wiper() { wipe_json(v); }
    } wiper{parsed};
    if (!parsed.is_object()) return fail("the credential plugin did not print a JSON object");
    // Gives null both for a missing key and for a value that is not a string, so callers treat the
    // two alike.
    auto text = [](const nlohmann::json& object, const char* key) -> const std::string* {
        const auto it = object.find(key);
        return it != object.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
    };
    const std::string* version = text(parsed, "apiVersion");
    if (version == nullptr || *version != api_version)
        return fail("the credential plugin answered with apiVersion \"" + (version ? *version : std::string()) +
                    "\" instead of \"" + std::string(api_version) + "\"");
    if (const std::string* kind = text(parsed, "kind"); kind == nullptr || *kind != "ExecCredential")
        return fail("the credential plugin did not answer an ExecCredential");
    const auto status = parsed.find("status");
    if (status == parsed.end() || !status->is_object()) return fail("the credential plugin's answer has no status");

    ExecCredential credential;
    const std::string* token = text(*status, "token");
    const std::string* cert = text(*status, "clientCertificateData");
    const std::string* key = text(*status, "clientKeyData");
    // An empty token counts as none, so an answer holding only that ends in the "neither" error
    // below.
    if (token && !token->empty()) credential.token.emplace(*token);
    if ((cert != nullptr) != (key != nullptr))
        return fail("the credential plugin gave a client certificate without its key, or a key without its certificate");
    if (cert && key) {
        credential.client_cert_pem = *cert;
        credential.client_key_pem.emplace(*key);
    }
    // Testing the certificate alone is enough, since the check above has already refused one
    // without its key.
    if (!credential.token && !credential.client_cert_pem)
        return fail("the credential plugin gave neither a token nor a client certificate");
    // A missing timestamp leaves the expiry unset, but one that cannot be parsed fails the whole
    // credential.
    if (const std::string* expiry = text(*status, "expirationTimestamp")) {
        credential.expiry = parse_timestamp(*expiry);
        if (!credential.expiry) return fail("the credential plugin's expirationTimestamp is not an RFC 3339 time");
    }
    return credential;
}

KubeResult<ExecCredential> run_exec_plugin(const ClientConfig& config) {
    const ExecConfig& exec = *config.exec;
    const std::string name = exec.program.filename().string();
    auto fail = [&](std::string text) {
        return std::unexpected(KubeError::credentials("credential plugin " + name + ": " + std::move(text)));
    };
    // Refused before anything is started; the other modes run, and exec_info tells the plugin that
    // the session is not interactive.
    if (exec.interactive_mode == "Always")
        return fail("it needs an interactive terminal (interactiveMode Always), which the installer does not have");
    util::ChildCommand command;
    command.program = exec.program.string();
    command.args = exec.args;
    command.env = exec.env;
    command.env.emplace_back("KUBERNETES_EXEC_INFO", exec_info(config));
    command.time_limit = config.timeouts.exec;
    auto run = util::run_child(command);
    if (!run) {
        if (run.error().kind == util::ChildError::Kind::TimedOut)
            return fail("no answer within " + std::to_string(config.timeouts.exec.count()) + " ms; it was stopped");
        return fail("cannot start it: " + run.error().system_text);
    }
    // Set up only once the run has produced output, and covers each return from here on. The
    // parser gets a view of stdout_bytes, so the wipe must come after it has returned.
    struct Wiper {
        util::ChildOutput& out;
        ~Wiper() {
            util::wipe(out.stdout_bytes);
            util::wipe(out.stderr_bytes);
        }
    } wiper{*run};
    // The message carries only the exit status or signal number; stderr is left out because it may
    // hold secrets.
    if (!run->success()) {
        if (run->exit_code) return fail("it ended with exit status " + std::to_string(*run->exit_code));
        return fail("it was ended by signal " + std::to_string(run->signal.value_or(0)));
    }
    auto credential = read_exec_credential(run->stdout_bytes, exec.api_version);
    // Wrapped again so that the parser's message also names the plugin.
    if (!credential) return fail(credential.error().message());
    return credential;
}

}  // namespace installer_commons::kube
