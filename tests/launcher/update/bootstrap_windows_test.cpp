// The self-replacement's real process operations. The test program plays
// the started processes itself: run with --boot-child and a report path, the
// BootstrapChild cases write down what they were given (every other run
// skips them).
#include <windows.h>
// After windows.h.
#include <shellapi.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/format.h"
#include "base/fs.h"
#include "base/text.h"
#include "base/wide_windows.h"
#include "launcher/update/bootstrap.h"
#include "orvelplan/slot/slot_retention.h"
#include "orvelplan/store/store_layout.h"
#include "tests/launcher/bootstrap_fixture.h"
#include "tests/support/temp_dir.h"

namespace launcher {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kChildMarker = "--boot-child";

// This process's own arguments, as Windows splits its command line.
std::vector<std::string> ownArguments() {
    std::vector<std::string> out;
    int n = 0;
    LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &n);
    if (!argv) return out;
    for (int i = 0; i < n; ++i) out.push_back(base::narrow(argv[i]));
    LocalFree(argv);
    return out;
}

// Where a child writes its report, and what it was given after it; empty
// when this run is not a child.
struct childRun {
    fs::path report;
    std::vector<std::string> rest;
};
std::optional<childRun> asChild() {
    std::vector<std::string> args = ownArguments();
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] == kChildMarker) {
            return childRun{base::pathFromText(args[i + 1]),
                            {args.begin() + static_cast<std::ptrdiff_t>(i) + 2, args.end()}};
        }
    }
    return std::nullopt;
}

// The report appears whole: written beside and renamed.
void writeReport(const fs::path& report, const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& l : lines) text += l + "\n";
    fs::path tmp = report;
    tmp += ".tmp";
    testsupport::put(tmp, text);
    fs::rename(tmp, report);
}

std::vector<std::string> readReport(const fs::path& report) {
    std::vector<std::string> out;
    std::string text = testsupport::slurp(report);
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        out.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

// Waits (bounded) for a child's report.
bool reportArrives(const fs::path& report) {
    for (int i = 0; i < 600; ++i) {
        if (fs::exists(report)) return true;
        Sleep(100);
    }
    return false;
}

std::string hexOf(std::string_view s) {
    return base::hexEncode(s);
}

// The pid behind an inherited handle number and a zero-time wait on it.
std::vector<std::string> handleFacts(std::string_view number) {
    HANDLE h = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(std::stoll(std::string(number))));
    return {base::format("pid=%d", GetProcessId(h)), base::format("wait=%d", WaitForSingleObject(h, 0))};
}

// --- The children ---

TEST(BootstrapChild, ReportsWhatItGot) {
    auto child = asChild();
    if (!child) GTEST_SKIP() << "only as a started child";
    ASSERT_FALSE(child->rest.empty());
    std::vector<std::string> lines;
    for (const std::string& a : child->rest) lines.push_back(hexOf(a));
    std::vector<std::string> facts = handleFacts(child->rest.back());
    lines.insert(lines.end(), facts.begin(), facts.end());
    writeReport(child->report, lines);
}

TEST(BootstrapChild, ReportsItsHandles) {
    auto child = asChild();
    if (!child) GTEST_SKIP() << "only as a started child";
    std::vector<std::string> lines;
    for (const std::string& a : child->rest) {
        std::vector<std::string> facts = handleFacts(a);
        lines.insert(lines.end(), facts.begin(), facts.end());
    }
    writeReport(child->report, lines);
}

TEST(BootstrapChild, WaitsForItsParent) {
    auto child = asChild();
    if (!child) GTEST_SKIP() << "only as a started child";
    ASSERT_FALSE(child->rest.empty());
    const std::intptr_t h = static_cast<std::intptr_t>(std::stoll(child->rest.back()));
    const DWORD parent = GetProcessId(reinterpret_cast<HANDLE>(h));
    auto ended = systemBootstrapOps().waitParent(h, std::chrono::milliseconds(30000));
    writeReport(child->report, {base::format("pid=%d", parent), ended ? base::format("ended=%t", *ended) : "error"});
}

