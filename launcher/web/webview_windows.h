// The WebView2 host: the runtime's own browser library is loaded directly
// and driven through its published COM interfaces by vtable slot. The page is
// loaded as one string and locked down to itself: no navigation, no new
// windows, no browser UI, no developer tools. Messages from the page are
// checked (source, size, strict command form) before the window sees them.
// Every call and every callback runs on the window thread.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "launcher/web/com_handler.h"
#include "launcher/window/web_host.h"

namespace launcher {

// A COM interface pointer: its first word points to the method table.
class comObject {
public:
    comObject() = default;
    explicit comObject(void* p) : p_(p) {}

    void* get() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }

    // Calls method slot (IUnknown's three first) with the interface pointer
    // and args, typed as the method declares them, and returns its result.
    template <class R = std::int32_t, class... A>
    R call(int slot, A... args) const {
        using method = R(VURO_COMCALL*)(void*, A...);
        void* const* table = *static_cast<void* const* const*>(p_);
        return reinterpret_cast<method>(table[slot])(p_, args...);
    }
    std::uint32_t addRef() const { return call<std::uint32_t>(1); }
    std::uint32_t release() const { return call<std::uint32_t>(2); }

    // The object's interface iid (QueryInterface), or none.
    comObject interfaceFor(std::string_view iid) const;

private:
    void* p_ = nullptr;
};

// The GUID of a text such as "0528a73b-e92d-49f4-927a-e547dddaa37d".
// Our texts are constants: an invalid one stops the program with
// "GUID invalido: " and the text.
comGuid guidOf(std::string_view text);

// Reads a string property through getter slot: empty on failure, for a null
// string, and for one longer than maximum UTF-16 units (refused whole, never
// cut). The runtime's buffer is zeroed and freed in every case. The result
// is an ordinary string: page messages, which may carry a password, go
// through receiveWebMessage instead.
std::string webString(comObject object, int slot, std::size_t maximum);

// Success for a non-negative HRESULT, otherwise "<context> HRESULT=0x%08X".
base::Error hresult(std::string_view context, std::int32_t hr);

// The page the host loads, assembled on first use.
using pageFn = std::function<base::Result<std::string>()>;

// The host over the runtime library given to create.
std::shared_ptr<webHost> makeWebView2Host(pageFn page);

// Errors without an HRESULT.
extern const base::Error errEnvironmentMissing;  // "entorno WebView2 ausente"
extern const base::Error errControllerMissing;   // "controlador WebView2 ausente"

}  // namespace launcher
