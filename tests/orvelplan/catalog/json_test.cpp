// GCC 12 at -O3 takes the std::string members of records built from nested
// braces as maybe used uninitialized, a false positive in its own headers.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "orvelplan/catalog/json.h"

#include <gtest/gtest.h>

#include <concepts>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/shared_errors.h"
#include "orvelplan/catalog/update.h"
#include "orvelplan/measure/measurements.h"
#include "orvelplan/slot/slot_plan.h"
#include "orvelplan/store/installer.h"

namespace orvelplan {
namespace {

using jsonDetail::Refusal;

struct Numbers {
    bool flag = false;
    int small = 0;
    std::int64_t big = 0;
    std::uint64_t count = 0;
    bool operator==(const Numbers&) const = default;
    template <class V>
    void jsonFields(V& v) {
        v("flag", flag);
        v("small", small);
        v("big", big);
        v("count", count);
    }
};

struct Lists {
    std::vector<int> ints;
    std::vector<std::vector<std::string>> nested;
    std::vector<std::optional<int>> maybe;
    std::map<std::string, std::optional<Anchor>> anchors;
    std::vector<std::string> tags;
    bool operator==(const Lists&) const = default;
    template <class V>
    void jsonFields(V& v) {
        v("ints", ints);
        v("nested", nested);
        v("maybe", maybe);
        v("anchors", anchors);
        v("tags", tags, omitEmpty);
    }
};

using StringMap = std::map<std::string, std::int64_t>;
using Nested = std::vector<std::vector<std::int64_t>>;

template <class T>
std::string show(const T& value) {
    auto out = json(value);
    return out ? *out : std::string("<no encoding>");
}

// ---- documents that decode -------------------------------------------------------------------------------------

struct ValidCase {
    std::string name;
    std::string doc;
    std::function<testing::AssertionResult(std::string_view)> check;
};

// Records without == (the measurement document, the release head) are
// compared through their encoding, which names every member.
template <class T>
bool same(const T& a, const T& b) {
    if constexpr (std::equality_comparable<T>) {
        return a == b;
    } else {
        auto x = json(a);
        auto y = json(b);
        return x && y && *x == *y;
    }
}

template <class T>
std::function<testing::AssertionResult(std::string_view)> gives(T want) {
    return [want](std::string_view doc) -> testing::AssertionResult {
        T got{};
        base::Error err = decode(doc, got);
        if (err) return testing::AssertionFailure() << "refused: " << err.text();
        if (!same(got, want)) return testing::AssertionFailure() << "got " << show(got) << " want " << show(want);
        return testing::AssertionSuccess();
    };
}

const std::string kDigest(64, 'a');

TEST(JsonDecode, AcceptsDocumentsWithExactValues) {
    Manifest manifest{1, "orvel", 42, "r-1.0", 15, 1700000000, 1702592000, {}};
    manifest.files.push_back({"quorin/a.dat", "https://o.example/a", 8589934592, kDigest});
    manifest.files.push_back({"Vuro.exe", "https://o.example:8443/v", 0, kDigest});

    measurementDocument measured{2, {}};
    measured.files["./quorin/A.dat"] = {"1:0:2:0:5:3:4", kDigest, true};
    measured.files["./quorin/a.dat"] = {"1:0:2:0:5:3:5", kDigest, false};

    const std::vector<ValidCase> cases = {
        {"anchor", R"({"sequence":7,"digest":"d"})", gives(Anchor{7, "d"})},
        {"names in any ASCII case", R"({"SEQUENCE":5,"Digest":"x"})", gives(Anchor{5, "x"})},
        {"members in another order", R"({"digest":"x","sequence":5})", gives(Anchor{5, "x"})},
        {"missing members keep defaults", R"({"digest":"x"})", gives(Anchor{0, "x"})},
        {"empty object", "{}", gives(Anchor{})},
        {"white space around", " \t\r\n{ \"sequence\" : 1 , \"digest\" : \"\" } \n\t\r ", gives(Anchor{1, ""})},
        {"state document", R"({"schema":2,"release":".","anchor":{"sequence":3,"digest":"d"}})",
         gives(slotState{2, ".", {3, "d"}, std::nullopt})},
        {"embedded members at top level",
         R"({"schema":1,"channel":"c","sequence":3,"digest":"d","envelope_sha256":"e","envelope_size":5,)"
         R"("expires_at":9})",
         gives(releaseHead{1, "c", {3, "d"}, "e", 5, 9})},
        {"same name in different objects",
         R"({"schema":2,"release":".","anchor":{"sequence":3,"digest":"d"},"hold":{"sequence":4,"digest":"e"}})",
         gives(slotState{2, ".", {3, "d"}, Anchor{4, "e"}})},
        {"optional member null is absent", R"({"schema":2,"hold":null})", gives(slotState{2, "", {}, std::nullopt})},
        {"omitEmpty member null is absent", R"({"fingerprint":"f","trusted":null})",
         gives(measurement{"f", "", false})},
        {"manifest",
         R"({"schema":1,"channel":"orvel","sequence":42,"release":"r-1.0","min_launcher":15,"issued_at":1700000000,)"
         R"("expires_at":1702592000,"files":[{"path":"quorin/a.dat","url":"https://o.example/a","size":8589934592,)"
         R"("sha256":")" +
             kDigest + R"("},{"path":"Vuro.exe","url":"https://o.example:8443/v","size":0,"sha256":")" + kDigest +
             R"("}]})",
         gives(manifest)},
        {"map keys compared exactly",
         R"({"schema":2,"files":{"./quorin/A.dat":{"fingerprint":"1:0:2:0:5:3:4","sha256":")" + kDigest +
             R"(","trusted":true},"./quorin/a.dat":{"fingerprint":"1:0:2:0:5:3:5","sha256":")" + kDigest +
             R"(","trusted":false}}})",
         gives(measured)},
        {"lists, nulls in optional elements, optional map values",
         R"({"ints":[1,-2],"nested":[[],["a","b"]],"maybe":[null,3],"anchors":{"x":null,"y":{"sequence":1}}})",
         gives(Lists{{1, -2}, {{}, {"a", "b"}}, {std::nullopt, 3}, {{"x", std::nullopt}, {"y", Anchor{1, ""}}}, {}})},
        {"integer limits",
         R"({"flag":true,"small":-2147483648,"big":-9223372036854775808,"count":18446744073709551615})",
         gives(Numbers{true, std::numeric_limits<int>::min(), std::numeric_limits<std::int64_t>::min(),
                       std::numeric_limits<std::uint64_t>::max()})},
        {"integer upper limits", R"({"small":2147483647,"big":9223372036854775807,"count":0})",
         gives(Numbers{false, 2147483647, std::numeric_limits<std::int64_t>::max(), 0})},
        {"minus zero is zero", R"({"small":-0,"big":-0,"count":-0})", gives(Numbers{})},
        {"escapes and UTF-8", R"({"release":"\"\\\/\b\f\n\r\t\u0000\u00e9\ud83d\ude00 é😀","anchor":{}})",
         gives(slotState{0, std::string("\"\\/\b\f\n\r\t\0\xC3\xA9\xF0\x9F\x98\x80 \xC3\xA9\xF0\x9F\x98\x80", 22), {}, std::nullopt})},
        {"map at the root", R"({"b":2,"a":1})", gives(StringMap{{"a", 1}, {"b", 2}})},
        {"list at the root", "[[1],[],[2,3]]", gives(Nested{{1}, {}, {2, 3}})},
        {"optional root null", "null", gives(std::optional<Anchor>{})},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(c.check(c.doc)) << "case: " << c.name << "\ndoc: " << c.doc;
    }
}

