#pragma once

#include <string_view>

namespace relay {

// One diagnostic line on standard error. Callers never pass keys, secrets or tokens.
void log(std::string_view line);

} // namespace relay
