#pragma once

#include <string>

#include "support/scripted_server.h"

namespace testsupport {

// A throwaway CA and server certificates, made with the openssl command at
// the first call in a test process, in a folder removed when it ends. Each
// certificate comes as the Transport of a server that speaks TLS with it.
struct TestCerts {
    std::string ca;        // the CA's certificate
    Transport good;        // localhost, 127.0.0.1 and ::1, signed by the CA
    Transport other_name;  // other.example only, signed by the CA
    Transport expired;     // as good, expired since yesterday
    Transport self_signed;  // as good, signed by itself
};

const TestCerts& test_certs();

// The tool's environment entry that makes it trust the test CA.
std::string trust_test_ca();

}  // namespace testsupport
