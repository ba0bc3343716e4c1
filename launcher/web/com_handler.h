// COM objects the launcher makes for the WebView2 runtime to call back: the
// completion handlers of the environment and the controller, and the event
// handlers of the web view. One four-entry table (QueryInterface, AddRef,
// Release, Invoke) is shared by every handler; what each handler does lives
// in a process-wide map keyed by the handler, which also keeps the handler at
// a fixed address for as long as the runtime holds a reference. Portable: the
// table is called through plain function pointers, so its rules are tested
// natively.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>

namespace launcher {

// The calling convention of COM methods. On x64 Windows there is only one
// (the attribute is accepted and ignored); it matters for 32-bit builds.
#if defined(_WIN32) && !defined(_WIN64)
#define VURO_COMCALL __stdcall
#else
#define VURO_COMCALL
#endif

// A GUID in its in-memory layout (Data1, Data2, Data3 in the machine's byte
// order, then Data4), so that a pointer to one is a REFIID.
struct comGuid {
    std::uint32_t data1 = 0;
    std::uint16_t data2 = 0;
    std::uint16_t data3 = 0;
    std::array<std::uint8_t, 8> data4{};

    friend bool operator==(const comGuid&, const comGuid&) = default;
};
static_assert(sizeof(comGuid) == 16);

inline constexpr std::int32_t kS_OK = 0;
inline constexpr std::int32_t kE_NOINTERFACE = static_cast<std::int32_t>(0x80004002u);
inline constexpr std::int32_t kE_POINTER = static_cast<std::int32_t>(0x80004003u);

// IUnknown: 00000000-0000-0000-c000-000000000046.
inline constexpr comGuid kIIDUnknown{0, 0, 0, {0xc0, 0, 0, 0, 0, 0, 0, 0x46}};

struct comHandler;

// What the runtime calls. Invoke's first argument is a whole machine word:
// a completion handler gets an HRESULT in its low 32 bits, an event handler
// the sender's interface pointer; the second is the created object or the
// event's arguments.
struct comHandlerTable {
    std::int32_t(VURO_COMCALL* QueryInterface)(comHandler* self, const comGuid* iid, void** out);
    std::uint32_t(VURO_COMCALL* AddRef)(comHandler* self);
    std::uint32_t(VURO_COMCALL* Release)(comHandler* self);
    std::int32_t(VURO_COMCALL* Invoke)(comHandler* self, std::uintptr_t first, void* object);
};

// The handler object itself: its first word points to the shared table.
struct comHandler {
    const comHandlerTable* table = nullptr;
    std::atomic<std::int32_t> refs{1};
    comGuid iid;
};

// The action of a handler: the first argument of Invoke and its object.
using invokeFn = std::function<void(std::uintptr_t first, void* object)>;

// The one table every handler shares.
const comHandlerTable& handlerTable();

// A new handler for the interface iid with one reference (the caller's),
// registered in the map. The runtime's own references keep it alive after
// the caller releases its reference.
comHandler* newHandler(const comGuid& iid, invokeFn action);

// Drops the caller's reference (Release through the table).
void releaseHandler(comHandler* handler);

// How many handlers are alive (registered), for tests and leak checks.
std::size_t liveHandlers();

}  // namespace launcher
