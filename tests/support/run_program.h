// Runs a program directly, with its arguments as a list (no shell, so no
// quoting of a command line by the caller and no cmd.exe under Windows),
// waits for it, and returns its exit status with what it wrote to standard
// output and standard error. Standard input is empty.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/temp_dir.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#endif

namespace testsupport {

struct ProgramRun {
    int status = -1;      // the exit status; -1 when the program did not start or did not exit by itself
    std::string out;      // standard output
    std::string err;      // standard error
    std::string failure;  // why it did not start or finish ("" when it ran to its exit)
};

#ifdef _WIN32
inline std::wstring wideText(std::string_view utf8) {
    if (utf8.empty()) return {};
    const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring w(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), w.data(), n);
    return w;
}

// One argument as the C runtime's command-line parser reads it back: quoted
// when it is empty or holds blanks or quotes; backslashes are doubled only
// where they come before a quote.
inline std::wstring quotedArgument(const std::wstring& arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
    std::wstring q = L"\"";
    size_t slashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++slashes;
            continue;
        }
        q.append(c == L'"' ? 2 * slashes + 1 : slashes, L'\\');
        slashes = 0;
        q += c;
    }
    q.append(2 * slashes, L'\\');
    q += L'"';
    return q;
}

// The whole command line: the program's path in quotes (a path holds no
// quotes), then each argument.
inline std::wstring commandLine(const std::filesystem::path& program, const std::vector<std::string>& args) {
    std::wstring line = L"\"" + program.wstring() + L"\"";
    for (const std::string& a : args) line += L" " + quotedArgument(wideText(a));
    return line;
}

inline std::string systemFailure(const char* what) {
    return std::string(what) + " failed with error " + std::to_string(GetLastError());
}

// An inheritable handle for a child's standard stream, closed with the object.
struct inheritedFile {
    HANDLE h = INVALID_HANDLE_VALUE;
    inheritedFile(const std::filesystem::path& p, DWORD access, DWORD disposition) {
        SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
        h = CreateFileW(p.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, disposition, FILE_ATTRIBUTE_NORMAL,
                        nullptr);
    }
    ~inheritedFile() {
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
    inheritedFile(const inheritedFile&) = delete;
    inheritedFile& operator=(const inheritedFile&) = delete;
};

inline ProgramRun runProgram(const std::filesystem::path& program, const std::vector<std::string>& args) {
    ProgramRun r;
    TempDir streams("run-program");
    {
        inheritedFile in(L"NUL", GENERIC_READ, OPEN_EXISTING);
        inheritedFile out(streams.path() / "out", GENERIC_WRITE, CREATE_ALWAYS);
        inheritedFile err(streams.path() / "err", GENERIC_WRITE, CREATE_ALWAYS);
        if (in.h == INVALID_HANDLE_VALUE || out.h == INVALID_HANDLE_VALUE || err.h == INVALID_HANDLE_VALUE) {
            r.failure = systemFailure("CreateFileW");
            return r;
        }
        STARTUPINFOW si{};
        si.cb = sizeof(si);
        si.dwFlags = STARTF_USESTDHANDLES;
        si.hStdInput = in.h;
        si.hStdOutput = out.h;
        si.hStdError = err.h;
        std::wstring line = commandLine(program, args);
        PROCESS_INFORMATION pi{};
        if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
            r.failure = systemFailure("CreateProcessW");
            return r;
        }
        CloseHandle(pi.hThread);
        DWORD code = 0;
        if (WaitForSingleObject(pi.hProcess, INFINITE) != WAIT_OBJECT_0) {
            r.failure = systemFailure("WaitForSingleObject");
        } else if (!GetExitCodeProcess(pi.hProcess, &code)) {
            r.failure = systemFailure("GetExitCodeProcess");
        } else {
            r.status = static_cast<int>(code);
        }
        CloseHandle(pi.hProcess);
    }
    r.out = slurp(streams.path() / "out");
    r.err = slurp(streams.path() / "err");
    return r;
}
#else
inline ProgramRun runProgram(const std::filesystem::path& program, const std::vector<std::string>& args) {
    ProgramRun r;
    TempDir streams("run-program");
    const std::string outPath = (streams.path() / "out").string();
    const std::string errPath = (streams.path() / "err").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const std::string path = program.string();
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int started = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (started != 0) {
        r.failure = "posix_spawn: " + std::string(std::strerror(started));
        return r;
    }
    int wstatus = 0;
    pid_t waited;
    do {
        waited = waitpid(pid, &wstatus, 0);
    } while (waited < 0 && errno == EINTR);
    if (waited < 0) {
        r.failure = "waitpid: " + std::string(std::strerror(errno));
    } else if (WIFEXITED(wstatus)) {
        r.status = WEXITSTATUS(wstatus);
    } else {
        r.failure = "ended by signal " + std::to_string(WTERMSIG(wstatus));
    }
    r.out = slurp(outPath);
    r.err = slurp(errPath);
    return r;
}
#endif

}  // namespace testsupport
