// The sales invoice actions on the real server, over loopback.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <filesystem>

#include "common/csv.hpp"
#include "common/json.hpp"
#include "platform/local_store.hpp"
#include "platform/store_keys.hpp"
#include "server_process.hpp"

namespace fs = std::filesystem;
using kovira::json;

namespace invoice_api_test {

struct Answer {
    int status = 0;
    json body;
};

// With nobody signed in the invoices live under the practice's namespace.
std::string savedListKey() {
    return kovira::platform::storeKey(kovira::platform::Scope{}, kovira::platform::keys::kInvSavedList,
                                      [](std::string_view) { return std::optional<std::string>(); });
}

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

std::string uriDecode(const std::string& s) {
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

class InvoiceApi : public ::testing::Test {
protected:
    fs::path dir;
    kovira::testing::ServerProcess proc;
    std::unique_ptr<httplib::Client> cli;
    std::string cookie;

    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "kovira-invapi-XXXXXX").string();
        dir = ::mkdtemp(tmpl.data());
    }
    void TearDown() override {
        proc.kill(SIGKILL);
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    // Saved invoices placed in the store before the server opens it.
    void seed(const json& invoices) {
        fs::create_directories(dir / "data");
        auto store = kovira::platform::LocalStore::open(dir / "data" / "store.db");
        auto txn = store->begin();
        txn.setList(savedListKey(), invoices);
        ASSERT_TRUE(txn.commit().ok);
    }

    void start() {
        proc.start(dir / "data");
        cli = std::make_unique<httplib::Client>("127.0.0.1", proc.port());
    }

    httplib::Headers headers() {
        httplib::Headers h = {{"X-Kovira-Request", "1"}};
        if (!cookie.empty()) h.emplace("Cookie", cookie);
        return h;
    }

    void keepCookie(const httplib::Result& r) {
        const std::string sc = r->get_header_value("Set-Cookie");
        if (!sc.empty()) cookie = sc.substr(0, sc.find(';'));
    }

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
    Answer post(const std::string& action, const json& body) { return post(action, kovira::jsonText(body)); }

    json list() { return post("inv/list", json::object()).body["invoices"]; }

    // The stored list as the page's open picker reads it, with each invoice in full.
    json storedInvoice(const std::string& id) { return post("inv/load", json{{"id", id}}).body["invoice"]; }
};

json toastTexts(const json& answer) {
    json t = json::array();
    for (const auto& e : answer.value("effects", json::array()))
        if (e["kind"] == "toast") t.push_back(e["text"]);
    return t;
}

TEST_F(InvoiceApi, CalcAnswersTheRecordTheFiguresAndTheMessages) {
    start();
    json body = b2bInvoice("INV-0001");
    body["seq"] = 41;
    body["b2c"] = false;
    body["rows"][1]["hsn"] = "84a";
    const Answer a = post("inv/calc", body);
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.body["seq"], 41);
    const json& inv = a.body["invoice"];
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
    bool buyerOk = false, hsnWarn = false;
    for (const auto& m : a.body["messages"]) {
        if (m["field"] == "buyerGstin")
            buyerOk = m["level"] == "ok" && m["text"] == "✅ Valid GSTIN – Regular · State: Karnataka | PAN: ABCDE1234F";
        if (m["field"] == "rows[1].hsn") hsnWarn = m["text"] == "HSN must be numeric";
    }
    EXPECT_TRUE(buyerOk) << a.body["messages"];
    EXPECT_TRUE(hsnWarn) << a.body["messages"];
    const std::string preview = a.body["preview"];
    EXPECT_NE(preview.find("Buyer &lt;Traders&gt;"), std::string::npos);
    EXPECT_EQ(preview.find("<Traders>"), std::string::npos);
    EXPECT_TRUE(list().empty());  // calculating stores nothing

    // A foreign export without a rate still paints, with the warning line.
    json ex = b2bInvoice("EXP-1");
    ex["isExport"] = true;
    ex["currency"] = "USD";
    const Answer e = post("inv/calc", ex);
    EXPECT_EQ(e.body["invoice"]["grand"], "$1,800.00");
    EXPECT_EQ(e.body["display"]["conversion"], "⚠ Enter the exchange rate to compute the INR value for GST & GSTR-1.");
}

TEST_F(InvoiceApi, GstinValidation) {
    start();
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
    EXPECT_EQ(post("gstin/validate", json{{"gstin", 33}}).status, 400);
}

