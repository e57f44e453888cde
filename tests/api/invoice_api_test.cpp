// The sales invoice actions on the real server, over loopback.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <stdlib.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include "api_client.hpp"
#include "loopback_server.hpp"
#include "common/csv.hpp"
#include "common/json.hpp"
#include "platform/local_store.hpp"
#include "platform/store_keys.hpp"
#include "server_process.hpp"

namespace fs = std::filesystem;
using kovira::json;

namespace invoice_api_test {

// Status 0 and a null body stand for no response. A body that is not JSON also leaves `body` null.
struct Answer {
    int status = 0;
    json body;
};

// With nobody signed in the invoices live under the practice's namespace.
std::string practiceKey(std::string_view key) {
    // An empty Scope and a lookup that finds nothing give the key the server uses when nobody is
    // signed in. The store check at the end of SaveListAndOpenForEditing pins the saved list's
    // key.
    return kovira::platform::storeKey(kovira::platform::Scope{}, key,
                                      [](std::string_view) { return std::optional<std::string>(); });
}
std::string savedListKey() { return practiceKey(kovira::platform::keys::kInvSavedList); }

// The seller's state code 33 and the buyer's 29 differ, so the tax is IGST. Two rows of 1000 with
// a 10% discount give the figures the calculation tests trace. The & and <> in the names test the
// HTML escaping of the preview.
json b2bInvoice(const std::string& number) {
    return json{{"invNo", number},
                {"invDate", "2026-01-20"},
                {"itemType", "goods"},
                {"sellerGstin", "33AABCP1234R1ZC"},
                {"sellerName", "Seller & Sons"},
                {"buyerGstin", "29ABCDE1234F1Z5"},
                {"buyerName", "Buyer <Traders>"},
                {"discount", "10"},
                {"discType", "pct"},
                {"rows",
                 {{{"desc", "Widget"}, {"hsn", "8471"}, {"qty", "1"}, {"rate", "1000"}, {"gst", "18"}},
                  {{"desc", "Gadget"}, {"hsn", "8472"}, {"qty", "1"}, {"rate", "1000"}, {"gst", "5"}}}}};
}

using kovira::testing::uriDecode;

class InvoiceApi : public ::testing::Test {
protected:
    fs::path dir;
    kovira::testing::ServerProcess proc;
    std::unique_ptr<httplib::Client> cli;
    std::string cookie;

