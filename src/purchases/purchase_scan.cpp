/*
 * Turns a supplier's bill file into an AI provider request, and the provider's reply into the
 * purchase form's fields. scanMediaType and scanSizeRefusal judge the file's type and size, with
 * base64DecodedSize giving the size of an encoded upload. billScanRequest wraps the file with the
 * extraction instruction. scanFailureText gives "" for an answered reply, and readBillScan reads
 * that answer: it strips code fences, cuts out the first JSON object and maps its fields and items
 * onto form names and allowed choices. The helpers keep no state between calls.
 */
#include "purchases/purchase_scan.hpp"

#include <cctype>
#include <cmath>
#include <cstdio>

#include "common/money.hpp"
#include "common/text.hpp"
#include "purchases/purchase_save.hpp"

namespace kovira::purchases {

using platform::AiOutcome;
using platform::AiReply;
using platform::AiRequest;

namespace {

// The field names in this instruction are the keys readBillScan looks up in kFields and in each
// item, so renaming one here without changing it there leaves that field empty.
constexpr const char* kScanInstruction =
    "Extract all details from this purchase invoice. The supplier is the party that issued the invoice; the "
    "buyer is the party it is billed to. Include every line item. Return ONLY a JSON object with these fields:\n"
    "{\"supplierName\":\"\",\"supplierGstin\":\"\",\"supplierAddress\":\"\",\"supplierCity\":\"\",\"supplierState\":\"\","
    "\"billNo\":\"\",\"billDate\":\"YYYY-MM-DD\",\"buyerName\":\"\",\"buyerGstin\":\"\",\"buyerAddress\":\"\","
    "\"items\":[{\"description\":\"\",\"hsn\":\"\",\"qty\":0,\"unit\":\"\",\"rate\":0,\"gstRate\":18}],\"notes\":\"\"}\n"
    "gstRate is the GST percentage of the line. No explanations, no markdown.";

// A value as the form holds it: text trimmed; a number without a needless fraction.
std::string valueText(const json& obj, const char* key) {
    // A missing key or a non-object gives "", which the readers below treat as not given.
    if (!obj.is_object() || !obj.contains(key)) return {};
    const json& v = obj[key];
    if (v.is_string()) return trim(v.get<std::string>());
    // Integers come through whole, so a quantity of 3 stays "3" rather than "3.000000".
    if (v.is_number_integer()) return std::to_string(v.get<int64_t>());
    if (v.is_number()) {
        const double d = v.get<double>();
        if (!std::isfinite(d)) return {};
        // The value is printed to six decimals, then trailing zeros and a bare point are cut: 12.5
        // gives "12.500000" and then "12.5"; 3.0 gives "3." and then "3".
        std::string s = toFixed(d, 6);
        while (!s.empty() && s.back() == '0') s.pop_back();
        if (!s.empty() && s.back() == '.') s.pop_back();
        return s;
    }
    return {};
}

// The first brace-delimited object of a text, strings and nested braces respected; "" when none closes.
std::string firstObject(const std::string& s) {
    // Any text before the first brace, such as a sentence of explanation, is skipped.
    const size_t start = s.find('{');
    if (start == std::string::npos) return {};
    int depth = 0;
    bool inString = false, escaped = false;
    for (size_t i = start; i < s.size(); ++i) {
        const char c = s[i];
        // Inside a string, braces do not count and an escaped quote does not end it, so {"a":"}"}
        // is read whole.
        if (inString) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') inString = false;
            continue;
        }
        if (c == '"') inString = true;
        else if (c == '{') ++depth;
        else if (c == '}' && --depth == 0) return s.substr(start, i - start + 1);
    }
    // An object that never closes yields "", which readBillScan reports as an unparseable answer.
    return {};
}

std::string withoutFences(std::string s) {
    // The tagged fences are removed first; removing the bare fence first would leave "json" behind
    // as stray text.
    for (const char* fence : {"```json", "```JSON", "```"}) {
        for (size_t at; (at = s.find(fence)) != std::string::npos;) s.erase(at, std::string_view(fence).size());
    }
    return s;
}

// The first n characters of a text, never splitting a UTF-8 character.
std::string firstChars(const std::string& s, size_t n) {
    size_t i = 0, count = 0;
    while (i < s.size() && count < n) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        // The lead byte's high bits give the sequence length: 110xxxxx means two bytes, 1110xxxx
        // three, and any other byte at or above 0x80 four; each sequence counts as one character.
        i += c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : 4;
        ++count;
    }
    // A sequence cut short at the end of the text pushes i past the size, hence the min.
    return s.substr(0, std::min(i, s.size()));
}

}  // namespace

