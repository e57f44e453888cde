#pragma once
// What an API answer asks the page to show or do, in order ({"kind":"toast",...}, {"kind":"overlay",...}).
#include <string>
#include <vector>

#include "common/json.hpp"

namespace kovira::platform {

struct Effects {
    std::vector<json> list;

    void add(json effect) { list.push_back(std::move(effect)); }
    // type: "" (plain), "success", "warn", "error"
    // A text already toasted in this answer is not repeated: a sweep refused for the same reason on every
    // document it touches tells it once.
    void toast(const std::string& text, int ms = 4000, const std::string& type = "") {
        for (const auto& e : list)
            if (e.value("kind", "") == "toast" && e.value("text", "") == text) return;
        json e = {{"kind", "toast"}, {"text", text}, {"ms", ms}};
        if (!type.empty()) e["type"] = type;
        list.push_back(std::move(e));
    }
    // The blocking overlay. title/text/hint may hold the fixed markup of the product's own texts only.
    void overlay(const std::string& title, const std::string& text, const std::string& hint,
                 const std::string& button, bool reload) {
        list.push_back({{"kind", "overlay"}, {"title", title}, {"text", text}, {"hint", hint},
                        {"button", button}, {"reload", reload}});
    }
    void nav(const std::string& page) { list.push_back({{"kind", "nav"}, {"page", page}}); }
    json toJson() const {
        json a = json::array();
        for (const auto& e : list) a.push_back(e);
        return a;
    }
};

}  // namespace kovira::platform
