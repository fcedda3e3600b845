/*
 * Drives child steps in turn over one shared install context and returns success when none of them
 * fails, including for an empty list.
 */
#include "executors/combinators/sequence.h"

#include "util/log.h"

namespace installer_commons::executors::combinators {

QV_LOG_TARGET("installer_commons::executors::combinators::sequence")

util::Status run_sequence(const std::vector<ExecutorPtr>& children, context::InstallContext& context) {
    for (const auto& child : children) {
        const std::string_view name = child->name();
        // Asked only when the child's turn comes, so what earlier children changed in the context
        // can count.
        if (!child->enabled(context)) {
            QV_INFO("Executor: {} omitted", name);
            continue;
        }
        QV_INFO("Executor: {} started", name);
        QV_TRY_VOID(child->execute(context));
    }
    return {};
}

}  // namespace installer_commons::executors::combinators