std::string scanMediaType(std::string_view fileName, std::string_view mediaType) {
    // The given media type decides whenever it is present; the extension is used only when the
    // type is empty, so "bill.pdf" sent as "application/octet-stream" gets "".
    const std::string type = toLower(trim(mediaType));
    const std::string name = toLower(trim(fileName));
    const auto ends = [&](std::string_view ext) {
        return name.size() >= ext.size() && name.compare(name.size() - ext.size(), ext.size(), ext) == 0;
    };
    if (type == "application/pdf" || (type.empty() && ends(".pdf"))) return "application/pdf";
    if (type == "image/jpeg" || type == "image/jpg" || (type.empty() && (ends(".jpg") || ends(".jpeg")))) return "image/jpeg";
    if (type == "image/png" || (type.empty() && ends(".png"))) return "image/png";
    if (type == "image/webp" || (type.empty() && ends(".webp"))) return "image/webp";
    return {};
}

size_t base64DecodedSize(std::string_view b64) {
    // Characters outside both base64 alphabets, such as '=' padding and line breaks, are not
    // counted; four counted characters stand for three bytes, so "QUJD" gives 3 and "QQ==" gives
    // 2*3/4 = 1.
    size_t chars = 0;
    for (char c : b64)
        if (std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || c == '-' || c == '_') ++chars;
    return chars * 3 / 4;
}

std::string scanSizeRefusal(size_t bytes) {
    // The limit is inclusive: a file of exactly kScanMaxBytes is accepted.
    if (bytes <= kScanMaxBytes) return {};
    char mb[32];
    // The size is shown in units of 1024*1024 bytes to one decimal, so 4,000,000 bytes reads
    // "3.8".
    std::snprintf(mb, sizeof mb, "%.1f", static_cast<double>(bytes) / (1024.0 * 1024.0));
    return std::string("❌ File too large (") + mb +
           " MB). The AI function accepts at most 6 MB per upload, and a file grows by a third when it is "
           "encoded for sending, so the file itself must stay under 3.5 MB. Use a phone photo (JPG) of the bill "
           "or a compressed PDF under 3 MB.";
}

AiRequest billScanRequest(const std::string& mediaType, const std::string& dataBase64) {
    AiRequest r;
    r.system = kScanSystem;
    r.model = kScanModel;
    r.maxTokens = kScanMaxTokens;
    const json source = {{"type", "base64"}, {"media_type", mediaType}, {"data", dataBase64}};
    // The file block comes first and the instruction text after it; a PDF is sent as a document
    // block and every other type as an image block.
    r.content = json::array({json{{"type", mediaType == "application/pdf" ? "document" : "image"}, {"source", source}},
                             json{{"type", "text"}, {"text", kScanInstruction}}});
    return r;
}

std::string scanFailureText(const AiReply& reply) {
    std::string reason;
    switch (reply.outcome) {
        case AiOutcome::Answered: return {};
        case AiOutcome::NotConfigured:
            reason = std::string(kScanNotConfigured) + "\n" + kScanNotConfiguredHint;
            break;
        case AiOutcome::HttpError:
            // A 413 gets the fixed advice to send a photo; any other status shows at most 200
            // characters of the body, cut on a character boundary.
            reason = reply.status == 413 ? std::string(kScanTooLargeUpstream)
                                         : "Server error " + std::to_string(reply.status) + ": " + firstChars(reply.body, 200);
            break;
        case AiOutcome::ProviderError:
        // Both provider-side failures report the reply's error text.
        case AiOutcome::Unreachable: reason = "AI error: " + reply.error; break;
    }
    return std::string(kScanFailed) + "\n" + reason;
}

