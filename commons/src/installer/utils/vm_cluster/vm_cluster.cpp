/*
 * Turns a list of hosts into probe records and runs the probes side by side.
 * fetch_all_vm_resources gives each record a thread, and the threads put their results in a queue
 * guarded by one mutex, from which the calling thread takes them in order of completion. One stop
 * source reaches all the probes; the caller's stop request triggers it, and so does a task that
 * could not start or ended with an exception.
 */
#include "installer/utils/vm_cluster/vm_cluster.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

#include "util/log.h"

namespace installer_commons::installer::utils::vm_cluster {

QV_LOG_TARGET("installer_commons::installer::utils::vm_cluster::vm_cluster")

util::Result<std::vector<VmNode>> build_vm_addresses(const std::vector<std::string>& hosts, std::uint16_t port,
                                                     const std::string& ssh_user, const util::SecretString& key_text,
                                                     const std::optional<util::SecretString>& passphrase) {
    std::vector<VmNode> nodes;
    nodes.reserve(hosts.size());
    for (const auto& host : hosts) {
        // An IPv6 host has to arrive in brackets: "[fd00::5]" becomes "[fd00::5]:22", while a bare
        // "fd00::5" becomes "fd00::5:22" and is refused.
        const std::string text = host + ":" + std::to_string(port);
        auto address = SocketAddress::parse(text);
        if (!address) return util::fail("Invalid socket address: '" + text + "'");
        VmNode node;
        node.ssh_user = ssh_user;
        node.private_key = key_text;
        node.passphrase = passphrase;
        node.address = *address;
        node.state = VmNodeState::Pending;
        nodes.push_back(std::move(node));
    }
    return nodes;
}

util::Result<VmResourcesMap> fetch_all_vm_resources(std::vector<VmNode> nodes, const ProbeOptions& options,
                                                    const ProbeFunction& probe) {
    struct Finished {
        std::optional<ProbeOutcome> outcome;
        std::string fault;  // set when the task ended abnormally
    };
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<Finished> finished;
    std::stop_source stop;
    // A stop of the caller stops every probe.
    std::optional<std::stop_callback<std::function<void()>>> forward;
    if (options.stop.stop_possible())
        forward.emplace(options.stop, std::function<void()>([&stop] { stop.request_stop(); }));

    // Declared after the queue, mutex and stop source so that it is destroyed first: the threads
    // use those by reference, and a jthread joins in its destructor.
    std::vector<std::jthread> tasks;
    tasks.reserve(nodes.size());
    std::size_t started = 0;
    std::string start_fault;
    for (auto& node : nodes) {
        ProbeOptions task_options = options;
        task_options.stop = stop.get_token();
        const std::string name = node.address.to_string();
        try {
            tasks.emplace_back([&, task_options, name, node = std::move(node)]() mutable {
                Finished done;
                // An exception that left the thread function would end the process. Caught here it
                // becomes a fault, and the task still posts the one record that the receiving loop
                // counts on.
                try {
                    done.outcome = probe(std::move(node), task_options);
                } catch (const std::exception& e) {
                    done.fault = "the probe task for " + name + " failed: " + e.what();
                } catch (...) {
                    done.fault = "the probe task for " + name + " failed with an unknown fault";
                }
                std::lock_guard lock(mutex);
                finished.push_back(std::move(done));
                ready.notify_one();
            });
            ++started;
        } catch (const std::exception& e) {
            start_fault = "the probe task for " + name + " could not be started: " + e.what();
            break;
        }
    }

    auto stop_all = [&] {
        stop.request_stop();
        for (auto& t : tasks) t.join();
    };
    if (!start_fault.empty()) {
        stop_all();
        return util::fail(start_fault);
    }

    VmResourcesMap results;
    // Counting the records ends the loop without asking the threads for their state. With no nodes
    // it does not run, and the map comes back empty.
    for (std::size_t received = 0; received < started; ++received) {
        Finished done;
        {
            std::unique_lock lock(mutex);
            ready.wait(lock, [&] { return !finished.empty(); });
            done = std::move(finished.front());
            finished.pop_front();
        }
        // An empty fault means the probe returned, so outcome is set when it is read below.
        if (!done.fault.empty()) {
            QV_WARN("{}", done.fault);
            stop_all();
            return util::fail(done.fault);
        }
        results.insert_or_assign(done.outcome->first, std::move(done.outcome->second));
    }
    for (auto& t : tasks) t.join();
    return results;
}

}  // namespace installer_commons::installer::utils::vm_cluster
