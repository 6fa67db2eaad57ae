#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <windows.h>

// The Win32 side of the desktop shell, without Qt: the sign-in entry under the Run key, showing a file in
// Explorer, and the system's light or dark preference for window frames.
namespace win32 {

// Where Windows looks for programs to start at sign-in, under HKEY_CURRENT_USER.
inline constexpr std::wstring_view runKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr std::wstring_view runValueName = L"Sendwick";

// The Run value for an executable: its path in quotes, so that a path with spaces is one program and
// not a program and its arguments. Forward slashes become backslashes.
std::wstring runEntryValue(std::wstring_view executable);
// Writes, reads or removes the string value `name` under `root`\`key`. Writing and removing answer the
// Win32 status (ERROR_SUCCESS; removing a value that is not there is a success too).
LSTATUS writeRunEntry(HKEY root, std::wstring_view key, std::wstring_view name, std::wstring_view value);
std::optional<std::wstring> readRunEntry(HKEY root, std::wstring_view key, std::wstring_view name);
LSTATUS removeRunEntry(HKEY root, std::wstring_view key, std::wstring_view name);

// The command line that opens Explorer with the file selected. Explorer reads its command line itself and
// splits it at commas, so the path goes in quotes (Windows paths cannot contain quotes).
std::wstring explorerSelectCommandLine(std::wstring_view path);
// Starts Explorer with that command line, from the Windows folder; answers whether it started.
bool showInExplorer(std::wstring_view path);

// "AppsUseLightTheme" under the user's Personalize key: true for dark, nothing when it cannot be read.
std::optional<bool> systemPrefersDarkApps(HKEY root = HKEY_CURRENT_USER);
// Whether the window frame is drawn dark: always under the program's own dark look (a light frame over
// dark content looks broken), otherwise as the system prefers; light when the system says nothing.
bool darkTitleBar(std::optional<bool> systemDark, bool appLookDark);

} // namespace win32
