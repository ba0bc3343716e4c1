// Strict JSON decoding and compact encoding of the engine's documents.
//
// A record lists its members once, in the order they are written, under their JSON names:
//
//     struct Anchor {
//         std::int64_t sequence = 0;
//         std::string digest;
//
//         template <class V>
//         void jsonFields(V& v) {
//             v("sequence", sequence);
//             v("digest", digest);
//         }
//     };
//
// Member types: bool, int, std::int64_t, std::uint64_t, std::string, records, std::vector<T>,
// std::map<std::string, T> and std::optional<T>. Optional members (std::optional, or a plain member declared with
// v("name", field, omitEmpty)) are left out of the encoding when empty (nullopt; false, 0, "", no elements) and may
// be absent or null in a document. A record puts another record's members at its own level by calling that
// record's jsonFields(v) from its own. At most 64 members per record, embedded ones included.
//
// decode refuses, with base::errUpdateRejected: bytes that are not UTF-8 (a \u escape of a lone surrogate
// included); a member name repeated within one object (also when the repetitions differ only in letter case and
// so name the same member: which one would win is a choice of the parser); anything but white space after the
// first value; a member the record does not have (names match without regard to ASCII letter case); a value of
// another JSON type than its member, or out of the member's range (an int takes neither 1.0 nor 1e2); null for a
// member that is not optional. Members that are absent keep the values of a default-constructed target; callers
// check values themselves. Objects and lists nest at most 512 deep (only a record that contains itself could go
// deeper). The target is replaced only when the whole document is accepted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/shared_errors.h"

namespace orvelplan {

// Marks a plain member that is left out when it holds its empty value.
struct OmitEmpty {
    explicit OmitEmpty() = default;
};
inline constexpr OmitEmpty omitEmpty{};

namespace jsonDetail {

enum class Kind : std::uint8_t { boolean, int32, int64, uint64, string, record, list, map, optional };

struct Type;

// Receives the members of a record, the entries of a map or the elements of a list (with no name), in order.
class Sink {
public:
    virtual bool item(std::string_view name, const void* value, const Type* type, bool omitEmpty) = 0;

protected:
    ~Sink() = default;
};

// Where one decoded value goes.
struct Slot {
    void* p = nullptr;
    const Type* type = nullptr;
    bool nullable = false;  // a member declared omitEmpty: null means absent
};

// What the decoder and the encoder know about one C++ type.
struct Type {
    Kind kind;
    const Type* element = nullptr;  // list, map, optional
    bool (*find)(void* record, std::string_view name, Slot& slot, unsigned& index) = nullptr;
    bool (*each)(const void* container, Sink& sink) = nullptr;  // record, list, map
    std::size_t (*size)(const void* container) = nullptr;       // list, map
    void* (*append)(void* list) = nullptr;
    void* (*insert)(void* map, std::string_view key) = nullptr;  // nullptr when the key is there already
    void* (*emplace)(void* optional) = nullptr;
    const void* (*value)(const void* optional) = nullptr;  // nullptr when empty
};

template <class T>
struct IsVector : std::false_type {};
template <class E>
struct IsVector<std::vector<E>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class E>
struct IsStringMap<std::map<std::string, E>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class E>
struct IsOptional<std::optional<E>> : std::true_type {};

struct Probe {
    template <class F>
    void operator()(std::string_view, F&) {}
    template <class F>
    void operator()(std::string_view, F&, OmitEmpty) {}
};

template <class T>
concept Record = std::is_class_v<T> && requires(T& t, Probe& v) {
    t.jsonFields(v);
};

template <class T>
consteval Type makeType();

template <class T>
inline constexpr Type typeOf = makeType<T>();

template <class F>
constexpr void requireOmittable() {
    constexpr Kind k = typeOf<F>.kind;
    static_assert(k != Kind::record && k != Kind::optional,
                  "omitEmpty applies to bool, integer, string, vector and map members; std::optional already is");
}

// ASCII letters match either case; every other byte only itself.
constexpr bool sameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto x = static_cast<unsigned char>(a[i]);
        auto y = static_cast<unsigned char>(b[i]);
        if (x == y) continue;
        x |= 0x20;
        if (x != (y | 0x20) || x < 'a' || x > 'z') return false;
    }
    return true;
}

struct Finder {
    explicit Finder(std::string_view k) : key(k) {}

    std::string_view key;
    Slot slot;
    unsigned index = 0;
    unsigned next = 0;
    bool found = false;

    template <class F>
    void operator()(std::string_view name, F& field) {
        visit(name, field, false);
    }
    template <class F>
    void operator()(std::string_view name, F& field, OmitEmpty) {
        requireOmittable<F>();
        visit(name, field, true);
    }
    template <class F>
    void visit(std::string_view name, F& field, bool omit) {
        if (!found && sameName(name, key)) {
            found = true;
            index = next;
            slot = Slot{&field, &typeOf<F>, omit};
        }
        ++next;
    }
};

struct Emitter {
    explicit Emitter(Sink& s) : sink(s) {}

    Sink& sink;
    bool ok = true;

    template <class F>
    void operator()(std::string_view name, const F& field) {
        if (ok) ok = sink.item(name, &field, &typeOf<F>, false);
    }
    template <class F>
    void operator()(std::string_view name, const F& field, OmitEmpty) {
        requireOmittable<F>();
        if (ok) ok = sink.item(name, &field, &typeOf<F>, true);
    }
};

template <class T>
bool findMember(void* record, std::string_view name, Slot& slot, unsigned& index) {
    Finder f(name);
    static_cast<T*>(record)->jsonFields(f);
    if (!f.found) return false;
    slot = f.slot;
    index = f.index;
    return true;
}