    void SetUp() override {
        // mkdtemp replaces the XXXXXX in the buffer in place and creates the directory; the
        // changed buffer becomes `dir`.
        std::string tmpl = (fs::temp_directory_path() / "kovira-invapi-XXXXXX").string();
        dir = ::mkdtemp(tmpl.data());
        // The server reads its directory settings from the environment it inherits from here.
        ::unsetenv("KOVIRA_GSTIN_URL");
        ::unsetenv("KOVIRA_GSTIN_KEY");
    }
    void TearDown() override {
        // Kills the server with SIGKILL, then removes the whole temporary tree. Errors from the
        // removal are swallowed through `ec`.
        proc.kill(SIGKILL);
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    // Saved invoices (and other practice keys) placed in the store before the server opens it.
    void seed(const json& invoices, const json& values = json::object()) {
        // Must run before start, because it opens the same store file the server will open. The
        // saved list and each extra value are written in one transaction, each value as JSON text
        // under the practice key of its name. The ASSERT leaves only this helper, not the test.
        fs::create_directories(dir / "data");
        auto store = kovira::platform::LocalStore::open(dir / "data" / "store.db");
        auto txn = store->begin();
        txn.setList(savedListKey(), invoices);
        for (const auto& [k, v] : values.items()) txn.set(practiceKey(k), kovira::jsonText(v));
        ASSERT_TRUE(txn.commit().ok);
    }

    void start() {
        proc.start(dir / "data");
        // The client is made after start, because the port is known only then.
        cli = std::make_unique<httplib::Client>("127.0.0.1", proc.port());
    }

    httplib::Headers headers() {
        // Every call carries the request-marking header. The session cookie is added once a reply
        // has set one.
        httplib::Headers h = {{"X-Kovira-Request", "1"}};
        if (!cookie.empty()) h.emplace("Cookie", cookie);
        return h;
    }

    void keepCookie(const httplib::Result& r) {
        // Keeps only the name=value part, before the first ';', of the latest Set-Cookie. A reply
        // without one leaves the kept cookie as it is. The caller must already know the result
        // holds a response.
        const std::string sc = r->get_header_value("Set-Cookie");
        if (!sc.empty()) cookie = sc.substr(0, sc.find(';'));
    }

    // A failed request is recorded by EXPECT and returns an empty Answer, so the test goes on.
    // Otherwise the cookie is kept and the body parsed. A parse failure leaves `body` null, so a
    // case with an unreadable answer can still check its status.
    Answer post(const std::string& action, const std::string& rawBody) {
        auto r = cli->Post("/api/" + action, headers(), rawBody, "application/json");
        EXPECT_TRUE(r) << action;
        if (!r) return {};
        keepCookie(r);
        Answer a{r->status, json()};
        try {
            a.body = kovira::parseJson(r->body);
        } catch (...) {
        }
        return a;
    }
    // Serializes the JSON and sends it through the raw-text overload.
    Answer post(const std::string& action, const json& body) { return post(action, kovira::jsonText(body)); }

    // The summary rows of the saved list.
    json list() { return post("inv/list", json::object()).body["invoices"]; }

    // The stored list as the page's open picker reads it, with each invoice in full.
    json storedInvoice(const std::string& id) { return post("inv/load", json{{"id", id}}).body["invoice"]; }
};

// Collects the texts of the effects whose kind is toast, in order. A body without effects gives an
// empty array.
json toastTexts(const json& answer) {
    json t = json::array();
    for (const auto& e : answer.value("effects", json::array()))
        if (e["kind"] == "toast") t.push_back(e["text"]);
    return t;
}

TEST_F(InvoiceApi, CalcAnswersTheRecordTheFiguresAndTheMessages) {
    start();
    json body = b2bInvoice("INV-0001");
    // seq comes back unchanged in the answer.
    body["seq"] = 41;
    body["b2c"] = false;
    // A letter in an HSN gives a message on rows[1].hsn, but the figures are still computed.
    body["rows"][1]["hsn"] = "84a";
    const Answer a = post("inv/calc", body);
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.body["seq"], 41);
    const json& inv = a.body["invoice"];
    // 2000 less 10% is 1800 taxable, 900 on each line. 900 at 5% is 45 and 900 at 18% is 162, so
    // IGST is 207 and the grand total is 2007. The 5% line is listed first.
    EXPECT_EQ(inv["taxable"], 1800);
    EXPECT_EQ(inv["sameState"], false);  // 33 against 29
    EXPECT_EQ(inv["taxLines"], (json::array({{{"label", "IGST @ 5%"}, {"amount", 45}},
                                              {{"label", "IGST @ 18%"}, {"amount", 162}}})));
    EXPECT_EQ(inv["igst"], 207);
    EXPECT_EQ(inv["grandNum"], 2007);
    EXPECT_EQ(inv["grand"], "₹2,007.00");
    EXPECT_EQ(inv["supplyType"], "");
    EXPECT_EQ(inv["b2c"], false);
    const json& d = a.body["display"];
    EXPECT_EQ(d["subtotal"], "₹2,000.00");
    EXPECT_EQ(d["discount"], "₹200.00");
    EXPECT_EQ(d["predominantRate"], 5);  // equal bases: the lower rate
    EXPECT_EQ(d["words"], "Two Thousand Seven Rupees Only");
    EXPECT_EQ(d["tds"]["on"], false);
    // Every amount of the totals block comes as text, in the order and form the page shows it.
    EXPECT_EQ(d["subtotalText"], "₹2,000.00");
    EXPECT_EQ(d["discountText"], "-₹200.00");
    EXPECT_EQ(d["taxableText"], "₹1,800.00");
    EXPECT_EQ(d["taxLines"], (json::array({{{"label", "IGST @ 5%"}, {"amount", 45}, {"kind", "rate"}, {"text", "₹45.00"}},
                                           {{"label", "IGST @ 18%"}, {"amount", 162}, {"kind", "rate"}, {"text", "₹162.00"}}})));
    EXPECT_EQ(d["freight"], "");
    EXPECT_EQ(d["loadunload"], "");
    EXPECT_EQ(d["reimb"], "");
    EXPECT_EQ(d["grandText"], "₹2,007.00");
    // Each line amount is qty times rate before the discount, 1 × 1000 for both rows.
    EXPECT_EQ(d["lineAmounts"], (json::array({{{"text", "1000.00"}, {"value", 1000}}, {{"text", "1000.00"}, {"value", 1000}}})));
    bool buyerOk = false, hsnWarn = false;
    // Scans every message for the two fields. Each flag keeps the result of the last message found
    // on its field.
    for (const auto& m : a.body["messages"]) {
        if (m["field"] == "buyerGstin")
            buyerOk = m["level"] == "ok" && m["text"] == "✅ Valid GSTIN – Regular · State: Karnataka | PAN: ABCDE1234F";
        if (m["field"] == "rows[1].hsn") hsnWarn = m["text"] == "HSN must be numeric";
    }
    EXPECT_TRUE(buyerOk) << a.body["messages"];
    EXPECT_TRUE(hsnWarn) << a.body["messages"];
    // The preview HTML shows the buyer name escaped and never in raw form.
    const std::string preview = a.body["preview"];
    EXPECT_NE(preview.find("Buyer &lt;Traders&gt;"), std::string::npos);
    EXPECT_EQ(preview.find("<Traders>"), std::string::npos);
    EXPECT_TRUE(list().empty());  // calculating stores nothing