TEST(BootstrapChild, StartsAWaitingChild) {
    auto child = asChild();
    if (!child) GTEST_SKIP() << "only as a started child";
    auto exe = base::executablePath();
    ASSERT_TRUE(exe);
    processStart s;
    s.program = *exe;
    s.arguments = {"--gtest_filter=BootstrapChild.WaitsForItsParent", std::string(kChildMarker), child->rest.at(0)};
    s.folder = exe->parent_path();
    s.parentHandle = true;
    auto started = systemBootstrapOps().start(s);
    const std::string first =
        started ? base::format("child=%d", (*started)->pid()) : "error " + started.error().text();
    writeReport(child->report, {first, base::format("self=%d", GetCurrentProcessId())});
}

// Polls a started process until it has ended (at most a minute).
bool endsInTime(processHandle& process) {
    for (int i = 0; i < 600; ++i) {
        auto polled = process.poll();
        if (!polled) return false;
        if (*polled == kWaitEnded) return true;
        Sleep(100);
    }
    return false;
}

// --- The tests ---

class BootstrapWindows : public ::testing::Test {
protected:
    void SetUp() override {
        auto exe = base::executablePath();
        ASSERT_TRUE(exe) << exe.error().text();
        exe_ = *exe;
        // A space in the folder exercises the quoting on the real splitter.
        folder_ = tmp_.path() / "con espacio";
        fs::create_directories(folder_);
    }
    // Starts this program as a child running one BootstrapChild case.
    base::Result<processHandlePtr> startChild(std::string_view name, const fs::path& report,
                                              std::vector<std::string> rest, bool parentHandle) {
        processStart s;
        s.program = exe_;
        s.arguments = {"--gtest_filter=BootstrapChild." + std::string(name), std::string(kChildMarker),
                       base::pathText(report)};
        s.arguments.insert(s.arguments.end(), rest.begin(), rest.end());
        s.folder = folder_;
        s.parentHandle = parentHandle;
        return systemBootstrapOps().start(s);
    }

    testsupport::TempDir tmp_{"vuro-boot-win"};
    fs::path exe_, folder_;
};

TEST_F(BootstrapWindows, ChildGetsItsArgumentsAndAHandleOnItsParent) {
    const fs::path report = folder_ / "informe";
    const std::vector<std::string> rest = {"", "a b", "x\"y", "fin\\", "canci\xc3\xb3n", "\t"};
    auto child = startChild("ReportsWhatItGot", report, rest, true);
    ASSERT_TRUE(child) << child.error().text();
    ASSERT_TRUE(reportArrives(report));

    std::vector<std::string> lines = readReport(report);
    ASSERT_EQ(lines.size(), rest.size() + 3);
    for (std::size_t i = 0; i < rest.size(); ++i) EXPECT_EQ(lines[i], hexOf(rest[i])) << i;
    // The appended handle refers to this process, which is still running.
    EXPECT_EQ(lines[rest.size() + 1], base::format("pid=%d", GetCurrentProcessId()));
    EXPECT_EQ(lines[rest.size() + 2], base::format("wait=%d", WAIT_TIMEOUT));
}

TEST_F(BootstrapWindows, ChildInheritsNoOtherHandle) {
    // Inheritable, but not the one handed over.
    HANDLE stray = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, TRUE, GetCurrentProcessId());
    ASSERT_NE(stray, nullptr);
    const fs::path report = folder_ / "informe";
    auto child =
        startChild("ReportsItsHandles", report, {std::to_string(reinterpret_cast<std::intptr_t>(stray))}, true);
    CloseHandle(stray);
    ASSERT_TRUE(child) << child.error().text();
    ASSERT_TRUE(reportArrives(report));
    EXPECT_EQ(readReport(report), (std::vector<std::string>{"pid=0", base::format("wait=%d", WAIT_FAILED),
                                                            base::format("pid=%d", GetCurrentProcessId()),
                                                            base::format("wait=%d", WAIT_TIMEOUT)}));
}

