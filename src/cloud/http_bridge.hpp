#pragma once
// Internal to the cloud backend: moves requests and answers between the HTTP server and the REST/auth services.
#include <cctype>
#include <string>
#include <utility>

#include <httplib.h>

#include "cloud/rest.hpp"

namespace kovira::cloud::detail {

// What to do with a header that arrives more than once.
enum class RepeatedHeaders { KeepFirst, JoinWithComma };

// Header names are lower-cased so the services can look them up by one spelling.
inline RestRequest toRestRequest(const httplib::Request& req, std::string path, RepeatedHeaders repeated) {
    RestRequest r;
    r.method = req.method;
    r.path = std::move(path);
    for (const auto& [k, v] : req.params) r.query.emplace_back(k, v);
    for (const auto& [k, v] : req.headers) {
        std::string name = k;
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        auto it = r.headers.find(name);
        if (it == r.headers.end())
            r.headers.emplace(name, v);
        else if (repeated == RepeatedHeaders::JoinWithComma)
            it->second += "," + v;
    }
    r.body = req.body;
    return r;
}

// JSON unless the service named another Content-Type.
inline void writeHttpResponse(const RestResponse& resp, httplib::Response& res) {
    res.status = resp.status;
    std::string type = "application/json; charset=utf-8";
    for (const auto& [k, v] : resp.headers) {
        if (k == "Content-Type")
            type = v;
        else
            res.set_header(k, v);
    }
    if (!resp.body.empty()) res.set_content(resp.body, type);
}

}  // namespace kovira::cloud::detail