    // A foreign export without a rate still paints, with the warning line.
    json ex = b2bInvoice("EXP-1");
    // The grand total here equals the 1800 taxable, printed in dollars.
    ex["isExport"] = true;
    ex["currency"] = "USD";
    const Answer e = post("inv/calc", ex);
    EXPECT_EQ(e.body["invoice"]["grand"], "$1,800.00");
    EXPECT_EQ(e.body["display"]["conversion"], "⚠ Enter the exchange rate to compute the INR value for GST & GSTR-1.");
}

TEST_F(InvoiceApi, CalcTextsForChargesLinesAndForeignCurrency) {
    start();
    // Charges with their own tax lines; a line priced per quantity with an odd amount; an empty line.
    json body = b2bInvoice("INV-0001");
    // With the discount at 0, both its display text and its totals text are empty strings.
    body["discount"] = "0";
    body["rows"] = {{{"desc", "Bolt"}, {"qty", "3"}, {"rate", "33.335"}, {"gst", "12"}},
                    {{"desc", "Nut"}, {"qty", "two"}, {"rate", "10"}, {"gst", "12"}},
                    {{"desc", ""}, {"qty", "1"}, {"rate", "0"}, {"gst", "18"}}};
    body["freight"] = "100";
    body["loadunload"] = "50.5";
    body["loadunloadGst"] = "18";
    body["reimb"] = "1234.5";
    // Freight, load/unload and reimbursement come back as rupee texts. Load/unload carries its own
    // 18% from loadunloadGst.
    const json d = post("inv/calc", body).body["display"];
    EXPECT_EQ(d["freight"], "₹100.00");
    EXPECT_EQ(d["loadunload"], "₹50.50");
    EXPECT_EQ(d["reimb"], "₹1,234.50");
    EXPECT_EQ(d["discount"], "");
    EXPECT_EQ(d["discountText"], "");
    json kinds = json::array(), texts = json::array();
    // Splits the tax lines into their kinds and texts, so order and amounts are checked apart.
    for (const auto& l : d["taxLines"]) {
        kinds.push_back(l["kind"]);
        texts.push_back(l["text"]);
    }
    EXPECT_EQ(kinds, (json::array({"rate", "freight", "loadunload"})));
    // Freight and load/unload get tax lines of their own after the rate line: 50.50 at 18% is
    // 9.09.
    EXPECT_EQ(texts, (json::array({"₹12.00", "₹12.00", "₹9.09"})));
    // One amount per form line, the unreadable and the empty ones included, as the figures count them.
    EXPECT_EQ(d["lineAmounts"], (json::array({{{"text", "100.00"}, {"value", 100.01}},
                                              {{"text", "0.00"}, {"value", 0}},
                                              {{"text", "0.00"}, {"value", 0}}})));

    // A dollar export with IGST: every text in dollars, the conversion in rupees.
    json ex = b2bInvoice("EXP-1");
    ex["isExport"] = true;
    ex["exportPay"] = "WPAY";
    ex["currency"] = "USD";
    ex["exchangeRate"] = "83.3";
    ex["reimb"] = "10";
    // With exportPay WPAY the invoice carries IGST. 1800 + 207 + 10 reimbursement gives the dollar
    // grand total of 2017. Then 2017 × 83.3 = 168016.10, which is shown with Indian digit grouping
    // as the rupee value.
    const json x = post("inv/calc", ex).body["display"];
    EXPECT_EQ(x["subtotalText"], "$2,000.00");
    EXPECT_EQ(x["discountText"], "-$200.00");
    EXPECT_EQ(x["taxableText"], "$1,800.00");
    EXPECT_EQ(x["taxLines"][1]["text"], "$162.00");
    EXPECT_EQ(x["reimb"], "$10.00");
    EXPECT_EQ(x["grandText"], "$2,017.00");
    EXPECT_EQ(x["inrValue"], "₹1,68,016.10");
}

TEST_F(InvoiceApi, TdsRowNamesTheSectionKeyAnd194QShowsTheAutomaticBase) {
    // Stores a 194Q liability mark for the buyer's GSTIN before the server opens the store.
    seed(json::array(), json{{"inv_194q_liable", {{"29ABCDE1234F1Z5", 1}}}});
    start();
    json body = b2bInvoice("INV-0001");
    body["tds"] = {{"key", "194C-oth"}, {"label", "194C / Sec.393 – Contractors (Others)"}, {"type", "tds"}, {"rate", "2"}};
    const json t = post("inv/calc", body).body["display"]["tds"];
    // The row label is built from the section key and the rate, not from the label sent. 2% of the
    // 1800 taxable is 36, and the net is 2007 − 36 = 1971.
    EXPECT_EQ(t["rowLabel"], "TDS u/s 194C-oth @2%");
    EXPECT_EQ(t["amountText"], "₹36.00");
    EXPECT_EQ(t["amtText"], "- ₹36.00");
    EXPECT_EQ(t["netText"], "₹1,971.00");
    EXPECT_EQ(t["baseHint"], "₹1,800.00 (taxable, auto)");

    body["tds"]["base"] = "5000";  // a typed base: the hint still shows the automatic one
    EXPECT_EQ(post("inv/calc", body).body["display"]["tds"]["baseHint"], "₹1,800.00 (taxable, auto)");

    // TCS takes the base including GST, which is the grand total of 2007.
    body["tds"] = {{"key", "206C-1H"}, {"type", "tcs"}, {"rate", "1"}};
    const json c = post("inv/calc", body).body["display"]["tds"];
    EXPECT_EQ(c["rowLabel"], "TCS u/s 206C-1H @1%");
    EXPECT_EQ(c["baseHint"], "₹2,007.00 (incl GST, auto)");

    // 194Q: the stored mark of this buyer shows; the form's tick overrides it for the figures only.
    body["tds"] = {{"key", "194Q"}, {"type", "tds"}, {"rate", "0.1"}};
    const json q = post("inv/calc", body).body["display"]["tds"];
    EXPECT_EQ(q["q194Liable"], true);
    EXPECT_EQ(q["base"], 0);  // under the threshold
    EXPECT_EQ(q["baseHint"], "₹1,800.00 (taxable, auto)");
    // Unticking the box in the form changes the figures and the note, but q194Liable still reports
    // the stored mark.
    body["tds"]["q194Liable"] = false;
    const json unticked = post("inv/calc", body).body["display"]["tds"];
    EXPECT_EQ(unticked["q194Liable"], true);
    EXPECT_EQ(unticked["note"],
              "194Q not applied — buyer not marked liable (turnover > ₹10cr). Tick the box if the buyer must deduct.");
    // A buyer without a stored mark reports false once the form's own value is removed.
    body["buyerGstin"] = "27AAPFU0939F1ZV";
    body["tds"].erase("q194Liable");
    EXPECT_EQ(post("inv/calc", body).body["display"]["tds"]["q194Liable"], false);
}

TEST_F(InvoiceApi, ConsumerSalePlacesAndTheIntraInterDecision) {
    start();
    // The list of places answers both GET and POST with the same 36 names in alphabetical order.
    for (const char* method : {"GET", "POST"}) {
        SCOPED_TRACE(method);
        auto r = std::string(method) == "GET" ? cli->Get("/api/inv/b2c-pos", headers())
                                              : cli->Post("/api/inv/b2c-pos", headers(), "{}", "application/json");
        ASSERT_TRUE(r);
        ASSERT_EQ(r->status, 200) << r->body;
        const json places = kovira::parseJson(r->body)["places"];
        ASSERT_EQ(places.size(), 36u);
        EXPECT_EQ(places[0], "Andaman and Nicobar Islands");
        EXPECT_EQ(places[35], "West Bengal");
    }

    json body = b2bInvoice("B2C-1");
    body["buyerGstin"] = "";
    // The seller is in Tamil Nadu and the place of supply is Kerala, a different state.
    body["sellerState"] = "Tamil Nadu";
    body["b2c"] = true;
    body["b2cIntra"] = true;
    body["b2cPos"] = "Kerala";
    body["buyerState"] = "Kerala";
    body["b2cPosChosen"] = true;
    // With b2cPosChosen, the server decides intra or inter from the two places and overrides the
    // b2cIntra sent. It computes the tax in the same call, so the line is IGST.
    const Answer chosen = post("inv/calc", body);
    EXPECT_EQ(chosen.body["display"]["b2cIntra"], false);
    EXPECT_EQ(chosen.body["invoice"]["b2cIntra"], false);
    EXPECT_EQ(chosen.body["invoice"]["taxLines"][0]["label"], "IGST @ 5%");  // decided and computed at once

    // Once decided, a choice made by hand holds: no place was just chosen.
    body.erase("b2cPosChosen");
    body["b2cIntra"] = true;
    const Answer byHand = post("inv/calc", body);
    EXPECT_EQ(byHand.body["display"]["b2cIntra"], true);
    // CGST at 2.5% is half of the 5% rate. It shows here because the intra choice made by hand
    // holds.
    EXPECT_EQ(byHand.body["invoice"]["taxLines"][0]["label"], "CGST @ 2.5%");

    // Saving with a place just chosen stores the decided choice; opening restores the place.
    body["b2cPos"] = "Tamil Nadu";
    body["buyerState"] = "Tamil Nadu";
    body["b2cIntra"] = false;
    body["b2cPosChosen"] = true;
    // The place equals the seller's state and was just chosen, so the stored invoice is intra even
    // though b2cIntra false was sent.
    ASSERT_EQ(post("inv/save", body).status, 200);
    const Answer opened = post("inv/load", json{{"id", "B2C-1"}});
    EXPECT_EQ(opened.body["invoice"]["b2cIntra"], true);
    EXPECT_EQ(opened.body["b2cPos"], "Tamil Nadu");
    // A B2B invoice opens with an empty place of supply.
    ASSERT_EQ(post("inv/save", b2bInvoice("B2B-1")).status, 200);
    EXPECT_EQ(post("inv/load", json{{"id", "B2B-1"}}).body["b2cPos"], "");
}

TEST_F(InvoiceApi, GstinValidation) {
    start();
    // Spaces are trimmed and letters uppercased before checking. The answer carries the PAN and
    // the state.
    const Answer ok = post("gstin/validate", json{{"gstin", " 27aapfu0939f1zv "}});
    ASSERT_EQ(ok.status, 200);
    EXPECT_EQ(ok.body["valid"], true);
    EXPECT_EQ(ok.body["message"], "Valid GSTIN – Regular · State: Maharashtra | PAN: AAPFU0939F");
    EXPECT_EQ(ok.body["pan"], "AAPFU0939F");
    EXPECT_EQ(ok.body["state"], "Maharashtra");
    EXPECT_EQ(ok.body["checksumOk"], true);
    const Answer noCheck = post("gstin/validate", json{{"gstin", "33AABCP1234R1Z5"}});
    EXPECT_EQ(noCheck.body["valid"], true);  // the format rule does not test the check character
    EXPECT_EQ(noCheck.body["checksumOk"], false);
    const Answer bad = post("gstin/validate", json{{"gstin", "38ABCDE1234F1Z5"}});
    EXPECT_EQ(bad.body["valid"], false);
    EXPECT_EQ(bad.body["message"], "Invalid state code “38” (valid: 01–37)");
    EXPECT_EQ(bad.body["pan"], "");
    // A GSTIN that is not a string is a bad request.
    EXPECT_EQ(post("gstin/validate", json{{"gstin", 33}}).status, 400);

    // The buyer state written when the buyer GSTIN is typed; null leaves the state alone.
    struct AutoFill {
        const char* gstin;
        bool b2c;
        // A null `state` means the answer's buyerState must be null, which leaves the form's state
        // as it is.
        json state;
    };
    // Two leading digits are enough for a state. A single character gives an empty state for B2B
    // and null for B2C. A code the table rejects, 25 or 38 here, gives null.
    const AutoFill fills[] = {
        {"29ABCDE1234F1Z5", false, "Karnataka"}, {"26AB", false, "Dadra & NH"}, {"35", true, "A&N Islands"},
        {"3", false, ""},                        {"", false, ""},               {"3", true, nullptr},
        {"25AAA", false, nullptr},               {"38ABCDE1234F1Z5", false, nullptr},
    };
    for (const auto& f : fills) {
        SCOPED_TRACE(f.gstin);
        // Sends each GSTIN with its b2c flag and checks buyerState alone.
        EXPECT_EQ(post("gstin/validate", json{{"gstin", f.gstin}, {"b2c", f.b2c}}).body["buyerState"], f.state);
    }
}

// A GSTIN directory on loopback standing in for the real one.
class FakeGstinDirectory {
public:
    // Registers the /gstin handler before start. The handler runs on the server's thread, not the
    // test's.
    FakeGstinDirectory() {
        srv_.http().Get("/gstin", [this](const httplib::Request& req, httplib::Response& res) {
            const std::string gstin = req.get_param_value("gstin");
            {
                // The Authorization header is stored under the mutex, because the test reads it
                // from its own thread through auth().
                std::lock_guard<std::mutex> lock(mu_);
                auth_ = req.get_header_value("Authorization");
            }
            // The first two characters choose the reply: 29 gets a full record, 27 gets 404, and
            // anything else gets 503. The fetch tests expect found, not_found and unavailable for
            // these.
            if (gstin.rfind("29", 0) == 0) {
                res.set_content(R"({"legalName":"Nandi Stores Private Limited","tradeName":"Nandi Stores",)"
                                R"("type":"Regular","state":"Karnataka","status":"Active","address":"Plot 4, MG Road",)"
                                R"("pincode":"560001","source":"GSTN API ✓"})",
                                "application/json");
            } else if (gstin.rfind("27", 0) == 0) {
                res.status = 404;
            } else {
                res.status = 503;
            }
        });
        srv_.start();
    }
    // The full URL the server is given through the environment.
    std::string url() const { return srv_.origin() + "/gstin"; }
    std::string auth() {
        std::lock_guard<std::mutex> lock(mu_);
        return auth_;
    }

private:
    std::mutex mu_;
    std::string auth_;
    // Last: it stops serving before anything its handlers use goes.
    kovira::testing::LoopbackServer srv_;
};

TEST_F(InvoiceApi, GstinFetchWithoutADirectoryFallsBack) {
    start();
    // With no directory URL in the environment, the fetch still answers 200. It uppercases the
    // GSTIN and takes the state from its code, with found false and an empty name and address.
    const Answer a = post("gstin/fetch", json{{"gstin", "27abcde1234f1z5"}, {"side", "buyer"}});
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.body["found"], false);
    EXPECT_EQ(a.body["reason"], "not_configured");
    EXPECT_EQ(a.body["detail"], "GSTIN lookup is not configured on this server (KOVIRA_GSTIN_URL is not set).");
    EXPECT_EQ(a.body["gstin"], "27ABCDE1234F1Z5");
    EXPECT_EQ(a.body["name"], "");
    EXPECT_EQ(a.body["state"], "Maharashtra");
    EXPECT_EQ(a.body["address"], "");
    EXPECT_EQ(a.body["message"], "✅ Buyer details fetched");
    EXPECT_EQ(a.body["mark"], "✅ Valid GSTIN – Regular · State: Maharashtra | PAN: ABCDE1234F");
    EXPECT_EQ(post("gstin/fetch", json{{"gstin", "24ABCDE1234F1Z5"}, {"side", "seller"}}).body["state"], "");

