// The Win32 process table: elevated launch through the shell, tool-help
// snapshots and the process queries the game follower needs.
#include <windows.h>
// After windows.h.
#include <shellapi.h>
#include <tlhelp32.h>

#include <cstring>
#include <utility>

#include "base/format.h"
#include "base/secret.h"
#include "base/shared_errors.h"
#include "base/wide_windows.h"
#include "launcher/entry/handle_windows.h"
#include "launcher/entry/log_detail.h"
#include "launcher/game/game_config.h"
#include "launcher/game/game_process.h"
#include "launcher/game/process_table.h"

namespace launcher {
namespace {

constexpr DWORD kObserveAccess = 0x101000;  // query limited information | synchronize
constexpr DWORD kProcessFlag = 2;           // TH32CS_SNAPPROCESS
constexpr DWORD kEntrySize = 568;
constexpr DWORD kGone = ERROR_INVALID_PARAMETER;  // 87: the process vanished
constexpr DWORD kListEnd = ERROR_NO_MORE_FILES;   // 18
constexpr DWORD kImageChars = 32768;
constexpr wchar_t kGameImage[] = L"VuroGame.exe";

static_assert(sizeof(PROCESSENTRY32W) == kEntrySize);
static_assert(sizeof(SHELLEXECUTEINFOW) == 112);

// The kernel functions, bound once when the program starts.
struct kernelApi {
    decltype(&QueryFullProcessImageNameW) queryImage = nullptr;
    decltype(&GetProcessTimes) processTimes = nullptr;
    decltype(&ProcessIdToSessionId) sessionOf = nullptr;
    decltype(&GetProcessId) processIdOf = nullptr;
    decltype(&GetExitCodeProcess) exitCodeOf = nullptr;
    decltype(&CreateToolhelp32Snapshot) snapshot = nullptr;
    decltype(&Process32FirstW) first = nullptr;
    decltype(&Process32NextW) next = nullptr;
    bool complete = false;
};

template <class F>
void bindOne(HMODULE m, const char* name, F& slot) {
    slot = reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(m, name)));
}

kernelApi bindKernel() {
    kernelApi k;
    HMODULE m = GetModuleHandleW(L"kernel32.dll");
    if (!m) return k;
    bindOne(m, "QueryFullProcessImageNameW", k.queryImage);
    bindOne(m, "GetProcessTimes", k.processTimes);
    bindOne(m, "ProcessIdToSessionId", k.sessionOf);
    bindOne(m, "GetProcessId", k.processIdOf);
    bindOne(m, "GetExitCodeProcess", k.exitCodeOf);
    bindOne(m, "CreateToolhelp32Snapshot", k.snapshot);
    bindOne(m, "Process32FirstW", k.first);
    bindOne(m, "Process32NextW", k.next);
    k.complete = k.queryImage && k.processTimes && k.sessionOf && k.processIdOf && k.exitCodeOf && k.snapshot &&
                 k.first && k.next;
    return k;
}

const kernelApi kKernel = bindKernel();

base::Error missingKernel() {
    return base::errorf("funciones de proceso de kernel32 no disponibles: %w", base::errUnsupported);
}

class winProcess : public processHandle {
public:
    winProcess(ownedHandle h, processId pid) : h_(std::move(h)), pid_(pid) {}
    processId pid() const override { return pid_; }
    base::Result<std::uint32_t> poll() override {
        DWORD r = WaitForSingleObject(h_.get(), 0);
        if (r == WAIT_FAILED) return base::fail(base::lastSystemError(base::format("espera PID %d", pid_)));
        return static_cast<std::uint32_t>(r);
    }
    base::Result<std::uint32_t> exitCode() override {
        DWORD code = 0;
        if (!kKernel.exitCodeOf(h_.get(), &code)) {
            return base::fail(base::lastSystemError(base::format("GetExitCodeProcess PID %d", pid_)));
        }
        return static_cast<std::uint32_t>(code);
    }
    HANDLE native() const { return h_.get(); }

private:
    ownedHandle h_;
    processId pid_;
};

bool sameText(std::wstring_view a, std::wstring_view b) {
    return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) ==
           CSTR_EQUAL;
}

