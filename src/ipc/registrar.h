#pragma once
// Declaring commands. One declaration per command: name, mode, parameters, body. Example:
//
//   using namespace tarnlex::ipc::params;
//   void register_git(ipc::Registrar& reg) {
//       reg.async("git_commit", args(str("projectPath"), str("message")),
//                 [](const std::string& project, const std::string& message) {
//                     return git::commit(project, message);      // Result<T> or Fallible<T>
//                 });
//       reg.sync("get_all_settings", args(shared<startup::AppState>("state")),
//                [](startup::AppState& state) { return database::get_all_settings(state); });
//       reg.sync("list_sessions", args(shared<startup::AppState>("state")), ...).command_errors();
//   }
//
// - sync: decodes and runs on the calling (main) thread; keep it short.
// - async: decodes on a runtime worker, then runs the body on the blocking pool, so a body may
//   block on files, processes, SQLite or git. async_deferred<R>: the body runs on a runtime worker
//   with a Pending<R> first and answers through it later, from any thread (for Asio work).
// - The body returns the value (raw bytes: ipc::Bytes), void, or an expected whose error is a
//   message string (Fallible<T>), an AppError or a CommandError. An AppError rejects with its
//   display text, or with the CommandError JSON text once the command says .command_errors().
// - Parameters come in declaration order; the first that fails rejects the call, the body does
//   not run. Kinds are in params.h; shared objects are borrowed as T&.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "ipc/answer.h"
#include "ipc/params.h"
#include "ipc/shared_objects.h"
#include "ipc/texts.h"

namespace tarnlex::ipc {

class Dispatcher;

namespace detail {

template <class P>
struct slot;
template <class T>
struct slot<Arg<T>> {
    using type = T;
};
template <class T>
struct slot<Shared<T>> {
    using type = T*;
};
template <class T>
struct slot<AppHandle<T>> {
    using type = T*;
};
template <>
struct slot<ViewParam> {
    using type = CallingView;
};
template <>
struct slot<WindowParam> {
    using type = CallingWindow;
};
template <class P>
using slot_t = typename slot<P>::type;

struct CallContext {
    const std::string& command;
    const Payload& args;
    const CallingView& view;
    const SharedObjects& shared;
};

// The value under key, or null when absent or (for an optional kind) null; error set when a
// required key is absent or the call carries raw bytes.
const nlohmann::json* find_arg(const CallContext& c, const std::string& key, bool optional, std::string& error);

template <class T>
bool obtain_into(const Arg<T>& a, const CallContext& c, std::optional<T>& out, std::string& error) {
    const nlohmann::json* value = find_arg(c, a.key, a.optional, error);
    if (!value) {
        if (!error.empty()) return false;
        out.emplace();  // an optional kind, absent or null
        return true;
    }
    auto r = a.decode(*value);
    if (!r) {
        error = texts::invalid_args(c.command, a.key, r.error());
        return false;
    }
    out.emplace(*std::move(r));
    return true;
}

template <class T>
bool obtain_into(const Shared<T>& s, const CallContext& c, std::optional<T*>& out, std::string& error) {
    if (T* object = c.shared.find<T>()) return out.emplace(object), true;
    error = texts::state_not_managed(c.command, s.key);
    return false;
}

template <class T>
bool obtain_into(const AppHandle<T>&, const CallContext& c, std::optional<T*>& out, std::string& error) {
    if (T* object = c.shared.find<T>()) return out.emplace(object), true;
    error = texts::state_not_managed(c.command, "app");
    return false;
}

bool obtain_into(const ViewParam&, const CallContext& c, std::optional<CallingView>& out, std::string& error);
bool obtain_into(const WindowParam&, const CallContext& c, std::optional<CallingWindow>& out, std::string& error);

// Borrowed objects are passed as references, decoded values are moved into the body.
template <class S>
decltype(auto) pass(S& s) {
    if constexpr (std::is_pointer_v<S>) return *s;
    else return std::move(s);
}

// The decoded parameters of one call.
struct Bundle {
    virtual ~Bundle() = default;
};

// What an arm needs of a command: obtain its parameters, run its body and answer. The arms
// themselves are compiled once (registrar.cpp); only this is made per command, which keeps
// the cost of 800 declarations down.
class Invoker {
public:
    virtual ~Invoker() = default;
    // The parameters in declaration order, or null with error set at the first that fails.
    virtual std::unique_ptr<Bundle> obtain(const CallContext& c, std::string& error) const = 0;
    // Runs the body and answers through responder (or hands it to the body's Pending).
    virtual void run(Bundle& bundle, Responder& responder, ErrorStyle style) const = 0;
};

// The obtaining half, shared by every command with the same parameter types.
template <class... P>
class Decoder : public Invoker {
public:
    explicit Decoder(std::tuple<P...> params) : params_(std::move(params)) {}
    const std::tuple<P...>& params() const { return params_; }

    struct Values final : Bundle {
        std::tuple<std::optional<slot_t<P>>...> slots;
    };

