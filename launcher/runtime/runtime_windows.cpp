// The Win32 side of the WebView2 runtime installer: registry detection,
// elevation, the protected download folder, Authenticode, the bootstrapper's
// process, the task dialogs and shellOpen.
#include <windows.h>
// After windows.h.
#include <commctrl.h>
#include <sddl.h>
#include <shellapi.h>
#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/format.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/wide_windows.h"
#include "launcher/entry/handle_windows.h"
#include "launcher/runtime/runtime_install.h"
#include "launcher/window/message_windows.h"
#include "orvelplan/catalog/crypto.h"

namespace launcher {

// The layouts TaskDialogIndirect reads, packed as comctl32 declares them.
static_assert(sizeof(TASKDIALOGCONFIG) == 160);
static_assert(sizeof(TASKDIALOG_BUTTON) == 12);

namespace {

// --- detection ---------------------------------------------------------------

std::wstring envValue(const wchar_t* name) {
    wchar_t buf[32768];
    DWORD n = GetEnvironmentVariableW(name, buf, 32768);
    if (n == 0 || n >= 32768) return {};
    return std::wstring(buf, n);
}

std::string readRegistryString(const evergreenLocation& where, std::string_view key, std::string_view value) {
    auto k = base::wide(key);
    auto v = base::wide(value);
    if (!k || !v) return {};
    HKEY root = where.root == evergreenLocation::Root::localMachine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
    DWORD flags = RRF_RT_REG_SZ | (where.view32 ? RRF_SUBKEY_WOW6432KEY : 0);
    wchar_t buf[2048] = {};  // 4096 bytes
    DWORD size = sizeof buf;
    if (RegGetValueW(root, k->c_str(), v->c_str(), flags, nullptr, buf, &size) != ERROR_SUCCESS) return {};
    std::size_t units = size / sizeof(wchar_t);
    while (units > 0 && buf[units - 1] == L'\0') --units;
    return base::narrow(std::wstring_view(buf, units));
}

bool isRegularFile(const base::Path& p) {
    DWORD a = GetFileAttributesW(p.c_str());
    if (a == INVALID_FILE_ATTRIBUTES) return false;
    return (a & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) == 0;
}

}  // namespace

base::Path detectEvergreen() {
    const std::wstring programFiles86 = envValue(L"ProgramFiles(x86)");
    const std::wstring localAppData = envValue(L"LOCALAPPDATA");
    const std::vector<evergreenLocation> locations = {
        {evergreenLocation::Root::localMachine, true, base::Path(programFiles86)},
        {evergreenLocation::Root::currentUser, false, base::Path(localAppData)},
        {evergreenLocation::Root::currentUser, true, base::Path()},
    };
    return findEvergreen(locations, readRegistryString, isRegularFile);
}

// --- elevation and the protected folder ----------------------------------------

base::Result<bool> evergreenElevated() {
    HANDLE raw = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) {
        return base::fail(base::lastSystemError("OpenProcessToken"));
    }
    ownedHandle token(raw);
    TOKEN_ELEVATION elevation{};
    DWORD size = 0;
    if (!GetTokenInformation(token.get(), TokenElevation, &elevation, sizeof elevation, &size)) {
        return base::fail(base::lastSystemError("GetTokenInformation"));
    }
    return elevation.TokenIsElevated != 0;
}

base::Result<base::Path> elevatedEvergreenTemp() {
    wchar_t windows[260];
    UINT n = GetSystemWindowsDirectoryW(windows, 260);
    if (n == 0) return base::fail(base::lastSystemError("GetSystemWindowsDirectoryW"));
    if (n > 259) return base::fail(base::Error::make("ruta de Windows fuera de limite"));
    auto hex = orvelplan::randomHex(26);
    if (!hex) return base::fail(hex.error());
    static constexpr char kBase32[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
    std::string suffix;
    for (std::size_t i = 0; i < 26; ++i) {
        const int byte = std::stoi(hex->substr(2 * i, 2), nullptr, 16);
        suffix.push_back(kBase32[byte & 31]);
    }
    const base::Path folder = base::Path(std::wstring(windows, n)) / (std::string(kEvergreenFolderPrefix) + suffix);

    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(std::wstring(kEvergreenFolderSDDL).c_str(),
                                                              SDDL_REVISION_1, &sd, nullptr)) {
        return base::fail(base::lastSystemError("ConvertStringSecurityDescriptorToSecurityDescriptorW"));
    }
    SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
    // CreateDirectoryW fails when the name exists: the folder is always new.
    const BOOL made = CreateDirectoryW(folder.c_str(), &sa);
    const base::Error err = made ? base::Error() : base::lastSystemError("CreateDirectoryW " + base::pathText(folder));
    LocalFree(sd);
    if (err) return base::fail(err);
    return folder;
}

