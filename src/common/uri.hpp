#pragma once
// Percent-encoding of one URI component (a query value, a header's file name).
#include <string>
#include <string_view>

namespace kovira {

// Every byte outside A-Z a-z 0-9 - . _ ~ as %XX: what decodeURIComponent reads back, what a query
// value needs, and what a header's extended file name (RFC 5987) accepts.
std::string uriComponent(std::string_view s);

}  // namespace kovira
