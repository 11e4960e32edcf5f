// Plain HTTP through a proxy, the scripted server acting as the proxy: a
// login refused is told as the proxy's, an archive's answer forwarded is
// the archive's.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/run_tool.h"
#include "support/scripted_server.h"
#include "support/temp_dir.h"

namespace {

using testsupport::Reply;
using testsupport::ScriptedServer;
using testsupport::TempDir;
using testsupport::ToolOptions;
using testsupport::ToolResult;

constexpr char kMagic[] = "Px01Au";
// Never reached itself: every request goes to the proxy, naming it.
const std::string kArchive = "http://127.0.0.1:1";
const std::string kIndexUrl = kArchive + "/" + kMagic + "/index.txt";

struct ProxyAnswerCase {
    const char* why;
    bool password;       // the proxy URL carries user:password
    std::string fields;  // of the 401 or 407 answer to the index
    std::string status;  // its status line's code and reason
    int exit_code;       // 3: the proxy refused; 4: the archive's answer
};

TEST(ProxyAnswer, ALoginRefusedByTheProxyNamesTheProxy) {
    const std::string www = "WWW-Authenticate: Basic realm=\"archive\"\r\n";
    const std::vector<ProxyAnswerCase> cases{
        // What tinyproxy answers a wrong password with: its own 401, which
        // no proxy forwarded.
        {"a 401 without Via to a password", true,
         "Server: tinyproxy/1.11.1\r\nWWW-Authenticate: Basic realm=\"Tinyproxy\"\r\nConnection: close\r\n",
         "401 Unauthorized", 3},
        {"a 401 asking for the proxy's login", false, "Proxy-Authenticate: Basic realm=\"p\"\r\n" + www,
         "401 Unauthorized", 3},
        {"a 401 asking for no login", false, "", "401 Unauthorized", 3},
        {"a 407", true, "Proxy-Authenticate: Basic realm=\"p\"\r\n", "407 Proxy Authentication Required", 3},
        {"the archive's 401, forwarded", true, www + "Via: 1.1 proxy\r\n", "401 Unauthorized", 4},
        {"the archive's 401, no password given the proxy", false, www, "401 Unauthorized", 4},
    };
    for (const ProxyAnswerCase& c : cases) {
        SCOPED_TRACE(c.why);
        const std::string answer =
            "HTTP/1.0 " + c.status + "\r\n" + c.fields + "Content-Length: 4\r\n\r\nno.\n";
        ScriptedServer proxy({{kIndexUrl, Reply::Bytes(answer)}});
        TempDir dir;
        ToolOptions opt = testsupport::options_for(kArchive, dir.path());
        const std::string at = "127.0.0.1:" + std::to_string(proxy.port());
        opt.env = {"http_proxy=http://" + std::string(c.password ? "user:secret@" : "") + at};
        const ToolResult r = testsupport::run_tool({kMagic}, opt);
        EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
        EXPECT_EQ(testsupport::targets(proxy), std::vector<std::string>{kIndexUrl});
        const std::string refused = "proxy " + at + " refused the request: \"" + c.status + "\"\n";
        if (c.exit_code == 3) {
            EXPECT_NE(r.err.find(refused), std::string::npos) << r.err;
            EXPECT_EQ(r.err.find("Header return val"), std::string::npos) << r.err;
        } else {
            EXPECT_EQ(r.err, "Header return val \"401\"\n\n");
        }
        EXPECT_EQ(r.err.find("secret"), std::string::npos) << r.err;
    }
}

}  // namespace
