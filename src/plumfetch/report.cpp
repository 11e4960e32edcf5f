// The report's JSON lines, each written whole as soon as it is known.

#include "plumfetch/report.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include <nlohmann/json.hpp>

#include "fetch/fetch.h"
#include "plumfetch/run_state.h"

namespace plumfetch {

namespace {

int report_fd = -1;
dev_t report_dev = 0;  // the report file as the file system knows it
ino_t report_ino = 0;
std::int64_t opened_ns = 0;
std::string index_url;
std::optional<std::string> index_status;
int resumed = 0;  // file lines written as "resumed"

template <typename T>
nlohmann::ordered_json or_null(const std::optional<T>& v) {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

// Milliseconds are all a report needs; a float's long tail is noise. (By
// hand: std::round alone would make the tool load libm, half a MiB more
// resident at every start.) Seconds are never negative.
double rounded(double seconds) { return static_cast<double>(static_cast<std::int64_t>(seconds * 1000.0 + 0.5)) / 1000.0; }

// Names come from the server and may be any bytes: what is not UTF-8 is
// written as U+FFFD rather than breaking the line's JSON.
std::string line_of(const nlohmann::ordered_json& j) {
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void write_line(const std::string& line) {
    if (report_fd < 0) return;
    std::string text = line + "\n";
    // A report that can no longer be written is not worth ending the run for.
    if (fetch::xwrite(report_fd, text.data(), text.size()) != 0) {
        close(report_fd);
        report_fd = -1;
    }
}

}  // namespace

std::string open_report(const char* path) {
    if (*path == '\0') return "it names no file";
    const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd < 0) return std::strerror(errno);
    report_fd = fd;
    struct stat st {};
    if (fstat(fd, &st) == 0) {
        report_dev = st.st_dev;
        report_ino = st.st_ino;
    }
    opened_ns = fetch::now_ns();
    return {};
}

bool reporting() { return report_fd >= 0; }

bool is_report(const char* name) {
    if (report_fd < 0) return false;
    struct stat st {};
    return stat(name, &st) == 0 && st.st_dev == report_dev && st.st_ino == report_ino;
}

void begin_report(const std::string& url) {
    index_url = url;
    // A FIFO cannot be emptied, and needs not be.
    if (report_fd >= 0) (void)!ftruncate(report_fd, 0);
}

void report_index_status(const std::string& status) {
    if (!status.empty()) index_status = status;
}

std::string file_line(const FileReport& f) {
    nlohmann::ordered_json j;
    j["kind"] = "file";
    j["name"] = f.name;
    j["url"] = or_null(f.url);
    j["result"] = f.result;
    j["status"] = or_null(f.status);
    j["message"] = or_null(f.message);
    j["rerun"] = or_null(f.rerun);
    j["bytes"] = f.bytes;
    j["size"] = or_null(f.size);
    j["seconds"] = f.seconds ? nlohmann::ordered_json(rounded(*f.seconds)) : nlohmann::ordered_json(nullptr);
    return line_of(j);
}

void report_file(const FileReport& f) {
    if (std::strcmp(f.result, "resumed") == 0) ++resumed;
    write_line(file_line(f));
}

void report_run(const RunReport& r) {
    if (report_fd < 0) return;
    const Account& a = run.account;
    nlohmann::ordered_json j;
    j["kind"] = "run";
    j["status"] = r.status;
    j["signal"] = r.signal != nullptr ? nlohmann::ordered_json(r.signal) : nlohmann::ordered_json(nullptr);
    j["message"] = or_null(r.message);
    j["rerun"] = or_null(r.rerun);
    j["index_url"] = index_url;
    j["index_status"] = or_null(index_status);
    j["fetched"] = a.fetched - resumed;
    j["resumed"] = resumed;
    j["present"] = a.present;
    j["not_ok"] = a.not_ok;
    j["failed"] = a.failed;
    j["passed_over"] = a.passed_over;
    j["bytes"] = a.received;
    j["seconds"] = rounded(static_cast<double>(fetch::now_ns() - opened_ns) / 1e9);
    write_line(line_of(j));
    close(report_fd);
    report_fd = -1;
}

}  // namespace plumfetch
