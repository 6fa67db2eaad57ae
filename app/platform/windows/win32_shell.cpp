/*
 * Reads and writes string values in the registry, starts Explorer with a file selected and reads
 * the system's colour preference. Paths pass through nativeSeparators() before they are quoted.
 * Registry reads answer nothing on a missing value or a wrong type, while writes and removals hand
 * back the status.
 */
#include "win32_shell.h"

#include <vector>

namespace win32 {

namespace {

std::wstring nativeSeparators(std::wstring_view path) {
    std::wstring native(path);
    for (wchar_t &c : native)
        if (c == L'/')
            c = L'\\';
    return native;
}

} // namespace

std::wstring runEntryValue(std::wstring_view executable) {
    return L"\"" + nativeSeparators(executable) + L"\"";
}

LSTATUS writeRunEntry(HKEY root, std::wstring_view key, std::wstring_view name, std::wstring_view value) {
    // A string_view need not end in a null, which the registry functions require, so each is
    // copied.
    const std::wstring k(key), n(name), v(value);
    return RegSetKeyValueW(root, k.c_str(), n.c_str(), REG_SZ, v.c_str(),
                           DWORD((v.size() + 1) * sizeof(wchar_t)));
}

std::optional<std::wstring> readRunEntry(HKEY root, std::wstring_view key, std::wstring_view name) {
    const std::wstring k(key), n(name);
    DWORD bytes = 0;
    // The first call only asks for the size. If the value outgrows the buffer before the second
    // call, that call fails and nothing is returned.
    if (RegGetValueW(root, k.c_str(), n.c_str(), RRF_RT_REG_SZ, nullptr, nullptr, &bytes) != ERROR_SUCCESS)
        return std::nullopt;
    std::vector<wchar_t> buffer(bytes / sizeof(wchar_t) + 1, L'\0');
    bytes = DWORD(buffer.size() * sizeof(wchar_t));
    if (RegGetValueW(root, k.c_str(), n.c_str(), RRF_RT_REG_SZ, nullptr, buffer.data(), &bytes) !=
        ERROR_SUCCESS)
        return std::nullopt;
    // Copies up to the first null, leaving out the spare zeros of the buffer.
    return std::wstring(buffer.data());
}

LSTATUS removeRunEntry(HKEY root, std::wstring_view key, std::wstring_view name) {
    const std::wstring k(key), n(name);
    const LSTATUS status = RegDeleteKeyValueW(root, k.c_str(), n.c_str());
    return status == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : status;
}

std::wstring explorerSelectCommandLine(std::wstring_view path) {
    return L"explorer.exe /select,\"" + nativeSeparators(path) + L"\"";
}

bool showInExplorer(std::wstring_view path) {
    wchar_t windowsDir[MAX_PATH];
    const UINT length = GetWindowsDirectoryW(windowsDir, MAX_PATH);
    // A result of MAX_PATH or more is the size that would have been needed, not a length written.
    if (length == 0 || length >= MAX_PATH)
        return false;
    const std::wstring program = std::wstring(windowsDir, length) + L"\\explorer.exe";
    // Kept in a modifiable string because CreateProcessW may write to its command line.
    std::wstring commandLine = explorerSelectCommandLine(path);
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &process))
        return false;
    // Closing these handles does not end Explorer; keeping them would leak two for each call.
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return true;
}

std::optional<bool> systemPrefersDarkApps(HKEY root) {
    DWORD value = 0;
    DWORD bytes = sizeof(value);
    if (RegGetValueW(root, L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize",
                     L"AppsUseLightTheme", RRF_RT_REG_DWORD, nullptr, &value, &bytes) != ERROR_SUCCESS)
        return std::nullopt;
    return value == 0;
}

bool darkTitleBar(std::optional<bool> systemDark, bool appLookDark) {
    return appLookDark || systemDark.value_or(false);
}

} // namespace win32
