#pragma once
// Declaring commands. One declaration per command: name, mode, parameters, body. Example:
//
//   using namespace tarnlex::ipc::params;
//   void register_git(ipc::Registrar& reg) {
//       reg.async("git_commit", args(str("projectPath"), str("message")),
//                 [](const std::string& project, const std::string& message) {
//                     return git::commit(project, message);      // Result<T> or Fallible<T>
//                 });
//       reg.sync("get_all_settings", args(shared<app::AppState>("state")),
//                [](app::AppState& state) { return database::get_all_settings(state); });
//       reg.sync("list_sessions", args(shared<app::AppState>("state")), ...).command_errors();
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
#include "ipc/runtime.h"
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

template <class T>
Fallible<T> obtain(const Arg<T>& a, const CallContext& c) {
    if (!std::holds_alternative<nlohmann::json>(c.args))
        return std::unexpected(texts::invalid_args(c.command, a.key, texts::bytes_payload(c.command, a.key)));
    const auto& object = std::get<nlohmann::json>(c.args);
    const nlohmann::json* value = nullptr;
    if (object.is_object()) {
        auto it = object.find(a.key);
        if (it != object.end()) value = &*it;
    }
    if (value == nullptr || (a.optional && value->is_null())) {
        if (a.optional) return T{};
        return std::unexpected(texts::invalid_args(c.command, a.key, texts::missing_key(c.command, a.key)));
    }
    auto r = a.decode(*value);
    if (!r) return std::unexpected(texts::invalid_args(c.command, a.key, r.error()));
    return r;
}

template <class T>
Fallible<T*> obtain(const Shared<T>& s, const CallContext& c) {
    if (T* object = c.shared.find<T>()) return object;
    return std::unexpected(texts::state_not_managed(c.command, s.key));
}

template <class T>
Fallible<T*> obtain(const AppHandle<T>&, const CallContext& c) {
    if (T* object = c.shared.find<T>()) return object;
    return std::unexpected(texts::state_not_managed(c.command, "app"));
}

inline Fallible<CallingView> obtain(const ViewParam&, const CallContext& c) { return c.view; }

inline Fallible<CallingWindow> obtain(const WindowParam&, const CallContext& c) {
    if (c.view.window_label.empty()) return std::unexpected(std::string(texts::kNotWindowView));
    return CallingWindow{c.view.window_label};
}

template <class P>
bool obtain_into(const P& p, const CallContext& c, std::optional<slot_t<P>>& out, std::string& error) {
    auto r = obtain(p, c);
    if (!r) {
        error = std::move(r).error();
        return false;
    }
    out.emplace(*std::move(r));
    return true;
}

// Borrowed objects are passed as references, decoded values are moved into the body.
template <class S>
decltype(auto) pass(S& s) {
    if constexpr (std::is_pointer_v<S>) return *s;
    else return std::move(s);
}

template <class... P>
using Slots = std::tuple<std::optional<slot_t<P>>...>;

template <class F, class... P>
struct Body {
    std::tuple<P...> params;
    F fn;

    // Obtains every parameter in order, stopping at the first failure.
    bool obtain_all(const CallContext& c, Slots<P...>& slots, std::string& error) const {
        return [&]<std::size_t... I>(std::index_sequence<I...>) {
            bool ok = true;
            ((ok = ok && obtain_into(std::get<I>(params), c, std::get<I>(slots), error)), ...);
            return ok;
        }(std::index_sequence_for<P...>{});
    }

    template <class... Front>
    decltype(auto) invoke(Slots<P...>& slots, Front&&... front) const {
        return [&]<std::size_t... I>(std::index_sequence<I...>) -> decltype(auto) {
            return std::invoke(fn, std::forward<Front>(front)..., pass(*std::get<I>(slots))...);
        }(std::index_sequence_for<P...>{});
    }
};

template <class F, class... P>
using body_result_t = std::invoke_result_t<const F&, decltype(pass(std::declval<slot_t<P>&>()))...>;

void log_body_failure(std::string_view command, std::string_view what);