// ---- documents that are refused --------------------------------------------------------------------------------

struct RefusedCase {
    std::string name;
    std::string doc;
    std::function<Refusal(std::string_view)> decodeAs;
    Refusal want;
};

// Decodes into a T; also checks that the public decode reports the refusal as errUpdateRejected.
template <class T>
std::function<Refusal(std::string_view)> as() {
    return [](std::string_view doc) {
        T probe{};
        Refusal r = jsonDetail::refusal(doc, probe);
        if (r == Refusal::none) return r;
        T target{};
        base::Error err = decode(doc, target);
        EXPECT_TRUE(err.is(base::errUpdateRejected)) << "decode gave: " << err.text() << "\ndoc: " << doc;
        return r;
    };
}

void expectRefusals(const std::vector<RefusedCase>& cases) {
    for (const auto& c : cases) {
        Refusal got = c.decodeAs(c.doc);
        EXPECT_EQ(got, c.want) << "case: " << c.name << "\ndoc: " << c.doc << "\ngot " << jsonDetail::refusalName(got)
                               << ", want " << jsonDetail::refusalName(c.want);
    }
}

TEST(JsonDecode, RefusesInvalidUtf8) {
    expectRefusals({
        {"byte FF in a string", "{\"digest\":\"a\xFF\"}", as<Anchor>(), Refusal::encoding},
        {"overlong slash", "{\"digest\":\"\xC0\xAF\"}", as<Anchor>(), Refusal::encoding},
        {"surrogate in UTF-8 form", "{\"digest\":\"\xED\xA0\x80\"}", as<Anchor>(), Refusal::encoding},
        {"truncated sequence", "{\"digest\":\"\xE2\x82\"}", as<Anchor>(), Refusal::encoding},
        {"above U+10FFFF", "{\"digest\":\"\xF4\x90\x80\x80\"}", as<Anchor>(), Refusal::encoding},
        {"lone continuation byte", "{\"digest\":\"\x80\"}", as<Anchor>(), Refusal::encoding},
        {"escaped lone low surrogate", R"({"digest":"\udc00"})", as<Anchor>(), Refusal::encoding},
        {"escaped lone high surrogate", R"({"digest":"\ud800"})", as<Anchor>(), Refusal::encoding},
        {"escaped high surrogate then letter", R"({"digest":"\ud800\u0041"})", as<Anchor>(), Refusal::encoding},
        {"invalid byte in a map key", "{\"a\xFF\":1}", as<StringMap>(), Refusal::encoding},
        {"escaped lone surrogate in a map key", R"({"\udfff":1})", as<StringMap>(), Refusal::encoding},
        {"invalid byte in a member name", "{\"sequence\xFF\":1}", as<Anchor>(), Refusal::encoding},
        {"invalid byte between members", "{\"sequence\":1,\xFF}", as<Anchor>(), Refusal::syntax},
        {"invalid byte after the value", "{\"sequence\":1}\xFF", as<Anchor>(), Refusal::trailing},
        {"byte order mark", "\xEF\xBB\xBF{}", as<Anchor>(), Refusal::syntax},
    });
}