    // A GSTIN shorter than 15 characters gets 400 with a warning effect shown for 3000 ms. A side
    // other than buyer or seller, or a GSTIN that is not a string, also gets 400.
    const Answer shortOne = post("gstin/fetch", json{{"gstin", "29ABC"}, {"side", "buyer"}});
    EXPECT_EQ(shortOne.status, 400);
    EXPECT_EQ(shortOne.body["error"]["message"], "Enter valid 15-digit GSTIN");
    EXPECT_EQ(shortOne.body["effects"][0]["type"], "warn");
    EXPECT_EQ(shortOne.body["effects"][0]["ms"], 3000);
    EXPECT_EQ(post("gstin/fetch", json{{"gstin", "29ABCDE1234F1Z5"}, {"side", "ship"}}).status, 400);
    EXPECT_EQ(post("gstin/fetch", json{{"gstin", json::array()}, {"side", "buyer"}}).status, 400);
}

TEST_F(InvoiceApi, GstinFetchAsksTheConfiguredDirectory) {
    FakeGstinDirectory fake;
    ::setenv("KOVIRA_GSTIN_URL", fake.url().c_str(), 1);
    ::setenv("KOVIRA_GSTIN_KEY", "directory-secret", 1);
    // The variables are set before start, because the server process inherits them when it starts.
    // They are removed right after, so later tests start without a directory.
    start();
    ::unsetenv("KOVIRA_GSTIN_URL");
    ::unsetenv("KOVIRA_GSTIN_KEY");

    const Answer found = post("gstin/fetch", json{{"gstin", "29ABCDE1234F1Z5"}, {"side", "buyer"}});
    ASSERT_EQ(found.status, 200) << found.body;
    // The key reaches the directory as a Bearer token but appears nowhere in the answer.
    EXPECT_EQ(fake.auth(), "Bearer directory-secret");
    EXPECT_EQ(found.body["found"], true);
    EXPECT_EQ(found.body["reason"], "");
    EXPECT_EQ(found.body["legalName"], "Nandi Stores Private Limited");
    EXPECT_EQ(found.body["tradeName"], "Nandi Stores");
    // When both names are present, name takes the legal name.
    EXPECT_EQ(found.body["name"], "Nandi Stores Private Limited");
    EXPECT_EQ(found.body["state"], "Karnataka");
    EXPECT_EQ(found.body["address"], "Plot 4, MG Road");
    EXPECT_EQ(found.body["source"], "GSTN API ✓");
    EXPECT_EQ(found.body["message"], "✅ Buyer details fetched for Nandi Stores Private Limited");
    EXPECT_EQ(kovira::jsonText(found.body).find("directory-secret"), std::string::npos);

    // A 404 from the directory still gives a 200 answer, with reason not_found and the state from
    // the code.
    const Answer missing = post("gstin/fetch", json{{"gstin", "27ABCDE1234F1Z5"}, {"side", "seller"}});
    EXPECT_EQ(missing.body["found"], false);
    EXPECT_EQ(missing.body["reason"], "not_found");
    EXPECT_EQ(missing.body["state"], "Maharashtra");
    EXPECT_EQ(missing.body["message"], "✅ Seller details fetched");
    // A 503 gives reason unavailable, with the HTTP status in the detail and the state still from
    // the code.
    const Answer down = post("gstin/fetch", json{{"gstin", "33AABCP1234R1ZC"}, {"side", "buyer"}});
    EXPECT_EQ(down.body["found"], false);
    EXPECT_EQ(down.body["reason"], "unavailable");
    EXPECT_EQ(down.body["detail"], "The GSTIN directory answered HTTP 503.");
    EXPECT_EQ(down.body["state"], "Tamil Nadu");
}

