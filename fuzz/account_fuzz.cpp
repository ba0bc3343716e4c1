// The account service's answers, as the launcher reads them after the network: the enroll answer (a device key),
// the grant answer (a grant code and its lifetime) and the health answer. The first byte chooses the call and the
// status; the rest is the body. Every outcome must be one the callers know how to take, and what is accepted must
// have the form the launcher passes on (a device key of its version, a grant code in range).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "base/shared_errors.h"
#include "launcher/account/account_client.h"

namespace {

using namespace launcher;

[[noreturn]] void fault(const char* what, long status, std::string_view body) {
    std::fprintf(stderr, "account fuzz: %s\nstatus %ld, body: %.*s\n", what, status, static_cast<int>(body.size()),
                 body.data());
    std::abort();
}

constexpr long kStatuses[] = {200, 200, 200, 200, 200, 201, 204, 302, 400, 401, 403, 404, 426, 429, 500, 503, 599, 600};

bool grantCode(std::string_view g) {
    if (g.empty() || g.size() > 10 || g[0] == '0') return false;
    std::uint64_t v = 0;
    for (char c : g) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return v <= 2147483647;
}

void request(long status, std::string_view body, bool enroll) {
    auto got = fuzzAccountAnswer(status, body, enroll);
    auto again = fuzzAccountAnswer(status, body, enroll);
    if (static_cast<bool>(got) != static_cast<bool>(again) || (got && got->view() != again->view()) ||
        (!got && got.error().text() != again.error().text())) {
        fault("two readings of one answer differ", status, body);
    }
    if (got) {
        if (status != 200 || body.size() > 1024) fault("accepted an answer that is not a whole 200", status, body);
        if (enroll ? !deviceKeyValid(got->view()) : !grantCode(got->view()))
            fault("accepted a bad value", status, body);
        return;
    }
    const base::Error& err = got.error();
    if (status == 426) {
        if (!err.is(base::errLauncherOutdated)) fault("426 is not errLauncherOutdated", status, body);
    } else if (status == 429) {
        if (!err.is(base::errTooManyAttempts)) fault("429 is not errTooManyAttempts", status, body);
    } else if (status >= 500 && status <= 599) {
        if (!err.is(base::errServiceUnavailable)) fault("5xx is not errServiceUnavailable", status, body);
    } else if (status != 200 || enroll) {
        // A refusal of the credentials; for enroll also any answer without a valid key.
        if (!err.is(base::errBadCredentials) && !(status == 200 && err.is(errAccountAnswerInvalid))) {
            fault("a refusal of an unknown kind", status, body);
        }
    } else if (!err.is(errAccountAnswerInvalid)) {
        fault("a bad grant answer is not errAccountAnswerInvalid", status, body);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const long status = kStatuses[(data[0] >> 2) % std::size(kStatuses)];
    std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] & 3) {
        case 0: request(status, body, true); break;
        case 1: request(status, body, false); break;
        default:
            if (fuzzHealthAnswer(status, body) && (status != 200 || body.size() > 1024)) {
                fault("healthy on an answer that is not a whole 200", status, body);
            }
            break;
    }
    return 0;
}