TEST_F(InvoiceApi, SaveListAndOpenForEditing) {
    start();
    const Answer first = post("inv/save", b2bInvoice("INV-0001"));
    ASSERT_EQ(first.status, 200) << first.body;
    EXPECT_EQ(first.body["saved"], true);
    EXPECT_EQ(first.body["invoice"]["id"], "INV-0001");
    const json& toast = first.body["effects"].back();
    EXPECT_EQ(toast["text"], "💾 Invoice INV-0001 saved successfully!");
    EXPECT_EQ(toast["type"], "success");
    EXPECT_EQ(toast["ms"], 5000);

    json consumer = b2bInvoice("INV-0002");
    consumer["buyerGstin"] = "33ABC";
    consumer["b2c"] = true;
    consumer["b2cIntra"] = false;
    const Answer second = post("inv/save", consumer);
    ASSERT_EQ(second.status, 200) << second.body;
    EXPECT_EQ(toastTexts(second.body), (json::array({"⚠️ GSTIN must be 15 characters (entered: 5) — verify before filing",
                                                    "💾 Invoice INV-0002 saved successfully!"})));

    const json rows = list();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0]["invNo"], "INV-0002");  // newest first
    EXPECT_EQ(rows[1]["grand"], "₹2,007.00");
    EXPECT_EQ(rows[1]["paymentStatus"], "unpaid");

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
    edited["buyerName"] = "Walk-in";
    edited["id"] = opened.body["editingId"];
    const Answer resaved = post("inv/save", edited);
    ASSERT_EQ(resaved.status, 200) << resaved.body;
    EXPECT_EQ(resaved.body["replaced"], true);
    const json after = list();
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[0]["buyerName"], "Walk-in");

    const Answer missing = post("inv/load", json{{"id", "NOPE"}});
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body["error"]["message"],
              "Invoice not found — try re-opening the client in agent mode, then Open again");

    // The list and the security log are in the store, under the practice's keys.
    proc.kill(SIGKILL);
    auto store = kovira::platform::LocalStore::open(dir / "data" / "store.db");
    EXPECT_EQ(savedListKey(), "firm_inv_saved_list");
    EXPECT_EQ(store->listSize("firm_inv_saved_list"), 2u);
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
    json tooLong = b2bInvoice("INV-2026-27-00001");
    json clash = b2bInvoice(" inv-0001 ");
    clash["buyerName"] = "Somebody Else";
    json rowsNotList = b2bInvoice("INV-0003");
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
    const Answer clashAnswer = post("inv/save", clash);
    EXPECT_EQ(clashAnswer.body["error"]["message"].get<std::string>().rfind("Invoice inv-0001 ALREADY EXISTS.", 0), 0u);

    // The form still paints with an unreadable amount and says what is wrong.
    const Answer calc = post("inv/calc", nonNumeric);
    ASSERT_EQ(calc.status, 200);
    bool found = false;
    for (const auto& m : calc.body["messages"])
        found = found || (m["level"] == "error" && m["field"] == "rows[0].rate");
    EXPECT_TRUE(found);
}

TEST_F(InvoiceApi, ResaveKeepsWhatOtherOperationsAddedAndFiledInvoicesStayLocked) {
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
    json form = opened.body["invoice"];
    form["id"] = "P-1";
    form["notes"] = "edited";
    form["posted"] = false;
    form["irn"] = "";
    const Answer saved = post("inv/save", form);
    ASSERT_EQ(saved.status, 200) << saved.body;
    EXPECT_EQ(saved.body["message"], "💾 Invoice P-1 saved successfully! · ⚠️ re-post the invoice to update books");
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
    const Answer refused = post("inv/save", overFiled);
    EXPECT_EQ(refused.status, 409);
    EXPECT_EQ(refused.body["error"]["message"], filedText);
    EXPECT_EQ(refused.body["effects"].back()["ms"], 7000);
    json renumbered = b2bInvoice("F-2");
    renumbered["id"] = "F-1";
    EXPECT_EQ(post("inv/save", renumbered).body["error"]["message"], filedText);
    EXPECT_EQ(storedInvoice("F-1")["invNo"], "F-1");
    EXPECT_EQ(list().size(), 2u);

    EXPECT_EQ(post("inv/load", json{{"id", "F-1"}}).body["banner"]["state"], "filed");
}