std::wstring cleaned(std::wstring_view path) {
    return base::wideLossy(cleanWindowsPath(base::narrow(path)));
}

bool endedNow(HANDLE h) {
    return WaitForSingleObject(h, 0) == WAIT_OBJECT_0;
}

base::Result<std::wstring> imagePath(HANDLE h) {
    std::wstring buf(kImageChars, L'\0');
    DWORD n = kImageChars;
    if (!kKernel.queryImage(h, 0, buf.data(), &n))
        return base::fail(base::lastSystemError("QueryFullProcessImageNameW"));
    buf.resize(n);
    return buf;
}

base::Result<fileTime> creationOf(HANDLE h) {
    FILETIME created{}, exited{}, kernel{}, user{};
    if (!kKernel.processTimes(h, &created, &exited, &kernel, &user)) {
        return base::fail(base::lastSystemError("GetProcessTimes"));
    }
    return static_cast<fileTime>(created.dwHighDateTime) << 32 | created.dwLowDateTime;
}

// Walks the process list; visit returns an error to stop. The walk must end
// with the no-more-files result.
template <class Visit>
base::Error walkProcesses(Visit visit) {
    if (!kKernel.complete) return missingKernel();
    ownedHandle snap(kKernel.snapshot(kProcessFlag, 0));
    if (!snap.get()) return base::lastSystemError("CreateToolhelp32Snapshot");
    PROCESSENTRY32W entry{};
    entry.dwSize = kEntrySize;
    BOOL more = kKernel.first(snap.get(), &entry);
    while (more) {
        if (base::Error err = visit(entry)) return err;
        more = kKernel.next(snap.get(), &entry);
    }
    DWORD last = GetLastError();
    if (last != kListEnd) return base::systemError("Process32NextW", static_cast<long>(last));
    return {};
}

class systemTable : public processTable {
public:
    base::Result<std::map<processId, observed>> scan(const base::Path& gamePath, std::uint32_t session) override {
        return launcher::scan(gamePath, session);
    }
    base::Result<fileTime> creation(processHandle& handle) override { return launcher::creation(handle); }
    base::Result<std::vector<runningImage>> images(const std::vector<std::string>& names) override {
        std::vector<std::wstring> wanted;
        for (const std::string& n : names) wanted.push_back(base::wideLossy(n));
        std::vector<runningImage> out;
        base::Error err = walkProcesses([&](const PROCESSENTRY32W& e) -> base::Error {
            bool match = false;
            for (const std::wstring& w : wanted) match = match || sameText(e.szExeFile, w);
            if (!match) return {};
            ownedHandle h(OpenProcess(kObserveAccess, FALSE, e.th32ProcessID));
            if (!h.get()) {
                DWORD code = GetLastError();
                if (code == kGone) return {};
                return base::Error::wrapping("no se puede comprobar cierre de juego/Pryx",
                                             base::systemError("OpenProcess", static_cast<long>(code)));
            }
            auto path = imagePath(h.get());
            if (!path) return base::Error::wrapping("no se puede comprobar ruta de juego/Pryx", path.error());
            out.push_back(runningImage{e.th32ProcessID, base::narrow(*path)});
            return {};
        });
        if (err) return base::fail(err);
        return out;
    }
};

}  // namespace

base::Error launchFailure(std::uint32_t code) {
    base::Error system = base::systemError(base::format("codigo %d", code), static_cast<long>(code));
    std::string text = base::format("ShellExecuteExW runas: %s (1223 = UAC cancelado)", system.text());
    if (code == ERROR_CANCELLED) return base::Error::wrapping(std::move(text), {system, base::errElevationDeclined});
    return base::Error::wrapping(std::move(text), system);
}

