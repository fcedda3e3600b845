/*
 * Builds the uniform error text for a named step, putting its display name first.
 */
#include "executors/not_available.h"

#include <string>

namespace installer_commons::executors {

util::Error not_available_yet(std::string_view display_name) {
    return util::Error(std::string(display_name) + ": not available yet in this build of the installer");
}

}  // namespace installer_commons::executors