template <class T>
bool eachMember(const void* record, Sink& sink) {
    Emitter e(sink);
    // jsonFields is one non-const walk for both directions; the emitter only reads.
    const_cast<T*>(static_cast<const T*>(record))->jsonFields(e);
    return e.ok;
}

template <class T>
bool eachElement(const void* list, Sink& sink) {
    for (const auto& e : *static_cast<const T*>(list)) {
        if (!sink.item({}, &e, &typeOf<typename T::value_type>, false)) return false;
    }
    return true;
}

template <class T>
bool eachEntry(const void* map, Sink& sink) {
    for (const auto& [k, v] : *static_cast<const T*>(map)) {
        if (!sink.item(k, &v, &typeOf<typename T::mapped_type>, false)) return false;
    }
    return true;
}

template <class T>
std::size_t sizeOf(const void* container) {
    return static_cast<const T*>(container)->size();
}

template <class T>
void* appendTo(void* list) {
    return &static_cast<T*>(list)->emplace_back();
}

template <class T>
void* insertInto(void* map, std::string_view key) {
    auto [it, added] = static_cast<T*>(map)->try_emplace(std::string(key));
    return added ? &it->second : nullptr;
}

template <class T>
void* emplaceIn(void* optional) {
    return &static_cast<T*>(optional)->emplace();
}

template <class T>
const void* valueOf(const void* optional) {
    const auto& o = *static_cast<const T*>(optional);
    return o ? &*o : nullptr;
}

template <class>
inline constexpr bool unsupported = false;

template <class T>
consteval Type makeType() {
    if constexpr (std::is_same_v<T, bool>) {
        return Type{.kind = Kind::boolean};
    } else if constexpr (std::is_same_v<T, int>) {
        return Type{.kind = Kind::int32};
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
        return Type{.kind = Kind::int64};
    } else if constexpr (std::is_same_v<T, std::uint64_t>) {
        return Type{.kind = Kind::uint64};
    } else if constexpr (std::is_same_v<T, std::string>) {
        return Type{.kind = Kind::string};
    } else if constexpr (IsOptional<T>::value) {
        using E = typename T::value_type;
        static_assert(!IsOptional<E>::value, "an optional of an optional has no JSON form");
        return Type{.kind = Kind::optional, .element = &typeOf<E>, .emplace = &emplaceIn<T>, .value = &valueOf<T>};
    } else if constexpr (IsVector<T>::value) {
        using E = typename T::value_type;
        static_assert(!std::is_same_v<E, bool>, "std::vector<bool> is not supported");
        return Type{.kind = Kind::list,
                    .element = &typeOf<E>,
                    .each = &eachElement<T>,
                    .size = &sizeOf<T>,
                    .append = &appendTo<T>};
    } else if constexpr (IsStringMap<T>::value) {
        return Type{.kind = Kind::map,
                    .element = &typeOf<typename T::mapped_type>,
                    .each = &eachEntry<T>,
                    .size = &sizeOf<T>,
                    .insert = &insertInto<T>};
    } else if constexpr (Record<T>) {
        return Type{.kind = Kind::record, .find = &findMember<T>, .each = &eachMember<T>};
    } else {
        static_assert(unsupported<T>,
                      "JSON members are bool, int, std::int64_t, std::uint64_t, std::string, records with "
                      "jsonFields, std::vector, std::map<std::string, T> or std::optional");
    }
}

// Why a document was refused; tests use it to tell the rules apart.
enum class Refusal {
    none,
    syntax,         // not JSON, truncated or empty
    encoding,       // not UTF-8, or an escaped lone surrogate
    trailing,       // more than white space after the value
    duplicateName,  // a member named twice in one object, or a map key repeated
    unknownMember,  // a member the record does not have
    wrongType,      // a JSON type the member cannot hold
    outOfRange,     // a number the member cannot hold exactly
    null,           // null for a member that is not optional
    tooDeep,        // objects and lists nested more than 512 deep
};

const char* refusalName(Refusal r);

// longestString: room to reserve for strings up front (0: grow as needed).
Refusal decodeInto(std::string_view bytes, Slot root, std::size_t longestString = 0);
bool encodeInto(std::string& out, const void* value, const Type* type);

template <class T>
Refusal refusal(std::string_view bytes, T& target, std::size_t longestString = 0) {
    T fresh{};
    Refusal r = decodeInto(bytes, Slot{&fresh, &typeOf<T>}, longestString);
    if (r == Refusal::none) target = std::move(fresh);
    return r;
}

}  // namespace jsonDetail

// Decodes one document into target under the strict rules above; every refusal is base::errUpdateRejected.
// A caller that expects one very long string (an envelope's base64 payload) passes its likely length, so the
// reader does not grow its buffer by doubling through tens of megabytes.
template <class T>
[[nodiscard]] base::Error decode(std::string_view bytes, T& target, std::size_t longestString = 0) {
    if (jsonDetail::refusal(bytes, target, longestString) != jsonDetail::Refusal::none) return base::errUpdateRejected;
    return {};
}

// The compact encoding: members in declaration order, empty optional members left out, map keys in byte order,
// no white space. Fails with base::errUpdateRejected only when a text is not UTF-8, since decode would refuse
// the result.
template <class T>
[[nodiscard]] base::Result<std::string> json(const T& value) {
    std::string out;
    if (!jsonDetail::encodeInto(out, &value, &jsonDetail::typeOf<T>)) return base::fail(base::errUpdateRejected);
    return out;
}

}  // namespace orvelplan
