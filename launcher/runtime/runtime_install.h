// The WebView2 runtime ("Evergreen") the launcher window cannot do without:
// finding an installed one, and installing it with Microsoft's bootstrapper
// when none is there. The steps are replaceable operations so that the order,
// the log lines, the texts and the clean-up are tested without Windows; the
// Win32 operations live in runtime_windows.cpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/fs.h"

namespace orvelplan {
struct URL;
}

namespace launcher {

// Microsoft's published values, kept together: the domain every redirect of
// the download must stay in, the bootstrapper's short link and the official
// developer page offered to the player when the installation fails.
inline constexpr std::string_view kMicrosoftDomain = "microsoft.com";
inline constexpr std::string_view kEvergreenBootstrapperURL = "https://go.microsoft.com/fwlink/p/?LinkId=2124703";
inline constexpr std::string_view kWebView2OfficialPage = "https://developer.microsoft.com/microsoft-edge/webview2/";
// The runtime's client GUID in EdgeUpdate's registry keys.
inline constexpr std::string_view kEvergreenClientGUID = "{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";

inline constexpr std::string_view kEvergreenSetupName = "MicrosoftEdgeWebview2Setup.exe";
inline constexpr std::string_view kEvergreenFolderPrefix = "VuroWebView2-";
// The bootstrapper is small; anything larger (or empty) is not it.
inline constexpr std::uint64_t kEvergreenMaxBytes = 12 * 1024 * 1024;
inline constexpr std::chrono::seconds kEvergreenDownloadLimit{40};
inline constexpr std::chrono::seconds kEvergreenRunLimit{300};
inline constexpr int kEvergreenMaxRequests = 8;

// Player-visible texts.
inline constexpr std::string_view kPrepareFailedText = "No se pudo preparar la descarga.";
inline constexpr std::string_view kDownloadFailedText =
    "No se pudo descargar el instalador de Microsoft. Revisa tu conexión a internet.";
inline constexpr std::string_view kSignatureFailedText = "La firma del instalador de Microsoft no se pudo verificar.";
inline constexpr std::string_view kRunFailedText = "El instalador de Microsoft no pudo completar la instalación.";
inline constexpr std::string_view kNotShownText =
    "Microsoft terminó la instalación, pero Windows aún no muestra el componente.";

// Where a runtime may be registered.
struct evergreenLocation {
    enum class Root { localMachine, currentUser };
    Root root = Root::localMachine;
    bool view32 = false;    // the 32-bit registry view instead of the default one
    base::Path baseFolder;  // of the default layout; empty: none
};

// Reads a string value (key under the location's root and view); any failure
// reads as empty.
using registryReader =
    std::function<std::string(const evergreenLocation& where, std::string_view key, std::string_view value)>;
// True when the path exists and is a regular file.
using fileCheck = std::function<bool(const base::Path& path)>;

// Four dot-separated numbers, the first not starting with 0.
[[nodiscard]] bool evergreenVersionValid(std::string_view version);

// The runtime's EmbeddedBrowserWebView.dll from the first location that has
// one, or empty.
[[nodiscard]] base::Path findEvergreen(const std::vector<evergreenLocation>& locations, const registryReader& read,
                                       const fileCheck& isFile);

// The installation steps. The launcher fills them with detectEvergreen,
// evergreenElevated, elevatedEvergreenTemp, downloadEvergreen,
// verifyMicrosoftSignature and runEvergreen.
struct runtimeInstaller {
    std::function<base::Path()> detect;
    std::function<base::Result<bool>()> elevated;
    std::function<base::Result<base::Path>()> secureTemp;
    std::function<base::Error(const base::Context& scope, const base::Path& file)> download;
    std::function<base::Error(const base::Path& file)> verify;
    std::function<base::Error(const base::Context& scope, const base::Path& file, bool elevated)> run;

    // Test seams around the download folder: where a user's folder is made
    // and how a folder is removed. Empty: the real ones.
    std::function<base::Result<base::Path>()> userTemp;
    std::function<base::Error(const base::Path& folder)> removeFolder;

