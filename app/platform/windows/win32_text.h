#pragma once

#include <string>
#include <string_view>

// UTF-8 ⇄ UTF-16 for the wide-character Win32 functions, without Qt. Invalid input becomes U+FFFD.
std::wstring toWide(std::string_view utf8);
std::string toUtf8(std::wstring_view wide);
