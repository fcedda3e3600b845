#pragma once
// Runs a list of executors one after the other as one step.
#include <vector>

#include "context/install_context.h"
#include "executors/executor.h"
#include "util/error.h"

namespace installer_commons::executors::combinators {

// Runs the enabled children in list order ("Executor: <name> started"; a disabled child is
// logged "Executor: <name> omitted" and passed over). The first child that fails ends the
// sequence with its error, unchanged; the children after it are neither run nor logged.
util::Status run_sequence(const std::vector<ExecutorPtr>& children, context::InstallContext& context);

}  // namespace installer_commons::executors::combinators
