#include "core/core_api/invocation.hpp"

#include "base/log.hpp"

#include <cstdlib>

namespace dovrel::core_api {

CancellationSignal::CancellationSignal() : state_(std::make_shared<State>()) {}

CancellationSignal CancellationSignal::child() const {
    auto state = std::make_shared<State>();
    state->parent = state_;
    return CancellationSignal(std::move(state));
}

void CancellationSignal::cancel() const { state_->cancelled.store(true, std::memory_order_release); }

bool CancellationSignal::is_cancelled() const {
    for (const State* s = state_.get(); s; s = s->parent.get()) {
        if (s->cancelled.load(std::memory_order_acquire)) return true;
    }
    return false;
}

void params_type_mismatch() {
    log::error("registered decoder and handler parameter types agree");
    log::flush();
    std::abort();
}

}  // namespace dovrel::core_api
