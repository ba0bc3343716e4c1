// The self-replacement's processes on Windows: starting a child that
// inherits exactly one handle on its parent, following a started process,
// waiting for the parent, finding and ending a new launcher that a helper
// cut short left suspended, and the entry points over the real operations.
#include <windows.h>
// After windows.h.
#include <tlhelp32.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/log.h"
#include "base/wide_windows.h"
#include "launcher/entry/handle_windows.h"
#include "launcher/game/process_table.h"
#include "launcher/update/bootstrap.h"
#include "orvelplan/catalog/crypto.h"

namespace launcher {
namespace {

// What the helper needs on its parent: waiting for the end and reading the state.
constexpr DWORD kFollowAccess = SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION;
// The exit code of an orphaned launcher that is ended.
constexpr UINT kOrphanExit = 1;
// NtQueryInformationThread's ThreadSuspendCount class (Windows 8.1 and later).
constexpr ULONG kThreadSuspendCount = 35;
using queryThreadFn = LONG(NTAPI*)(HANDLE, ULONG, PVOID, ULONG, PULONG);

// An attribute list that limits inheritance to one handle. Where the system
// does not take it, the child inherits every inheritable handle instead;
// the launcher makes no other inheritable handle, so it still gets only
// this one.
class inheritOnly {
public:
    explicit inheritOnly(HANDLE* handle) {
        SIZE_T size = 0;
        InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        if (size == 0) return;
        buf_.resize(size);
        auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buf_.data());
        if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) return;
        list_ = list;
        if (!UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handle, sizeof(HANDLE), nullptr,
                                       nullptr)) {
            DeleteProcThreadAttributeList(list_);
            list_ = nullptr;
        }
    }
    ~inheritOnly() {
        if (list_) DeleteProcThreadAttributeList(list_);
    }
    inheritOnly(const inheritOnly&) = delete;
    inheritOnly& operator=(const inheritOnly&) = delete;
    LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

private:
    std::vector<unsigned char> buf_;
    LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

base::Result<processHandlePtr> startProcess(const processStart& s) {
    std::vector<std::string> args = s.arguments;
    ownedHandle parent;
    if (s.parentHandle) {
        HANDLE self = GetCurrentProcess();
        if (!DuplicateHandle(self, self, self, parent.address(), kFollowAccess, TRUE, 0)) {
            return base::fail(base::lastSystemError("DuplicateHandle"));
        }
        args.push_back(std::to_string(reinterpret_cast<std::intptr_t>(parent.get())));
    }
    auto cmd = base::wide(commandLine(base::pathText(s.program), args));
    if (!cmd) return base::fail(base::errorf("linea de comandos: %w", base::errInvalid));
    const std::wstring program = s.program.wstring();
    const std::wstring folder = s.folder.wstring();

    STARTUPINFOEXW info{};
    info.StartupInfo.cb = sizeof(STARTUPINFOW);
    DWORD flags = 0;
    std::optional<inheritOnly> only;
    if (parent.get()) {
        only.emplace(parent.address());
        if (only->get()) {
            info.StartupInfo.cb = sizeof(info);
            info.lpAttributeList = only->get();
            flags |= EXTENDED_STARTUPINFO_PRESENT;
        }
    }
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(program.c_str(), cmd->data(), nullptr, nullptr, parent.get() ? TRUE : FALSE, flags, nullptr,
                        folder.c_str(), &info.StartupInfo, &pi)) {
        return base::fail(base::lastSystemError("CreateProcessW"));
    }
    CloseHandle(pi.hThread);
    // Kept from the creation: once the process has ended its id may belong
    // to another.
    return adoptProcessHandle(pi.hProcess, static_cast<processId>(pi.dwProcessId));
}

base::Result<fileTime> creationTime(HANDLE process) {
    FILETIME created{}, exited{}, kernel{}, user{};
    if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) {
        return base::fail(base::lastSystemError("GetProcessTimes"));
    }
    return static_cast<fileTime>(created.dwHighDateTime) << 32 | created.dwLowDateTime;
}

base::Result<std::string> imagePath(HANDLE process) {
    std::wstring buf(32768, L'\0');
    DWORD n = static_cast<DWORD>(buf.size());
    if (!QueryFullProcessImageNameW(process, 0, buf.data(), &n)) {
        return base::fail(base::lastSystemError("QueryFullProcessImageNameW"));
    }
    buf.resize(n);
    return base::narrow(buf);
}

queryThreadFn queryThread() {
    static const queryThreadFn f = [] {
        HMODULE m = GetModuleHandleW(L"ntdll.dll");
        if (!m) return queryThreadFn{nullptr};
        return reinterpret_cast<queryThreadFn>(reinterpret_cast<void*>(GetProcAddress(m, "NtQueryInformationThread")));
    }();
    return f;
}

