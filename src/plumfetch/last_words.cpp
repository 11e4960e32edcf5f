// How a run that cannot go on ends: where it stopped and what to do, on a
// terminal; the report's last lines; the exit.

#include "plumfetch/last_words.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>

#include "fetch/fetch.h"
#include "plumfetch/account.h"
#include "plumfetch/cancel.h"
#include "plumfetch/report.h"
#include "plumfetch/run_state.h"

namespace plumfetch {

namespace {

// Set once the index is asked for: from then on a run that ends early says
// where it stopped.
bool armed = false;

// The report line of the file the walk is at: its name and URL, and what
// its transfer got so far.
FileReport stopped_report() {
    if (run.turn_now == nullptr) {
        FileReport f;
        f.name = run.account.at;
        f.url = run.account.at_url;
        return f;
    }
    return turn_report(*run.turn_now, run.account.at, run.account.at_url);
}

// HOST:PORT of `url`, as a message names a server.
std::string authority_of(const std::string& url) {
    fetch::Origin origin;
    const char* path = nullptr;
    if (url.empty()) return {};
    fetch::parseurl(url.c_str(), origin, path);
    const bool six = origin.host.find(':') != std::string::npos;
    return (six ? "[" + origin.host + "]" : origin.host) + ":" + std::to_string(origin.port);
}

// What a terminal is told to do after a fatal end it can help with.
std::string advice_for(const fetch::Ending& e) {
    if (e.cause == fetch::Cause::lookup) {
        if (run.built_in_archive == nullptr) {
            return "The archive's name in PLUMFETCH_ARCHIVE could not be found: check it.\n";
        }
        return std::string("No PLUMFETCH_ARCHIVE is set, so the built-in archive \"") +
               fetch::shown(run.built_in_archive) + "\" was tried: PLUMFETCH_ARCHIVE names the archive to fetch from.\n";
    }
    if (e.cause == fetch::Cause::proxy) {
        return "Check the proxy's URL, and the login in it, in https_proxy or http_proxy (no_proxy "
               "names the hosts reached without it).\n";
    }
    if (e.cause == fetch::Cause::in_a_row) {
        return std::to_string(fetch::most_failed_in_a_row) +
               " files failed one after another with none answered between, so the archive was asked for no "
               "more: it seems to fail for now.\n";
    }
    if (e.status == fetch::exit_network && e.err == ECONNREFUSED) {
        return e.message.rfind("proxy", 0) == 0
                   ? "Nothing takes connections at the proxy's address: check the proxy variables.\n"
                   : "Nothing takes connections at the archive's address: check PLUMFETCH_ARCHIVE, or whether the "
                     "archive is up.\n";
    }
    if (e.status == fetch::exit_local_file) {
        if (const std::string folder = run.unmade_now; !folder.empty()) {
            return "A folder of its name could not be made: " + folder + ".\n";
        }
    }
    if (e.status == fetch::exit_local_file && (e.err == ENOSPC || e.err == EDQUOT)) {
        return "The disk is full: make room, then run the same command again to continue.\n";
    }
    if (e.status == fetch::exit_local_file && (e.err == EACCES || e.err == EPERM || e.err == EROFS)) {
        return "Writing here was refused: run where you may write, or get the right to, then run the same "
               "command again to continue.\n";
    }
    // A certificate for another name or address is no matter of trust: no
    // CA named would make it the archive's.
    if (e.cause == fetch::Cause::certificate_name) {
        return "The archive's certificate is for another name: the archive's URL must use a name the "
               "certificate carries.\n";
    }
    if (e.cause == fetch::Cause::certificate_address) {
        return "The archive's certificate is not for this address: the archive's URL must use a name or "
               "address the certificate carries.\n";
    }
    if (e.cause != fetch::Cause::certificate && e.cause != fetch::Cause::certificate_issuer) return {};
    std::string advice =
        "If the archive's certificate comes from a CA of your own, name that CA's certificate with "
        "SSL_CERT_FILE (a file) or SSL_CERT_DIR (a folder of them).\n";
    // OpenSSL looks a CA up in such a folder by the hash of its name alone,
    // so a certificate merely copied there is never found.
    const char* folders = secure_getenv("SSL_CERT_DIR");
    if (e.cause == fetch::Cause::certificate_issuer && folders != nullptr && *folders != '\0') {
        std::string list = fetch::shown(folders);
        std::replace(list.begin(), list.end(), ':', ' ');  // OpenSSL's separator; rehash takes several
        advice += "SSL_CERT_DIR is set: OpenSSL finds the certificates in its folder only by their hashed names, "
                  "which \"openssl rehash " + list + "\" makes.\n";
    }
    return advice;
}

// A fatal end: the account on a terminal, and the report's last lines.
void last_words(const fetch::Ending& e) {
    Stopped stopped;
    stopped.rerun_helps = e.rerun_helps;
    if (e.status == fetch::exit_network) stopped.where = authority_of(run.account.at_url);
    tell_account(stopped, advice_for(e));
    if (!reporting()) return;
    std::optional<std::string> message;
    if (!e.message.empty()) message = e.message;
    if (run.account.walking) {
        FileReport f = stopped_report();
        f.result = "failed";
        f.message = message;
        f.rerun = e.rerun_helps;
        report_file(f);
        ++run.account.failed;
    }
    report_run({e.status, nullptr, message, e.rerun_helps});
}

}  // namespace

void arm_last_words() { armed = true; }


void end_run(const fetch::Ending& e) {
    if (e.signal != 0) stop_run(e.signal);
    if (armed) {
        armed = false;
        last_words(e);
    }
    std::exit(e.status);
}

void end_run(int status) { end_run(fetch::Ending{status, {}, fetch::Cause::other}); }


}  // namespace plumfetch
