// Stands in for VuroGame.exe in the process tests. Every start appends one
// line "pid=<pid> dir=<working folder> args=<arguments>" to fake_record.txt
// beside the program. fake_plan.txt beside it (key=value lines) says what to
// do next:
//   wait_ms=N     run N milliseconds before exiting
//   exit=N        exit code
//   relaunch=1    start one copy of itself (argument --child) before exiting
//   child_ms=N    how long that copy runs
//   child_exit=N  its exit code
//   hold=1        run until a file named stop appears beside the program
//                 (at most 120 seconds)
#include <windows.h>

#include <string>

namespace {

std::wstring folderOfSelf() {
    wchar_t buf[32768];
    DWORD n = GetModuleFileNameW(nullptr, buf, 32768);
    std::wstring p(buf, n);
    return p.substr(0, p.find_last_of(L'\\') + 1);
}

std::string utf8(const std::wstring& w) {
    if (w.empty()) return {};
    int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
    std::string s(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
    return s;
}

// The arguments after the program name, as the command line holds them.
std::wstring arguments() {
    const wchar_t* p = GetCommandLineW();
    bool quoted = false;
    while (*p && (quoted || (*p != L' ' && *p != L'\t'))) {
        if (*p == L'"') quoted = !quoted;
        ++p;
    }
    while (*p == L' ' || *p == L'\t') ++p;
    return p;
}

std::string readFile(const std::wstring& path) {
    HANDLE h =
        CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return {};
    char buf[4096];
    DWORD got = 0;
    std::string out;
    while (ReadFile(h, buf, sizeof(buf), &got, nullptr) && got > 0) out.append(buf, got);
    CloseHandle(h);
    return out;
}

long planValue(const std::string& plan, const std::string& key, long fallback) {
    std::size_t at = 0;
    while (at < plan.size()) {
        std::size_t end = plan.find('\n', at);
        std::string line = plan.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (line.rfind(key + "=", 0) == 0) return std::stol(line.substr(key.size() + 1));
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return fallback;
}

void record(const std::wstring& folder, const std::wstring& args) {
    wchar_t cwd[32768];
    DWORD n = GetCurrentDirectoryW(32768, cwd);
    std::string line = "pid=" + std::to_string(GetCurrentProcessId()) + " dir=" + utf8(std::wstring(cwd, n)) +
                       " args=" + utf8(args) + "\n";
    HANDLE h = CreateFileW((folder + L"fake_record.txt").c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return;
    DWORD done = 0;
    WriteFile(h, line.data(), static_cast<DWORD>(line.size()), &done, nullptr);
    CloseHandle(h);
}

bool relaunchSelf() {
    wchar_t self[32768];
    DWORD n = GetModuleFileNameW(nullptr, self, 32768);
    std::wstring cmd = L"\"" + std::wstring(self, n) + L"\" --child";
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return false;
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return true;
}

}  // namespace

int main() {
    const std::wstring folder = folderOfSelf();
    const std::wstring args = arguments();
    record(folder, args);
    const std::string plan = readFile(folder + L"fake_plan.txt");
    if (args == L"--child") {
        Sleep(static_cast<DWORD>(planValue(plan, "child_ms", 0)));
        return static_cast<int>(planValue(plan, "child_exit", 0));
    }
    if (planValue(plan, "hold", 0) != 0) {
        for (int i = 0; i < 2400 && GetFileAttributesW((folder + L"stop").c_str()) == INVALID_FILE_ATTRIBUTES; ++i) {
            Sleep(50);
        }
    }
    Sleep(static_cast<DWORD>(planValue(plan, "wait_ms", 0)));
    if (planValue(plan, "relaunch", 0) != 0 && !relaunchSelf()) return 99;
    return static_cast<int>(planValue(plan, "exit", 0));
}
