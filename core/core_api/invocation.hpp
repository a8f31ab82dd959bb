#pragma once
// What runs a Core API command: the context the session layer hands to a
// handler, the deferred computation a handler returns, and the opaque box
// that carries a command's decoded parameters from its decoder to its
// handler.

#include "base/json.hpp"
#include "base/record.hpp"
#include "protocol/error.hpp"

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace dovrel::core_api {

// A cancellation flag that can have children: a child reads as cancelled
// once it or any of its ancestors is cancelled. Copies share the flag.
class CancellationSignal {
public:
    CancellationSignal();

    CancellationSignal child() const;
    void cancel() const;
    bool is_cancelled() const;

private:
    struct State {
        std::atomic<bool> cancelled{false};
        std::shared_ptr<const State> parent;
    };
    explicit CancellationSignal(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

// Who is calling: the session the request belongs to.
struct CoreSessionContext {
    std::string sessionId;
    std::string clientId;
    record::TextSet capabilities;
};

struct CoreInvocationContext {
    CoreSessionContext session;
    std::chrono::steady_clock::time_point deadline;
    CancellationSignal cancellation;  // a child of the session's signal
};

// A deferred computation that ends with a value or a failure. Nothing runs
// until it is driven, once, on whichever thread drives it.
template <class R>
class CommandFuture {
public:
    using Outcome = std::expected<R, protocol::CoreFailure>;

    explicit CommandFuture(std::move_only_function<Outcome()> body) : body_(std::move(body)) {}

    static CommandFuture ready(Outcome outcome) {
        return CommandFuture([outcome = std::move(outcome)]() mutable { return std::move(outcome); });
    }

    Outcome drive() && { return body_(); }

private:
    std::move_only_function<Outcome()> body_;
};

// What a command's future ends with: its result as a JSON value (the
// `value` of the success envelope) or a failure.
using CoreCommandOutcome = std::expected<json::value, protocol::CoreFailure>;
using CoreCommandFuture = CommandFuture<json::value>;

// A command's decoded parameters, opened only as the type they were boxed
// as.
class CoreParamsBox {
public:
    CoreParamsBox() = default;

    template <class P>
    static CoreParamsBox hold(P params) {
        CoreParamsBox box;
        box.type_ = &type_tag<P>;
        box.value_ = std::make_shared<P>(std::move(params));
        return box;
    }

    // The parameters, or nothing when the box holds another type.
    template <class P>
    std::optional<P> open() && {
        if (type_ != &type_tag<P>) return std::nullopt;
        return std::move(*static_cast<P*>(value_.get()));
    }

private:
    template <class P>
    static constexpr char type_tag = 0;

    const void* type_ = nullptr;
    std::shared_ptr<void> value_;
};

// Turns a command's JSON input into its boxed parameters, or fails with
// `invalid_request` naming the problem.
using CoreCommandDecoder = std::function<std::expected<CoreParamsBox, protocol::CoreFailure>(const json::value& input)>;

// A command's handler: shared by every copy, callable any number of times
// from any thread; each call returns its own future at once.
class CoreCommandHandler {
public:
    using Fn = std::function<CoreCommandFuture(CoreInvocationContext, CoreParamsBox)>;

    CoreCommandHandler() = default;
    explicit CoreCommandHandler(Fn fn) : fn_(std::make_shared<const Fn>(std::move(fn))) {}

    CoreCommandFuture operator()(CoreInvocationContext context, CoreParamsBox params) const {
        return (*fn_)(std::move(context), std::move(params));
    }
    explicit operator bool() const { return fn_ && *fn_; }

private:
    std::shared_ptr<const Fn> fn_;
};

// Ends the process: a handler was given a box its own decoder did not make.
[[noreturn]] void params_type_mismatch();

}  // namespace dovrel::core_api
