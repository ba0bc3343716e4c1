// An origin in memory: canned answers by URL, every request recorded.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/format.h"
#include "orvelplan/catalog/crypto.h"
#include "orvelplan/net/transport.h"

namespace orvelplan::testing {

class FakeHTTP final : public HTTPDoer {
public:
    struct Answer {
        long status = 200;
        std::string body;
        bool transportFailure = false;
    };

    base::Result<Response> Do(const Request& req, BodySink& sink) override {
        Answer a;
        {
            std::lock_guard lock(mu);
            requests.push_back(req.url);
            for (const auto& h : req.headers) {
                if (h.name == "Cache-Control") cacheControl = h.value;
            }
            auto it = answers.find(req.url);
            if (it == answers.end()) return base::fail(base::errorf("%w: no route", errTransport));
            a = it->second;
        }
        if (req.context.done()) return base::fail(req.context.cause());
        if (a.transportFailure) return base::fail(errTransport);
        Response resp;
        resp.status = a.status;
        if (base::Error err = sink.head(resp)) return base::fail(err);
        for (std::size_t at = 0; at < a.body.size(); at += 1000) {
            auto piece = std::string_view(a.body).substr(at, 1000);
            if (base::Error err = sink.body(bytesOf(piece))) return base::fail(err);
            resp.bodyBytes += piece.size();
        }
        return resp;
    }

    int count(const std::string& url) {
        std::lock_guard lock(mu);
        int n = 0;
        for (const auto& r : requests) n += r == url;
        return n;
    }

    std::map<std::string, Answer> answers;
    std::vector<std::string> requests;
    std::string cacheControl;
    std::mutex mu;
};

}  // namespace orvelplan::testing