TEST(JsonDecode, RefusesRepeatedNames) {
    expectRefusals({
        {"top level", R"({"sequence":1,"sequence":1})", as<Anchor>(), Refusal::duplicateName},
        {"top level, different values", R"({"digest":"a","sequence":1,"digest":"b"})", as<Anchor>(),
         Refusal::duplicateName},
        {"nested object", R"({"schema":2,"anchor":{"sequence":1,"digest":"a","sequence":2}})", as<slotState>(),
         Refusal::duplicateName},
        {"object inside a list", R"({"files":[{"path":"a"},{"path":"b","size":1,"path":"b"}]})", as<Manifest>(),
         Refusal::duplicateName},
        {"repeated member", R"({"release":".","schema":2,"release":"."})", as<slotState>(), Refusal::duplicateName},
        {"embedded member", R"({"sequence":1,"schema":1,"sequence":1})", as<releaseHead>(), Refusal::duplicateName},
        {"embedded member in another case", R"({"Digest":"a","digest":"a"})", as<releaseHead>(),
         Refusal::duplicateName},
        {"optional member twice as null", R"({"hold":null,"hold":null})", as<slotState>(), Refusal::duplicateName},
        {"case variant", R"({"sequence":1,"Sequence":1})", as<Anchor>(), Refusal::duplicateName},
        {"case variant nested", R"({"anchor":{"DIGEST":"a","digest":"a"}})", as<slotState>(), Refusal::duplicateName},
        {"map key", R"({"a":1,"b":2,"a":1})", as<StringMap>(), Refusal::duplicateName},
        {"map key in a nested map", R"({"schema":2,"files":{"./x":{},"./x":{}}})", as<measurementDocument>(),
         Refusal::duplicateName},
        {"map key spelled by escape", R"({"a":1,"\u0061":2})", as<StringMap>(), Refusal::duplicateName},
    });
}

