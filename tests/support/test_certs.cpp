/*
 * Makes the test certificates once per process by running a bash script in a forked child, then
 * wraps the resulting files as server transports. The first call of test_certs or trust_test_ca
 * triggers the work, and later calls reuse the same result.
 */
#include "support/test_certs.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace testsupport {

namespace {

// Runs the script that makes the certificates into `dir`; its output goes
// to a log there, shown when it fails.
bool make_certs(const TempDir& dir) {
    const std::string log = dir / "make.log";
    const pid_t pid = ::fork();
    if (pid < 0) return false;
    // The child ends with _exit when exec fails: a normal exit would run the static destructors
    // inherited from the parent and delete the directory it still uses. Status 127 then reaches
    // the parent as a failure.
    if (pid == 0) {
        const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd >= 0) {
            ::dup2(fd, 1);
            ::dup2(fd, 2);
        }
        ::execlp("bash", "bash", PLUMFETCH_TEST_CERTS_SCRIPT, dir.path().c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
    ADD_FAILURE() << "cannot make the test certificates:\n" << dir.read("make.log");
    return false;
}

TestCerts made_certs() {
    // Static because the returned paths point into it, and its destructor deletes the files.
    static const TempDir dir;  // for the process's whole life
    make_certs(dir);
    const auto tls = [](const std::string& base) {
        Transport t;
        t.cert = dir / (base + ".pem");
        t.key = dir / (base + ".key");
        return t;
    };
    return TestCerts{dir / "ca.pem", tls("good"), tls("other-name"), tls("expired"), tls("self-signed")};
}

}  // namespace

const TestCerts& test_certs() {
    static const TestCerts certs = made_certs();
    return certs;
}

std::string trust_test_ca() { return "SSL_CERT_FILE=" + test_certs().ca; }

}  // namespace testsupport
