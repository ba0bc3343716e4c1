// The WebView2 host over the runtime's browser library.
#include "launcher/web/webview_windows.h"

// After windows.h.
#include <objbase.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <optional>
#include <span>
#include <utility>

#include "base/encoding.h"
#include "base/format.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/secret.h"
#include "base/text.h"
#include "base/wide_windows.h"
#include "launcher/web/web_command.h"

namespace launcher {

const base::Error errEnvironmentMissing = base::Error::make("entorno WebView2 ausente");
const base::Error errControllerMissing = base::Error::make("controlador WebView2 ausente");

namespace {

// Interfaces of the WebView2 SDK the host uses.
constexpr std::string_view kEnvironmentCompleted = "4e8a3389-c9d8-4bd2-b6b5-124fee6cc14d";
constexpr std::string_view kControllerCompleted = "6c4819f3-c9b7-4260-8127-c9f5bde7f68c";
constexpr std::string_view kNavigationStarting = "9adbe429-f36d-432b-9ddc-f8881fbd76e3";
constexpr std::string_view kNewWindowRequested = "d4c185fe-c81c-4989-97af-2d3fa7ab5651";
constexpr std::string_view kProcessFailed = "79e0aea4-990b-42d9-aa1d-0fcc2e5bc7f1";
constexpr std::string_view kWebMessageReceived = "57213f19-00e6-49fa-8e07-898ea01ecbd2";
constexpr std::string_view kSettings3 = "fdb5ab74-af33-4854-84f0-0a631deb5eba";
constexpr std::string_view kSettings4 = "cb56846c-4168-4d53-b04f-03b6d6796ff2";
constexpr std::string_view kSettings5 = "183e7052-1d03-43a0-ab99-98e043b66b39";
constexpr std::string_view kSettings9 = "0528a73b-e92d-49f4-927a-e547dddaa37d";

// LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS: the
// runtime's own folder and the system's, never the current folder.
constexpr DWORD kLoadFlags = 0x1100;
constexpr char kCreateExport[] = "CreateWebViewEnvironmentWithOptionsInternal";

// Vtable slots, IUnknown's three counted.
namespace slot {
// ICoreWebView2Environment
constexpr int createController = 3;
// ICoreWebView2Controller
constexpr int putIsVisible = 4;
constexpr int putBounds = 6;
constexpr int moveFocus = 12;
constexpr int parentWindowPositionChanged = 23;
constexpr int close = 24;
constexpr int coreWebView2 = 25;
// ICoreWebView2
constexpr int settings = 3;
constexpr int navigateToString = 6;
constexpr int addNavigationStarting = 7;
constexpr int addFrameNavigationStarting = 17;
constexpr int addProcessFailed = 25;
constexpr int postWebMessageAsJson = 32;
constexpr int addWebMessageReceived = 34;
constexpr int addNewWindowRequested = 44;
// ICoreWebView2Settings and its successors
constexpr int putIsWebMessageEnabled = 6;
constexpr int lockdown[] = {
    8,   // put_AreDefaultScriptDialogsEnabled
    10,  // put_IsStatusBarEnabled
    12,  // put_AreDevToolsEnabled
    14,  // put_AreDefaultContextMenusEnabled
    16,  // put_AreHostObjectsAllowed
    18,  // put_IsZoomControlEnabled
    20,  // put_IsBuiltInErrorPageEnabled
};
constexpr int putAreBrowserAcceleratorKeysEnabled = 24;  // Settings3
constexpr int putIsPasswordAutosaveEnabled = 26;         // Settings4
constexpr int putIsGeneralAutofillEnabled = 28;          // Settings4
constexpr int putIsPinchZoomEnabled = 30;                // Settings5
constexpr int putIsNonClientRegionSupportEnabled = 38;   // Settings9
// Event arguments
constexpr int navigationUri = 3;     // NavigationStarting get_Uri
constexpr int navigationCancel = 8;  // NavigationStarting put_Cancel
constexpr int newWindowHandled = 6;  // NewWindowRequested put_Handled
constexpr int processFailedKind = 3;
constexpr int messageSource = 3;
constexpr int messageJson = 4;
}  // namespace slot

constexpr std::size_t kMaxURI = 2097152;
constexpr std::size_t kMaxSource = 256;
constexpr std::size_t kMaxMessage = 4096;
constexpr std::int32_t kE_FAIL = static_cast<std::int32_t>(0x80004005u);

using exportFn = std::int32_t(VURO_COMCALL*)(std::int32_t, std::int32_t, const wchar_t*, void*, comHandler*);

// A completion's HRESULT, from the low half of Invoke's first word.
std::int32_t resultOf(std::uintptr_t first) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(first & 0xFFFFFFFFu));
}

