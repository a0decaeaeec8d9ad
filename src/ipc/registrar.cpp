#include "ipc/registrar.h"

#include "core/log.h"
#include "ipc/dispatcher.h"
#include "ipc/runtime.h"

namespace tarnlex::ipc::detail {
namespace {

void log_body_failure(std::string_view command, std::string_view what) {
    core::log::error("tarnlex_lib::cmd_dispatch", "command {} threw: {}", command, what);
}

// Runs the body; a body that throws is answered with its text, unless it already answered.
void run_guarded(const Invoker& invoker, Bundle& bundle, Responder& responder, const CommandSpec& spec) {
    try {
        invoker.run(bundle, responder, spec.errors);
    } catch (const std::exception& e) {
        auto what = json_error_text(e);
        log_body_failure(spec.name, what);
        if (responder) std::move(responder).reject(texts::body_failed(spec.name, what));
    } catch (...) {
        log_body_failure(spec.name, "unknown exception");
        if (responder) std::move(responder).reject(texts::body_failed(spec.name, "unknown exception"));
    }
}

// Obtains the parameters, or answers the first failure and gives null.
std::unique_ptr<Bundle> obtain_or_reject(const Invoker& invoker, Call& call, const SharedObjects& shared) {
    std::string error;
    std::unique_ptr<Bundle> bundle;
    try {
        bundle = invoker.obtain({call.command, call.args, call.view, shared}, error);
    } catch (const std::exception& e) {
        error = texts::body_failed(call.command, json_error_text(e));
    }
    if (!bundle) std::move(call.responder).reject(std::move(error));
    return bundle;
}

}  // namespace

const nlohmann::json* find_arg(const CallContext& c, const std::string& key, bool optional, std::string& error) {
    if (!std::holds_alternative<nlohmann::json>(c.args)) {
        error = texts::invalid_args(c.command, key, texts::bytes_payload(c.command, key));
        return nullptr;
    }
    const auto& object = std::get<nlohmann::json>(c.args);
    if (object.is_object()) {
        if (auto it = object.find(key); it != object.end() && !(optional && it->is_null())) return &*it;
    }
    if (!optional) error = texts::invalid_args(c.command, key, texts::missing_key(c.command, key));
    return nullptr;
}

bool obtain_into(const ViewParam&, const CallContext& c, std::optional<CallingView>& out, std::string&) {
    out.emplace(c.view);
    return true;
}

bool obtain_into(const WindowParam&, const CallContext& c, std::optional<CallingWindow>& out, std::string& error) {
    if (c.view.window_label.empty()) {
        error = std::string(texts::kNotWindowView);
        return false;
    }
    out.emplace(CallingWindow{c.view.window_label});
    return true;
}

// Decodes and runs on the calling (main) thread; answered before the dispatcher returns.
Arm sync_arm(std::shared_ptr<const Invoker> invoker) {
    return [invoker](const std::shared_ptr<const Command>& self, Call call, const std::shared_ptr<const SharedObjects>& shared) {
        auto bundle = obtain_or_reject(*invoker, call, *shared);
        if (bundle) run_guarded(*invoker, *bundle, call.responder, self->spec);
    };
}

// Hands the whole call to a runtime task, which decodes, then runs the body on the blocking pool.
Arm async_arm(std::shared_ptr<const Invoker> invoker) {
    return [invoker](const std::shared_ptr<const Command>& self, Call call, const std::shared_ptr<const SharedObjects>& shared) {
        spawn([invoker, self, shared, call = std::move(call)]() mutable {
            auto bundle = obtain_or_reject(*invoker, call, *shared);
            if (!bundle) return;
            spawn_blocking([invoker, self, bundle = std::move(bundle), responder = std::move(call.responder)]() mutable {
                run_guarded(*invoker, *bundle, responder, self->spec);
            });
        });
    };
}

// Decodes on a runtime task and calls the body there with its Pending.
Arm deferred_arm(std::shared_ptr<const Invoker> invoker) {
    return [invoker](const std::shared_ptr<const Command>& self, Call call, const std::shared_ptr<const SharedObjects>& shared) {
        spawn([invoker, self, shared, call = std::move(call)]() mutable {
            auto bundle = obtain_or_reject(*invoker, call, *shared);
            if (bundle) run_guarded(*invoker, *bundle, call.responder, self->spec);
        });
    };
}

}  // namespace tarnlex::ipc::detail
