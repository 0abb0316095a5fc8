// The check tool's entry point: runs the check and ends the process with its status.
#include <cstdio>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "app/check.hpp"
#include "app/log.hpp"

int main(int argc, char** argv) {
  try {
    return tovik::agent::check_main(
        std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc), std::cout, std::cerr);
  } catch (...) {
    const std::string text =
        "tovik-agent-check: fatal: " + tovik::agent::describe_failure(std::current_exception()) +
        "\n";
    std::fputs(text.c_str(), stderr);
    return tovik::agent::CHECK_REFUSED;
  }
}
