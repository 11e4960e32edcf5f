/*
 * The benchmark's yardstick: the least a client can do to move files from a
 * web server into local files over HTTP/1.1, one connection per file.
 *
 * For each line "URL [LOCALNAME]" of LIST it connects, sends a GET with
 * "Connection: close", reads the response header, writes the body bytes that
 * came with it, and then moves the rest of the body socket -> pipe -> file
 * with splice(2) in steps of 1 MiB until the server closes. The body never
 * passes through user space after the header block.
 *
 * Usage: splice_client LIST
 *   URL is http://A.B.C.D[:PORT]/path (numeric IPv4 only, no lookup).
 *   LOCALNAME defaults to the path without its leading "/"; missing parent
 *   folders are created.
 * Exits 0 when every file came with status 200, 1 otherwise (it stops at the
 * first failure).
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#define STEP (1 << 20)
#define HEAD_MAX 16384

static char head[HEAD_MAX + 1];

static void die(const char *what, const char *name) {
    fprintf(stderr, "splice_client: %s: %s: %s\n", name, what, errno ? strerror(errno) : "failed");
    exit(1);
}

static void write_all(int fd, const char *p, size_t n, const char *name) {
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            die("write", name);
        }
        p += w;
        n -= (size_t)w;
    }
}

/* Creates every missing folder on the way to NAME. */
static void make_parents(char *name) {
    for (char *s = strchr(name, '/'); s != NULL; s = strchr(s + 1, '/')) {
        *s = '\0';
        (void)mkdir(name, 0777);
        *s = '/';
    }
}

static int open_output(char *name) {
    int fd = open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0 && errno == ENOENT) {
        make_parents(name);
        fd = open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    }
    if (fd < 0) die("open", name);
    return fd;
}

/* Splits http://A.B.C.D[:PORT]/path; returns the path. */
static const char *split_url(const char *url, struct sockaddr_in *sa) {
    if (strncmp(url, "http://", 7) != 0) return NULL;
    const char *host = url + 7;
    size_t hl = strcspn(host, ":/");
    char hostbuf[64];
    if (hl == 0 || hl >= sizeof hostbuf) return NULL;
    memcpy(hostbuf, host, hl);
    hostbuf[hl] = '\0';
    memset(sa, 0, sizeof *sa);
    sa->sin_family = AF_INET;
    if (inet_pton(AF_INET, hostbuf, &sa->sin_addr) != 1) return NULL;
    const char *p = host + hl;
    long port = 80;
    if (*p == ':') {
        char *end;
        port = strtol(p + 1, &end, 10);
        if (port <= 0 || port > 65535) return NULL;
        p = end;
    }
    sa->sin_port = htons((unsigned short)port);
    return *p == '/' ? p : NULL;
}

static void fetch(const char *url, char *name, int pipefd[2]) {
    struct sockaddr_in sa;
    const char *path = split_url(url, &sa);
    if (path == NULL) {
        errno = 0;
        die("not a numeric http URL", url);
    }
    int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock < 0) die("socket", url);
    if (connect(sock, (struct sockaddr *)&sa, sizeof sa) < 0) die("connect", url);

    char req[4096];
    char host[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &sa.sin_addr, host, sizeof host);
    int rl = snprintf(req, sizeof req, "GET %s HTTP/1.1\r\nHost: %s:%u\r\nConnection: close\r\n\r\n",
                      path, host, (unsigned)ntohs(sa.sin_port));
    if (rl < 0 || (size_t)rl >= sizeof req) {
        errno = 0;
        die("URL too long", url);
    }
    write_all(sock, req, (size_t)rl, url);

    int fd = open_output(name);

    /* The header: read until the blank line that ends it. */
    size_t got = 0;
    char *end = NULL;
    while (end == NULL) {
        if (got == HEAD_MAX) {
            errno = 0;
            die("header too long", url);
        }
        ssize_t r = read(sock, head + got, HEAD_MAX - got);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) die("read", url);
        if (r == 0) {
            errno = 0;
            die("closed before the end of the header", url);
        }
        got += (size_t)r;
        head[got] = '\0';
        end = strstr(head, "\r\n\r\n");
    }
    if (strncmp(head, "HTTP/1.", 7) != 0 || strncmp(head + 8, " 200", 4) != 0) {
        errno = 0;
        die("status is not 200", url);
    }
    size_t header_len = (size_t)(end + 4 - head);
    *end = '\0';
    if (strcasestr(head, "\r\nTransfer-Encoding:") != NULL) {
        errno = 0;
        die("chunked bodies are not handled", url);
    }
    write_all(fd, head + header_len, got - header_len, name);

    /* The rest of the body, until the server closes. */
    for (;;) {
        ssize_t in = splice(sock, NULL, pipefd[1], NULL, STEP, SPLICE_F_MOVE | SPLICE_F_MORE);
        if (in == 0) break;
        if (in < 0) {
            if (errno == EINTR) continue;
            die("splice from socket", url);
        }
        while (in > 0) {
            ssize_t out = splice(pipefd[0], NULL, fd, NULL, (size_t)in, SPLICE_F_MOVE);
            if (out < 0) {
                if (errno == EINTR) continue;
                die("splice to file", name);
            }
            in -= out;
        }
    }
    if (close(fd) < 0) die("close", name);
    close(sock);
}

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "Usage: splice_client LIST\n");
        return 2;
    }
    FILE *list = fopen(argv[1], "re");
    if (list == NULL) {
        perror(argv[1]);
        return 2;
    }
    int pipefd[2];
    if (pipe2(pipefd, O_CLOEXEC) < 0) {
        perror("pipe2");
        return 1;
    }
    (void)fcntl(pipefd[1], F_SETPIPE_SZ, STEP);

    char line[4096];
    while (fgets(line, sizeof line, list) != NULL) {
        line[strcspn(line, "\r\n")] = '\0';
        char *url = line + strspn(line, " \t");
        if (*url == '\0' || *url == '#') continue;
        char *name = url + strcspn(url, " \t");
        if (*name != '\0') {
            *name++ = '\0';
            name += strspn(name, " \t");
        }
        if (*name == '\0') {
            /* The path without its leading "/". */
            struct sockaddr_in sa;
            const char *path = split_url(url, &sa);
            if (path == NULL) {
                errno = 0;
                die("not a numeric http URL", url);
            }
            name = (char *)path + 1;
        }
        fetch(url, name, pipefd);
    }
    fclose(list);
    return 0;
}