    // Detects, or downloads, checks and runs the bootstrapper and detects
    // again. Failures carry the player's text only; causes go to the log.
    [[nodiscard]] base::Result<base::Path> install(const base::Context& scope) const;
};

// A new folder "VuroWebView2-<random>" in the user's temporary folder.
[[nodiscard]] base::Result<base::Path> userEvergreenTemp();

// Pressed buttons of the failure dialog.
inline constexpr int kRetryButton = 100;
inline constexpr int kOfficialPageButton = 101;
inline constexpr int kCloseButton = 2;  // IDCANCEL: also Esc and closing the dialog

// What ensureEvergreen needs around the installer.
struct evergreenUI {
    // Runs the installation under the progress dialog.
    std::function<base::Result<base::Path>(std::function<base::Result<base::Path>(const base::Context&)> work)>
        progress;
    // The failure dialog with content; the pressed button.
    std::function<base::Result<int>(std::string_view content)> failure;
    // Opens an address with the shell.
    std::function<base::Error(std::string_view target)> open;
    // The launcher's message box.
    std::function<void(std::string_view text)> message;
};

// Detects the runtime or installs it, offering retry, the official page or
// closing on failure; closing comes back as base::errCanceled.
[[nodiscard]] base::Result<base::Path> ensureEvergreenWith(const runtimeInstaller& installer, const evergreenUI& ui);

// The download's rule for redirect targets: https, no user information, no
// port, and domain itself or a name under it.
[[nodiscard]] bool evergreenRedirectAllowed(const orvelplan::URL& target, std::string_view domain);

// Where downloadEvergreen goes. Only tests change these.
struct evergreenDownloadTarget {
    std::string url = std::string(kEvergreenBootstrapperURL);
    std::string domain = std::string(kMicrosoftDomain);
    std::string caFile;                      // tests' roots
    std::vector<std::string> testConnectTo;  // tests' loopback servers
};

// Downloads the bootstrapper into file, which must not exist.
[[nodiscard]] base::Error downloadEvergreen(const base::Context& scope, const base::Path& file);
[[nodiscard]] base::Error downloadEvergreenFrom(const base::Context& scope, const base::Path& file,
                                                const evergreenDownloadTarget& target);

// --- Windows builds only ---------------------------------------------------

// A task dialog's custom button.
struct taskButton {
    std::int32_t id = 0;
    std::u16string text;
};

// What taskDialog shows; window handles are HWNDs.
struct taskDialogConfig {
    void* parent = nullptr;
    std::uint32_t flags = 0;
    std::string instruction;
    std::string content;
    std::vector<taskButton> buttons;
    std::int32_t defaultButton = 0;
    // Called with (dialog, notification, wParam, lParam); returns the HRESULT.
    std::function<std::int32_t(void* dialog, std::uint32_t notification, std::uintptr_t wParam, std::intptr_t lParam)>
        callback;
    std::uint32_t width = 0;  // dialog units
};

inline constexpr std::string_view kTaskDialogTitle = "Vuro Orvel";
inline constexpr std::uint32_t kProgressDialogFlags = 0xC08;
inline constexpr std::uint32_t kFailureDialogFlags = 0x18;
inline constexpr std::int32_t kProgressCancelButton = 100;

// The elevated download folder's security: owned by Administrators, no
// inherited entries, full access for SYSTEM and Administrators, and only
// read-control for whoever owns it, so no other principal can plant or
// swap the installer.
inline constexpr std::wstring_view kEvergreenFolderSDDL = L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;RC;;;OW)";

// The two dialogs' configurations (without the progress callback).
[[nodiscard]] taskDialogConfig progressDialogConfig(void* parent);
[[nodiscard]] taskDialogConfig failureDialogConfig(void* parent, std::string_view content);

// TaskDialogIndirect: the pressed button's id.
[[nodiscard]] base::Result<int> taskDialog(const taskDialogConfig& config);

// Runs work on a task of its own under the progress dialog. Closing the
// dialog cancels the work, waits for it, and gives base::errCanceled.
using runtimeWork = std::function<base::Result<base::Path>(const base::Context& scope)>;
[[nodiscard]] base::Result<base::Path> runtimeProgress(void* parent, const runtimeWork& work);

// The production operations and the one entry point for the window.
[[nodiscard]] base::Path detectEvergreen();
[[nodiscard]] base::Result<bool> evergreenElevated();
[[nodiscard]] base::Result<base::Path> elevatedEvergreenTemp();
[[nodiscard]] base::Error verifyMicrosoftSignature(const base::Path& file);
[[nodiscard]] base::Error runEvergreen(const base::Context& scope, const base::Path& file, bool elevated);
[[nodiscard]] runtimeInstaller systemRuntimeInstaller();
[[nodiscard]] base::Result<base::Path> ensureEvergreen();
// Opens an address or a folder with the shell; parent is an HWND or null.
[[nodiscard]] base::Error shellOpen(void* parent, std::string_view target);

}  // namespace launcher