// The initial page may only be itself: about:blank (the runtime's name for a
// document written by string), or a data address of HTML whose base64 payload
// decodes to exactly the page's bytes.
bool isInitialPage(std::string_view uri, std::string_view page) {
    if (uri == "about:blank") return true;
    std::size_t comma = uri.find(',');
    if (comma == std::string_view::npos) return false;
    std::string_view head = uri.substr(0, comma);
    if (!base::startsWith(head, "data:text/html") || !base::endsWith(head, ";base64")) return false;
    base::Result<base::Bytes> payload = base::base64Decode(uri.substr(comma + 1));
    return payload && payload->size() == page.size() &&
           std::equal(payload->begin(), payload->end(), page.begin(),
                      [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); });
}

// Calls getter; when it gives a string of at most maximum units, hands its
// units to use. Refused or not, the runtime's copy is then zeroed and freed:
// it may hold a password.
template <class Use>
void readWebString(comObject object, int getter, std::size_t maximum, Use&& use) {
    wchar_t* text = nullptr;
    std::int32_t hr = object.call(getter, &text);
    if (!text) return;
    std::size_t length = 0;
    bool ended = false;
    if (hr >= 0) {
        for (; length <= maximum; ++length) {
            if (text[length] == L'\0') {
                ended = true;
                break;
            }
        }
        if (ended) use(std::wstring_view(text, length));
    }
    if (!ended) length = std::wcslen(text);
    base::wipe(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(text), length * sizeof(wchar_t)));
    CoTaskMemFree(text);
}

class webView2Host : public webHost, public std::enable_shared_from_this<webView2Host> {
public:
    explicit webView2Host(pageFn page) : page_(std::move(page)) {}
    ~webView2Host() override { close(); }

    base::Error create(void* window, const base::Path& runtimeLibrary, const base::Path& userDataFolder,
                       webEvents events) override;
    bool exists() const override { return static_cast<bool>(controller_); }
    void parentMoved() override {
        if (controller_) controller_.call(slot::parentWindowPositionChanged);
    }
    void layout() override;
    void focus() override {
        if (controller_) controller_.call(slot::moveFocus, std::int32_t{0});  // programmatic
    }
    std::int32_t postJSON(std::string_view json) override;
    bool nativeDrag() const override { return nativeDrag_; }
    void close() override;

private:
    bool closing() const { return events_.closing && events_.closing(); }
    void fail(base::Error err) {
        if (events_.failed) events_.failed(std::move(err));
    }
    // Runs fn on this host while it exists and is not closed: after close
    // the window it reports to may be gone, and a late completion must not
    // build a web view nobody closes.
    template <class F>
    invokeFn bound(F fn) {
        return [weak = weak_from_this(), fn](std::uintptr_t first, void* object) {
            auto self = weak.lock();
            if (self && !self->closed_) (self.get()->*fn)(first, object);
        };
    }

    void environmentCreated(std::uintptr_t first, void* object);
    void controllerCreated(std::uintptr_t first, void* object);
    base::Error setupWebView(comObject controller);
    base::Error configure();
    base::Error subscribe(int method, std::string_view iid, invokeFn action);
    void navigationStarting(std::uintptr_t sender, void* args);
    void frameNavigationStarting(std::uintptr_t sender, void* args);
    void newWindowRequested(std::uintptr_t sender, void* args);
    void processFailed(std::uintptr_t sender, void* args);
    void webMessageReceived(std::uintptr_t sender, void* args);

    pageFn page_;
    std::string pageText_;
    HWND window_ = nullptr;
    webEvents events_;

    // The web view.
    comObject controller_;
    comObject core_;
    bool nativeDrag_ = false;
    bool ready_ = false;
    bool painted_ = false;
    bool firstNavigation_ = false;
    std::string localURI_;
    bool closed_ = false;
};

base::Error webView2Host::create(void* window, const base::Path& runtimeLibrary, const base::Path& userDataFolder,
                                 webEvents events) {
    window_ = static_cast<HWND>(window);
    events_ = std::move(events);
    // Loaded for the rest of the process: its objects call back into it.
    HMODULE runtime = LoadLibraryExW(runtimeLibrary.c_str(), nullptr, kLoadFlags);
    if (!runtime) return base::errorf("cargar runtime: %w", base::lastSystemError("LoadLibraryExW"));
    auto createEnvironment =
        reinterpret_cast<exportFn>(reinterpret_cast<void*>(GetProcAddress(runtime, kCreateExport)));
    if (!createEnvironment) {
        base::Error err = base::lastSystemError(kCreateExport);
        FreeLibrary(runtime);  // nothing of it was used
        return err;
    }

    comHandler* handler = newHandler(guidOf(kEnvironmentCompleted), bound(&webView2Host::environmentCreated));
    std::int32_t hr = createEnvironment(1, 0, userDataFolder.c_str(), nullptr, handler);
    releaseHandler(handler);
    return hresult("crear entorno", hr);
}