TEST(JsonDecode, RefusesAnythingAfterTheValue) {
    expectRefusals({
        {"empty object", R"({"sequence":1}{})", as<Anchor>(), Refusal::trailing},
        {"empty object after space", R"({"sequence":1} {})", as<Anchor>(), Refusal::trailing},
        {"number", R"({"sequence":1} 1)", as<Anchor>(), Refusal::trailing},
        {"comma", R"({"sequence":1},)", as<Anchor>(), Refusal::trailing},
        {"NUL byte", std::string("{}\0", 3), as<Anchor>(), Refusal::trailing},
        {"second list", "[1] [2]", as<std::vector<int>>(), Refusal::trailing},
        {"second number", "[1] 2", as<std::vector<int>>(), Refusal::trailing},
        {"form feed is not JSON white space", "{}\f", as<Anchor>(), Refusal::trailing},
        {"no-break space", "{}\xC2\xA0", as<Anchor>(), Refusal::trailing},
    });
}

TEST(JsonDecode, RefusesUnknownMembers) {
    expectRefusals({
        {"top level", R"({"sequence":1,"extra":0})", as<Anchor>(), Refusal::unknownMember},
        {"unknown with null", R"({"extra":null})", as<Anchor>(), Refusal::unknownMember},
        {"nested record", R"({"anchor":{"sequence":1,"size":2}})", as<slotState>(), Refusal::unknownMember},
        {"record in a list", R"({"files":[{"path":"a","mode":"x"}]})", as<Manifest>(), Refusal::unknownMember},
        {"record in a map", R"({"files":{"./a":{"sha":"x"}}})", as<measurementDocument>(), Refusal::unknownMember},
        {"prefix of a name", R"({"sequenc":1})", as<Anchor>(), Refusal::unknownMember},
        {"name with a space", R"({"sequence ":1})", as<Anchor>(), Refusal::unknownMember},
        {"non-ASCII look-alike",
         "{\"\xC5\xBF"
         "equence\":1}",
         as<Anchor>(), Refusal::unknownMember},
        {"underscore is not a letter", R"({"min-launcher":1})", as<Manifest>(), Refusal::unknownMember},
        {"empty name", R"({"":1})", as<Anchor>(), Refusal::unknownMember},
    });
}

