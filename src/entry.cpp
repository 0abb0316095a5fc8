// The program's entry point: runs the agent and ends the process with its status.
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "app/log.hpp"
#include "app/main.hpp"

int main(int argc, char** argv) {
  try {
    return tovik::agent::main(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
  } catch (...) {
    const std::string text =
        "tovik-agent: fatal: " + tovik::agent::describe_failure(std::current_exception()) + "\n";
    std::fputs(text.c_str(), stderr);
    return tovik::agent::EXIT_START_FAILURE;
  }
}