void webView2Host::environmentCreated(std::uintptr_t first, void* object) {
    if (closing()) return;
    if (base::Error err = hresult("entorno WebView2", resultOf(first))) return fail(std::move(err));
    if (!object) return fail(errEnvironmentMissing);
    base::logf("webview2 entorno=creado");
    comHandler* handler = newHandler(guidOf(kControllerCompleted), bound(&webView2Host::controllerCreated));
    std::int32_t hr = comObject(object).call(slot::createController, window_, handler);
    releaseHandler(handler);
    if (base::Error err = hresult("crear controlador", hr)) fail(std::move(err));
}

void webView2Host::controllerCreated(std::uintptr_t first, void* object) {
    if (closing()) return;
    if (base::Error err = hresult("controlador WebView2", resultOf(first))) return fail(std::move(err));
    if (!object) return fail(errControllerMissing);
    base::logf("webview2 controlador=creado");
    if (base::Error err = setupWebView(comObject(object))) fail(std::move(err));
}

base::Error webView2Host::setupWebView(comObject controller) {
    base::Result<std::string> page = page_();
    if (!page) return page.error();
    pageText_ = std::move(*page);

    controller.addRef();
    controller_ = controller;

    void* core = nullptr;
    std::int32_t hr = controller_.call(slot::coreWebView2, &core);
    if (base::Error err = hresult("obtener WebView2", hr)) return err;
    // A success without an object would crash every later call.
    if (!core) return hresult("obtener WebView2", kE_POINTER);
    core_ = comObject(core);

    if (base::Error err = configure()) return err;

    const struct {
        int method;
        std::string_view iid;
        invokeFn action;
    } events[] = {
        {slot::addNavigationStarting, kNavigationStarting, bound(&webView2Host::navigationStarting)},
        {slot::addFrameNavigationStarting, kNavigationStarting, bound(&webView2Host::frameNavigationStarting)},
        {slot::addNewWindowRequested, kNewWindowRequested, bound(&webView2Host::newWindowRequested)},
        {slot::addProcessFailed, kProcessFailed, bound(&webView2Host::processFailed)},
        {slot::addWebMessageReceived, kWebMessageReceived, bound(&webView2Host::webMessageReceived)},
    };
    for (const auto& e : events) {
        if (base::Error err = subscribe(e.method, e.iid, e.action)) return err;
    }

    layout();
    controller_.call(slot::putIsVisible, BOOL{TRUE});

    firstNavigation_ = true;
    std::wstring html = base::wideLossy(pageText_);
    return hresult("cargar pagina local", core_.call(slot::navigateToString, html.c_str()));
}

base::Error webView2Host::configure() {
    void* settingsPtr = nullptr;
    std::int32_t hr = core_.call(slot::settings, &settingsPtr);
    if (base::Error err = hresult("opciones WebView2", hr)) return err;
    if (!settingsPtr) return hresult("opciones WebView2", kE_POINTER);
    comObject settings(settingsPtr);
    struct releaser {
        comObject o;
        ~releaser() { o.release(); }
    } releaseSettings{settings};

    for (int method : slot::lockdown) {
        if (base::Error err = hresult("restringir WebView2", settings.call(method, BOOL{FALSE}))) return err;
    }
    if (base::Error err = hresult("habilitar mensajes", settings.call(slot::putIsWebMessageEnabled, BOOL{TRUE}))) {
        return err;
    }

    // Settings of newer runtimes: used when offered, their results ignored.
    if (comObject s3 = settings.interfaceFor(kSettings3)) {
        s3.call(slot::putAreBrowserAcceleratorKeysEnabled, BOOL{FALSE});
        s3.release();
    }
    if (comObject s4 = settings.interfaceFor(kSettings4)) {
        s4.call(slot::putIsPasswordAutosaveEnabled, BOOL{FALSE});
        s4.call(slot::putIsGeneralAutofillEnabled, BOOL{FALSE});
        s4.release();
    }
    if (comObject s5 = settings.interfaceFor(kSettings5)) {
        s5.call(slot::putIsPinchZoomEnabled, BOOL{FALSE});
        s5.release();
    }
    if (comObject s9 = settings.interfaceFor(kSettings9)) {
        nativeDrag_ = s9.call(slot::putIsNonClientRegionSupportEnabled, BOOL{TRUE}) >= 0;
        s9.release();
    }
    return {};
}

base::Error webView2Host::subscribe(int method, std::string_view iid, invokeFn action) {
    comHandler* handler = newHandler(guidOf(iid), std::move(action));
    std::int64_t token = 0;  // never used: nothing is unsubscribed
    std::int32_t hr = core_.call(method, handler, &token);
    releaseHandler(handler);
    return hresult("suscripcion WebView2", hr);
}

