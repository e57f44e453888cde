#pragma once
// The web files compiled into the binary: Brotli bytes looked up by exact path.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/web_assets.hpp"

namespace kovira::shell {

using platform::EmbeddedAsset;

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

// The lookups of this table, as the application server takes them.
platform::WebAssets webAssets();

}  // namespace kovira::shell
