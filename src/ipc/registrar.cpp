/*
 * Turns a declared command into something the dispatcher can run: its type-erased parameters and
 * body sit in one Invoker, wrapped by an arm that picks the thread. Registrar::add builds the arm
 * and hands the command over at declaration time. On each call the arm first obtains the
 * parameters into a Bundle, then runs the body on it; a failure in either step becomes a rejection
 * through the call's Responder. The Invoker is shared by all calls of its command and is const, so
 * per-call values live in the Bundle alone.
 */
#include "ipc/registrar.h"

#include "core/log.h"
#include "core/memory_release.h"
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
        // A deferred body has moved the responder into its Pending before it starts, so a throw
        // from it is logged above but not answered here.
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
        // The context only refers to the call's fields and the shared objects, so both must
        // outlive the obtaining. A decoder that throws leaves bundle null and so takes the same
        // rejection path as one that reports an error.
        bundle = invoker.obtain({call.command, call.args, call.view, shared}, error);
    } catch (const std::exception& e) {
        error = texts::body_failed(call.command, json_error_text(e));
    }
    // This uses up the responder, so a caller that gets null must stop without answering again.
    if (!bundle) std::move(call.responder).reject(std::move(error));
    return bundle;
}

// Decodes and runs on the calling (main) thread; answered before the dispatcher returns.
Arm sync_arm(std::shared_ptr<const Invoker> invoker) {
    return [invoker](const std::shared_ptr<const Command>& self, Call call, const std::shared_ptr<const SharedObjects>& shared) {
        auto bundle = obtain_or_reject(*invoker, call, *shared);
        if (bundle) run_guarded(*invoker, *bundle, call.responder, self->spec);
    };
}