// An SEZ supply is saved, reopened and printed as one, and GSTR-1 files it in B2B as such.
TEST_F(InvoiceApi, SezSupplyKeepsItsTypeThroughSaveLoadPrintAndReturns) {
    start();
    json sez = b2bInvoice("INV-0007");
    sez["buyerGstin"] = "33ABCDE1234F1Z5";  // in the seller's own state: still IGST
    sez["supplyType"] = "sez_wpay";
    const Answer saved = post("inv/save", sez);
    ASSERT_EQ(saved.status, 200) << saved.body;
    EXPECT_EQ(saved.body["invoice"]["supplyType"], "sez_wpay");
    // IGST is charged and CGST is zero even though both parties share a state code.
    EXPECT_GT(saved.body["invoice"]["igst"].get<double>(), 0);
    EXPECT_EQ(saved.body["invoice"]["cgst"], 0);
    // Loading by invNo as well as by id finds the saved invoice.
    EXPECT_EQ(post("inv/load", json{{"invNo", "INV-0007"}}).body["invoice"]["supplyType"], "sez_wpay");
    const std::string html = post("print/saved", json{{"id", "INV-0007"}}).body.value("html", "");
    EXPECT_NE(html.find("Supply to SEZ unit / developer with payment of IGST."), std::string::npos);

    // The period holds the invoice's date, so the single B2B entry is this invoice, with its type
    // as GSTR-1 lists it.
    const json sections = post("gst/gstr1/sections", json{{"period", "jan-2026"}}).body;
    ASSERT_EQ(sections["b2b"].size(), 1u) << sections;
    EXPECT_EQ(sections["b2b"][0]["invType"], "SEWP");
}

