#include "launcher/web/com_handler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace launcher {
namespace {

// ICoreWebView2WebMessageReceivedEventHandler and another handler interface.
constexpr comGuid kMessageIID{0x57213f19, 0x00e6, 0x49fa, {0x8e, 0x07, 0x89, 0x8e, 0xa0, 0x1e, 0xcb, 0xd2}};
constexpr comGuid kNavigationIID{0x9adbe429, 0xf36d, 0x432b, {0x9d, 0xdc, 0xf8, 0x88, 0x1f, 0xbd, 0x76, 0xe3}};

// A handler as the runtime sees it: only its first word, the table.
struct asRuntime {
    comHandler* h;
    std::int32_t query(const comGuid* iid, void** out) const { return h->table->QueryInterface(h, iid, out); }
    std::uint32_t addRef() const { return h->table->AddRef(h); }
    std::uint32_t release() const { return h->table->Release(h); }
    std::int32_t invoke(std::uintptr_t first, void* object) const { return h->table->Invoke(h, first, object); }
};

class ComHandler : public ::testing::Test {
protected:
    void SetUp() override { before_ = liveHandlers(); }
    void TearDown() override { EXPECT_EQ(liveHandlers(), before_) << "a handler was left registered"; }
    std::size_t before_ = 0;
};

TEST_F(ComHandler, EveryHandlerSharesOneTable) {
    comHandler* a = newHandler(kMessageIID, nullptr);
    comHandler* b = newHandler(kNavigationIID, nullptr);
    EXPECT_EQ(a->table, &handlerTable());
    EXPECT_EQ(b->table, &handlerTable());
    EXPECT_EQ(a->refs.load(), 1);
    EXPECT_EQ(a->iid, kMessageIID);
    EXPECT_EQ(liveHandlers(), before_ + 2);
    releaseHandler(a);
    releaseHandler(b);
}

TEST_F(ComHandler, QueryInterfaceFollowsTheCOMRules) {
    comHandler* h = newHandler(kMessageIID, nullptr);
    asRuntime rt{h};
    void* garbage = reinterpret_cast<void*>(std::uintptr_t{0x1234});
    const struct {
        const char* name;
        const comGuid* iid;
        bool nullOut;
        std::int32_t want;
        bool stored;
    } cases[] = {
        {"null out place", &kMessageIID, true, kE_POINTER, false},
        {"null IID", nullptr, false, kE_NOINTERFACE, false},
        {"IUnknown", &kIIDUnknown, false, kS_OK, true},
        {"its own interface", &kMessageIID, false, kS_OK, true},
        {"another handler interface", &kNavigationIID, false, kE_NOINTERFACE, false},
    };
    for (const auto& c : cases) {
        void* out = garbage;
        std::int32_t refsBefore = h->refs.load();
        std::int32_t hr = rt.query(c.iid, c.nullOut ? nullptr : &out);
        EXPECT_EQ(hr, c.want) << c.name;
        if (c.nullOut) {
            EXPECT_EQ(out, garbage) << c.name;  // nothing to write to
        } else if (c.stored) {
            EXPECT_EQ(out, h) << c.name;
            EXPECT_EQ(h->refs.load(), refsBefore + 1) << c.name;
            rt.release();
        } else {
            EXPECT_EQ(out, nullptr) << c.name << ": the out place must be cleared";
            EXPECT_EQ(h->refs.load(), refsBefore) << c.name;
        }
    }
    releaseHandler(h);
}

TEST_F(ComHandler, InvokePassesBothArgumentsAndAlwaysSucceeds) {
    std::uintptr_t gotFirst = 0;
    void* gotObject = nullptr;
    int calls = 0;
    comHandler* h = newHandler(kMessageIID, [&](std::uintptr_t first, void* object) {
        ++calls;
        gotFirst = first;
        gotObject = object;
    });
    int object = 0;
    // A failed completion: the HRESULT arrives in the low 32 bits.
    EXPECT_EQ(asRuntime{h}.invoke(0x80070005u, &object), kS_OK);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(static_cast<std::int32_t>(static_cast<std::uint32_t>(gotFirst)), static_cast<std::int32_t>(0x80070005u));
    EXPECT_EQ(gotObject, &object);
    releaseHandler(h);
}

TEST_F(ComHandler, LastReleaseRemovesTheStateAndDropsTheAction) {
    auto captured = std::make_shared<int>(7);
    std::weak_ptr<int> watch = captured;
    comHandler* h = newHandler(kMessageIID, [captured](std::uintptr_t, void*) {});
    captured.reset();
    asRuntime rt{h};
    EXPECT_EQ(rt.addRef(), 2u);  // the runtime's reference
    EXPECT_EQ(rt.release(), 1u);
    EXPECT_FALSE(watch.expired()) << "released too early";
    EXPECT_EQ(liveHandlers(), before_ + 1);
    EXPECT_EQ(rt.release(), 0u);
    EXPECT_TRUE(watch.expired()) << "the action outlived the last reference";
    EXPECT_EQ(liveHandlers(), before_);
}

TEST_F(ComHandler, InvokeOfAHandlerWithoutStateDoesNothing) {
    // What a handler whose last reference is gone looks like to the lookup:
    // the shared table, no entry in the map.
    int calls = 0;
    comHandler* registered = newHandler(kMessageIID, [&](std::uintptr_t, void*) { ++calls; });
    comHandler orphan;
    orphan.table = &handlerTable();
    orphan.iid = kMessageIID;
    EXPECT_EQ(handlerTable().Invoke(&orphan, 0, nullptr), kS_OK);
    EXPECT_EQ(calls, 0);
    releaseHandler(registered);
}

TEST_F(ComHandler, ActionMayDropTheLastReferenceWhileRunning) {
    // A completion whose action releases the handler (the host's own
    // reference) while the runtime is still inside Invoke.
    int calls = 0;
    comHandler* h = nullptr;
    h = newHandler(kMessageIID, [&](std::uintptr_t, void*) {
        ++calls;
        releaseHandler(h);
    });
    EXPECT_EQ(handlerTable().Invoke(h, 0, nullptr), kS_OK);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(liveHandlers(), before_);
}

TEST_F(ComHandler, ReferencesFromManyThreadsBalance) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 20000;
    std::atomic<int> invoked{0};
    comHandler* h = newHandler(kMessageIID, [&](std::uintptr_t, void*) { invoked.fetch_add(1); });
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([h] {
            asRuntime rt{h};
            for (int i = 0; i < kRounds; ++i) {
                rt.addRef();
                rt.invoke(0, nullptr);
                rt.release();
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(h->refs.load(), 1);
    EXPECT_EQ(invoked.load(), kThreads * kRounds);
    EXPECT_EQ(liveHandlers(), before_ + 1);
    releaseHandler(h);
}

TEST_F(ComHandler, ManyHandlersReleasedFromManyThreads) {
    // Each thread owns some handlers and drops the last references while
    // the others register and release theirs: the map stays consistent.
    constexpr int kThreads = 8;
    constexpr int kEach = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([] {
            for (int i = 0; i < kEach; ++i) {
                comHandler* h = newHandler(kNavigationIID, [](std::uintptr_t, void*) {});
                void* out = nullptr;
                h->table->QueryInterface(h, &kIIDUnknown, &out);
                h->table->Release(h);
                h->table->Release(h);
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(liveHandlers(), before_);
}

}  // namespace
}  // namespace launcher