TEST(JsonDecode, RefusesWrongTypesAndRanges) {
    expectRefusals({
        {"int: 1.0", R"({"small":1.0})", as<Numbers>(), Refusal::outOfRange},
        {"int: 1e2", R"({"small":1e2})", as<Numbers>(), Refusal::outOfRange},
        {"int: 2147483648", R"({"small":2147483648})", as<Numbers>(), Refusal::outOfRange},
        {"int: -2147483649", R"({"small":-2147483649})", as<Numbers>(), Refusal::outOfRange},
        {"int: text", R"({"small":"1"})", as<Numbers>(), Refusal::wrongType},
        {"int: bool", R"({"small":true})", as<Numbers>(), Refusal::wrongType},
        {"int: list", R"({"small":[1]})", as<Numbers>(), Refusal::wrongType},
        {"int: object", R"({"small":{}})", as<Numbers>(), Refusal::wrongType},
        {"int64: 9223372036854775808", R"({"big":9223372036854775808})", as<Numbers>(), Refusal::outOfRange},
        {"int64: -9223372036854775809", R"({"big":-9223372036854775809})", as<Numbers>(), Refusal::outOfRange},
        {"int64: 1.5", R"({"big":1.5})", as<Numbers>(), Refusal::outOfRange},
        {"int64: 1E0", R"({"big":1E0})", as<Numbers>(), Refusal::outOfRange},
        {"int64: text", R"({"big":"5"})", as<Numbers>(), Refusal::wrongType},
        {"uint64: -1", R"({"count":-1})", as<Numbers>(), Refusal::outOfRange},
        {"uint64: 18446744073709551616", R"({"count":18446744073709551616})", as<Numbers>(), Refusal::outOfRange},
        {"bool: 0", R"({"flag":0})", as<Numbers>(), Refusal::wrongType},
        {"bool: 1", R"({"flag":1})", as<Numbers>(), Refusal::wrongType},
        {"bool: text", R"({"flag":"true"})", as<Numbers>(), Refusal::wrongType},
        {"string: number", R"({"digest":1})", as<Anchor>(), Refusal::wrongType},
        {"string: bool", R"({"digest":false})", as<Anchor>(), Refusal::wrongType},
        {"string: list", R"({"digest":["a"]})", as<Anchor>(), Refusal::wrongType},
        {"string: object", R"({"digest":{}})", as<Anchor>(), Refusal::wrongType},
        {"string: 1.5", R"({"digest":1.5})", as<Anchor>(), Refusal::wrongType},
        {"record: list", R"({"anchor":[]})", as<slotState>(), Refusal::wrongType},
        {"record: text", R"({"anchor":"x"})", as<slotState>(), Refusal::wrongType},
        {"optional record: number", R"({"hold":1})", as<slotState>(), Refusal::wrongType},
        {"list: object", R"({"files":{}})", as<Manifest>(), Refusal::wrongType},
        {"list: text", R"({"files":"x"})", as<Manifest>(), Refusal::wrongType},
        {"list element", R"({"ints":[1,"2"]})", as<Lists>(), Refusal::wrongType},
        {"list element range", R"({"ints":[1,4294967296]})", as<Lists>(), Refusal::outOfRange},
        {"nested list element", R"({"nested":[["a",1]]})", as<Lists>(), Refusal::wrongType},
        {"map: list", R"({"files":[]})", as<measurementDocument>(), Refusal::wrongType},
        {"map value", R"({"a":"1"})", as<StringMap>(), Refusal::wrongType},
        {"root: list for a record", "[]", as<Anchor>(), Refusal::wrongType},
        {"root: number for a record", "1", as<Anchor>(), Refusal::wrongType},
        {"root: text for a record", R"("x")", as<Anchor>(), Refusal::wrongType},
        {"root: object for a list", "{}", as<std::vector<int>>(), Refusal::wrongType},
    });
}

TEST(JsonDecode, AcceptsNullOnlyForOptionalMembers) {
    expectRefusals({
        {"int", R"({"schema":null})", as<slotState>(), Refusal::null},
        {"string", R"({"release":null})", as<slotState>(), Refusal::null},
        {"record", R"({"anchor":null})", as<slotState>(), Refusal::null},
        {"bool", R"({"rollbackable":null})", as<slotPlan>(), Refusal::null},
        {"list", R"({"files":null})", as<Manifest>(), Refusal::null},
        {"map", R"({"files":null})", as<measurementDocument>(), Refusal::null},
        {"list element", R"({"ints":[null]})", as<Lists>(), Refusal::null},
        {"map value", R"({"a":null})", as<StringMap>(), Refusal::null},
        {"record in a list", R"({"files":[null]})", as<Manifest>(), Refusal::null},
        {"root record", "null", as<Anchor>(), Refusal::null},
        {"inside an optional record", R"({"hold":{"sequence":null}})", as<slotState>(), Refusal::null},
    });
}

