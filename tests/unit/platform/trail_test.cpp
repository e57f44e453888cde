// The audit trail viewer's verdict on the backend's chain status row.
#include <gtest/gtest.h>

#include "platform/trail.hpp"

namespace kovira::testing {
namespace {

// Each case pairs a chain status row with the kind, title and text the viewer must give it. A null
// status and an INTACT row with zero total_rows both read as "none", but only the row gets the
// explanatory text.
TEST(TrailVerdict, EachStatusItsWords) {
    struct Case {
        json status;
        const char* kind;
        const char* title;
        const char* text;
    };
    // The 1-row and 37-row cases check singular and plural wording. The BROKEN case carries
    // first_broken and broken_rows into the text.
    for (const Case& c : std::vector<Case>{
             {json(), "none", "No audit entries yet for this client.", ""},
             {json::parse(R"({"status":"INTACT","total_rows":0,"first_broken":null,"broken_rows":0})"), "none",
              "No audit entries yet for this client.", "The trail begins on the first posted, edited, or deleted entry."},
             {json::parse(R"({"status":"INTACT","total_rows":1,"first_broken":null,"broken_rows":0})"), "intact",
              "CHAIN INTACT", "1 entry verified · hash chain unbroken."},
             {json::parse(R"({"status":"INTACT","total_rows":37,"first_broken":null,"broken_rows":0})"), "intact",
              "CHAIN INTACT", "37 entries verified · hash chain unbroken."},
             {json::parse(R"({"status":"BROKEN","total_rows":37,"first_broken":12,"broken_rows":3})"), "tampered",
              "TAMPERED", "Tampering detected — first broken at row #12 · 3 affected."},
         }) {
        const json v = platform::trailVerdict(c.status);
        // Streaming the status into each failure message shows which case failed.
        EXPECT_EQ(v["kind"], c.kind) << c.status;
        EXPECT_EQ(v["title"], c.title) << c.status;
        EXPECT_EQ(v["text"], c.text) << c.status;
    }
}

}  // namespace
}  // namespace kovira::testing
