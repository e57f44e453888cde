#pragma once
// What the API tests share: a throw-away data folder, logins in its cloud database, and a browser talking to
// the real server on loopback with its own cookie jar and the headers its page would send.
#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "cloud/auth.hpp"
#include "cloud/db.hpp"
#include "common/json.hpp"
#include "sample_invoices.hpp"

namespace kovira::testing {

inline constexpr const char* kTestPassword = "Secret123";

// Removed with everything in it when the test ends.
struct TempDir {
    std::filesystem::path path;
    explicit TempDir(const std::string& name = "api") {
        std::string tmpl = "/tmp/kovira-" + name + "-XXXXXX";
        path = mkdtemp(tmpl.data());
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
};

struct ApiAnswer {
    int status = 0;
    json body;
    std::string raw;
    httplib::Headers headers;

    std::string code() const {
        return body.is_object() && body.contains("error") ? body["error"].value("code", "") : "";
    }
    std::string message() const {
        return body.is_object() && body.contains("error") ? body["error"].value("message", "") : "";
    }
    // The question an answer asks before it acts ({"kind":"confirm", text, repeat}); null when none.
    json confirm() const {
        if (body.is_object() && body.contains("effects"))
            for (const auto& e : body["effects"])
                if (e.value("kind", "") == "confirm") return e;
        return json();
    }
    std::vector<std::string> toasts() const {
        std::vector<std::string> t;
        if (body.is_object() && body.contains("effects"))
            for (const auto& e : body["effects"])
                if (e.value("kind", "") == "toast") t.push_back(e.value("text", ""));
        return t;
    }
};

// A login as `kovira user add` makes it (login and profile) in DATA/cloud.db; answers the user.
inline json addCloudLogin(const std::filesystem::path& dataDir, const std::string& email, const std::string& role,
                          const std::string& password = kTestPassword) {
    std::filesystem::create_directories(dataDir);
    cloud::CloudDbPool pool("sqlite:" + (dataDir / "cloud.db").string(), 1, true);
    return cloud::addUser(*pool.lease(), email, password, role);
}

// One browser: its cookie jar, and the tab and identity headers of its page when set.
class TestBrowser {
public:
    explicit TestBrowser(int port) : cli_(std::make_unique<httplib::Client>("127.0.0.1", port)) {}

    std::string userAgent = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 Chrome/120.0 Safari/537.36";
    std::string cookie;
    std::map<std::string, std::string> jar;

    ApiAnswer call(const std::string& method, const std::string& route, const json& body = json::object(),
                   const std::string& tab = "", std::optional<int64_t> identity = std::nullopt) {
        httplib::Headers h = {{"X-Kovira-Request", "1"}, {"User-Agent", userAgent}};
        if (!cookie.empty()) h.emplace("Cookie", cookie);
        if (!tab.empty()) h.emplace("X-Kovira-Tab", tab);
        if (identity) h.emplace("X-Kovira-Identity", std::to_string(*identity));
        auto res = method == "GET" ? cli_->Get("/api/" + route, h)
                                   : cli_->Post("/api/" + route, h, body.is_null() ? "{}" : body.dump(),
                                                "application/json");
        ApiAnswer a;
        if (!res) return a;
        a.status = res->status;
        a.raw = res->body;
        a.headers = res->headers;
        // Every cookie the server sets is kept, as a browser's jar keeps them.
        for (auto [it, end] = res->headers.equal_range("Set-Cookie"); it != end; ++it) {
            const std::string pair = it->second.substr(0, it->second.find(';'));
            const auto eq = pair.find('=');
            if (eq != std::string::npos) jar[pair.substr(0, eq)] = pair.substr(eq + 1);
        }
        cookie.clear();
        for (const auto& [name, value] : jar) cookie += (cookie.empty() ? "" : "; ") + name + "=" + value;
        if (res->get_header_value("Content-Type").find("json") != std::string::npos) {
            try {
                a.body = parseJson(res->body);
            } catch (const std::exception&) {
            }
        }
        return a;
    }
    ApiAnswer post(const std::string& route, const json& body = json::object()) { return call("POST", route, body); }
    ApiAnswer get(const std::string& route) { return call("GET", route); }
    ApiAnswer signIn(const std::string& email, const std::string& password = kTestPassword) {
        return post("auth/signin", {{"email", email}, {"password", password}});
    }

    // The effects the event stream brings next: reads until the first arrive or `ms` pass (null then).
    json nextEvents(int ms) {
        httplib::Headers h;
        if (!cookie.empty()) h.emplace("Cookie", cookie);
        std::string got;
        cli_->set_read_timeout(std::chrono::milliseconds(ms));
        cli_->Get("/api/events", h, [&](const char* data, size_t n) {
            got.append(data, n);
            const auto at = got.find("data: ");
            return at == std::string::npos || got.find("\n\n", at) == std::string::npos;
        });
        cli_->set_read_timeout(std::chrono::seconds(30));
        const auto at = got.find("data: ");
        if (at == std::string::npos) return nullptr;
        const auto end = got.find("\n\n", at);
        return parseJson(got.substr(at + 6, end - at - 6))["effects"];
    }

private:
    std::unique_ptr<httplib::Client> cli_;
};

// The numbers of the invoices in the login's list.
inline std::set<std::string> invoiceNumbers(TestBrowser& b) {
    std::set<std::string> out;
    const ApiAnswer a = b.post("inv/list", json::object());
    EXPECT_EQ(a.status, 200) << a.raw;
    for (const auto& i : a.body.value("invoices", json::array())) out.insert(i.value("invNo", std::string()));
    return out;
}

// What decodeURIComponent gives (the effects header of a download).
inline std::string uriDecode(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size()) {
            out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

}  // namespace kovira::testing
