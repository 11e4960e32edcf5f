#include "plumfetch/walk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "fetch/die.h"
#include "fetch/fetch.h"

namespace plumfetch {

namespace {

// Bytes that would break or alter a request line if sent as they are.
constexpr std::array<bool, 256> escaped_bytes = [] {
    std::array<bool, 256> table{};
    for (int c = 0; c < 256; ++c) table[c] = c <= 0x20 || c >= 0x7f;
    for (unsigned char c : std::string_view("\"#%<>?[\\]^`{|}")) table[c] = true;
    return table;
}();

bool needs_escape(unsigned char c) { return escaped_bytes[c]; }

// Marks the start and end of a transfer for the interrupt handler. The fence
// keeps the compiler from moving the name's stores past the mark.
void mark_transfer(std::sig_atomic_t under_way) {
    std::atomic_signal_fence(std::memory_order_seq_cst);
    run.transfer_under_way = under_way;
    std::atomic_signal_fence(std::memory_order_seq_cst);
}

}  // namespace

bool exists(const char* name) {
    const int fd = open(name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    close(fd);
    return true;
}

bool unsafe_line(const char* line) {
    if (line[0] == '\0' || line[0] == '/') return true;
    for (const char* part = line;;) {
        const char* slash = std::strchr(part, '/');
        const std::size_t len = slash != nullptr ? static_cast<std::size_t>(slash - part)
                                                 : std::strlen(part);
        if (len == 2 && part[0] == '.' && part[1] == '.') return true;
        if (slash == nullptr) return false;
        part = slash + 1;
    }
}

bool counted(const char* line) {
    if (run.checks == 0) return true;
    for (int i = 0; i < run.checks; ++i) {
        if (std::strstr(line, run.checklist[i]) != nullptr) return true;
    }
    return false;
}

bool selected(const char* line) {
    if (run.checks == 0) return true;
    for (int i = 0; i < run.checks; ++i) {
        const char* hit = std::strstr(line, run.checklist[i]);
        if (hit != nullptr && std::strcmp(hit, run.checklist[i]) == 0) return true;
    }
    return false;
}

bool compose_file_url(char (&url)[name_buffer_size], const char* prefix, const char* line) {
    static const char hex[] = "0123456789ABCDEF";
    std::size_t n = std::strlen(prefix);
    if (n >= name_buffer_size) return false;
    std::memcpy(url, prefix, n);
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(line); *p != '\0'; ++p) {
        const std::size_t need = needs_escape(*p) ? 3 : 1;
        if (n + need >= name_buffer_size) return false;
        if (need == 3) {
            url[n++] = '%';
            url[n++] = hex[*p >> 4];
            url[n++] = hex[*p & 0xf];
        } else {
            url[n++] = static_cast<char>(*p);
        }
    }
    url[n] = '\0';
    return true;
}

void walk(const char* prefix) {
    run.fp = std::fopen(run.indexfilename, "re");
    if (run.fp == nullptr) {
        std::fprintf(stderr, "Unable to open index file %s\n", run.indexfilename);
        fetch::die(fetch::exit_usage);
    }
    run.index_fd = fileno(run.fp);
    char* const line = run.inbuffer;

    while (std::fgets(line, name_buffer_size, run.fp) != nullptr) {
        if (counted(line)) ++run.totalfiles;
    }
    std::rewind(run.fp);

    char url[name_buffer_size];
    std::string host;
    std::uint16_t port = 0;
    const char* path = nullptr;
    while (std::fgets(line, name_buffer_size, run.fp) != nullptr) {
        const std::size_t len = std::strlen(line);
        if (len > 0 && line[len - 1] == '\n') line[len - 1] = '\0';
        if (unsafe_line(line)) continue;
        if (!compose_file_url(url, prefix, line)) {
            if (run.F_verbose >= 1) std::fprintf(stderr, "URL too long, passed over: %s\n", line);
            continue;
        }
        fetch::parseurl(url, host, port, path);

        // One directory level is made for every line that gets here, selected
        // or not; a failure (it exists, or its parent does not) is harmless.
        if (char* slash = std::strrchr(line, '/'); slash != nullptr) {
            *slash = '\0';
            mkdir(line, 0777);
            *slash = '/';
        }

        if (!selected(line)) continue;
        ++run.currentfile;
        if (exists(line)) {
            if (run.F_verbose >= 1) {
                std::printf("Skipping %s\n", line);
                std::fflush(stdout);
            }
            continue;
        }
        if (run.F_verbose >= 1) {
            std::printf("%s\n", url);
            std::fflush(stdout);
        }
        mark_transfer(1);
        const int result = fetch::download(path, host.c_str(), port, line);
        // An error page must not stand under the data file's name, where a
        // later run would skip it as present.
        if (result != 0) unlink(line);
        mark_transfer(0);
        // The run succeeds only when every transfer did.
        if (result != 0) run.result = result;
    }

    run.index_fd = -1;
    std::fclose(run.fp);
    run.fp = nullptr;
}

}  // namespace plumfetch