TEST(JsonDecode, RefusesMalformedTruncatedAndEmptyInput) {
    expectRefusals({
        {"empty", "", as<Anchor>(), Refusal::syntax},
        {"only white space", " \n\t\r", as<Anchor>(), Refusal::syntax},
        {"open object", "{", as<Anchor>(), Refusal::syntax},
        {"name without value", R"({"sequence":)", as<Anchor>(), Refusal::syntax},
        {"cut inside a name", R"({"seq)", as<Anchor>(), Refusal::syntax},
        {"cut inside a list", R"({"files":[{"path":"a"})", as<Manifest>(), Refusal::syntax},
        {"cut literal", R"({"flag":tru)", as<Numbers>(), Refusal::syntax},
        {"cut number", R"({"small":-)", as<Numbers>(), Refusal::syntax},
        {"leading zero", R"({"small":01})", as<Numbers>(), Refusal::syntax},
        {"plus sign", R"({"small":+1})", as<Numbers>(), Refusal::syntax},
        {"bare fraction", R"({"small":.5})", as<Numbers>(), Refusal::syntax},
        {"NaN", R"({"small":NaN})", as<Numbers>(), Refusal::syntax},
        {"trailing comma", R"({"sequence":1,})", as<Anchor>(), Refusal::syntax},
        {"trailing comma in a list", R"({"ints":[1,]})", as<Lists>(), Refusal::syntax},
        {"comment", "{/*x*/}", as<Anchor>(), Refusal::syntax},
        {"single quotes", "{'sequence':1}", as<Anchor>(), Refusal::syntax},
        {"raw control character", "{\"digest\":\"a\x01\"}", as<Anchor>(), Refusal::syntax},
        {"raw NUL in a string", std::string("{\"digest\":\"a\0\"}", 15), as<Anchor>(), Refusal::syntax},
        {"bad escape", R"({"digest":"\x"})", as<Anchor>(), Refusal::syntax},
        {"bad unicode escape", R"({"digest":"\u00g0"})", as<Anchor>(), Refusal::syntax},
        {"unquoted name", "{sequence:1}", as<Anchor>(), Refusal::syntax},
    });
}

TEST(JsonDecode, RefusesEveryProperPrefixOfADocument) {
    const std::string doc =
        R"({"schema":2,"release":".","anchor":{"sequence":12,"digest":"d"},"hold":{"sequence":13,"digest":"e"}})";
    slotState whole;
    ASSERT_FALSE(decode(doc, whole));
    for (std::size_t n = 0; n < doc.size(); ++n) {
        slotState s;
        EXPECT_TRUE(decode(doc.substr(0, n), s).is(base::errUpdateRejected)) << "prefix: " << doc.substr(0, n);
    }
}

TEST(JsonDecode, SurvivesDeepNesting) {
    const std::string opens(100000, '[');
    const std::string deep = opens + std::string(100000, ']');
    std::string objects;
    for (int i = 0; i < 100000; ++i) objects += R"({"a":)";
    expectRefusals({
        {"brackets into a record", opens, as<Anchor>(), Refusal::wrongType},
        {"brackets into a list of lists", opens, as<Nested>(), Refusal::wrongType},
        {"balanced brackets into a list of lists", deep, as<Nested>(), Refusal::wrongType},
        {"balanced brackets into a record", deep, as<Lists>(), Refusal::wrongType},
        {"objects into a map", objects, as<StringMap>(), Refusal::wrongType},
        {"objects into a record", objects, as<Anchor>(), Refusal::unknownMember},
    });
}

template <class T>
void expectRoundTrip(const T& value, const std::string& name);

// A record that contains itself: the only kind of target deep documents can fill.
struct Tree {
    std::vector<Tree> kids;
    bool operator==(const Tree&) const = default;
    template <class V>
    void jsonFields(V& v) {
        v("kids", kids);
    }
};

std::string treeDocument(int depth) {
    std::string doc;
    for (int i = 0; i < depth; ++i) doc += R"({"kids":[)";
    for (int i = 0; i < depth; ++i) doc += "]}";
    return doc;
}

