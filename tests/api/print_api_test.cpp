// The printed-invoice actions on the real server, over loopback: the preview's theme and stored brand
// settings, a saved invoice's PDF markup with its e-invoice block, and the refusals.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <stdlib.h>

#include <filesystem>

#include "common/json.hpp"
#include "platform/local_store.hpp"
#include "platform/store_keys.hpp"
#include "api_client.hpp"
#include "server_process.hpp"

namespace fs = std::filesystem;
using kovira::json;

namespace print_api_test {

// Builds the key the server uses for a practice setting: an empty Scope, meaning nobody signed in,
// and a reader lambda that finds no raw value for any key it is asked about.
std::string practiceKey(std::string_view key) {
    return kovira::platform::storeKey(kovira::platform::Scope{}, key,
                                      [](std::string_view) { return std::optional<std::string>(); });
}

// A short PNG data URL, seeded under the older logo key and later sent as an e-sign image; every
// check compares it as text with what comes back.
const std::string kPng = "data:image/png;base64,iVBORw0KGgo=";

// One goods row, an ampersand in the seller name and a script tag as the buyer name, so each
// markup check can look for any raw script tag.
json invoiceForm(const std::string& number) {
    return json{{"invNo", number},
                {"invDate", "2026-01-20"},
                {"itemType", "goods"},
                {"sellerName", "Seller & Sons"},
                {"buyerName", "<script>alert(1)</script>"},
                {"rows", {{{"desc", "Widget"}, {"hsn", "8471"}, {"qty", "1"}, {"rate", "1000"}, {"gst", "18"}}}}};
}

class PrintApi : public ::testing::Test {
protected:
    kovira::testing::TempDir tmp{"api-print"};
    const fs::path dir = tmp.path;
    kovira::testing::ServerProcess proc;
    std::unique_ptr<kovira::testing::TestBrowser> browser;

    // Writes the store file directly before the server exists: one saved invoice with its IRN,
    // acknowledgement number and signed QR, the accent colour, and the logo under its older key.
    void SetUp() override {
        fs::create_directories(dir / "data");
        auto store = kovira::platform::LocalStore::open(dir / "data" / "store.db");
        auto txn = store->begin();
        json saved = invoiceForm("INV-0007");
        saved["id"] = "INV-0007";
        // The angle brackets let the saved print show that the IRN is escaped.
        saved["irn"] = "a1b2<c3>";
        saved["ackNo"] = "112010036563310";
        saved["signedQR"] = "eyJhbGciOi";
        txn.setList(practiceKey(kovira::platform::keys::kInvSavedList), json::array({saved}));
        txn.set(practiceKey(kovira::platform::keys::kInvColor), "#f59e0b");
        txn.set(practiceKey("inv_brand_logo"), kPng);  // an older copy, moved into the settings when shown
        ASSERT_TRUE(txn.commit().ok);
        // Drops the test's own handle on the store file before the server process opens the same
        // folder.
        store.reset();
        proc.start(dir / "data");
        browser = std::make_unique<kovira::testing::TestBrowser>(proc.port());
    }
    // SIGKILL ends the server without a shutdown; each test has its own temporary folder, so
    // nothing carries over to the next.
    void TearDown() override { proc.kill(SIGKILL); }

