#pragma once

#include <string>
#include <string_view>

namespace relay {

// Compares without an early exit, so the time taken says nothing about where two values differ.
bool equalInConstantTime(std::string_view a, std::string_view b);

std::string sha256(std::string_view bytes);

} // namespace relay
