/*
 * Serves the web files compiled into the program. A generated table sorted by path is searched by
 * exact path, and an entry's Brotli bytes are unpacked to its raw size only when asked; webAssets
 * hands these lookups to the application server.
 */
#include "shell/assets.hpp"

#include <algorithm>
#include <stdexcept>

// Generated at build time from the staged web root.
namespace kovira::shell::generated {
extern const EmbeddedAsset kAssets[];
extern const std::size_t kAssetCount;
}  // namespace kovira::shell::generated

namespace kovira::shell {

std::span<const EmbeddedAsset> embeddedAssets() {
    return {generated::kAssets, generated::kAssetCount};
}

const EmbeddedAsset* findAsset(std::string_view path) {
    // The generator emits the table sorted by path.
    auto all = embeddedAssets();
    // The binary search needs the table in byte-wise string_view order; lower_bound finds the
    // first path not below the one sought, so equality is still checked.
    auto it = std::lower_bound(all.begin(), all.end(), path,
                               [](const EmbeddedAsset& a, std::string_view p) { return std::string_view(a.path) < p; });
    if (it != all.end() && std::string_view(it->path) == path) return &*it;
    return nullptr;
}

std::string decompressAsset(const EmbeddedAsset& a) {
    auto raw = brotliDecompress({reinterpret_cast<const char*>(a.brotli), a.brotliSize}, a.rawSize);
    if (!raw) throw std::runtime_error(std::string("embedded asset is damaged: ") + a.path);
    return *raw;
}

platform::WebAssets webAssets() {
    return {.find = findAsset, .decompress = decompressAsset, .contentTypeFor = contentTypeFor,
            .inlineCspHashes = inlineCspHashes};
}

}  // namespace kovira::shell