// --- signature ------------------------------------------------------------------

base::Error verifyMicrosoftSignature(const base::Path& file) {
    WINTRUST_FILE_INFO fileInfo{};
    fileInfo.cbStruct = sizeof fileInfo;
    fileInfo.pcwszFilePath = file.c_str();
    WINTRUST_DATA data{};
    data.cbStruct = sizeof data;
    data.dwUIChoice = WTD_UI_NONE;
    data.fdwRevocationChecks = WTD_REVOKE_WHOLECHAIN;
    data.dwUnionChoice = WTD_CHOICE_FILE;
    data.pFile = &fileInfo;
    data.dwStateAction = WTD_STATEACTION_VERIFY;
    data.dwProvFlags = WTD_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT;
    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    const HWND noWindow = reinterpret_cast<HWND>(static_cast<LONG_PTR>(-1));

    const LONG status = WinVerifyTrust(noWindow, &action, &data);
    // The state is closed on every way out, whatever the verification said.
    struct closeState {
        HWND window;
        GUID* action;
        WINTRUST_DATA* data;
        ~closeState() {
            data->dwStateAction = WTD_STATEACTION_CLOSE;
            WinVerifyTrust(window, action, data);
        }
    } closer{noWindow, &action, &data};

    if (status != 0) {
        base::logf("webview2 firma_codigo=0x%08X", static_cast<std::uint32_t>(status));
        return base::Error::make("Authenticode no confiable");
    }
    CRYPT_PROVIDER_DATA* prov = WTHelperProvDataFromStateData(data.hWVTStateData);
    if (!prov) return base::Error::make("sin datos de firma");
    CRYPT_PROVIDER_SGNR* signer = WTHelperGetProvSignerFromChain(prov, 0, FALSE, 0);
    if (!signer) return base::Error::make("sin firmante principal");
    CRYPT_PROVIDER_CERT* cert = WTHelperGetProvCertFromChain(signer, 0);
    if (!cert) return base::Error::make("sin certificado firmante");
    if (cert->cbStruct < 16 || !cert->pCert) return base::Error::make("certificado firmante invalido");

    wchar_t org[128] = {};
    char oid[] = szOID_ORGANIZATION_NAME;  // "2.5.4.10"
    const DWORD got = CertGetNameStringW(cert->pCert, CERT_NAME_ATTR_TYPE, 0, oid, org, 128);
    if (got <= 1 || std::wstring_view(org) != L"Microsoft Corporation") {
        return base::Error::make("firmante distinto de Microsoft Corporation");
    }
    base::logf("webview2 firma=Microsoft Corporation");
    return {};
}

// --- the bootstrapper's process ----------------------------------------------------