base::Result<processHandlePtr> launch(const base::Path& gamePath, const base::Path& root,
                                      std::string_view commandLine) {
    static const auto shellExecuteEx = [] {
        HMODULE m = LoadLibraryW(L"shell32.dll");
        decltype(&ShellExecuteExW) f = nullptr;
        if (m) bindOne(m, "ShellExecuteExW", f);
        return f;
    }();
    if (!kKernel.complete) return base::fail(missingKernel());
    if (!shellExecuteEx) return base::fail(base::errorf("ShellExecuteExW no disponible: %w", base::errUnsupported));

    // The client reads its window-mode settings at start; a failure is only
    // logged, the game starts anyway.
    seedUISettings(root);

    // Converted straight into a buffer that is zeroed on every way out.
    base::SecretWide params(commandLine);
    std::wstring file = gamePath.wstring();
    std::wstring dir = root.wstring();

    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof(info);
    info.fMask = 0x540;  // keep the process handle, no asynchronous completion, no error dialogs
    info.hwnd = nullptr;
    info.lpVerb = L"runas";
    info.lpFile = file.c_str();
    info.lpParameters = params.c_str();
    info.lpDirectory = dir.c_str();
    info.nShow = SW_SHOWNORMAL;
    if (!shellExecuteEx(&info)) return base::fail(launchFailure(GetLastError()));
    if (!info.hProcess) {
        return base::fail(base::Error::make("ShellExecute no devolvio handle; no se puede seguir el proceso"));
    }
    ownedHandle h(info.hProcess);
    DWORD pid = kKernel.processIdOf(h.get());
    if (pid == 0) return base::fail(base::lastSystemError("GetProcessId"));
    return std::make_unique<winProcess>(std::move(h), pid);
}

base::Result<std::uint32_t> session(processId pid) {
    if (!kKernel.complete) return base::fail(missingKernel());
    DWORD s = 0;
    if (!kKernel.sessionOf(pid, &s)) return base::fail(base::lastSystemError("ProcessIdToSessionId"));
    return static_cast<std::uint32_t>(s);
}

base::Result<fileTime> creation(processHandle& handle) {
    if (!kKernel.complete) return base::fail(missingKernel());
    auto* p = dynamic_cast<winProcess*>(&handle);
    if (!p) return base::fail(base::errorf("creation: %w", base::errInvalid));
    return creationOf(p->native());
}

base::Result<std::map<processId, observed>> scan(const base::Path& gamePath, std::uint32_t session) {
    const std::wstring want = cleaned(gamePath.wstring());
    std::map<processId, observed> out;
    base::Error err = walkProcesses([&](const PROCESSENTRY32W& e) -> base::Error {
        if (!sameText(e.szExeFile, kGameImage)) return {};
        const processId pid = e.th32ProcessID;
        DWORD s = 0;
        if (!kKernel.sessionOf(pid, &s)) {
            DWORD code = GetLastError();
            if (code == kGone) return {};
            return base::systemError(base::format("ProcessIdToSessionId PID %d", pid), static_cast<long>(code));
        }
        if (s != session) return {};
        ownedHandle h(OpenProcess(kObserveAccess, FALSE, pid));
        if (!h.get()) {
            DWORD code = GetLastError();
            if (code == kGone) return {};
            return base::errorf("no se puede observar PID %d: %w", pid,
                                base::systemError("OpenProcess", static_cast<long>(code)));
        }
        auto path = imagePath(h.get());
        if (!path) return endedNow(h.get()) ? base::Error() : path.error();
        if (!sameText(cleaned(*path), want)) return {};
        auto born = creationOf(h.get());
        if (!born) return endedNow(h.get()) ? base::Error() : born.error();
        out[pid] = observed{std::make_unique<winProcess>(std::move(h), pid), *born};
        return {};
    });
    if (err) return base::fail(err);  // the gathered handles close with out
    return out;
}

processTable& systemProcessTable() {
    static systemTable table;
    return table;
}

base::Error checkClosed(const base::Path& root) {
    std::wstring in = root.wstring();
    DWORD n = GetFullPathNameW(in.c_str(), 0, nullptr, nullptr);
    if (n == 0) return base::lastSystemError("GetFullPathNameW");
    std::wstring full(n, L'\0');
    n = GetFullPathNameW(in.c_str(), n, full.data(), nullptr);
    if (n == 0) return base::lastSystemError("GetFullPathNameW");
    full.resize(n);
    return checkClosed(systemProcessTable(), base::Path(full));
}

processHandlePtr adoptProcessHandle(void* handle, processId pid) {
    return std::make_unique<winProcess>(ownedHandle(static_cast<HANDLE>(handle)), pid);
}

}  // namespace launcher
