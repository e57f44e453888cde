/*
 * Checks the embedded web-asset table against the files under the web root: each entry
 * decompresses to its file's exact bytes, lookup by that path returns the same entry, and the
 * embedded paths equal the regular files on disk. Also tests exact-match lookup, the CSP hash list
 * built from inline script and style bodies, and the Brotli round trip with a wrong expected size
 * and a damaged stream.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "shell/assets.hpp"

namespace fs = std::filesystem;
using namespace kovira::shell;

namespace {
// Binary mode keeps line endings unchanged, so the comparison is byte for byte.
std::string readAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}
}  // namespace

// Every deployed file is in the table and comes back byte for byte; nothing else is in it.
TEST(Assets, EveryEmbeddedPathDecompressesToItsSourceFile) {
    const fs::path root = KOVIRA_WEBROOT;
    std::set<std::string> onDisk;
    for (const auto& de : fs::recursive_directory_iterator(root))
        if (de.is_regular_file()) onDisk.insert("/" + fs::relative(de.path(), root).generic_string());

    std::set<std::string> embedded;
    for (const auto& a : embeddedAssets()) {
        embedded.insert(a.path);
        SCOPED_TRACE(a.path);
        std::string raw = decompressAsset(a);
        // substr(1) drops the leading "/" so the path joins under the root instead of replacing
        // it.
        EXPECT_EQ(raw, readAll(root / std::string(a.path).substr(1)));
        // Lookup must return the address of this table entry itself, not an equal copy.
        EXPECT_EQ(findAsset(a.path), &a);
    }
    EXPECT_EQ(embedded, onDisk);
    EXPECT_TRUE(embedded.count("/platform.html"));
    EXPECT_TRUE(embedded.count("/vendor/preact/preact.module.js"));
}

TEST(Assets, LookupIsExactPathOnly) {
    ASSERT_NE(findAsset("/platform.html"), nullptr);
    for (const char* p : {"/PLATFORM.HTML", "/Platform.html", "/platform", "/platform/", "/platform.html/",
                          "platform.html", "/", "", "/vendor", "/vendor/", "/nope.js", "/platform.htm"})
        EXPECT_EQ(findAsset(p), nullptr) << p;
}

TEST(Assets, CspHashesOfInlineScriptsAndStyles) {
    EXPECT_EQ(inlineCspHashes("<html><script>alert(1)</script></html>"),
              "sha256-bhHHL3z2vDgxUt0W3dWQOrprscmda2Y5pLsLg4GF+pI=");
    // Scripts with a src attribute have no inline body, so they add no hash and the list stays
    // empty.
    EXPECT_EQ(inlineCspHashes(R"(<script src="/x.js"></script><script type="module" src='/y.js'></script>)"), "");
    // A style element counts; a <scripts> lookalike does not.
    std::string both = inlineCspHashes("<SCRIPT>alert(1)</SCRIPT><scripts>x</scripts><style>b{}</style>");
    // The upper-case SCRIPT hashes the same body as the first case, so the list must begin with
    // that hash, a space, and then another sha256 entry.
    EXPECT_EQ(both.find("sha256-bhHHL3z2vDgxUt0W3dWQOrprscmda2Y5pLsLg4GF+pI= sha256-"), 0u) << both;
}

TEST(Assets, BrotliRoundTripAndDamageDetection) {
    std::string raw(100000, 'k');
    raw += "tail";
    std::string br = brotliCompress(raw);
    // 100,004 bytes of almost one repeated byte must shrink below 10,000.
    EXPECT_LT(br.size(), raw.size() / 10);
    EXPECT_EQ(brotliDecompress(br, raw.size()).value(), raw);
    // The expected size must match exactly; one byte short yields no value rather than a truncated
    // string.
    EXPECT_FALSE(brotliDecompress(br, raw.size() - 1).has_value());
    std::string broken = br;
    broken[broken.size() / 2] ^= 0x55;
    auto back = brotliDecompress(broken, raw.size());
    // Damage may be caught (no value) or decode to other bytes; only a silent identical result
    // fails.
    EXPECT_TRUE(!back || *back != raw);
}
