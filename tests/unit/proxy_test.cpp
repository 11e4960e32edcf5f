// A proxy as the environment names it, read without a socket: its URL, the
// hosts no_proxy exempts, the URL as it may be shown, the requests that go
// to it and its answer to CONNECT.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fetch/http/request.h"
#include "fetch/net/proxy.h"
#include "fetch/net/tunnel.h"

namespace {

using fetch::Proxy;

TEST(ProxyUrl, ReadIntoHostPortAndLogin) {
    struct Case {
        const char* url;
        const char* host;
        int port;
        const char* auth;  // base64 of "user:password"
    };
    const std::vector<Case> cases{
        {"http://proxy.example.org:3128", "proxy.example.org", 3128, ""},
        {"http://proxy.example.org:3128/", "proxy.example.org", 3128, ""},
        {"proxy.example.org:8080", "proxy.example.org", 8080, ""},
        {"HTTP://10.0.0.1", "10.0.0.1", 1080, ""},
        {"http://[::1]:3128", "::1", 3128, ""},
        {"http://user:secret@127.0.0.1:3128", "127.0.0.1", 3128, "dXNlcjpzZWNyZXQ="},
        {"http://us%40er:p%3Ass@h:1", "h", 1, "dXNAZXI6cDpzcw=="},  // "us@er:p:ss"
        {"http://user@h:1", "h", 1, "dXNlcjo="},                     // "user:"
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        Proxy p;
        ASSERT_EQ(fetch::read_proxy(c.url, p), "");
        EXPECT_TRUE(p.on);
        EXPECT_EQ(p.host, c.host);
        EXPECT_EQ(p.port, c.port);
        EXPECT_EQ(p.auth, c.auth);
    }
    for (const char* bad : {"https://h:3128", "socks5://h", "http://:3128", "http://h:0", "http://h:65536",
                            "http://h:3x", "http://[::1", "http://u:%zz@h", "http://h h:1"}) {
        SCOPED_TRACE(bad);
        Proxy p;
        EXPECT_NE(fetch::read_proxy(bad, p), "");
        EXPECT_FALSE(p.on);
    }
}

TEST(ProxyUrl, APasswordIsNeverShown) {
    EXPECT_EQ(fetch::without_password("http://user:secret@h:3128/"), "http://user:***@h:3128/");
    EXPECT_EQ(fetch::without_password("user:secret@h:3128"), "user:***@h:3128");
    EXPECT_EQ(fetch::without_password("http://user@h:3128"), "http://user@h:3128");
    EXPECT_EQ(fetch::without_password("http://h:3128/a@b"), "http://h:3128/a@b");
}

TEST(NoProxy, NamesDomainsAddressesAndAll) {
    struct Case {
        const char* list;
        const char* host;
        bool bypassed;
    };
    const std::vector<Case> cases{
        {"*", "archive.example.org", true},
        {"archive.example.org", "ARCHIVE.example.org", true},
        {"example.org", "archive.example.org", true},
        {".example.org", "archive.example.org", true},
        {".example.org", "example.org", true},
        {"example.org", "badexample.org", false},
        {"other.org, example.org ", "a.example.org", true},
        {"127.0.0.1", "127.0.0.1", true},
        {"0.0.1", "127.0.0.1", false},  // an address only as a whole
        {"[::1]", "::1", true},
        {"", "archive.example.org", false},
        {",,", "archive.example.org", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.list) + " / " + c.host);
        EXPECT_EQ(fetch::proxy_bypassed(c.list, c.host), c.bypassed);
    }
}

TEST(ProxyRequests, TheWholeUrlToAProxyAndTheLoginToItAlone) {
    const fetch::Origin archive{false, "archive.example.org", 8080};
    Proxy proxy;
    ASSERT_EQ(fetch::read_proxy("http://user:secret@127.0.0.1:3128", proxy), "");
    std::string direct;
    std::string via;
    fetch::compose_request(direct, "/Ab12Cd/a.fits", archive, nullptr);
    fetch::compose_request(via, "/Ab12Cd/a.fits", archive, nullptr, &proxy);
    EXPECT_EQ(direct.substr(0, direct.find("\r\n")), "GET /Ab12Cd/a.fits HTTP/1.1");
    EXPECT_EQ(via.substr(0, via.find("\r\n")), "GET http://archive.example.org:8080/Ab12Cd/a.fits HTTP/1.1");
    EXPECT_NE(via.find("\r\nHost: archive.example.org:8080\r\n"), std::string::npos);
    EXPECT_NE(via.find("\r\nProxy-Authorization: Basic dXNlcjpzZWNyZXQ=\r\n"), std::string::npos);
    EXPECT_EQ(direct.find("Proxy-"), std::string::npos);

    fetch::Route tunnel;
    tunnel.archive = {true, "::1", 8443};
    tunnel.proxy = proxy;
    EXPECT_EQ(fetch::connect_request(tunnel),
              "CONNECT [::1]:8443 HTTP/1.1\r\nHost: [::1]:8443\r\nProxy-Authorization: Basic dXNlcjpzZWNyZXQ=\r\n"
              "User-Agent: Mozilla/4.0 (compatible; webhaul 1.93)\r\n\r\n");
}

TEST(ProxyRequests, TheAnswerToConnect) {
    using fetch::TunnelAnswer;
    struct Case {
        const char* why;
        std::string bytes;
        TunnelAnswer::Kind kind;
        std::string status;
    };
    const std::vector<Case> cases{
        {"open", "HTTP/1.0 200 Connection established\r\nProxy-agent: x\r\n\r\n", TunnelAnswer::open,
         "200 Connection established"},
        {"not whole yet", "HTTP/1.1 200 OK\r\n", TunnelAnswer::partial, ""},
        {"a login asked for", "HTTP/1.0 407 Proxy Authentication Required\r\n\r\n", TunnelAnswer::refused,
         "407 Proxy Authentication Required"},
        {"refused, its status shown safely", "HTTP/1.1 403 \x1b[2Jno\r\n\r\n", TunnelAnswer::refused,
         "403 \\x1B[2Jno"},
        {"not HTTP", "SSH-2.0-x\r\n\r\n", TunnelAnswer::unreadable, ""},
        {"no end in sight", "HTTP/1.1 200 OK\r\n" + std::string(20000, 'x'), TunnelAnswer::unreadable, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        const TunnelAnswer a = fetch::read_tunnel_answer(c.bytes);
        EXPECT_EQ(a.kind, c.kind);
        if (c.kind != TunnelAnswer::partial && c.kind != TunnelAnswer::unreadable) {
            EXPECT_EQ(a.status, c.status);
        }
    }
}

}  // namespace
