#include "launcher/web/com_handler.h"

#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace launcher {
namespace {

// Per handler: the handler itself (at a fixed address, as long as this
// record lives) and its action.
struct callbackState {
    comHandler handler;
    invokeFn invoke;
};

// The runtime may add and drop references from its own threads, so the map
// is guarded; actions run outside the lock.
struct handlerMap {
    std::mutex mu;
    std::unordered_map<const comHandler*, std::shared_ptr<callbackState>> states;
};

handlerMap& handlers() {
    static handlerMap* map = new handlerMap;  // never destroyed: callbacks may come late
    return *map;
}

std::shared_ptr<callbackState> stateOf(const comHandler* self) {
    handlerMap& m = handlers();
    std::lock_guard lock(m.mu);
    auto it = m.states.find(self);
    return it == m.states.end() ? nullptr : it->second;
}

std::int32_t VURO_COMCALL queryInterface(comHandler* self, const comGuid* iid, void** out) {
    if (!out) return kE_POINTER;
    *out = nullptr;
    if (!iid) return kE_NOINTERFACE;
    if (*iid == kIIDUnknown || *iid == self->iid) {
        self->table->AddRef(self);
        *out = self;
        return kS_OK;
    }
    return kE_NOINTERFACE;
}

std::uint32_t VURO_COMCALL addRef(comHandler* self) {
    return static_cast<std::uint32_t>(self->refs.fetch_add(1, std::memory_order_relaxed) + 1);
}

std::uint32_t VURO_COMCALL release(comHandler* self) {
    std::int32_t left = self->refs.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) {
        // The last reference: the state (and with it the handler's memory,
        // unless an Invoke still runs) goes away outside the lock.
        std::shared_ptr<callbackState> gone;
        handlerMap& m = handlers();
        {
            std::lock_guard lock(m.mu);
            auto it = m.states.find(self);
            if (it != m.states.end()) {
                gone = std::move(it->second);
                m.states.erase(it);
            }
        }
    }
    return static_cast<std::uint32_t>(left);
}

std::int32_t VURO_COMCALL invoke(comHandler* self, std::uintptr_t first, void* object) {
    // The copy keeps the action (and the handler) alive while it runs, even
    // if the last reference is dropped meanwhile.
    if (std::shared_ptr<callbackState> state = stateOf(self); state && state->invoke) {
        state->invoke(first, object);
    }
    return kS_OK;
}

const comHandlerTable kTable{queryInterface, addRef, release, invoke};

}  // namespace

const comHandlerTable& handlerTable() {
    return kTable;
}

comHandler* newHandler(const comGuid& iid, invokeFn action) {
    auto state = std::make_shared<callbackState>();
    state->handler.table = &kTable;
    state->handler.iid = iid;
    state->invoke = std::move(action);
    comHandler* h = &state->handler;
    handlerMap& m = handlers();
    std::lock_guard lock(m.mu);
    m.states.emplace(h, std::move(state));
    return h;
}

void releaseHandler(comHandler* handler) {
    if (handler) handler->table->Release(handler);
}

std::size_t liveHandlers() {
    handlerMap& m = handlers();
    std::lock_guard lock(m.mu);
    return m.states.size();
}

}  // namespace launcher
