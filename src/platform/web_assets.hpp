#pragma once
// The web files the application server publishes. The shell compiles them into the binary
// (shell/assets.hpp) and hands the server this table's lookups, so the server does not depend on it.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace kovira::platform {

struct EmbeddedAsset {
    const char* path;             // "/platform.html"
    const char* contentType;      // "text/html; charset=utf-8"
    const unsigned char* brotli;  // compressed bytes
    std::size_t brotliSize;
    std::size_t rawSize;
    const char* sha256Hex;        // of the uncompressed bytes, for ETags
    const char* cspHashes;        // space-separated "sha256-<base64>" of inline scripts and styles (HTML only)
};

struct WebAssets {
    // Exact path only; null when the file is not compiled in.
    std::function<const EmbeddedAsset*(std::string_view path)> find;
    // The uncompressed bytes of a file.
    std::function<std::string(const EmbeddedAsset&)> decompress;
    // For files served from a folder (--assets): the type by extension, and the hashes of the inline
    // scripts and styles of an HTML text.
    std::function<const char*(std::string_view path)> contentTypeFor;
    std::function<std::string(std::string_view html)> inlineCspHashes;
};

}  // namespace kovira::platform
