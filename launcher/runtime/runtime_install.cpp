#include "launcher/runtime/runtime_install.h"

#include <cctype>
#include <filesystem>
#include <memory>
#include <span>
#include <system_error>
#include <utility>

#include "base/format.h"
#include "base/log.h"
#include "base/text.h"
#include "launcher/entry/log_detail.h"
#include "orvelplan/catalog/crypto.h"
#include "orvelplan/net/http_client.h"
#include "orvelplan/net/url.h"
#include "orvelplan/store/fs.h"

namespace launcher {

namespace {

const std::string kVersionKey = "SOFTWARE\\Microsoft\\EdgeUpdate\\Clients\\" + std::string(kEvergreenClientGUID);
const std::string kLocationKey = "SOFTWARE\\Microsoft\\EdgeUpdate\\ClientState\\" + std::string(kEvergreenClientGUID);

bool allDigits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// Accepts only a candidate whose last element is the version: the runtime's
// own folder, not some other folder a stray value points at.
base::Path libraryIn(const base::Path& candidate, const std::string& version, const fileCheck& isFile) {
    if (candidate.empty() || !candidate.is_absolute()) return {};
    const base::Path clean = base::cleanPath(candidate);
    if (base::pathText(clean.filename()) != version) return {};
    const base::Path library = clean / "EBWebView" / "x64" / "EmbeddedBrowserWebView.dll";
    return isFile(library) ? library : base::Path();
}

// The player reads only the phase's text; the administrator finds the cause
// (a refused redirect, the HTTP status, the signer, the installer's start or
// exit) in the log, its paths redacted like every other log detail.
base::Error phaseFailure(std::string_view phase, std::string_view text, const base::Error& cause) {
    base::logf("webview2 fase=%s resultado=error detalle=%s", phase, logDetail(cause, ""));
    return base::Error::make(std::string(text));
}

}  // namespace

bool evergreenVersionValid(std::string_view version) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = version.find('.', start);
        parts.push_back(version.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    if (parts.size() != 4) return false;
    for (std::string_view p : parts) {
        if (!allDigits(p)) return false;
    }
    return parts[0][0] != '0';
}

base::Path findEvergreen(const std::vector<evergreenLocation>& locations, const registryReader& read,
                         const fileCheck& isFile) {
    for (const evergreenLocation& where : locations) {
        const std::string version = read(where, kVersionKey, "pv");
        if (!evergreenVersionValid(version)) continue;
        const std::string location = read(where, kLocationKey, "EBWebView");
        if (base::Path found = libraryIn(base::pathFromText(location), version, isFile); !found.empty()) return found;
        if (!where.baseFolder.empty()) {
            const base::Path layout = where.baseFolder / "Microsoft" / "EdgeWebView" / "Application" / version;
            if (base::Path found = libraryIn(layout, version, isFile); !found.empty()) return found;
        }
    }
    return {};
}

base::Result<base::Path> userEvergreenTemp() {
    std::error_code ec;
    const base::Path tmp = std::filesystem::temp_directory_path(ec);
    if (ec) return base::fail(base::Error::make("carpeta temporal: " + ec.message()));
    auto suffix = orvelplan::randomHex(8);
    if (!suffix) return base::fail(suffix.error());
    const base::Path folder = tmp / (std::string(kEvergreenFolderPrefix) + *suffix);
    // create_directory reports an existing folder as "not created", which
    // must fail here: the folder has to be new.
    if (!std::filesystem::create_directory(folder, ec)) {
        if (ec) return base::fail(base::Error::make("crear " + base::pathText(folder) + ": " + ec.message()));
        return base::fail(base::errorf("crear %s: %w", base::pathText(folder), base::errExists));
    }
    return folder;
}

base::Result<base::Path> runtimeInstaller::install(const base::Context& scope) const {
    if (base::Path found = detect(); !found.empty()) return found;

    auto isElevated = elevated();
    if (!isElevated) {
        base::logf("webview2 fase=preparacion resultado=error detalle=%s", logDetail(isElevated.error(), ""));
        return base::fail(base::Error::make(std::string(kPrepareFailedText)));
    }
    base::Result<base::Path> folder;
    if (*isElevated) {
        base::logf("webview2 alcance=maquina");
        folder = secureTemp();
    } else {
        base::logf("webview2 alcance=usuario");
        folder = userTemp ? userTemp() : userEvergreenTemp();
    }
    if (!folder) {
        base::logf("webview2 fase=preparacion resultado=error detalle=%s", logDetail(folder.error(), ""));
        return base::fail(base::Error::make(std::string(kPrepareFailedText)));
    }

    // Whatever happens from here, nothing downloaded is left behind.
    struct cleanup {
        const runtimeInstaller& self;
        base::Path folder;
        ~cleanup() {
            base::Error err;
            if (self.removeFolder) {
                err = self.removeFolder(folder);
            } else {
                std::error_code ec;
                std::filesystem::remove_all(folder, ec);
                if (ec) err = base::Error::make(ec.message());
            }
            if (err) base::logf("webview2 limpieza=error detalle=%s", logDetail(err, ""));
        }
    } removeAfter{*this, *folder};

    const base::Path file = *folder / std::string(kEvergreenSetupName);
    base::logf("webview2 fase=%s", "descarga");
    if (base::Error err = download(scope, file)) return base::fail(phaseFailure("descarga", kDownloadFailedText, err));
    base::logf("webview2 fase=%s", "firma");
    if (base::Error err = verify(file)) return base::fail(phaseFailure("firma", kSignatureFailedText, err));
    base::logf("webview2 fase=%s", "instalacion");
    if (base::Error err = run(scope, file, *isElevated)) {
        return base::fail(phaseFailure("instalacion", kRunFailedText, err));
    }

    base::logf("webview2 fase=redeteccion");
    if (base::Path found = detect(); !found.empty()) {
        base::logf("webview2 instalacion=ok");
        return found;
    }
    return base::fail(base::Error::make(std::string(kNotShownText)));
}

base::Result<base::Path> ensureEvergreenWith(const runtimeInstaller& installer, const evergreenUI& ui) {
    for (;;) {
        if (base::Path found = installer.detect(); !found.empty()) {
            base::logf("webview2 runtime=detectado");
            return found;
        }
        base::logf("webview2 runtime=ausente");
        auto installed = ui.progress([&installer](const base::Context& scope) { return installer.install(scope); });
        if (installed) return installed;
        if (installed.error().is(base::errCanceled)) return installed;

        for (;;) {
            auto pressed = ui.failure(installed.error().text());
            if (!pressed) return base::fail(pressed.error());
            if (*pressed == kRetryButton) break;
            if (*pressed != kOfficialPageButton) return base::fail(base::errCanceled);
            if (base::Error err = ui.open(kWebView2OfficialPage)) {
                base::logf("webview2 pagina_oficial=error detalle=%s", logDetail(err, ""));
                ui.message("Abre esta dirección en el navegador:\r\n" + std::string(kWebView2OfficialPage));
            }
        }
    }
}

bool evergreenRedirectAllowed(const orvelplan::URL& target, std::string_view domain) {
    if (target.scheme != "https" || target.hasUserInfo || !target.port.empty() || target.host.empty()) return false;
    const std::string host = base::asciiLower(target.host);
    const std::string want = base::asciiLower(domain);
    return host == want || host.ends_with("." + want);
}

namespace {

const base::Error errInstallerTooLarge = base::Error::make("tamano del instalador fuera de limite");

// Writes the body into a new file, at most one byte over the limit, so that
// an oversized body is recognised without storing it.
class setupSink : public orvelplan::BodySink {
public:
    explicit setupSink(const base::Path& file) : file_(file) {}