TEST_F(BootstrapWindows, WaitingChildSeesItsParentEnd) {
    const fs::path starterReport = folder_ / "arrancador";
    const fs::path waiterReport = folder_ / "espera";
    auto starter = startChild("StartsAWaitingChild", starterReport, {base::pathText(waiterReport)}, false);
    ASSERT_TRUE(starter) << starter.error().text();
    ASSERT_TRUE(reportArrives(starterReport));
    std::vector<std::string> started = readReport(starterReport);
    ASSERT_EQ(started.size(), 2u);
    EXPECT_TRUE(started[0].starts_with("child=")) << started[0];
    EXPECT_EQ(started[1], base::format("self=%d", (*starter)->pid()));

    // The starter ends once it has reported; the waiter notices.
    ASSERT_TRUE(reportArrives(waiterReport));
    EXPECT_EQ(readReport(waiterReport),
              (std::vector<std::string>{base::format("pid=%d", (*starter)->pid()), "ended=true"}));
}

TEST_F(BootstrapWindows, ParentWaitEndsAtTheTimeoutWhileTheProcessRuns) {
    HANDLE self = GetCurrentProcess();
    HANDLE dup = nullptr;
    ASSERT_TRUE(DuplicateHandle(self, self, self, &dup, SYNCHRONIZE, FALSE, 0));
    auto ended = systemBootstrapOps().waitParent(reinterpret_cast<std::intptr_t>(dup), std::chrono::milliseconds(50));
    ASSERT_TRUE(ended) << ended.error().text();
    EXPECT_FALSE(*ended);
    systemBootstrapOps().closeParent(reinterpret_cast<std::intptr_t>(dup));

    // A closed handle is a failure, not an end.
    auto failed = systemBootstrapOps().waitParent(reinterpret_cast<std::intptr_t>(dup), std::chrono::milliseconds(50));
    EXPECT_FALSE(failed);
}

TEST_F(BootstrapWindows, StartedProcessIsFollowedToItsEnd) {
    const fs::path report = folder_ / "informe";
    auto process = startChild("ReportsWhatItGot", report, {"1"}, false);
    ASSERT_TRUE(process) << process.error().text();
    EXPECT_NE((*process)->pid(), 0u);
    ASSERT_TRUE(reportArrives(report));
    EXPECT_TRUE(endsInTime(**process));
    auto code = (*process)->exitCode();
    ASSERT_TRUE(code) << code.error().text();
    EXPECT_EQ(*code, 0u);
}

// A new launcher that is over before the helper first looks at it is still
// the helper's to follow: it failed to start, whatever now has its id.
TEST_F(BootstrapWindows, NewLauncherThatEndsAtOnceFailsTheHandOverAsNotStarted) {
    boottest::SelfUpdateFolder f;
    bootstrapOps ops = systemBootstrapOps();
    ops.update.settings = f.settings();
    ops.update.checkClosed = [](const base::Path&) { return base::Error(); };
    ops.waitParent = [](std::intptr_t, std::chrono::milliseconds) { return base::Result<bool>(true); };
    ops.closeParent = [](std::intptr_t) {};
    auto real = ops.start;
    std::vector<std::string> seen;
    ops.start = [&](const processStart& s) -> base::Result<processHandlePtr> {
        seen = s.arguments;
        // This program, running no case: it ends at once.
        processStart quick;
        quick.program = exe_;
        quick.arguments = {"--gtest_filter=Ninguno.Ninguno"};
        quick.folder = folder_;
        auto started = real(quick);
        if (started && !endsInTime(**started)) return base::fail(base::Error::make("no termino"));
        return started;
    };
    base::Error err = applyHelper(ops, base::pathText(f.root()), f.plan.id, "1", false);
    EXPECT_TRUE(err.is(errNewLauncherNotStarted)) << err.text();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0], "--boot-health");
    EXPECT_TRUE(f.storeNames("health-").empty());
    auto j = f.journal();
    ASSERT_TRUE(j);
    EXPECT_EQ(j->phase, "apply");
}