TEST(JsonDecode, LimitsNestingOfSelfContainingRecords) {
    // 256 trees are 512 levels of objects and lists.
    Tree tree;
    ASSERT_FALSE(decode(treeDocument(256), tree));
    int depth = 0;
    for (const Tree* t = &tree; !t->kids.empty(); t = &t->kids.front()) ++depth;
    EXPECT_EQ(depth, 255);
    expectRoundTrip(tree, "deepest tree");

    expectRefusals({
        {"one level more", treeDocument(256).insert(0, "["), as<std::vector<Tree>>(), Refusal::tooDeep},
        {"100000 levels", treeDocument(100000), as<Tree>(), Refusal::tooDeep},
    });
}

// ---- encoding --------------------------------------------------------------------------------------------------

template <class T>
std::string encoded(const T& value) {
    auto out = json(value);
    EXPECT_TRUE(out.has_value());
    return out ? *out : std::string();
}

TEST(JsonEncode, WritesTheCompactForm) {
    measurementDocument measured{2, {}};
    measured.files["./b"] = {"f", "s", false};
    measured.files["./\xC3\xA9"] = {"f", "s", false};
    measured.files["./a"] = {"f", "s", true};
    measured.files["./A"] = {"", "", false};

    slotChange del{"quorin/x", "delete", slotAsset{"s", 3}, std::nullopt, "fp", ""};
    slotChange add{"quorin/y", "add", std::nullopt, slotAsset{"t", 0}, "", "sp"};

    const std::vector<std::pair<std::string, std::string>> cases = {
        {encoded(Anchor{7, "d"}), R"({"sequence":7,"digest":"d"})"},
        {encoded(Anchor{}), R"({"sequence":0,"digest":""})"},
        {encoded(slotState{2, ".", {1, "d"}, std::nullopt}),
         R"({"schema":2,"release":".","anchor":{"sequence":1,"digest":"d"}})"},
        {encoded(slotState{2, ".", {1, "d"}, Anchor{2, "e"}}),
         R"({"schema":2,"release":".","anchor":{"sequence":1,"digest":"d"},"hold":{"sequence":2,"digest":"e"}})"},
        {encoded(measured),
         R"({"schema":2,"files":{"./A":{"fingerprint":"","sha256":""},"./a":{"fingerprint":"f","sha256":"s",)"
         R"("trusted":true},"./b":{"fingerprint":"f","sha256":"s"},"./)"
         "\xC3\xA9"
         R"(":{"fingerprint":"f",)"
         R"("sha256":"s"}}})"},
        {encoded(del), R"({"path":"quorin/x","action":"delete","old":{"sha256":"s","size":3},"before":"fp"})"},
        {encoded(add), R"({"path":"quorin/y","action":"add","new":{"sha256":"t","size":0},"staged":"sp"})"},
        {encoded(Lists{{}, {{}}, {1, std::nullopt}, {{"k", std::nullopt}}, {}}),
         R"({"ints":[],"nested":[[]],"maybe":[1,null],"anchors":{"k":null}})"},
        {encoded(Lists{{}, {}, {}, {}, {"t"}}), R"({"ints":[],"nested":[],"maybe":[],"anchors":{},"tags":["t"]})"},
        {encoded(Numbers{true, std::numeric_limits<int>::min(), std::numeric_limits<std::int64_t>::min(),
                         std::numeric_limits<std::uint64_t>::max()}),
         R"({"flag":true,"small":-2147483648,"big":-9223372036854775808,"count":18446744073709551615})"},
        {encoded(slotState{0, std::string("\"\\/\b\f\n\r\t\x01\x1F\0\x7F\xC3\xA9", 14), {}, std::nullopt}),
         "{\"schema\":0,\"release\":\"\\\"\\\\/\\b\\f\\n\\r\\t\\u0001\\u001F\\u0000\x7F\xC3\xA9\",\"anchor\":"
         "{\"sequence\":0,\"digest\":\"\"}}"},
        {encoded(StringMap{{"b", 2}, {"a", 1}}), R"({"a":1,"b":2})"},
        {encoded(std::optional<Anchor>{}), "null"},
        {encoded(Nested{{1, 2}, {}}), "[[1,2],[]]"},
    };
    for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

