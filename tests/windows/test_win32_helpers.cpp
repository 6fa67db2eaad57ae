// The Win32 helpers that need no Qt, run for real under Wine by scripts/check-windows (and on Windows as
// they are). Each table row is one case; a failed case prints what it got. The last line is the count.
#include "authenticode_windows.h"
#include "dns_sd_names.h"
#include "win32_protected_data.h"
#include "win32_shell.h"
#include "win32_text.h"

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <windows.h>

namespace {

// Only check changes these two counters, and wmain turns failed into the exit code, so a test that
// reports in another way would not be counted.
int passed = 0;
int failed = 0;

// A failed case is printed and counted but the run goes on, so one bad row does not hide the later
// ones. Code that needs the tested value afterwards must guard it itself, as protectedDataCases
// does.
void check(bool ok, const std::string &name, const std::string &detail = {}) {
    if (ok) {
        ++passed;
        std::printf("PASS   %s\n", name.c_str());
    } else {
        ++failed;
        std::printf("FAIL   %s%s%s\n", name.c_str(), detail.empty() ? "" : ": ", detail.c_str());
    }
}

std::string shown(const std::wstring &text) {
    return "\"" + toUtf8(text) + "\"";
}

// A scratch key under the test's own name: the real Run key of whoever runs this is never touched.
const std::wstring scratchKey = L"Software\\SendwickTest\\Run";

// Every row writes to the same value name, so each round trip after the first also shows that an
// older entry is replaced. The removal checks after the loop rely on the last row having left an
// entry behind.
void runKeyCases() {
    struct Case {
        const char *name;
        std::wstring executable;
        std::wstring value;
    };
    const std::vector<Case> cases{
        {"plain path", L"C:\\Apps\\sendwick.exe", L"\"C:\\Apps\\sendwick.exe\""},
        {"spaces", L"C:\\Program Files\\Sendwick\\sendwick.exe",
         L"\"C:\\Program Files\\Sendwick\\sendwick.exe\""},
        {"forward slashes", L"C:/Program Files/Sendwick/sendwick.exe",
         L"\"C:\\Program Files\\Sendwick\\sendwick.exe\""},
        {"non-ASCII", L"C:\\Users\\Zoë Ångström\\应用\\sendwick.exe",
         L"\"C:\\Users\\Zoë Ångström\\应用\\sendwick.exe\""},
    };
    check(win32::runKey == L"Software\\Microsoft\\Windows\\CurrentVersion\\Run" &&
              win32::runValueName == L"Sendwick",
          "run key: the per-user Run key, value Sendwick");
    for (const Case &c : cases) {
        const std::wstring value = win32::runEntryValue(c.executable);
        check(value == c.value, std::string("run key value: ") + c.name, shown(value));
        // Written into and read back from a real registry (Wine's, in its throwaway prefix).
        const LSTATUS written =
            win32::writeRunEntry(HKEY_CURRENT_USER, scratchKey, win32::runValueName, value);
        // An empty result compares unequal to the expected string, so a failed read fails the
        // check without being dereferenced; the detail text tests for it before printing.
        const auto read = win32::readRunEntry(HKEY_CURRENT_USER, scratchKey, win32::runValueName);
        check(written == ERROR_SUCCESS && read == value, std::string("run key round trip: ") + c.name,
              "status " + std::to_string(written) + ", read " + (read ? shown(*read) : "nothing"));
    }
    check(win32::removeRunEntry(HKEY_CURRENT_USER, scratchKey, win32::runValueName) == ERROR_SUCCESS &&
              !win32::readRunEntry(HKEY_CURRENT_USER, scratchKey, win32::runValueName),
          "run key: removed");
    // The entry is already gone here, so this asks for the same end state twice and expects
    // success both times.
    check(win32::removeRunEntry(HKEY_CURRENT_USER, scratchKey, win32::runValueName) == ERROR_SUCCESS,
          "run key: removing an absent entry succeeds");
    // This deletes the parent of scratchKey, which takes the Run key below it along.
    RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\SendwickTest");
}

// The quotes go around the path only, not around the whole /select argument, and forward slashes
// become backslashes. The first check compares the exact text; the second checks how that text is
// split into arguments.
void explorerCases() {
    struct Case {
        const char *name;
        std::wstring path;
        std::wstring commandLine;
    };
    const std::vector<Case> cases{
        {"plain", L"C:\\Downloads\\a.txt", L"explorer.exe /select,\"C:\\Downloads\\a.txt\""},
        {"spaces", L"C:\\My Downloads\\a b.txt", L"explorer.exe /select,\"C:\\My Downloads\\a b.txt\""},
        // Unquoted, Explorer would take "b.txt" after the comma as a second argument.
        {"commas", L"C:\\Downloads\\a,b.txt", L"explorer.exe /select,\"C:\\Downloads\\a,b.txt\""},
        {"non-ASCII", L"C:\\Téléchargements\\фото 1.jpg",
         L"explorer.exe /select,\"C:\\Téléchargements\\фото 1.jpg\""},
        {"forward slashes", L"C:/Downloads/x/y.zip", L"explorer.exe /select,\"C:\\Downloads\\x\\y.zip\""},
        {"leading dash and semicolon", L"C:\\d\\-x;y.txt", L"explorer.exe /select,\"C:\\d\\-x;y.txt\""},
    };
    for (const Case &c : cases) {
        const std::wstring line = win32::explorerSelectCommandLine(c.path);
        check(line == c.commandLine, std::string("explorer /select: ") + c.name, shown(line));
        // The command line as the system splits it for any program reading it the usual way: two arguments,
        // the second the whole "/select,<path>".
        int count = 0;
        LPWSTR *args = CommandLineToArgvW(line.c_str(), &count);
        // The null test and the count come first because args[1] may only be read when there are
        // two arguments. The expected path is cut out of the row's command line: in the "plain"
        // row the comma is at index 20 of 41 characters, so the path starts at 22 and is 41 - 20 -
        // 3 = 18 long, without its quotes. A comma inside the path does not disturb the search,
        // since no quote follows it.
        const bool split =
            args && count == 2 &&
            std::wstring(args[1]) ==
                L"/select," +
                    std::wstring(c.commandLine.substr(c.commandLine.find(L",\"") + 2,
                                                      c.commandLine.size() - c.commandLine.find(L",\"") - 3));
        check(split, std::string("explorer /select splits into two arguments: ") + c.name,
              std::to_string(count) + " arguments");
        // The pointers and the strings they point to are one block, freed together, so args[1]
        // must not be used after this. LocalFree accepts the null of a failed split.
        LocalFree(args);
    }
}

void protectedDataCases() {
    struct Case {
        const char *name;
        std::string data;
    };
    // The binary row gives its length of 5 explicitly, because a string built from the bare
    // literal would end at its leading zero byte.
    const std::vector<Case> cases{
        {"token text", R"({"host_key":"0123abcd","peer_tokens":{"a1b2c3d4":"00112233445566778899aabb"}})"},
        {"binary with zero bytes", std::string("\0\1\2\xff\0", 5)},
        {"empty", std::string()},
        {"large", std::string(64 * 1024, 'x')},
    };
    const std::string purpose = "Sendwick/secrets";
    for (const Case &c : cases) {
        const auto sealed = win32::protectForUser(c.data, purpose);
        // The sealed bytes must not contain the plain data. An empty string is found at the start
        // of any string, which would fail that row every time, so a short byte sequence is looked
        // for instead.
        check(sealed &&
                  sealed->find(c.data.empty() ? std::string("\x01\x02\x03") : c.data) == std::string::npos,
              std::string("DPAPI seals: ") + c.name);
        // The checks below dereference sealed, so a row that failed to seal stops here with its
        // one failure.
        if (!sealed)
            continue;
        // For the empty row the result must be present and hold an empty string; an absent result
        // means refusal and fails the comparison.
        const auto opened = win32::unprotectForUser(*sealed, purpose);
        check(opened == c.data, std::string("DPAPI opens: ") + c.name);
        // Same user and same blob, but another purpose: the purpose given when sealing is needed
        // again to open.
        check(!win32::unprotectForUser(*sealed, "Sendwick/other"),
              std::string("DPAPI refuses another purpose: ") + c.name);
        std::string damaged = *sealed;
        // The damage is made on a copy. XOR with a value other than zero changes the byte whatever
        // it was, so 0x00 becomes 0x55 and 0x55 becomes 0x00.
        damaged[damaged.size() - 1] = char(damaged[damaged.size() - 1] ^ 0x55);
        check(!win32::unprotectForUser(damaged, purpose),
              std::string("DPAPI refuses a damaged blob: ") + c.name);
    }
    check(!win32::unprotectForUser("", purpose), "DPAPI refuses an empty blob");
    check(!win32::unprotectForUser("not a blob at all", purpose), "DPAPI refuses garbage");
}

// unsignedProgram must name an existing program without a signature, as two of the checks below
// depend on it.
void authenticodeCases(const std::wstring &unsignedProgram) {
    wchar_t tempDir[MAX_PATH];
    GetTempPathW(MAX_PATH, tempDir);
    // GetTempPathW returns the folder with a backslash at its end, so file names are appended
    // directly.
    const std::wstring text = std::wstring(tempDir) + L"sendwick-setup_1.exe";
    // CREATE_ALWAYS replaces a file left by an earlier run. The share mode of 0 keeps others from
    // opening the file while this handle is open, so it has to be closed before checkAuthenticode
    // reads the file.
    HANDLE file =
        CreateFileW(text.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD written = 0;
    // The 23 characters are written without the terminating zero. The file starts with the "MZ" of
    // a Windows program, but nothing after it forms one.
    WriteFile(file, "MZ not really a program", 23, &written, nullptr);
    CloseHandle(file);

    struct Case {
        const char *name;
        std::wstring path;
        AuthenticodeVerdict expected;
    };
    const std::vector<Case> cases{
        {"missing file", std::wstring(tempDir) + L"no-such-installer.exe", AuthenticodeVerdict::missing},
        {"unsigned program", unsignedProgram, AuthenticodeVerdict::notSigned},
        {"not a program", text, AuthenticodeVerdict::notSigned},
    };
    for (const Case &c : cases) {
        const AuthenticodeResult result = checkAuthenticode(c.path);
        char status[16];
        // The cast prints the status as the hexadecimal form used for such codes:
        // TRUST_E_NOSIGNATURE, negative as a long, shows as 0x800b0100. With its terminator that
        // takes 11 of the 16 characters.
        std::snprintf(status, sizeof status, "0x%08lx", static_cast<unsigned long>(result.status));
        check(result.verdict == c.expected, std::string("Authenticode: ") + c.name,
              std::string(verdictName(result.verdict)) + ", status " + status);
    }
    DeleteFileW(text.c_str());
    // Whatever the trust service answers for an unsigned file, it is never "trusted".
    check(checkAuthenticode(unsignedProgram).verdict != AuthenticodeVerdict::trusted,
          "Authenticode: an unsigned program is never trusted");
    std::printf(
        "NOTE   Authenticode: a validly signed installer is not checked here: Wine has no trusted roots "
        "and no signed test file; on Windows a signed installer answers \"trusted\".\n");
}

void dnsSdCases() {
    struct Case {
        const char *name;
        std::string label;
        std::string full;
    };
    const std::string longName(70, 'a');
    // 31 two-byte letters are 62 bytes; the 32nd would end at byte 64 and is left out whole.
    std::string accented;
    for (int i = 0; i < 32; ++i)
        accented += "é";
    const std::vector<Case> cases{
        {"plain", "Anna's PC", "Anna's PC._sendwick._tcp.local"},
        {"dots escaped", "host.lan", "host\\.lan._sendwick._tcp.local"},
        {"backslash escaped", "a\\b", "a\\\\b._sendwick._tcp.local"},
        {"non-ASCII", "Zoë's Laptop", "Zoë's Laptop._sendwick._tcp.local"},
        {"cut at 63 bytes", longName, std::string(63, 'a') + "._sendwick._tcp.local"},
        {"cut before a character", accented, accented.substr(0, 62) + "._sendwick._tcp.local"},
    };
    for (const Case &c : cases) {
        // A dot inside the label is escaped because the first unescaped dot ends it: host.lan must
        // stay one label in front of _sendwick.
        const std::string full = dnssd::instanceName(c.label, "_sendwick._tcp");
        check(full == c.full, std::string("DNS-SD name: ") + c.name, "\"" + full + "\"");
        // What the browse reports comes back to the advertised label (as cut).
        const auto [label, rest] = dnssd::splitInstanceName(full);
        // The prefix comparison allows for a cut label: 70 letters come back as 63. It would also
        // accept a label that was split too short, so the label is built into a full name again
        // and must give the same one.
        check(label == c.label.substr(0, label.size()) && rest == "_sendwick._tcp.local" &&
                  dnssd::instanceName(label, "_sendwick._tcp") == full,
              std::string("DNS-SD name round trip: ") + c.name, "\"" + label + "\" / \"" + rest + "\"");
    }
    struct Split {
        const char *name;
        std::string full;
        std::string label;
        std::string rest;
    };
    // A backslash and three digits stand for one byte in decimal, so \032 is a space. 999 does not
    // fit a byte, so only the backslash is dropped and the digits stay. A backslash with nothing
    // after it is kept, and a name without an unescaped dot is all label with an empty rest.
    const std::vector<Split> splits{
        {"decimal escape", "My\\032PC._sendwick._tcp.local", "My PC", "_sendwick._tcp.local"},
        {"escape past 255 kept literally", "a\\999b._x._tcp.local", "a999b", "_x._tcp.local"},
        {"trailing backslash", "name\\", "name\\", ""},
        {"no type", "lonely", "lonely", ""},
    };
    for (const Split &s : splits) {
        const auto [label, rest] = dnssd::splitInstanceName(s.full);
        check(label == s.label && rest == s.rest, std::string("DNS-SD split: ") + s.name,
              "\"" + label + "\" / \"" + rest + "\"");
    }
    // The comparison with a wide literal is needed as well, since two conversions with matching
    // errors could still round trip.
    check(toUtf8(toWide("Zoë 应用")) == "Zoë 应用" && toWide("Zoë") == L"Zoë", "UTF-8 and UTF-16 round trip");
}

// Either a dark system or a dark look is enough for a dark title bar. An unreadable system setting
// counts as not dark, which leaves the choice to the look.
void titleBarCases() {
    struct Case {
        const char *name;
        std::optional<bool> systemDark;
        bool appDark;
        bool expected;
    };
    const std::vector<Case> cases{
        {"dark system, light look", true, false, true},
        {"light system, light look", false, false, false},
        {"light system, dark look", false, true, true},
        {"unreadable setting, light look", std::nullopt, false, false},
        {"unreadable setting, dark look", std::nullopt, true, true},
    };
    for (const Case &c : cases)
        check(win32::darkTitleBar(c.systemDark, c.appDark) == c.expected,
              std::string("title bar: ") + c.name);

    // The system setting read from a real registry: 0 means dark apps.
    const wchar_t *personalize = L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";
    HKEY scratch = nullptr;
    // scratch takes the place of HKEY_CURRENT_USER as the root below which the Personalize path is
    // looked up, so the real theme setting is neither read nor changed.
    RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\SendwickTest\\Theme", 0, nullptr, 0, KEY_ALL_ACCESS,
                    nullptr, &scratch, nullptr);
    // The negation asks whether the optional is empty, not whether the answer is "light": a
    // present false would fail here.
    check(!win32::systemPrefersDarkApps(scratch), "title bar setting: absent is unreadable");
    for (const DWORD value : {DWORD(0), DWORD(1)}) {
        RegSetKeyValueW(scratch, personalize, L"AppsUseLightTheme", REG_DWORD, &value, sizeof value);
        // An absent result equals neither true nor false, so an unreadable setting fails for both
        // values.
        check(win32::systemPrefersDarkApps(scratch) == (value == 0),
              "title bar setting: AppsUseLightTheme=" + std::to_string(value));
    }
    // The text "0" with its terminator is two UTF-16 units, 4 bytes, the same size as a DWORD.
    // Only the stored type tells the two apart, so the reader has to check it.
    RegSetKeyValueW(scratch, personalize, L"AppsUseLightTheme", REG_SZ, L"0", 4);
    check(!win32::systemPrefersDarkApps(scratch),
          "title bar setting: a value of the wrong type is unreadable");
    RegCloseKey(scratch);
    RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\SendwickTest");
}

} // namespace

// The first argument names the unsigned program to check; without one, this test program itself is
// used. The cases run one after another because runKeyCases and titleBarCases both delete the
// whole SendwickTest key when they end.
int wmain(int argc, wchar_t **argv) {
    runKeyCases();
    explorerCases();
    protectedDataCases();
    authenticodeCases(argc > 1 ? argv[1] : argv[0]);
    dnsSdCases();
    titleBarCases();
    std::printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}