// Runs the body and answers with its outcome; a body that throws is answered with its text.
template <class F, class... P>
void run_body(const Body<F, P...>& body, const CommandSpec& spec, Responder responder, Slots<P...>& slots) {
    using R = body_result_t<F, P...>;
    try {
        if constexpr (std::is_void_v<R>) {
            body.invoke(slots);
            std::move(responder).resolve(nullptr);
        } else {
            answer(std::move(responder), body.invoke(slots), spec.errors);
        }
    } catch (const std::exception& e) {
        auto what = json_error_text(e);
        log_body_failure(spec.name, what);
        if (responder) std::move(responder).reject(texts::body_failed(spec.name, what));
    } catch (...) {
        log_body_failure(spec.name, "unknown exception");
        if (responder) std::move(responder).reject(texts::body_failed(spec.name, "unknown exception"));
    }
}

template <class... P>
std::vector<ParamSpec> specs_of(const std::tuple<P...>& params) {
    return std::apply([](const auto&... p) { return std::vector<ParamSpec>{p.spec()...}; }, params);
}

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
        auto body = std::make_shared<const detail::Body<F, P...>>(detail::Body<F, P...>{std::move(params), std::move(fn)});
        Arm arm = [body](const std::shared_ptr<const Command>& self, Call call, const std::shared_ptr<const SharedObjects>& shared) {
            detail::Slots<P...> slots;
            std::string error;
            if (!body->obtain_all({call.command, call.args, call.view, *shared}, slots, error)) {
                std::move(call.responder).reject(std::move(error));
                return;
            }
            detail::run_body(*body, self->spec, std::move(call.responder), slots);
        };
        return add(std::move(name), Mode::sync, reply_kind_of<R>, detail::specs_of(body->params), std::move(arm));
    }

    template <class... P, class F>
    Declared async(std::string name, std::tuple<P...> params, F fn) {
        using R = detail::body_result_t<F, P...>;
        auto body = std::make_shared<const detail::Body<F, P...>>(detail::Body<F, P...>{std::move(params), std::move(fn)});
        Arm arm = [body](const std::shared_ptr<const Command>& self, Call call, const std::shared_ptr<const SharedObjects>& shared) {
            spawn([body, self, shared, call = std::move(call)]() mutable {
                detail::Slots<P...> slots;
                std::string error;
                if (!body->obtain_all({call.command, call.args, call.view, *shared}, slots, error)) {
                    std::move(call.responder).reject(std::move(error));
                    return;
                }
                spawn_blocking([body, self, responder = std::move(call.responder), slots = std::move(slots)]() mutable {
                    detail::run_body(*body, self->spec, std::move(responder), slots);
                });
            });
        };
        return add(std::move(name), Mode::async, reply_kind_of<R>, detail::specs_of(body->params), std::move(arm));
    }

    // The body is called as fn(Pending<R>, params...) on a runtime worker and must not block;
    // it answers later with std::move(pending).finish(outcome). R is a value type or an expected.
    template <class R, class... P, class F>
    Declared async_deferred(std::string name, std::tuple<P...> params, F fn) {
        auto body = std::make_shared<const detail::Body<F, P...>>(detail::Body<F, P...>{std::move(params), std::move(fn)});
        Arm arm = [body](const std::shared_ptr<const Command>& self, Call call, const std::shared_ptr<const SharedObjects>& shared) {
            spawn([body, self, shared, call = std::move(call)]() mutable {
                detail::Slots<P...> slots;
                std::string error;
                if (!body->obtain_all({call.command, call.args, call.view, *shared}, slots, error)) {
                    std::move(call.responder).reject(std::move(error));
                    return;
                }
                try {
                    body->invoke(slots, Pending<R>(std::move(call.responder), self->spec.errors));
                } catch (const std::exception& e) {
                    // The Pending died with the body's frame and answered as dropped.
                    detail::log_body_failure(self->spec.name, e.what());
                }
            });
        };
        return add(std::move(name), Mode::async, reply_kind_of<R>, detail::specs_of(body->params), std::move(arm));
    }

private:
    Declared add(std::string name, Mode mode, ReplyKind reply, std::vector<ParamSpec> params, Arm arm);
    Dispatcher& dispatcher_;
};

}  // namespace tarnlex::ipc
