/*
 * Packs and reads the web files compiled into the program and works out what the server sends with
 * them. Packing uses Brotli at maximum quality, and unpacking must give back exactly the recorded
 * size. Content types come from the file suffix. The bodies of inline script and style elements in
 * an HTML text are hashed for a content security policy.
 */
#include "shell/assets.hpp"

#include <brotli/decode.h>
#include <brotli/encode.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "common/hash.hpp"
#include "common/text.hpp"

namespace kovira::shell {

std::string brotliCompress(std::string_view raw) {
    size_t cap = BrotliEncoderMaxCompressedSize(raw.size());
    // When the library reports no bound, the buffer gets the input size plus 1024 bytes; output
    // that does not fit makes the encoder fail, and this throws.
    if (cap == 0) cap = raw.size() + 1024;
    std::string out(cap, '\0');
    size_t outSize = cap;
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, raw.size(),
                               reinterpret_cast<const uint8_t*>(raw.data()), &outSize,
                               reinterpret_cast<uint8_t*>(out.data())))
        throw std::runtime_error("brotli compression failed");
    out.resize(outSize);
    return out;
}

std::optional<std::string> brotliDecompress(std::string_view compressed, std::size_t expectedSize) {
    std::string out(expectedSize, '\0');
    size_t outSize = expectedSize;
    auto rc = BrotliDecoderDecompress(compressed.size(), reinterpret_cast<const uint8_t*>(compressed.data()), &outSize,
                                      reinterpret_cast<uint8_t*>(out.data()));
    // Only an exact size match is returned: a stream that decodes to fewer bytes, or needs more
    // room than expectedSize, counts as damaged.
    if (rc != BROTLI_DECODER_RESULT_SUCCESS || outSize != expectedSize) return std::nullopt;
    return out;
}

const char* contentTypeFor(std::string_view path) {
    struct Ext {
        std::string_view ext;
        const char* type;
    };
    static constexpr Ext table[] = {
        {".html", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".json", "application/json; charset=utf-8"},
        {".webmanifest", "application/manifest+json; charset=utf-8"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".ico", "image/x-icon"},
        {".jpg", "image/jpeg"},
        {".woff2", "font/woff2"},
        {".woff", "font/woff"},
        {".txt", "text/plain; charset=utf-8"},
        {".xml", "application/xml; charset=utf-8"},
        {".toml", "text/plain; charset=utf-8"},
    };
    // The first matching suffix wins. "a.woff2" still gets font/woff2 because ".woff" is not a
    // suffix of it.
    for (const auto& e : table)
        if (endsWith(path, e.ext)) return e.type;
    // Hosting rule files ("_headers", "_redirects") and anything unknown.
    return "text/plain; charset=utf-8";
}

namespace {

// Finds the next element `name` from `pos`; returns the opening tag text and the body between the tags.
bool nextElement(std::string_view html, std::string_view name, size_t& pos, std::string_view& tag,
                 std::string_view& body) {
    // The search runs on a lowered copy so "<SCRIPT>" is found too; its positions slice the
    // original text, so tag and body keep their case.
    std::string lower = toLower(html);
    std::string open = "<" + std::string(name);
    std::string close = "</" + std::string(name);
    while (true) {
        size_t start = lower.find(open, pos);
        if (start == std::string::npos) return false;
        char after = start + open.size() < lower.size() ? lower[start + open.size()] : '\0';
        // A name that only begins a longer one, such as "<scripts" or "<styles", is skipped and
        // the search resumes past it.
        if (!(after == '>' || std::isspace(static_cast<unsigned char>(after)))) {
            pos = start + open.size();
            continue;
        }
        size_t tagEnd = lower.find('>', start);
        if (tagEnd == std::string::npos) return false;
        // The body runs to the first closing tag after the opening tag's '>'. A missing '>' or
        // closing tag ends the scan for this name.
        size_t end = lower.find(close, tagEnd + 1);
        if (end == std::string::npos) return false;
        tag = html.substr(start, tagEnd + 1 - start);
        body = html.substr(tagEnd + 1, end - tagEnd - 1);
        pos = end + close.size();
        return true;
    }
}

bool hasSrcAttribute(std::string_view tag) {
    std::string t = toLower(tag);
    // Only a real src attribute counts: "src" preceded by whitespace, then optional spaces and
    // '='. `<script src = "a.js">` matches; `data-src="x"` does not, because '-' comes before it.
    for (size_t p = t.find("src"); p != std::string::npos; p = t.find("src", p + 1)) {
        char before = p > 0 ? t[p - 1] : ' ';
        size_t q = p + 3;
        while (q < t.size() && std::isspace(static_cast<unsigned char>(t[q]))) ++q;
        if (std::isspace(static_cast<unsigned char>(before)) && q < t.size() && t[q] == '=') return true;
    }
    return false;
}

}  // namespace

std::string inlineCspHashes(std::string_view html) {
    std::string out;
    // Script hashes come first, then style hashes, joined by single spaces; a text with neither
    // gives "".
    for (std::string_view name : {"script", "style"}) {
        size_t pos = 0;
        std::string_view tag, body;
        while (nextElement(html, name, pos, tag, body)) {
            if (name == "script" && hasSrcAttribute(tag)) continue;
            if (!out.empty()) out += ' ';
            out += cspHash(body);
        }
    }
    return out;
}

}  // namespace kovira::shell