TEST_F(BootstrapWindows, HelperCopyRunsWithTheFolderPlanAndParentHandle) {
    fs::create_directories(folder_ / ".update");
    const fs::path report = folder_ / "informe";
    bootstrapOps ops = systemBootstrapOps();
    auto real = ops.start;
    // The copy is this program: have it run the reporting case.
    ops.start = [&](const processStart& s) {
        processStart child = s;
        child.arguments.insert(child.arguments.begin(), {"--gtest_filter=BootstrapChild.ReportsWhatItGot",
                                                         std::string(kChildMarker), base::pathText(report)});
        return real(child);
    };
    const std::string plan(32, 'b');
    base::Error err = startHelper(ops, folder_, plan, "--apply");
    ASSERT_FALSE(err) << err.text();
    ASSERT_TRUE(reportArrives(report));

    std::vector<std::string> lines = readReport(report);
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[0], hexOf("--apply"));
    EXPECT_EQ(lines[1], hexOf(base::pathText(folder_)));
    EXPECT_EQ(lines[2], hexOf(plan));
    EXPECT_EQ(lines[4], base::format("pid=%d", GetCurrentProcessId()));
    EXPECT_EQ(lines[5], base::format("wait=%d", WAIT_TIMEOUT));

    int copies = 0;
    for (const auto& e : fs::directory_iterator(folder_ / ".update")) {
        const std::string name = e.path().filename().string();
        if (!name.starts_with(base::format("helper-%d-", GetCurrentProcessId()))) continue;
        ++copies;
        const std::string nonce = name.substr(name.size() - 20, 16);
        EXPECT_EQ(name, base::format("helper-%d-%s.exe", GetCurrentProcessId(), nonce));
        EXPECT_EQ(nonce.find_first_not_of("0123456789abcdef"), std::string::npos) << name;
        EXPECT_EQ(fs::file_size(e.path()), fs::file_size(exe_));
    }
    EXPECT_EQ(copies, 1);
}

// A program created suspended from path, as a helper cut short leaves its
// new launcher (the program is this test program).
struct suspendedProcess {
    PROCESS_INFORMATION pi{};
    explicit suspendedProcess(const fs::path& path) {
        std::wstring cmd = L"\"" + path.wstring() + L"\" --gtest_filter=Ninguno.Ninguno";
        STARTUPINFOW info{};
        info.cb = sizeof info;
        if (!CreateProcessW(path.wstring().c_str(), cmd.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr,
                            nullptr, &info, &pi)) {
            pi = PROCESS_INFORMATION{};
        }
    }
    ~suspendedProcess() { end(); }
    suspendedProcess(const suspendedProcess&) = delete;
    suspendedProcess& operator=(const suspendedProcess&) = delete;
    bool started() const { return pi.hProcess != nullptr; }
    bool ended() const { return WaitForSingleObject(pi.hProcess, 0) == WAIT_OBJECT_0; }
    void end() {
        if (!pi.hProcess) return;
        TerminateProcess(pi.hProcess, 1);
        WaitForSingleObject(pi.hProcess, 5000);
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
        pi = PROCESS_INFORMATION{};
    }
};

TEST_F(BootstrapWindows, SuspendedLauncherOfTheRecordedHelperIsEndedAndNoOther) {
    boottest::SelfUpdateFolder f;
    const fs::path launcherFile = f.root() / "Vuro.exe";
    fs::copy_file(exe_, launcherFile, fs::copy_options::overwrite_existing);
    suspendedProcess orphan(launcherFile);
    ASSERT_TRUE(orphan.started());
    processStart running;
    running.program = launcherFile;
    running.arguments = {"--gtest_filter=BootstrapChild.WaitsForItsParent", std::string(kChildMarker),
                         base::pathText(folder_ / "informe")};
    running.folder = folder_;
    running.parentHandle = true;
    auto other = systemBootstrapOps().start(running);
    ASSERT_TRUE(other) << other.error().text();
    auto endOther = [&] {
        HANDLE h = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, (*other)->pid());
        if (!h) return;
        TerminateProcess(h, 1);
        WaitForSingleObject(h, 5000);
        CloseHandle(h);
    };

    // What the system tells of both.
    bootstrapOps ops = systemBootstrapOps();
    auto found = ops.launchers();
    ASSERT_TRUE(found) << found.error().text();
    std::optional<launcherProcess> suspended, alive;
    for (const launcherProcess& p : *found) {
        if (p.pid == orphan.pi.dwProcessId) suspended = p;
        if (p.pid == (*other)->pid()) alive = p;
    }
    ASSERT_TRUE(suspended && alive);
    EXPECT_TRUE(suspended->suspended);
    EXPECT_FALSE(alive->suspended);
    EXPECT_EQ(suspended->parent, GetCurrentProcessId());
    EXPECT_EQ(base::asciiLower(suspended->image), base::asciiLower(base::pathText(launcherFile)));
    // Asked for another creation time, or for the running one, nothing is ended.
    auto wrongBirth = ops.endSuspended(suspended->pid, suspended->born + 1);
    ASSERT_TRUE(wrongBirth) << wrongBirth.error().text();
    EXPECT_FALSE(*wrongBirth);
    auto runningOne = ops.endSuspended(alive->pid, alive->born);
    ASSERT_TRUE(runningOne) << runningOne.error().text();
    EXPECT_FALSE(*runningOne);
    EXPECT_FALSE(orphan.ended());
    EXPECT_EQ((*other)->poll().value_or(0), kWaitTimeout);

    // This process as the helper of record.
    auto born = ops.born();
    ASSERT_TRUE(born) << born.error().text();
    const std::string token(32, '5');
    f.dir.put(orvelplan::store::healthHelperFile(token),
              base::format("{\"pid\":%d,\"born\":%d}", GetCurrentProcessId(), *born));
    base::Error err = endOrphanLaunchers(ops, f.in, f.root());
    EXPECT_FALSE(err) << err.text();
    EXPECT_TRUE(orphan.ended());
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeProcess(orphan.pi.hProcess, &code));
    EXPECT_EQ(code, 1u);
    EXPECT_EQ((*other)->poll().value_or(0), kWaitTimeout);
    EXPECT_TRUE(f.storeNames("health-").empty());
    endOther();
}

