// Fatal ends: the driver's last words, then the exit.

#include "fetch/die.h"

#include <cstdlib>

namespace fetch {

namespace {

void (*last_words)(const Ending&) = nullptr;  // the driver's, said once

}  // namespace

void die(int status) { die(Ending{status, {}, Cause::other}); }

void die(const Ending& ending) {
    if (void (*words)(const Ending&) = last_words; words != nullptr) {
        last_words = nullptr;
        words(ending);
    }
    std::exit(ending.status);
}

void set_last_words(void (*words)(const Ending& ending)) { last_words = words; }

}  // namespace fetch
