#pragma once
// The catalogue compiled into the program (builtin_catalogue.yaml beside this header).
#include <string_view>

namespace installer_commons::executors::tasks::product {

std::string_view builtin_catalogue_text();

}  // namespace installer_commons::executors::tasks::product