    base::Error head(const orvelplan::Response& resp) override {
        status_ = resp.status;
        bool lengthOK = true;
        if (const std::string* length = resp.header("Content-Length")) {
            lengthOK = allDigits(*length) && length->size() <= 9 && std::stoull(*length) <= kEvergreenMaxBytes;
        }
        if (resp.status != 200 || !lengthOK) {
            refused_ = base::errorf("descarga HTTP=%d", resp.status);
            return refused_;
        }
        auto folder = orvelplan::RootedDir::open(file_.parent_path());
        if (!folder) return openErr_ = folder.error();
        auto out = folder->createNew(base::pathText(file_.filename()), 0600);
        if (!out) return openErr_ = out.error();
        out_ = std::move(*out);
        return {};
    }

    base::Error body(std::span<const std::uint8_t> chunk) override {
        const std::uint64_t room = kEvergreenMaxBytes + 1 - written_;
        const std::size_t take = chunk.size() < room ? chunk.size() : static_cast<std::size_t>(room);
        if (take > 0) {
            if (base::Error err = out_.writeAll({reinterpret_cast<const char*>(chunk.data()), take})) {
                return writeErr_ = err;
            }
            written_ += take;
        }
        if (written_ > kEvergreenMaxBytes) return errInstallerTooLarge;
        return {};
    }

    long status_ = 0;
    std::uint64_t written_ = 0;
    base::Error refused_, openErr_, writeErr_;
    orvelplan::OpenFile out_;

private:
    base::Path file_;
};

base::Error downloadWords(const orvelplan::Failure& f) {
    if (f.kind == orvelplan::Failure::Kind::redirect || f.kind == orvelplan::Failure::Kind::tooManyRequests) {
        return base::Error::make("redireccion del instalador rechazada");
    }
    return orvelplan::transportWords(f);
}

}  // namespace

base::Error downloadEvergreenFrom(const base::Context& scope, const base::Path& file,
                                  const evergreenDownloadTarget& target) {
    orvelplan::HTTPClientOptions o;
    o.requestTimeout = std::chrono::duration_cast<std::chrono::milliseconds>(kEvergreenDownloadLimit);
    o.redirects.allow = [domain = target.domain](const orvelplan::URL& u) {
        return evergreenRedirectAllowed(u, domain);
    };
    o.redirects.maxRequests = kEvergreenMaxRequests;
    o.caFile = target.caFile;
    o.testConnectTo = target.testConnectTo;
    o.words = downloadWords;
    auto http = orvelplan::HTTPClient::make(std::move(o));
    if (!http) return http.error();

    orvelplan::Request req;
    req.url = target.url;
    req.context = scope;
    setupSink sink(file);
    auto resp = (*http)->Do(req, sink);
    // The file, when made, is closed on every way out.
    base::Error closeErr = sink.out_.isOpen() ? sink.out_.close() : base::Error();
    if (!resp) {
        if (resp.error().sameAs(errInstallerTooLarge)) return resp.error();
        return base::join({resp.error(), closeErr});
    }
    if (closeErr) return closeErr;
    if (sink.written_ == 0 || sink.written_ > kEvergreenMaxBytes) return errInstallerTooLarge;
    base::logf("webview2 descarga_bytes=%d", sink.written_);
    return {};
}

base::Error downloadEvergreen(const base::Context& scope, const base::Path& file) {
    return downloadEvergreenFrom(scope, file, evergreenDownloadTarget{});
}

}  // namespace launcher