    std::unique_ptr<Bundle> obtain(const CallContext& c, std::string& error) const final {
        auto values = std::make_unique<Values>();
        bool ok = [&]<std::size_t... I>(std::index_sequence<I...>) {
            bool good = true;
            ((good = good && obtain_into(std::get<I>(params_), c, std::get<I>(values->slots), error)), ...);
            return good;
        }(std::index_sequence_for<P...>{});
        if (!ok) return nullptr;
        return values;
    }

protected:
    template <class F, class... Front>
    static decltype(auto) call(const F& fn, Bundle& bundle, Front&&... front) {
        auto& slots = static_cast<Values&>(bundle).slots;
        return [&]<std::size_t... I>(std::index_sequence<I...>) -> decltype(auto) {
            return std::invoke(fn, std::forward<Front>(front)..., pass(*std::get<I>(slots))...);
        }(std::index_sequence_for<P...>{});
    }

private:
    std::tuple<P...> params_;
};

template <class F, class... P>
using body_result_t = std::invoke_result_t<const F&, decltype(pass(std::declval<slot_t<P>&>()))...>;

// A body that returns its outcome.
template <class F, class... P>
class BodyInvoker final : public Decoder<P...> {
public:
    BodyInvoker(std::tuple<P...> params, F fn) : Decoder<P...>(std::move(params)), fn_(std::move(fn)) {}
    void run(Bundle& bundle, Responder& responder, ErrorStyle style) const override {
        if constexpr (std::is_void_v<body_result_t<F, P...>>) {
            Decoder<P...>::call(fn_, bundle);
            std::move(responder).resolve(nullptr);
        } else {
            answer(std::move(responder), Decoder<P...>::call(fn_, bundle), style);
        }
    }

private:
    F fn_;
};

// A body that answers later through its Pending<R>.
template <class R, class F, class... P>
class DeferredInvoker final : public Decoder<P...> {
public:
    DeferredInvoker(std::tuple<P...> params, F fn) : Decoder<P...>(std::move(params)), fn_(std::move(fn)) {}
    void run(Bundle& bundle, Responder& responder, ErrorStyle style) const override {
        Decoder<P...>::call(fn_, bundle, Pending<R>(std::move(responder), style));
    }

private:
    F fn_;
};

template <class... P>
std::vector<ParamSpec> specs_of(const std::tuple<P...>& params) {
    return std::apply([](const auto&... p) { return std::vector<ParamSpec>{p.spec()...}; }, params);
}

// The three arms, each over any command's Invoker.
Arm sync_arm(std::shared_ptr<const Invoker> invoker);
Arm async_arm(std::shared_ptr<const Invoker> invoker);
Arm deferred_arm(std::shared_ptr<const Invoker> invoker);

}  // namespace detail

// Returned by a declaration, to mark what differs from the defaults.
class Declared {
public:
    explicit Declared(Command& command) : command_(&command) {}
    // An AppError of this command rejects with the CommandError JSON text.
    Declared& command_errors() {
        command_->spec.errors = ErrorStyle::command_error;
        return *this;
    }

private:
    Command* command_;
};

class Registrar {
public:
    explicit Registrar(Dispatcher& dispatcher) : dispatcher_(dispatcher) {}

    template <class... P, class F>
    Declared sync(std::string name, std::tuple<P...> params, F fn) {
        using R = detail::body_result_t<F, P...>;
        auto specs = detail::specs_of(params);
        auto invoker = std::make_shared<const detail::BodyInvoker<F, P...>>(std::move(params), std::move(fn));
        return add(std::move(name), Mode::sync, reply_kind_of<R>, std::move(specs), detail::sync_arm(std::move(invoker)));
    }

    template <class... P, class F>
    Declared async(std::string name, std::tuple<P...> params, F fn) {
        using R = detail::body_result_t<F, P...>;
        auto specs = detail::specs_of(params);
        auto invoker = std::make_shared<const detail::BodyInvoker<F, P...>>(std::move(params), std::move(fn));
        return add(std::move(name), Mode::async, reply_kind_of<R>, std::move(specs), detail::async_arm(std::move(invoker)));
    }

    // The body is called as fn(Pending<R>, params...) on a runtime worker and must not block;
    // it answers later with std::move(pending).finish(outcome). R is a value type or an expected.
    template <class R, class... P, class F>
    Declared async_deferred(std::string name, std::tuple<P...> params, F fn) {
        auto specs = detail::specs_of(params);
        auto invoker = std::make_shared<const detail::DeferredInvoker<R, F, P...>>(std::move(params), std::move(fn));
        return add(std::move(name), Mode::async, reply_kind_of<R>, std::move(specs), detail::deferred_arm(std::move(invoker)));
    }

private:
    Declared add(std::string name, Mode mode, ReplyKind reply, std::vector<ParamSpec> params, Arm arm);
    Dispatcher& dispatcher_;
};

}  // namespace tarnlex::ipc