TEST(JsonEncode, RefusesTextThatIsNotUtf8) {
    EXPECT_TRUE(json(Anchor{1, "a\xFF"}).error().is(base::errUpdateRejected));
    EXPECT_TRUE(json(StringMap{{"\xC0\xAF", 1}}).error().is(base::errUpdateRejected));
    EXPECT_TRUE(json(Lists{{}, {{"ok", "\xED\xA0\x80"}}, {}, {}, {}}).error().is(base::errUpdateRejected));
}

// ---- round trips -----------------------------------------------------------------------------------------------

template <class T>
void expectRoundTrip(const T& value, const std::string& name) {
    auto first = json(value);
    ASSERT_TRUE(first.has_value()) << name;
    T back{};
    ASSERT_FALSE(decode(*first, back)) << name << ": " << *first;
    EXPECT_TRUE(same(back, value)) << name << ": " << *first << " came back as " << show(back);
    EXPECT_EQ(show(back), *first) << name;
}

TEST(JsonRoundTrip, DecodesWhatItEncodes) {
    Manifest manifest{1, "orvel", (std::int64_t{1} << 53) - 1, "r", 2147483647, 0, 2592000, {}};
    for (int i = 0; i < 50; ++i) {
        manifest.files.push_back({"quorin/data/pack" + std::to_string(i) + "/f\xC3\xB1.dat",
                                  "https://o.example/" + std::to_string(i), i * 1000, kDigest});
    }
    expectRoundTrip(manifest, "manifest");

    slotPlan plan{2, {2, ".", {1, "a"}, std::nullopt}, {2, ".", {2, "b"}, Anchor{3, "c"}}, true, {}, "0123", ""};
    plan.changes.push_back({"Vuro.exe", "replace", slotAsset{"x", 1}, slotAsset{"y", 2}, "1:2", "3:4"});
    plan.changes.push_back({"quorin/x", "delete", std::nullopt, std::nullopt, "", ""});
    expectRoundTrip(plan, "plan");
    plan.retired = "abcd";
    expectRoundTrip(plan, "plan with retired");

    measurementDocument measured{2, {{"./a", {"f", "s", true}}, {"./A", {"g", "t", false}}, {"", {}}}};
    expectRoundTrip(measured, "measurements");
    expectRoundTrip(measured.files, "bare measurement map");

    expectRoundTrip(Lists{{0, -1, 7}, {{}, {"", "\xF0\x9F\x98\x80"}}, {std::nullopt}, {{"n", std::nullopt}}, {"t"}},
                    "lists");
    expectRoundTrip(Numbers{true, -1, std::numeric_limits<std::int64_t>::max(), 1}, "numbers");
    expectRoundTrip(slotState{0, std::string("\0\x01\x1F\"\\\xE2\x80\xA8", 8), {-5, "z"}, std::nullopt},
                    "control characters");
    expectRoundTrip(releaseHead{1, "c", {3, "d"}, "e", 5, 9}, "release head");
    expectRoundTrip(slotState{}, "defaults");
}

TEST(JsonDecode, ReplacesTheWholeTargetOnSuccess) {
    Anchor a{9, "old"};
    ASSERT_FALSE(decode(R"({"sequence":1})", a));
    EXPECT_EQ(a, (Anchor{1, ""}));  // absent members come from a fresh record, not from the old value

    std::vector<int> list{5, 6};
    ASSERT_FALSE(decode("[7]", list));
    EXPECT_EQ(list, std::vector<int>{7});
}

TEST(JsonDecode, RefusedDocumentLeavesTheTargetAlone) {
    const slotState filled{2, ".", {4, "d"}, Anchor{5, "e"}};
    for (const char* doc : {R"({"schema":1,"release":"x","anchor":{"sequence":1,"digest":"a"},"extra":1})",
                            R"({"hold":null,"schema":1,"schema":1})", R"({"anchor":{"sequence":1.5}})"}) {
        slotState target = filled;
        EXPECT_TRUE(decode(doc, target).is(base::errUpdateRejected)) << doc;
        EXPECT_EQ(target, filled) << doc;
    }
}

}  // namespace
}  // namespace orvelplan