base::Error runEvergreen(const base::Context& scope, const base::Path& file, bool elevated) {
    auto limited = base::withTimeout(scope, kEvergreenRunLimit);
    std::wstring cmd = L"\"" + file.wstring() + L"\" /silent /install";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESHOWWINDOW;
    si.wShowWindow = SW_HIDE;
    PROCESS_INFORMATION pi{};
    const std::wstring folder = file.parent_path().wstring();
    if (!CreateProcessW(file.c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr,
                        elevated ? folder.c_str() : nullptr, &si, &pi)) {
        limited.cancel();
        return base::lastSystemError("CreateProcessW " + base::pathText(file));
    }
    CloseHandle(pi.hThread);
    ownedHandle process(pi.hProcess);
    for (;;) {
        const DWORD r = WaitForSingleObject(process.get(), 50);
        if (r == WAIT_OBJECT_0) break;
        if (r == WAIT_FAILED) {
            base::Error err = base::lastSystemError("WaitForSingleObject");
            TerminateProcess(process.get(), 1);
            limited.cancel();
            return err;
        }
        if (limited.ctx.done()) {
            base::Error cause = limited.ctx.cause();
            TerminateProcess(process.get(), 1);
            WaitForSingleObject(process.get(), 5000);
            limited.cancel();
            return cause;
        }
    }
    limited.cancel();
    DWORD code = 0;
    if (!GetExitCodeProcess(process.get(), &code)) return base::lastSystemError("GetExitCodeProcess");
    if (code != 0) {
        base::logf("webview2 instalador_salida=%d", static_cast<std::int32_t>(code));
        return base::errorf("webview2 instalador_salida=%d", static_cast<std::int32_t>(code));
    }
    base::logf("webview2 instalador_salida=0");
    return {};
}

// --- task dialogs ----------------------------------------------------------------------

namespace {

struct callbackData {
    const taskDialogConfig* config;
};

HRESULT CALLBACK dialogCallback(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, LONG_PTR refData) {
    auto* data = reinterpret_cast<callbackData*>(refData);
    if (!data || !data->config->callback) return S_OK;
    return data->config->callback(hwnd, msg, wParam, lParam);
}

using taskDialogIndirectFn = HRESULT(WINAPI*)(const TASKDIALOGCONFIG*, int*, int*, BOOL*);

}  // namespace

base::Result<int> taskDialog(const taskDialogConfig& config) {
    HMODULE comctl = LoadLibraryW(L"comctl32.dll");
    if (!comctl) return base::fail(base::lastSystemError("comctl32.dll"));
    auto indirect =
        reinterpret_cast<taskDialogIndirectFn>(reinterpret_cast<void*>(GetProcAddress(comctl, "TaskDialogIndirect")));
    if (!indirect) return base::fail(base::lastSystemError("TaskDialogIndirect"));

    const std::wstring title = base::wideLossy(kTaskDialogTitle);
    const std::wstring instruction = base::wideLossy(config.instruction);
    const std::wstring content = base::wideLossy(config.content);
    std::vector<std::wstring> texts;
    for (const taskButton& b : config.buttons) texts.emplace_back(b.text.begin(), b.text.end());
    std::vector<TASKDIALOG_BUTTON> buttons;
    for (std::size_t i = 0; i < config.buttons.size(); ++i) {
        buttons.push_back(TASKDIALOG_BUTTON{config.buttons[i].id, texts[i].c_str()});
    }
    // Lives on this frame, which outlasts the modal dialog.
    callbackData data{&config};

    TASKDIALOGCONFIG c{};
    c.cbSize = sizeof c;
    c.hwndParent = static_cast<HWND>(config.parent);
    c.dwFlags = config.flags;
    c.pszWindowTitle = title.c_str();
    c.pszMainInstruction = instruction.c_str();
    c.pszContent = content.c_str();
    c.cButtons = static_cast<UINT>(buttons.size());
    c.pButtons = buttons.empty() ? nullptr : buttons.data();
    c.nDefaultButton = config.defaultButton;
    c.pfCallback = dialogCallback;
    c.lpCallbackData = reinterpret_cast<LONG_PTR>(&data);
    c.cxWidth = config.width;
    int pressed = 0;
    const HRESULT hr = indirect(&c, &pressed, nullptr, nullptr);
    if (FAILED(hr)) {
        return base::fail(base::hresultError("dialogo de WebView2", hr));
    }
    return pressed;
}

taskDialogConfig progressDialogConfig(void* parent) {
    taskDialogConfig c;
    c.parent = parent;
    c.flags = kProgressDialogFlags;
    c.instruction = "Instalando un componente de Windows necesario...";
    c.content = "Microsoft Edge WebView2";
    c.buttons = {{kProgressCancelButton, u"Cancelar"}};
    c.defaultButton = 0;
    c.width = 290;
    return c;
}

