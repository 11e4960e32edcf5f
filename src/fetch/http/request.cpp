// The request of one exchange, as bytes: a GET for a file, or for the rest
// or a range of it, addressed to the archive or, whole, to a proxy.

#include "fetch/http/request.h"

#include <cstring>
#include <string>

namespace fetch {

std::string& append_authority(std::string& out, const Origin& origin, bool always_port) {
    const bool six = origin.host.find(':') != std::string::npos;
    out.append(six ? "[" : "").append(origin.host).append(six ? "]" : "");
    if (always_port || origin.port != (origin.tls ? 443 : 80)) out.append(":").append(std::to_string(origin.port));
    return out;
}

void compose_request(std::string& req, const char* path, const Origin& origin, const PartFile* resume,
                     const Proxy* via, bool keep) {
    req.clear();
    // One allocation at most: the fixed lines take about 130 bytes.
    req.reserve(160 + std::strlen(path) + origin.host.size() +
                (resume != nullptr ? 48 + resume->validator.size() : 0) +
                (via != nullptr ? 64 + origin.host.size() + via->auth.size() : 0));
    req.append("GET ");
    // A proxy is given the whole URL, which it asks the archive for.
    if (via != nullptr) append_authority(req.append("http://"), origin, false);
    req.append(path).append(" HTTP/1.1\r\n");
    req.append("Accept-Encoding: identity\r\n");
    if (!keep) req.append("Connection: close\r\n");
    append_authority(req.append("Host: "), origin, false).append("\r\n");
    req.append("User-Agent: Mozilla/4.0 (compatible; webhaul 1.93)\r\n");
    if (via != nullptr && !via->auth.empty()) {
        req.append("Proxy-Authorization: Basic ").append(via->auth).append("\r\n");
    }
    if (resume != nullptr) {
        req.append("Range: bytes=").append(std::to_string(resume->have)).append("-");
        if (resume->until >= 0) req.append(std::to_string(resume->until - 1));
        req.append("\r\n");
        req.append("If-Range: ").append(resume->validator).append("\r\n");
    }
    req.append("\r\n");
}

}  // namespace fetch