TEST_F(InvoiceApi, SaveListAndOpenForEditing) {
    start();
    const Answer first = post("inv/save", b2bInvoice("INV-0001"));
    ASSERT_EQ(first.status, 200) << first.body;
    EXPECT_EQ(first.body["saved"], true);
    EXPECT_EQ(first.body["invoice"]["id"], "INV-0001");
    // The success toast is the last effect, with its type and display time.
    const json& toast = first.body["effects"].back();
    EXPECT_EQ(toast["text"], "💾 Invoice INV-0001 saved successfully!");
    EXPECT_EQ(toast["type"], "success");
    EXPECT_EQ(toast["ms"], 5000);

    // A B2C invoice with a 5-character GSTIN still saves. A warning toast comes first, then a
    // stock toast for its two rows, then the success toast.
    json consumer = b2bInvoice("INV-0002");
    consumer["buyerGstin"] = "33ABC";
    consumer["b2c"] = true;
    consumer["b2cIntra"] = false;
    const Answer second = post("inv/save", consumer);
    ASSERT_EQ(second.status, 200) << second.body;
    EXPECT_EQ(toastTexts(second.body), (json::array({"⚠️ GSTIN must be 15 characters (entered: 5) — verify before filing",
                                                    "Stock updated: 2 item(s) reduced from inventory",
                                                    "💾 Invoice INV-0002 saved successfully!"})));

    const json rows = list();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0]["invNo"], "INV-0002");  // newest first
    EXPECT_EQ(rows[1]["grand"], "₹2,007.00");
    EXPECT_EQ(rows[1]["paymentStatus"], "unpaid");

    // The lookup trims and uppercases the number. The answer gives the id to edit, the invoice, a
    // draft banner and a toast.
    const Answer opened = post("inv/load", json{{"invNo", " inv-0002 "}});
    ASSERT_EQ(opened.status, 200) << opened.body;
    EXPECT_EQ(opened.body["editingId"], "INV-0002");
    EXPECT_EQ(opened.body["invoice"]["b2c"], true);
    EXPECT_EQ(opened.body["invoice"]["b2cIntra"], false);
    EXPECT_EQ(opened.body["banner"]["title"], "✏️ Editing invoice INV-0002");
    EXPECT_EQ(opened.body["banner"]["state"], "draft");
    EXPECT_EQ(toastTexts(opened.body),
              json::array({"✅ Invoice INV-0002 loaded for editing — change anything, then Save Changes"}));

    // Saving the opened invoice under its own number updates it in place.
    json edited = opened.body["invoice"];
    // Sending id equal to editingId makes the save an edit of that invoice. It replaces the stored
    // one: replaced is true and the count stays 2.
    edited["buyerName"] = "Walk-in";
    edited["id"] = opened.body["editingId"];
    const Answer resaved = post("inv/save", edited);
    ASSERT_EQ(resaved.status, 200) << resaved.body;
    EXPECT_EQ(resaved.body["replaced"], true);
    const json after = list();
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[0]["buyerName"], "Walk-in");

    // An unknown id gets 404 with a message.
    const Answer missing = post("inv/load", json{{"id", "NOPE"}});
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body["error"]["message"],
              "Invoice not found — try re-opening the client in agent mode, then Open again");

    // The list and the security log are in the store, under the practice's keys.
    proc.kill(SIGKILL);
    auto store = kovira::platform::LocalStore::open(dir / "data" / "store.db");
    EXPECT_EQ(savedListKey(), "firm_inv_saved_list");
    EXPECT_EQ(store->listSize("firm_inv_saved_list"), 2u);
    // Three saves leave three audit entries, newest first. The entry at 0 is the edit that set the
    // buyer to Walk-in, made with nobody signed in.
    const json audit = store->getList("firm_audit_log");
    ASSERT_EQ(audit.size(), 3u);
    EXPECT_EQ(audit[0]["action"], "invoice_saved");
    EXPECT_EQ(audit[0]["user"], "anonymous");
    EXPECT_EQ(audit[0]["details"]["invNo"], "INV-0002");
    EXPECT_EQ(audit[0]["details"]["buyer"], "Walk-in");
}