// Hands the whole call to one task on the blocking pool, which decodes and runs the body: a
// runtime task first would add a thread's wake-up to every call.
Arm async_arm(std::shared_ptr<const Invoker> invoker) {
    return [invoker](const std::shared_ptr<const Command>& self, Call call, const std::shared_ptr<const SharedObjects>& shared) {
        // The arm returns before the task runs, so the task owns the call and holds shares in the
        // invoker, the command and the shared objects, into which borrowed slots point. It is
        // mutable because answering moves from call.responder.
        spawn_blocking([invoker, self, shared, call = std::move(call)]() mutable {
            auto bundle = obtain_or_reject(*invoker, call, *shared);
            if (!bundle) return;
            run_guarded(*invoker, *bundle, call.responder, self->spec);
            // The decoded values go first, so that their memory is already freed when the release
            // below runs.
            bundle.reset();
            // A body may have built and dropped a great deal (a long transcript read).
            core::release_freed_memory();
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

// A shared object or the application handle.
class BorrowedParam final : public Param {
public:
    BorrowedParam(ParamSpec spec, std::string missing, void* (*find)(const SharedObjects&))
        : spec_(std::move(spec)), missing_(std::move(missing)), find_(find) {}
    ParamSpec spec() const override { return spec_; }
    std::unique_ptr<Slot> obtain(const CallContext& c, std::string& error) const override {
        // The slot holds a bare pointer and owns nothing. It must be exactly SlotOf<void*>, since
        // the taker for shared objects casts to that type without a check.
        if (void* object = find_(c.shared)) return std::make_unique<SlotOf<void*>>(object);
        error = texts::state_not_managed(c.command, missing_);
        return nullptr;
    }

private:
    ParamSpec spec_;
    std::string missing_;
    void* (*find_)(const SharedObjects&);
};

class BorrowedPartParam final : public Param {
public:
    BorrowedPartParam(ParamSpec spec, std::string missing, std::string absent, void* (*find)(const SharedObjects&),
                      std::function<void*(void*)> part)
        : spec_(std::move(spec)), missing_(std::move(missing)), absent_(std::move(absent)), find_(find), part_(std::move(part)) {}
    ParamSpec spec() const override { return spec_; }
    std::unique_ptr<Slot> obtain(const CallContext& c, std::string& error) const override {
        void* object = find_(c.shared);
        // The getter behind part_ dereferences the object, so this test has to come first. The two
        // failures also read differently: an unregistered object is reported by its key, a missing
        // part by the declaration's own text.
        if (!object) {
            error = texts::state_not_managed(c.command, missing_);
            return nullptr;
        }
        if (void* part = part_(object)) return std::make_unique<SlotOf<void*>>(part);
        error = absent_;
        return nullptr;
    }

private:
    ParamSpec spec_;
    std::string missing_;
    std::string absent_;
    void* (*find_)(const SharedObjects&);
    std::function<void*(void*)> part_;
};

class ViewParamImpl final : public Param {
public:
    ParamSpec spec() const override { return ViewParam{}.spec(); }
    std::unique_ptr<Slot> obtain(const CallContext& c, std::string&) const override {
        return std::make_unique<SlotOf<CallingView>>(c.view);
    }
};

class WindowParamImpl final : public Param {
public:
    ParamSpec spec() const override { return WindowParam{}.spec(); }
    std::unique_ptr<Slot> obtain(const CallContext& c, std::string& error) const override {
        // An empty window label means the call did not come from a window's own view, so there is
        // no window to give the body.
        if (c.view.window_label.empty()) {
            error = std::string(texts::kNotWindowView);
            return nullptr;
        }
        return std::make_unique<SlotOf<CallingWindow>>(CallingWindow{c.view.window_label});
    }
};

}  // namespace

// These definitions match the extern templates in registrar.h; both sides expand the same list, so
// a kind cannot be declared there without being instantiated here.
#define TARNLEX_IPC_ARG_PARAM(T) \
    template class ArgParam<T>;     \
    template std::unique_ptr<const Param> erase(Arg<T>);
TARNLEX_IPC_BUILTIN_ARG_KINDS(TARNLEX_IPC_ARG_PARAM)
#undef TARNLEX_IPC_ARG_PARAM

std::unique_ptr<const Param> borrowed(ParamSpec spec, std::string missing, void* (*find)(const SharedObjects&)) {
    return std::make_unique<const BorrowedParam>(std::move(spec), std::move(missing), find);
}
std::unique_ptr<const Param> borrowed_part(ParamSpec spec, std::string missing, std::string absent,
                                           void* (*find)(const SharedObjects&), std::function<void*(void*)> part) {
    return std::make_unique<const BorrowedPartParam>(std::move(spec), std::move(missing), std::move(absent), find, std::move(part));
}
std::unique_ptr<const Param> erase(ViewParam) { return std::make_unique<const ViewParamImpl>(); }
std::unique_ptr<const Param> erase(WindowParam) { return std::make_unique<const WindowParamImpl>(); }

// Moves the pointers out of the caller's array, which is left holding nulls; unique_ptr elements
// cannot be copied.
Params params_of(std::span<std::unique_ptr<const Param>> erased) {
    return Params(std::make_move_iterator(erased.begin()), std::make_move_iterator(erased.end()));
}

Invoker::Invoker(Params params, Run run, const void* body, Destroy destroy)
    : params_(std::move(params)), run_(run), body_(body), destroy_(destroy) {}

Invoker::~Invoker() {
    // A body that captures nothing comes with a null destroy, as there is no heap object to end.
    if (destroy_) destroy_(body_);
}

std::unique_ptr<const Invoker> make_invoker(Params params, Invoker::Run run, const void* body, Invoker::Destroy destroy) {
    try {
        return std::make_unique<const Invoker>(std::move(params), run, body, destroy);
    } catch (...) {
        // Until the Invoker exists nobody else owns the body, so a failed allocation must end it
        // here or it would leak.
        if (destroy) destroy(body);
        throw;
    }
}

std::vector<ParamSpec> Invoker::specs() const {
    std::vector<ParamSpec> out;
    out.reserve(params_.size());
    for (const auto& p : params_) out.push_back(p->spec());
    return out;
}

// Slot i belongs to parameter i, and call_body casts by that position, so the order must not
// change and no slot may be skipped. If the second of three parameters fails, the first slot is
// dropped and the third is never decoded.
std::unique_ptr<Bundle> Invoker::obtain(const CallContext& c, std::string& error) const {
    auto bundle = std::make_unique<Bundle>();
    bundle->slots.reserve(params_.size());
    for (const auto& p : params_) {
        auto slot = p->obtain(c, error);
        if (!slot) return nullptr;
        bundle->slots.push_back(std::move(slot));
    }
    return bundle;
}

// Null with an empty error means "none" to ArgParam::obtain, so error must come in empty. With
// {"limit": null}, an optional kind gets null and no error, while a required kind gets a pointer
// to the JSON null and its decoder decides.
const nlohmann::json* find_arg(const CallContext& c, const std::string& key, bool optional, std::string& error) {
    // Raw bytes have no keys, so this sets an error even for an optional kind.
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

}  // namespace tarnlex::ipc::detail

namespace tarnlex::ipc {

Declared Registrar::add(std::string name, detail::ArmKind arm, ReplyKind reply, ReplyRecord record,
                        std::unique_ptr<const detail::Invoker> invoker, const std::source_location& where) {
    std::shared_ptr<const detail::Invoker> shared(std::move(invoker));
    // Read before shared is moved into the arm below, which leaves it empty.
    auto params = shared->specs();
    // A deferred command is listed as async too; only its arm differs.
    Mode mode = arm == detail::ArmKind::sync ? Mode::sync : Mode::async;
    Arm run = arm == detail::ArmKind::sync    ? detail::sync_arm(std::move(shared))
              : arm == detail::ArmKind::async ? detail::async_arm(std::move(shared))
                                              : detail::deferred_arm(std::move(shared));
    Command command{CommandSpec{std::move(name), mode, ErrorStyle::message, reply, std::move(params), where.file_name(), where.line(), record},
                    std::move(run)};
    // Declared edits the command after it was added. The arms read spec.errors at call time
    // instead of capturing it, so a later command_errors() still takes effect.
    return Declared(dispatcher_.add(std::move(command)));
}

}  // namespace tarnlex::ipc
