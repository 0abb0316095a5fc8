// The agent's start-up: what main does before the lifecycle (lifecycle.hpp) takes over.
#pragma once

#include <string>
#include <vector>

#include "app/lifecycle.hpp"

namespace tovik::agent {

// The process's exit status. Arguments are accepted and ignored.
int main(const std::vector<std::string>& argv = {});

}  // namespace tovik::agent
