// The command line read into the run's state.

#include "plumfetch/cmdline.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "fetch/fetch.h"
#include "plumfetch/last_words.h"
#include "plumfetch/run_state.h"

namespace plumfetch {

void usage() {
    std::fprintf(stderr,
                 "Usage:  %s Magic [options] \n"
                 "Options:\n"
                 "  -.fits          downloads all .fits files\n"
                 "  -o.fits         downloads all object files\n"
                 "  -f.fits         downloads all flat files\n"
                 "  -10009788o.fits downloads a specific object file\n"
                 "  -.s             downloads all spectra tables\n"
                 "  Use any of the file types to match downloads.\n"
                 "  Wildcards not permitted, use the stem to pattern match.\n"
                 "  Default is all file types.\n"
                 "  Example: plumfetch PqRsTu -s.fits -p.fits\n"
                 "  -h              help\n"
                 "  -q              quiet; don't print anything\n"
                 "  -v              verbose\n",
                 run.Progname);
    // Control must not come back from here: the 'h' case in parse_args() has no break, and its
    // check for a full pattern list relies on this call to keep the store after it in bounds.
    end_run(fetch::exit_usage);
}

// A null magic means none was given. The reason is told only on a terminal; elsewhere the usage
// text comes alone.
void refuse_magic(const char* magic) {
    if (isatty(STDERR_FILENO) != 0) {
        if (magic == nullptr) {
            std::fputs("No magic given: name the data set by its six letters or digits.\n", stderr);
        } else {
            std::fprintf(stderr, "The magic \"%s\" is not six letters or digits.\n", fetch::shown(magic).c_str());
        }
    }
    usage();
}

void parse_args(int argc, char** argv) {
    // An empty program name (what the kernel supplies for an empty argument
    // vector) counts as none.
    if (argc > 0 && argv[0] != nullptr && argv[0][0] != '\0') run.Progname = argv[0];
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (arg[0] != '-') {
            // The last argument without a dash wins: "A B" leaves B as the magic.
            run.magic = arg;
            continue;
        }
        // Only the character after the dash is looked at, so "-help" acts as "-h", and a pattern
        // beginning with h, q or v is taken as that option. A lone "-" falls to the default case
        // as an empty pattern.
        switch (arg[1]) {
        case 'h':
            usage();
        case 'q':
            run.settings.F_verbose = 0;
            // Order matters for verbosity but not for progress: "-q -v" ends with F_verbose 1 and
            // F_progress 0, while "-v -q" ends with both at 0.
            run.settings.F_progress = 0;
            break;
        case 'v':
            ++run.settings.F_verbose;
            break;
        default:
            if (run.checks == max_patterns) {
                // Off a terminal the words run into the usage text, as they always have.
                std::fprintf(stderr, "Maximum number of options (%d) exceeded.", max_patterns);
                if (isatty(STDERR_FILENO) != 0) std::fprintf(stderr, " At most %d patterns may be given.\n", max_patterns);
                usage();
            }
            // The dash is dropped: "-o.fits" is held as "o.fits".
            run.checklist[run.checks++] = arg + 1;
            break;
        }
    }
}

bool valid_magic(const char* magic) {
    // strlen needs a real string, so a null magic must be ruled out before this call.
    if (std::strlen(magic) != 6) return false;
    for (const char* p = magic; *p != '\0'; ++p) {
        const char c = *p;
        // Explicit ranges keep the test to ASCII whatever the locale: "PqRsTu" passes, "PqRs-u"
        // does not.
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!ok) return false;
    }
    return true;
}

}  // namespace plumfetch