ScanReading readBillScan(const std::string& answer) {
    ScanReading r;
    json j;
    const std::string obj = firstObject(withoutFences(answer));
    try {
        // A parse failure and a missing object both leave j non-object, so one error path covers
        // them; the error quotes the raw answer, not the extracted object.
        if (!obj.empty()) j = json::parse(obj);
    } catch (const std::exception&) {
        j = nullptr;
    }
    if (!j.is_object()) {
        r.error = std::string(kScanFailed) + "\nCould not parse AI response. AI said:\n" + firstChars(answer, 300);
        return r;
    }
    static const std::pair<const char*, const char*> kFields[] = {
        {"supplierName", "supName"},   {"supplierGstin", "supGstin"},   {"supplierAddress", "supAddr"},
        {"supplierCity", "supCity"},   {"supplierState", "supState"},   {"billNo", "billNo"},
        {"billDate", "billDate"},      {"notes", "notes"},              {"buyerName", "buyerName"},
        {"buyerGstin", "buyerGstin"},  {"buyerAddress", "buyerAddr"}};
    // Provider keys are renamed to the form's own names, so supplierAddress becomes supAddr; an
    // empty value is not written and the key stays absent from fields.
    for (const auto& [from, to] : kFields)
        if (std::string v = valueText(j, from); !v.empty()) r.fields[to] = v;

    if (j.contains("items") && j["items"].is_array()) {
        json rows = json::array();
        for (const auto& it : j["items"]) {
            if (!it.is_object()) continue;
            const std::string desc = valueText(it, "description");
            const std::string rate = valueText(it, "rate");
            const double rateNum = parseAmount(rate);
            // A line is kept when it has a description, or a rate that parses to a finite non-zero
            // amount; a row with only a quantity is dropped.
            if (desc.empty() && !(std::isfinite(rateNum) && rateNum != 0)) continue;
            json row = {{"desc", desc}, {"hsn", valueText(it, "hsn")}, {"subDesc", ""}};
            const std::string qty = valueText(it, "qty");
            // Quantity and rate keep the answer's text, and default to "1" and "0" when blank.
            row["qty"] = qty.empty() ? "1" : qty;
            row["rate"] = rate.empty() ? "0" : rate;
            std::string gst = "18", givenGst = valueText(it, "gstRate");
            // A trailing percent sign is removed, so "5%" matches the choice "5". A numeric 5.0
            // already arrives as "5" through valueText, but the text "5.0" matches no choice and
            // the line falls back to 18.
            if (!givenGst.empty() && givenGst.back() == '%') givenGst = trim(givenGst.substr(0, givenGst.size() - 1));
            for (const auto& g : billGstRates())
                if (givenGst == g) gst = g;
            row["gst"] = gst;
            std::string unit = billUnits().front();
            // The unit is compared in upper case with the form's choices; an unknown unit becomes
            // the first choice.
            const std::string given = toUpper(valueText(it, "unit"));
            for (const auto& u : billUnits())
                if (given == u) unit = u;
            row["unit"] = unit;
            rows.push_back(std::move(row));
        }
        // rows is written only when at least one line survived; otherwise fields has no rows key
        // and items stays 0.
        if (!rows.empty()) {
            r.items = static_cast<int>(rows.size());
            r.fields["rows"] = std::move(rows);
        }
    }
    // ok is true even when nothing was filled; only an unreadable answer counts as a failure.
    r.ok = true;
    return r;
}

std::string scanFilledMessage(int items) {
    // One item gives "1 item"; zero and every other count take the plural.
    return "✅ AI filled " + std::to_string(items) + (items == 1 ? " item" : " items") + " — please verify before saving";
}

}  // namespace kovira::purchases