TEST_F(InvoiceApi, BadInputGetsAClearMessageAndChangesNothing) {
    start();
    ASSERT_EQ(post("inv/save", b2bInvoice("INV-0001")).status, 200);
    // Taken once, so every failed save below can be compared against it to show nothing changed.
    const json before = storedInvoice("INV-0001");

    struct Case {
        const char* name;
        std::string body;
        int status;
        const char* code;
        const char* message;  // "" when only the code is checked
    };
    json nonNumeric = b2bInvoice("INV-0002");
    nonNumeric["rows"][0]["rate"] = "12a";
    // The number has 17 characters, one over the limit of 16 in the expected message.
    json tooLong = b2bInvoice("INV-2026-27-00001");
    // Spaces and lowercase normalize to the existing number. The save carries no id, so it counts
    // as a new invoice and clashes with 409 instead of replacing.
    json clash = b2bInvoice(" inv-0001 ");
    clash["buyerName"] = "Somebody Else";
    json rowsNotList = b2bInvoice("INV-0003");
    // A string where a list of lines is expected.
    rowsNotList["rows"] = "Widget";
    const Case cases[] = {
        {"malformed body", "{\"invNo\": ", 400, "bad_json", ""},
        {"lines not a list", kovira::jsonText(rowsNotList), 400, "bad_request", ""},
        {"non-numeric amount", kovira::jsonText(nonNumeric), 400, "invalid_input",
         "❌ Line 1: Rate must be a number (entered: 12a)"},
        {"17-character number", kovira::jsonText(tooLong), 400, "number_too_long",
         "❌ Invoice number can have at most 16 characters"},
        {"another invoice's number", kovira::jsonText(clash), 409, "number_clash", ""},
    };
    // Each case checks its status and code, the message where one is given, and a non-empty
    // message always. Then the list must still hold one invoice, and INV-0001 must be as before.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Answer a = post("inv/save", c.body);
        EXPECT_EQ(a.status, c.status) << a.body;
        EXPECT_EQ(a.body["error"]["code"], c.code);
        if (*c.message) {
            EXPECT_EQ(a.body["error"]["message"], c.message);
        }
        EXPECT_FALSE(a.body["error"]["message"].get<std::string>().empty());
        EXPECT_EQ(list().size(), 1u);
        EXPECT_EQ(storedInvoice("INV-0001"), before);
    }
    // The clash message begins with the number as sent after trimming, with its case kept.
    const Answer clashAnswer = post("inv/save", clash);
    EXPECT_EQ(clashAnswer.body["error"]["message"].get<std::string>().rfind("Invoice inv-0001 ALREADY EXISTS.", 0), 0u);

    // The form still paints with an unreadable amount and says what is wrong.
    const Answer calc = post("inv/calc", nonNumeric);
    // calc answers 200 with an error message on the unreadable rate, instead of refusing the
    // request.
    ASSERT_EQ(calc.status, 200);
    bool found = false;
    for (const auto& m : calc.body["messages"])
        found = found || (m["level"] == "error" && m["field"] == "rows[0].rate");
    EXPECT_TRUE(found);
}

TEST_F(InvoiceApi, ResaveKeepsWhatOtherOperationsAddedAndFiledInvoicesStayLocked) {
    // Seeds two invoices before the server starts. One is posted, with payment, IRN and
    // acknowledgement fields; the other is filed.
    seed(json::array({
        {{"id", "P-1"}, {"invNo", "P-1"}, {"invDate", "2026-01-05"}, {"buyerGstin", "29ABCDE1234F1Z5"},
         {"buyerName", "Buyer"}, {"posted", true}, {"paymentStatus", "partial"}, {"paidAmount", 1000},
         {"balanceDue", 1007}, {"irn", "IRN-XYZ"}, {"ackNo", "112233"}, {"ackDt", "2026-01-06 10:00:00"},
         {"signedQR", "SIGNED"}, {"rows", {{{"desc", "Widget"}, {"hsn", "8471"}, {"qty", 1}, {"rate", 2007}}}}},
        {{"id", "F-1"}, {"invNo", "F-1"}, {"filed", true}, {"filedArn", "AA3301260000001"},
         {"filedAt", "2026-02-11T00:00:00.000Z"}, {"buyerGstin", "29ABCDE1234F1Z5"},
         {"rows", {{{"desc", "Widget"}, {"qty", 1}, {"rate", 5}}}}},
    }));
    start();

    const Answer opened = post("inv/load", json{{"id", "P-1"}});
    ASSERT_EQ(opened.status, 200) << opened.body;
    EXPECT_EQ(opened.body["banner"]["state"], "posted");
    // The form drops the posting and the IRN before saving again.
    json form = opened.body["invoice"];
    form["id"] = "P-1";
    form["notes"] = "edited";
    form["posted"] = false;
    form["irn"] = "";
    const Answer saved = post("inv/save", form);
    ASSERT_EQ(saved.status, 200) << saved.body;
    // Nobody is signed in, so nobody holds the Accounting module: the edit cannot reach the books.
    EXPECT_EQ(saved.body["message"], "💾 Invoice P-1 saved successfully! · ⚠️ NOT posted (accounting disabled for this account)");
    // The stored invoice takes the edited notes but keeps the posting, payment, IRN and
    // acknowledgement fields it had.
    const json stored = storedInvoice("P-1");
    EXPECT_EQ(stored["notes"], "edited");
    EXPECT_EQ(stored["posted"], true);
    EXPECT_EQ(stored["paymentStatus"], "partial");
    EXPECT_EQ(stored["paidAmount"], 1000);
    EXPECT_EQ(stored["irn"], "IRN-XYZ");
    EXPECT_EQ(stored["signedQR"], "SIGNED");
    EXPECT_EQ(stored["ackNo"], "112233");

    const std::string filedText =
        "🔒 Invoice F-1 is marked FILED and cannot be edited. Issue a Credit/Debit Note for any correction.";
    json overFiled = b2bInvoice("F-1");
    // Saving over a filed invoice is refused with 409 and a toast shown for 7000 ms.
    const Answer refused = post("inv/save", overFiled);
    EXPECT_EQ(refused.status, 409);
    EXPECT_EQ(refused.body["error"]["message"], filedText);
    EXPECT_EQ(refused.body["effects"].back()["ms"], 7000);
    // Renumbering is refused too, because id points at the filed invoice.
    json renumbered = b2bInvoice("F-2");
    renumbered["id"] = "F-1";
    EXPECT_EQ(post("inv/save", renumbered).body["error"]["message"], filedText);
    // F-1 keeps its number, and the list keeps its two entries.
    EXPECT_EQ(storedInvoice("F-1")["invNo"], "F-1");
    EXPECT_EQ(list().size(), 2u);

    EXPECT_EQ(post("inv/load", json{{"id", "F-1"}}).body["banner"]["state"], "filed");
}

