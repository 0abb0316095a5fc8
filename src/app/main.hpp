// The agent's start-up: what main does before the lifecycle (lifecycle.hpp) takes over.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/lifecycle.hpp"

namespace tovik::agent {

// The process's exit status. Arguments are ignored but for --version and --help, which print
// their text and return 0 at once, before any setting is read.
int main(const std::vector<std::string>& argv = {});

namespace detail {
// What --version or --help (the first of them in `argv`) prints; nothing for other arguments.
std::optional<std::string> information_text(const std::vector<std::string>& argv);
}  // namespace detail

}  // namespace tovik::agent
