#include "fetch/die.h"

#include <cstdlib>

namespace fetch {

namespace {

void (*last_words)(int) = nullptr;  // the driver's, said once

}  // namespace

void die(int status) {
    if (void (*words)(int) = last_words; words != nullptr) {
        last_words = nullptr;
        words(status);
    }
    std::exit(status);
}

void set_last_words(void (*words)(int status)) { last_words = words; }

}  // namespace fetch
