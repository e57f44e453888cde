#pragma once
// Which filed returns close periods of the books in force. The workspace knows the identity; the rule of
// what a filing closes lives in gst/.
#include <vector>

#include "gst/filed_periods.hpp"

namespace kovira::platform {

class RequestContext;

// The GSTR-1 periods closed for the books this request works on. The books' own session (a client login,
// or nobody signed in on a folder kept without logins) counts every filing record held; a staff or agent
// session only those of the compliance client it resolves to (by the agent's client, the client's e-mail
// or the staff member's own), and none when it resolves to none. An unreadable filing record closes nothing.
std::vector<gst::FiledPeriod> filedPeriodsInForce(const RequestContext& ctx);

}  // namespace kovira::platform
