#pragma once
// The web files compiled into the binary: Brotli bytes looked up by exact path.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kovira::shell {

struct EmbeddedAsset {
    const char* path;             // "/platform.html"
    const char* contentType;      // "text/html; charset=utf-8"
    const unsigned char* brotli;  // compressed bytes
    std::size_t brotliSize;
    std::size_t rawSize;
    const char* sha256Hex;        // of the uncompressed bytes, for ETags
    const char* cspHashes;        // space-separated "sha256-<base64>" of inline scripts and styles (HTML only)
};

std::span<const EmbeddedAsset> embeddedAssets();
// Exact match only: no case folding, no trailing-slash or index resolution.
const EmbeddedAsset* findAsset(std::string_view path);
// Throws std::runtime_error if the stored bytes do not decompress to rawSize bytes.
std::string decompressAsset(const EmbeddedAsset& asset);

std::string brotliCompress(std::string_view raw);
std::optional<std::string> brotliDecompress(std::string_view compressed, std::size_t expectedSize);
// Content type by file extension (".js" -> "text/javascript; charset=utf-8").
const char* contentTypeFor(std::string_view path);
// "sha256-<base64>" of every inline <script> (one without src) and <style> element of an HTML text.
std::string inlineCspHashes(std::string_view html);

}  // namespace kovira::shell
