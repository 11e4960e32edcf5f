// The engine as the driver sees it, over the loop of turns.cpp; and a run
// of one transfer, for the index, fetched before the walk begins.

#include "fetch/fetch.h"
#include "fetch/turns.h"

namespace fetch {

static_assert(Engine::most == Turns::most);

Engine::Engine(const Settings& settings, int connections, const Origin& origin)
    : turns_(std::make_unique<Turns>(settings, connections, origin, true)) {}
Engine::~Engine() = default;

bool Engine::full() const { return turns_->full(); }
bool Engine::empty() const { return turns_->empty(); }
std::size_t Engine::size() const { return turns_->size(); }
Turn& Engine::at(std::size_t i) { return turns_->at(i); }
Turn& Engine::add() { return turns_->add(); }
int Engine::finish_first(const std::function<bool()>& more) { return turns_->finish_first(more); }
const Ending& Engine::ending() const { return turns_->ending(); }
void Engine::drop_first() { turns_->drop_first(); }
void Engine::put_aside(Turn& t) { turns_->put_aside(static_cast<Transfer&>(t)); }
bool Engine::stop_if_asked() { return turns_->stop_if_asked(); }

int download(const Settings& settings, const char* path, const Origin& origin, const char* localname,
             std::string& status, Ending& ending) {
    // A run of one turn: the transfer is current from the start.
    Turns one(settings, 1, origin);
    Transfer& t = one.add();
    t.job.path = path;
    t.job.localname = localname;
    const int result = one.finish_first(nullptr);
    if (result == run_ends) ending = one.ending();
    status = t.status;
    one.drop_first();
    return result;
}

}  // namespace fetch