// Helper copies that a program still runs, or that one holds open without
// delete sharing, are left for a later reclaim; the others go.
TEST_F(BootstrapWindows, ReclaimLeavesHelperCopiesInUse) {
    boottest::SelfUpdateFolder f;
    const fs::path store = f.root() / ".update";
    const std::string nonce = "0123456789abcdef";
    auto copy = [&](int pid) {
        fs::path p = store / base::format("helper-%d-%s.exe", pid, nonce);
        fs::copy_file(exe_, p, fs::copy_options::overwrite_existing);
        return p;
    };
    const fs::path old1 = copy(1), old2 = copy(2), running = copy(3), open = copy(5);
    suspendedProcess inUse(running);
    ASSERT_TRUE(inUse.started());
    HANDLE held =
        CreateFileW(open.wstring().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);

    base::Error err = orvelplan::reclaimHandoverFiles(f.in, 0);
    EXPECT_FALSE(err) << err.text();
    EXPECT_FALSE(fs::exists(old1));
    EXPECT_FALSE(fs::exists(old2));
    EXPECT_TRUE(fs::exists(running));
    EXPECT_TRUE(fs::exists(open));

    inUse.end();
    CloseHandle(held);
    err = orvelplan::reclaimHandoverFiles(f.in, 0);
    EXPECT_FALSE(err) << err.text();
    EXPECT_FALSE(fs::exists(running));
    EXPECT_FALSE(fs::exists(open));
}

TEST(BootstrapWindowsCommandLine, SplitsBackIntoTheSameArguments) {
    const std::string program = "C:\\Mis Juegos\\Vuro\\.update\\helper-12-0123456789abcdef.exe";
    const std::vector<std::vector<std::string>> cases = {
        {"--recover", "C:\\Mis Juegos\\Vuro", "", "196"},
        {"--apply", "C:\\Juegos", "0123456789abcdef0123456789abcdef", "8"},
        {"", "", ""},
        {"a\"b", "a\\\"b", "a\\\\\"b", "fin\\", "fin\\\\", "\\\\servidor\\c\\"},
        {"tab\there", "linea\nnueva", "canci\xc3\xb3n", " "},
    };
    for (const auto& args : cases) {
        auto line = base::wide(commandLine(program, args));
        ASSERT_TRUE(line);
        int n = 0;
        LPWSTR* argv = CommandLineToArgvW(line->c_str(), &n);
        ASSERT_NE(argv, nullptr);
        std::vector<std::string> got;
        for (int i = 0; i < n; ++i) got.push_back(base::narrow(argv[i]));
        LocalFree(argv);
        std::vector<std::string> want = {program};
        want.insert(want.end(), args.begin(), args.end());
        EXPECT_EQ(got, want) << commandLine(program, args);
    }
}

}  // namespace
}  // namespace launcher