    // A status of 0 means no answer came back; the expectation records it and the pair is still
    // returned, so the test's own checks run.
    std::pair<int, json> post(const std::string& action, const json& body) {
        const kovira::testing::ApiAnswer a = browser->post(action, body);
        EXPECT_NE(a.status, 0) << action;
        return {a.status, a.body};
    }
};

TEST_F(PrintApi, PreviewTakesTheChosenThemeAndTheStoredBrandSettings) {
    auto [st, brand] = post("print/brand", json::object());
    ASSERT_EQ(st, 200);
    EXPECT_EQ(brand["color"], "#f59e0b");
    EXPECT_EQ(brand["logo"], kPng);  // migrated from the older key
    EXPECT_EQ(brand["themes"].size(), 6u);
    EXPECT_EQ(brand["showShipAlways"], true);

    json form = invoiceForm("INV-0001");
    auto [s1, pro] = post("inv/calc", form);
    ASSERT_EQ(s1, 200);
    const std::string html = pro["preview"];
    EXPECT_NE(html.find("inv-t-gst"), std::string::npos);  // Classic Pro unless the page chose another
    // The accent attribute carries the stored colour with a text colour beside it, and the logo is
    // inlined as its data URL.
    EXPECT_NE(html.find("data-acc=\"#f59e0b\" data-acc-tx=\"#111827\""), std::string::npos);
    EXPECT_NE(html.find("<img class=\"gp-logo\" src=\"" + kPng + "\""), std::string::npos);
    EXPECT_EQ(html.find("<script"), std::string::npos);

    form["theme"] = "modern";
    EXPECT_NE(post("inv/calc", form).second["preview"].get<std::string>().find("inv-t-modern"), std::string::npos);
    // A theme that is no known name falls back to the classic theme, not the default one, and its
    // quote and tag do not reach the markup.
    form["theme"] = "\"><script>";
    const std::string other = post("inv/calc", form).second["preview"];
    EXPECT_NE(other.find("inv-t-classic"), std::string::npos);
    EXPECT_EQ(other.find("<script"), std::string::npos);

    // The ship-to setting travels in the invoice settings.
    EXPECT_EQ(post("print/ship-always", json{{"on", false}}).second["showShipAlways"], false);
    // Once ship-always is off, the same form's preview no longer has a Ship To block.
    EXPECT_EQ(post("inv/calc", invoiceForm("INV-0001")).second["preview"].get<std::string>().find("Ship To"),
              std::string::npos);
}

TEST_F(PrintApi, SavedInvoiceRendersFromItsRecordWithTheEInvoiceBlock) {
    // The print is built from the stored record found by id, with the theme named in the body.
    auto [st, a] = post("print/saved", json{{"id", "INV-0007"}, {"theme", "luxury"}});
    ASSERT_EQ(st, 200);
    EXPECT_EQ(a["title"], "Invoice - INV-0007");
    EXPECT_EQ(a["pdfTitle"], "INV-0007");
    const std::string html = a["html"];
    EXPECT_NE(html.find("inv-t-luxury"), std::string::npos);
    EXPECT_NE(html.find("IRN: <code>a1b2&lt;c3&gt;</code>"), std::string::npos);
    EXPECT_NE(html.find("Ack No: 112010036563310"), std::string::npos);
    EXPECT_EQ(html.find("<script"), std::string::npos);
    // An id with no stored record is answered 404.
    EXPECT_EQ(post("print/saved", json{{"id", "NOPE-1"}}).first, 404);

    // The current form's print answer is the preview's markup.
    auto [s2, p] = post("print/invoice", invoiceForm(""));
    ASSERT_EQ(s2, 200);
    EXPECT_EQ(p["title"], "Invoice - Draft");
    EXPECT_EQ(p["pdfTitle"], "Invoice");
}

TEST_F(PrintApi, RefusalsOfColoursImagesEmptyDocumentsAndAddresses) {
    // A colour carrying extra CSS text is refused; a valid hex is stored lower-cased, and reset
    // returns the default colour.
    EXPECT_EQ(post("print/color", json{{"color", "#fff;background:url(x)"}}).first, 400);
    EXPECT_EQ(post("print/color", json{{"color", "#2563EB"}}).second["color"], "#2563eb");
    EXPECT_EQ(post("print/color", json{{"reset", true}}).second["color"], "#1f2937");

    // An SVG data URL is refused with the list of accepted kinds; the PNG is taken as the e-sign
    // image, and removing it leaves an empty string.
    auto [s1, img] = post("print/image", json{{"kind", "logo"}, {"dataUrl", "data:image/svg+xml;base64,PHN2Zz4="}});
    EXPECT_EQ(s1, 400);
    EXPECT_EQ(img["error"]["message"], "❌ Only a PNG, JPEG, GIF or WebP image can be used");
    auto [s2, ok] = post("print/image", json{{"kind", "esign"}, {"dataUrl", kPng}});
    EXPECT_EQ(s2, 200);
    EXPECT_EQ(ok["esign"], kPng);
    EXPECT_EQ(post("print/image-remove", json{{"kind", "esign"}}).second["esign"], "");

    // A generic export with only a file name has nothing to fill the document and is refused.
    auto [s3, none] = post("print/generic", json{{"fileName", "CN-2026-0001"}});
    EXPECT_EQ(s3, 400);
    EXPECT_EQ(none["error"]["message"], "Nothing to export — fill the form first");
    // A recipient holding a line break followed by another header line is refused with 400.
    EXPECT_EQ(post("print/email-send", json{{"to", "a@b.c\r\nBcc: x@y.z"}, {"subject", "s"}, {"message", "m"}}).first, 400);
}

}  // namespace print_api_test