taskDialogConfig failureDialogConfig(void* parent, std::string_view content) {
    taskDialogConfig c;
    c.parent = parent;
    c.flags = kFailureDialogFlags;
    c.instruction = "No se pudo instalar Microsoft Edge WebView2";
    c.content = std::string(content);
    c.buttons = {{kRetryButton, u"Reintentar"},
                 {kOfficialPageButton, u"Abrir p\u00e1gina oficial de Microsoft"},
                 {kCloseButton, u"Cerrar"}};
    c.defaultButton = kRetryButton;
    c.width = 320;
    return c;
}

// --- progress ------------------------------------------------------------------------

namespace {

struct installResult {
    base::Path path;
    base::Error err;
};

// A queue of capacity 1: the task puts its one result, the dialog's timer
// takes it without waiting.
class resultQueue {
public:
    void put(installResult r) {
        std::lock_guard lock(mu_);
        value_ = std::move(r);
        cv_.notify_all();
    }
    std::optional<installResult> tryTake() {
        std::lock_guard lock(mu_);
        return std::exchange(value_, std::nullopt);
    }
    installResult take() {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return value_.has_value(); });
        return *std::exchange(value_, std::nullopt);
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::optional<installResult> value_;
};

struct installDialogState {
    resultQueue results;
    installResult result;
    bool complete = false;
};

}  // namespace

base::Result<base::Path> runtimeProgress(void* parent, const runtimeWork& work) {
    auto scope = base::withCancel(base::Context::background());
    installDialogState state;
    std::thread task([&state, &work, ctx = scope.ctx] {
        auto r = work(ctx);
        state.results.put(r ? installResult{*r, {}} : installResult{{}, r.error()});
    });

    taskDialogConfig config = progressDialogConfig(parent);
    config.callback = [&state](void* dialog, std::uint32_t notification, std::uintptr_t, std::intptr_t) {
        HWND hwnd = static_cast<HWND>(dialog);
        if (notification == TDN_CREATED) {
            SendMessageW(hwnd, TDM_SET_PROGRESS_BAR_MARQUEE, TRUE, 40);
        } else if (notification == TDN_TIMER && !state.complete) {
            if (auto r = state.results.tryTake()) {
                state.result = std::move(*r);
                state.complete = true;
                SendMessageW(hwnd, TDM_CLICK_BUTTON, kProgressCancelButton, 0);
            }
        }
        return std::int32_t{0};
    };
    auto shown = taskDialog(config);
    if (state.complete) {
        task.join();
        if (state.result.err) return base::fail(state.result.err);
        return state.result.path;
    }
    // The player closed the dialog (or it failed): stop the work and wait
    // for it, so nothing of it outlives this call.
    scope.cancel();
    (void)state.results.take();
    task.join();
    if (!shown) return base::fail(shown.error());
    return base::fail(base::errCanceled);
}

// --- shell and the entry point ----------------------------------------------------------

base::Error shellOpen(void* parent, std::string_view target) {
    const std::wstring w = base::wideLossy(target);
    const auto r = reinterpret_cast<INT_PTR>(
        ShellExecuteW(static_cast<HWND>(parent), L"open", w.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    if (r <= 32) return base::errorf("abrir destino: codigo=%d", static_cast<std::int64_t>(r));
    return {};
}

runtimeInstaller systemRuntimeInstaller() {
    runtimeInstaller r;
    r.detect = detectEvergreen;
    r.elevated = evergreenElevated;
    r.secureTemp = elevatedEvergreenTemp;
    r.download = [](const base::Context& scope, const base::Path& file) { return downloadEvergreen(scope, file); };
    r.verify = verifyMicrosoftSignature;
    r.run = runEvergreen;
    return r;
}

base::Result<base::Path> ensureEvergreen() {
    evergreenUI ui;
    ui.progress = [](runtimeWork work) { return runtimeProgress(nullptr, work); };
    ui.failure = [](std::string_view content) { return taskDialog(failureDialogConfig(nullptr, content)); };
    ui.open = [](std::string_view target) { return shellOpen(nullptr, target); };
    ui.message = [](std::string_view text) { (void)message(text); };
    return ensureEvergreenWith(systemRuntimeInstaller(), ui);
}

}  // namespace launcher