// Every thread of pid in the thread snapshot is suspended (a process created
// suspended has one, which has never run). False whenever a thread cannot be
// asked: nothing is ended on a doubt.
bool allSuspended(HANDLE snapshot, processId pid) {
    const queryThreadFn query = queryThread();
    if (!query) return false;
    THREADENTRY32 t{};
    t.dwSize = sizeof t;
    int threads = 0;
    for (BOOL more = Thread32First(snapshot, &t); more; more = Thread32Next(snapshot, &t)) {
        if (t.th32OwnerProcessID != pid) continue;
        ++threads;
        ownedHandle h(OpenThread(THREAD_QUERY_INFORMATION, FALSE, t.th32ThreadID));
        ULONG count = 0;
        if (!h.get() || query(h.get(), kThreadSuspendCount, &count, sizeof count, nullptr) < 0 || count == 0) {
            return false;
        }
    }
    return threads > 0;
}

// Processes that cannot be asked (ended meanwhile, another user's) are left
// out: none of them could be ended either.
base::Result<std::vector<launcherProcess>> runningLaunchers() {
    ownedHandle snap(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS | TH32CS_SNAPTHREAD, 0));
    if (!snap.get()) return base::fail(base::lastSystemError("CreateToolhelp32Snapshot"));
    const std::wstring name = base::wideLossy(kLauncherExecutable);
    std::vector<launcherProcess> out;
    PROCESSENTRY32W e{};
    e.dwSize = sizeof e;
    for (BOOL more = Process32FirstW(snap.get(), &e); more; more = Process32NextW(snap.get(), &e)) {
        if (CompareStringOrdinal(e.szExeFile, -1, name.c_str(), -1, TRUE) != CSTR_EQUAL) continue;
        ownedHandle h(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, e.th32ProcessID));
        if (!h.get()) continue;
        auto born = creationTime(h.get());
        auto image = imagePath(h.get());
        if (!born || !image) continue;
        out.push_back(launcherProcess{e.th32ProcessID, e.th32ParentProcessID, *born, std::move(*image),
                                      allSuspended(snap.get(), e.th32ProcessID)});
    }
    return out;
}

base::Result<bool> endSuspended(processId pid, fileTime born) {
    ownedHandle h(OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!h.get()) {
        const DWORD code = GetLastError();
        if (code == ERROR_INVALID_PARAMETER) return false;  // gone
        return base::fail(base::systemError(base::format("OpenProcess PID %d", pid), static_cast<long>(code)));
    }
    // Asked again with the process held, so its id cannot change hands: the
    // same process, and it has still not run.
    auto created = creationTime(h.get());
    if (!created) return base::fail(created.error());
    if (*created != born) return false;
    ownedHandle snap(CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
    if (!snap.get()) return base::fail(base::lastSystemError("CreateToolhelp32Snapshot"));
    if (!allSuspended(snap.get(), pid)) return false;
    if (!TerminateProcess(h.get(), kOrphanExit)) {
        return base::fail(base::lastSystemError(base::format("TerminateProcess PID %d", pid)));
    }
    const DWORD wait = static_cast<DWORD>(std::chrono::milliseconds(kAbortGrace).count());
    if (WaitForSingleObject(h.get(), wait) != WAIT_OBJECT_0) {
        return base::fail(base::errorf("el proceso %d no termino", pid));
    }
    return true;
}

base::Result<bool> waitParent(std::intptr_t handle, std::chrono::milliseconds timeout) {
    DWORD r = WaitForSingleObject(reinterpret_cast<HANDLE>(handle), static_cast<DWORD>(timeout.count()));
    if (r == WAIT_OBJECT_0) return true;
    if (r == WAIT_TIMEOUT) return false;
    if (r == WAIT_FAILED) return base::fail(base::lastSystemError("WaitForSingleObject"));
    return base::fail(base::systemError(base::format("WaitForSingleObject %d", r), static_cast<long>(r)));
}

}  // namespace

bootstrapOps systemBootstrapOps() {
    bootstrapOps ops;
    ops.update.settings = launcherUpdaterSettings();
    ops.update.checkClosed = [](const base::Path& root) { return checkClosed(root); };
    ops.update.startHelper = [](const base::Path& root, std::string_view planID, std::string_view mode) {
        return startHelper(root, planID, mode);
    };
    ops.start = startProcess;
    ops.waitParent = waitParent;
    ops.closeParent = [](std::intptr_t handle) { CloseHandle(reinterpret_cast<HANDLE>(handle)); };
    ops.pid = [] { return static_cast<processId>(GetCurrentProcessId()); };
    ops.born = [] { return creationTime(GetCurrentProcess()); };
    ops.launchers = runningLaunchers;
    ops.endSuspended = endSuspended;
    ops.randomHex = [](std::size_t n) { return orvelplan::randomHex(n); };
    ops.executable = [] { return base::executablePath(); };
    ops.clock = &base::systemClock();
    ops.sleep = [](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); };
    ops.log = [](std::string_view line) { base::logger().print(line); };
    return ops;
}

base::Error startHelper(const base::Path& root, std::string_view planID, std::string_view mode) {
    return startHelper(systemBootstrapOps(), root, planID, mode);
}

base::Error applyHelper(std::string_view folder, std::string_view planID, std::string_view parentHandle, bool recover) {
    return applyHelper(systemBootstrapOps(), folder, planID, parentHandle, recover);
}

base::Result<orvelplan::InstallLock> confirmBootstrapHandoff(const base::Path& root, std::string_view token) {
    return confirmBootstrapHandoff(systemBootstrapOps(), root, token);
}

}  // namespace launcher
