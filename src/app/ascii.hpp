// ASCII text helpers shared by the settings, the probes and the log: white space, trimming
// and case, byte by byte, whatever the locale.
#pragma once

#include <string>
#include <string_view>

namespace tovik::agent {

// Space, tab, line feed, vertical tab, form feed, carriage return.
bool is_space(char c);
// `text` without the white space at either end.
std::string_view trim_spaces(std::string_view text);
// `text` with A-Z as a-z (ascii_lower) or a-z as A-Z (ascii_upper), every other byte unchanged.
std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);

}  // namespace tovik::agent