void webView2Host::navigationStarting(std::uintptr_t, void* args) {
    if (!args) return;
    comObject event(args);
    bool allowed = false;
    if (firstNavigation_) {
        std::string uri = webString(event, slot::navigationUri, kMaxURI);
        allowed = isInitialPage(uri, pageText_);
        if (allowed) localURI_ = uri;
        base::logf("webview2 navegacion_inicial=%t data_html=%t", allowed, base::startsWith(uri, "data:text/html"));
    }
    firstNavigation_ = false;
    if (!allowed) event.call(slot::navigationCancel, BOOL{TRUE});
}

void webView2Host::frameNavigationStarting(std::uintptr_t, void* args) {
    if (args) comObject(args).call(slot::navigationCancel, BOOL{TRUE});
}

void webView2Host::newWindowRequested(std::uintptr_t, void* args) {
    if (args) comObject(args).call(slot::newWindowHandled, BOOL{TRUE});
}

void webView2Host::processFailed(std::uintptr_t, void* args) {
    if (!args) return;
    std::int32_t kind = -1;
    if (comObject(args).call(slot::processFailedKind, &kind) < 0) return;
    // Browser process (0) or render process (1) gone: the page is dead.
    if (kind == 0 || kind == 1) fail(base::errorf("proceso WebView2 tipo=%d", kind));
}

void webView2Host::webMessageReceived(std::uintptr_t, void* args) {
    if (!args) return;
    comObject event(args);
    std::string source = webString(event, slot::messageSource, std::max(kMaxSource, localURI_.size()));
    bool accepted = source == "about:blank" || (!source.empty() && source == localURI_);
    if (!accepted) {
        if (!ready_) base::logf("webview2 mensaje_inicial=origen_rechazado");
        return;
    }
    // A login carries the password: the text goes from the runtime's buffer
    // straight into wiped ones, never through a string that could grow.
    readWebString(event, slot::messageJson, kMaxMessage, [&](std::wstring_view json) {
        receiveWebMessage(std::u16string_view(reinterpret_cast<const char16_t*>(json.data()), json.size()),
                          [&](const webCommand& cmd) {
                              if (cmd.Type == "ready") ready_ = true;
                              if (cmd.Type == "painted") painted_ = true;
                              if (events_.command) events_.command(cmd);
                          });
    });
}

void webView2Host::layout() {
    if (!controller_) return;
    RECT client{};
    GetClientRect(window_, &client);
    controller_.call(slot::putBounds, client);
}

std::int32_t webView2Host::postJSON(std::string_view json) {
    if (!core_) return kE_FAIL;
    std::wstring text = base::wideLossy(json);
    return core_.call(slot::postWebMessageAsJson, text.c_str());
}

void webView2Host::close() {
    ready_ = false;
    closed_ = true;
    if (controller_) controller_.call(slot::close);
    if (core_) core_.release();
    core_ = comObject();
    if (controller_) controller_.release();
    controller_ = comObject();
}

}  // namespace

comObject comObject::interfaceFor(std::string_view iid) const {
    comGuid id = guidOf(iid);
    void* out = nullptr;
    if (call(0, &id, &out) < 0 || !out) return comObject();
    return comObject(out);
}

comGuid guidOf(std::string_view text) {
    std::string bracedText;
    bracedText.reserve(text.size() + 2);
    bracedText.push_back('{');
    bracedText.append(text);
    bracedText.push_back('}');
    std::optional<std::wstring> braced = base::wide(bracedText);
    CLSID id{};
    if (!braced || FAILED(CLSIDFromString(braced->c_str(), &id))) {
        // A constant of ours: nothing sensible can go on without it.
        std::string message = "GUID invalido: " + std::string(text);
        base::logf("%s", message);
        std::fprintf(stderr, "%s\n", message.c_str());
        std::fflush(stderr);
        std::abort();
    }
    comGuid out;
    out.data1 = id.Data1;
    out.data2 = id.Data2;
    out.data3 = id.Data3;
    std::copy(std::begin(id.Data4), std::end(id.Data4), out.data4.begin());
    return out;
}

std::string webString(comObject object, int getter, std::size_t maximum) {
    std::string out;
    readWebString(object, getter, maximum, [&](std::wstring_view text) { out = base::narrow(text); });
    return out;
}

base::Error hresult(std::string_view context, std::int32_t hr) {
    if (hr >= 0) return {};
    return base::hresultError(context, hr);
}

std::shared_ptr<webHost> makeWebView2Host(pageFn page) {
    return std::make_shared<webView2Host>(std::move(page));
}

}  // namespace launcher