TEST_F(InvoiceApi, ZeroTotalIsSavedOnlyAfterTheQuestion) {
    start();
    json zero = b2bInvoice("Z-1");
    zero["rows"] = {{{"desc", "Free sample"}, {"hsn", "1234"}}};
    const Answer ask = post("inv/save", zero);
    ASSERT_EQ(ask.status, 200) << ask.body;
    EXPECT_EQ(ask.body["saved"], false);
    const json& confirm = ask.body["effects"][0];
    EXPECT_EQ(confirm["kind"], "confirm");
    EXPECT_EQ(confirm["text"], "Invoice total is ₹0. Save anyway?");
    EXPECT_EQ(confirm["repeat"]["action"], "save");
    EXPECT_TRUE(list().empty());
    json again = confirm["repeat"]["body"];
    again["confirmed"] = true;
    EXPECT_EQ(post("inv/" + confirm["repeat"]["action"].get<std::string>(), again).body["saved"], true);
    EXPECT_EQ(list().size(), 1u);
}

TEST_F(InvoiceApi, CsvTemplateAndImport) {
    start();
    auto t = cli->Get("/api/inv/csv-template", headers());
    ASSERT_TRUE(t);
    EXPECT_EQ(t->status, 200);
    EXPECT_EQ(t->get_header_value("Content-Type"), "text/csv; charset=utf-8");
    EXPECT_NE(t->get_header_value("Content-Disposition").find("filename=\"invoice_import_template.csv\""),
              std::string::npos);
    keepCookie(t);

    const std::string csv = t->body +
                            "INV-0001,2026-04-01,,,,,,,,,,Buyer,,,,,,,goods,\"Nut, M8\",7318,2,Nos,5,,18\r\n"
                            "INV-0001,2026-04-01,,,,,,,,,,Buyer,,,,,,,goods,Broken,7318,two,Nos,5,,18\r\n";
    const Answer imp = post("inv/csv-import", json{{"csv", csv}, {"fileName", "sales.csv"}});
    ASSERT_EQ(imp.status, 200) << imp.body;
    EXPECT_EQ(imp.body["items"], 2);
    EXPECT_EQ(imp.body["invoice"]["rows"][1]["desc"], "Nut, M8");
    EXPECT_EQ(imp.body["invoice"]["id"], "");
    EXPECT_EQ(imp.body["skipped"], (json::array({{{"row", 4}, {"reason", "Qty must be a number (entered: two)"}}})));
    EXPECT_EQ(toastTexts(imp.body), (json::array({"⚠️ Row 4 skipped: Qty must be a number (entered: two)",
                                                 "✅ Invoice imported from sales.csv (2 item/s)"})));
    EXPECT_TRUE(list().empty());  // the import fills the form; saving is the user's step

    const Answer empty = post("inv/csv-import", json{{"csv", kovira::csvLine({"Invoice No", "Description"})}});
    EXPECT_EQ(empty.status, 400);
    EXPECT_EQ(empty.body["error"]["message"], "❌ File is empty");
}

TEST_F(InvoiceApi, WorkbookDownload) {
    start();
    post("platform/ping", json::object());
    auto r = cli->Post("/api/inv/workbook", headers(), kovira::jsonText(b2bInvoice("INV/25-26/001")), "application/json");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    EXPECT_EQ(r->get_header_value("Content-Type"), "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet");
    EXPECT_EQ(r->get_header_value("Content-Disposition"),
              "attachment; filename=\"INV_25-26_001_2026-01-20.xlsx\"; filename*=UTF-8''INV_25-26_001_2026-01-20.xlsx");
    EXPECT_EQ(r->body.substr(0, 4), std::string("PK\x03\x04", 4));
    const json effects = kovira::parseJson(uriDecode(r->get_header_value("X-Kovira-Effects")));
    EXPECT_EQ(effects[0]["text"], "✅ Invoice exported to Excel");

    json bad = b2bInvoice("X");
    bad["discount"] = "lots";
    const Answer refused = post("inv/workbook", bad);
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body["error"]["message"], "❌ Discount must be a number (entered: lots)");
}

TEST_F(InvoiceApi, PostingToAccountsIsRefusedUntilTheBooksExist) {
    start();
    const Answer a = post("inv/post", json{{"id", "INV-0001"}});
    EXPECT_EQ(a.status, 501);
    EXPECT_EQ(a.body["error"]["code"], "not_available");
}

}  // namespace invoice_api_test
