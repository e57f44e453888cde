/*
 * Unpacks every member of a zip archive into a map from name to content. It finds the
 * end-of-central-directory record, walks each central directory entry, and follows the entry to
 * its local header to find where the data starts. Stored members are copied as they are. Every
 * other method is inflated as raw deflate into a buffer of the recorded uncompressed size.
 */
#include "zip_reader.hpp"

#include <zlib.h>

#include <cstdint>

namespace kovira::testing {

namespace {

uint32_t le(const std::string& s, size_t at, int bytes) {
    uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s.at(at + i));
    return v;
}

}  // namespace

std::map<std::string, std::string> unzip(const std::string& zip) {
    std::map<std::string, std::string> out;
    const size_t eocd = zip.rfind(std::string("PK\x05\x06", 4));
    if (eocd == std::string::npos) return out;
    // The total entry count sits at offset 10 of the end record, and the central directory's start
    // offset sits at 16.
    const uint32_t count = le(zip, eocd + 10, 2);
    size_t p = le(zip, eocd + 16, 4);
    for (uint32_t n = 0; n < count; ++n) {
        const uint32_t method = le(zip, p + 10, 2), csize = le(zip, p + 20, 4), usize = le(zip, p + 24, 4);
        const uint32_t nameLen = le(zip, p + 28, 2), extraLen = le(zip, p + 30, 2), commentLen = le(zip, p + 32, 2);
        const uint32_t local = le(zip, p + 42, 4);
        const std::string name = zip.substr(p + 46, nameLen);
        // The data begins after the 30-byte local header plus the local name and extra fields,
        // whose lengths can differ from those in the central entry.
        const size_t data = local + 30 + le(zip, local + 26, 2) + le(zip, local + 28, 2);
        std::string content;
        if (method == 0) {
            content = zip.substr(data, csize);
        } else {
            content.resize(usize);
            z_stream zs{};
            // Window bits of -15 select raw deflate with no zlib header, which is how zip stores
            // deflated data.
            inflateInit2(&zs, -15);
            zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zip.data() + data));
            zs.avail_in = csize;
            zs.next_out = reinterpret_cast<Bytef*>(content.data());
            zs.avail_out = usize;
            inflate(&zs, Z_FINISH);
            inflateEnd(&zs);
        }
        out[name] = content;
        // The next central entry follows the 46-byte fixed part and this entry's name, extra and
        // comment fields.
        p += 46 + nameLen + extraLen + commentLen;
    }
    return out;
}

}  // namespace kovira::testing