TEST_F(InvoiceApi, ZeroTotalIsSavedOnlyAfterTheQuestion) {
    start();
    // A row without qty or rate makes the total zero.
    json zero = b2bInvoice("Z-1");
    zero["rows"] = {{{"desc", "Free sample"}, {"hsn", "1234"}}};
    // The first save returns saved false with a confirm effect that carries the action and body to
    // resend. Nothing is stored yet.
    const Answer ask = post("inv/save", zero);
    ASSERT_EQ(ask.status, 200) << ask.body;
    EXPECT_EQ(ask.body["saved"], false);
    const json& confirm = ask.body["effects"][0];
    EXPECT_EQ(confirm["kind"], "confirm");
    EXPECT_EQ(confirm["text"], "Invoice total is ₹0. Save anyway?");
    EXPECT_EQ(confirm["repeat"]["action"], "save");
    EXPECT_TRUE(list().empty());
    // Resending that body with confirmed true saves the invoice.
    json again = confirm["repeat"]["body"];
    again["confirmed"] = true;
    EXPECT_EQ(post("inv/" + confirm["repeat"]["action"].get<std::string>(), again).body["saved"], true);
    EXPECT_EQ(list().size(), 1u);
}

TEST_F(InvoiceApi, CsvTemplateAndImport) {
    start();
    // The template is a download with a CSV content type and a named attachment.
    auto t = cli->Get("/api/inv/csv-template", headers());
    ASSERT_TRUE(t);
    EXPECT_EQ(t->status, 200);
    EXPECT_EQ(t->get_header_value("Content-Type"), "text/csv; charset=utf-8");
    EXPECT_NE(t->get_header_value("Content-Disposition").find("filename=\"invoice_import_template.csv\""),
              std::string::npos);
    // Keeps the session cookie from the template download for the import.
    keepCookie(t);

    // Two lines are appended to the template. The answer shows items 2 with "Nut, M8" at rows[1],
    // so the template body carries one importable line of its own. It also shows that a quoted
    // comma stays inside its field.
    const std::string csv = t->body +
                            "INV-0001,2026-04-01,,,,,,,,,,Buyer,,,,,,,goods,\"Nut, M8\",7318,2,Nos,5,,18\r\n"
                            "INV-0001,2026-04-01,,,,,,,,,,Buyer,,,,,,,goods,Broken,7318,two,Nos,5,,18\r\n";
    const Answer imp = post("inv/csv-import", json{{"csv", csv}, {"fileName", "sales.csv"}});
    ASSERT_EQ(imp.status, 200) << imp.body;
    EXPECT_EQ(imp.body["items"], 2);
    EXPECT_EQ(imp.body["invoice"]["rows"][1]["desc"], "Nut, M8");
    // An empty id marks the imported invoice as new, not as an edit.
    EXPECT_EQ(imp.body["invoice"]["id"], "");
    // The unreadable qty skips only that line, reported as row 4, with a warning toast ahead of
    // the success one.
    EXPECT_EQ(imp.body["skipped"], (json::array({{{"row", 4}, {"reason", "Qty must be a number (entered: two)"}}})));
    EXPECT_EQ(toastTexts(imp.body), (json::array({"⚠️ Row 4 skipped: Qty must be a number (entered: two)",
                                                 "✅ Invoice imported from sales.csv (2 item/s)"})));
    EXPECT_TRUE(list().empty());  // the import fills the form; saving is the user's step

    // A header with no data lines is refused with 400.
    const Answer empty = post("inv/csv-import", json{{"csv", kovira::csvLine({"Invoice No", "Description"})}});
    EXPECT_EQ(empty.status, 400);
    EXPECT_EQ(empty.body["error"]["message"], "❌ File is empty");
}

TEST_F(InvoiceApi, WorkbookDownload) {
    start();
    // The ping through post() stores a session cookie, which headers() then adds to the raw Post
    // below.
    post("platform/ping", json::object());
    auto r = cli->Post("/api/inv/workbook", headers(), kovira::jsonText(b2bInvoice("INV/25-26/001")), "application/json");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    EXPECT_EQ(r->get_header_value("Content-Type"), "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet");
    // Slashes in the invoice number become underscores and the invoice date is appended, in both
    // filename forms.
    EXPECT_EQ(r->get_header_value("Content-Disposition"),
              "attachment; filename=\"INV_25-26_001_2026-01-20.xlsx\"; filename*=UTF-8''INV_25-26_001_2026-01-20.xlsx");
    // An xlsx file is a ZIP archive, so the body starts with the ZIP local-header signature.
    EXPECT_EQ(r->body.substr(0, 4), std::string("PK\x03\x04", 4));
    // The body is binary, so the effects travel URI-encoded in a response header.
    const json effects = kovira::parseJson(uriDecode(r->get_header_value("X-Kovira-Effects")));
    EXPECT_EQ(effects[0]["text"], "✅ Invoice exported to Excel");

    json bad = b2bInvoice("X");
    bad["discount"] = "lots";
    // A bad amount is refused with 400 and a JSON error instead of a file.
    const Answer refused = post("inv/workbook", bad);
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body["error"]["message"], "❌ Discount must be a number (entered: lots)");
}

}  // namespace invoice_api_test
