// A run of one transfer: the index, fetched before the walk begins.

#include "fetch/fetch.h"
#include "fetch/turns.h"

namespace fetch {

int download(const Settings& settings, const char* path, const Origin& origin, const char* localname,
             const PartFile* part, std::string* status) {
    // A run of one turn: the transfer is current from the start.
    Turns one(settings, 1, origin);
    Transfer& t = one.add();
    t.job.path = path;
    t.job.localname = localname;
    t.job.has_part = part != nullptr;
    if (part != nullptr) t.job.part = *part;
    const int result = one.finish_first(nullptr);
    if (status != nullptr) *status = t.status;
    one.drop_first();
    return result;
}

}  // namespace fetch
