#pragma once
// Command dispatch between the page and the core: argument kinds, the exactly-once `Responder`,
// events, and the front-end's health record.
// Its files in detail: docs/ARCHITECTURE.md, "Areas in detail".
//
// Declaring commands. One declaration per command: name, mode, parameters, body. Example:
//
//   using namespace tarnlex::ipc::params;
//   void register_git_commands(ipc::Registrar& reg) {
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
// - async: decodes and runs the body in one task on the blocking pool, so a body may block on
//   files, processes, SQLite or git. async_deferred<R>: the body runs on a runtime worker
//   with a Pending<R> first and answers through it later, from any thread (for Asio work).
// - The body returns the value (raw bytes: ipc::Bytes; a T already written as JSON text:
//   ipc::JsonReply<T>), void, or an expected whose error is a message string (Fallible<T>), an
//   AppError or a CommandError. An AppError rejects with its display text, or with the
//   CommandError JSON text once the command says .command_errors().
// - Parameters come in declaration order; the first that fails rejects the call, the body does
//   not run. Kinds are in params.h; shared objects are borrowed as T&.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/record_type_of.h"
#include "ipc/answer.h"
#include "ipc/params.h"
#include "ipc/shared_objects.h"
#include "ipc/texts.h"

namespace tarnlex::ipc {

class Dispatcher;

namespace detail {

struct CallContext {
    const std::string& command;
    const Payload& args;
    const CallingView& view;
    const SharedObjects& shared;
};

// One obtained parameter value, held until the body runs.
struct Slot {
    virtual ~Slot() = default;
};
template <class T>
struct SlotOf final : Slot {
    SlotOf() = default;
    explicit SlotOf(T v) : value(std::move(v)) {}
    T value;
};

// One declared parameter with its kind erased: the decoding is compiled once per kind (in
// registrar.cpp for the built-in ones), not once per parameter list in every command file.
class Param {
public:
    virtual ~Param() = default;
    virtual ParamSpec spec() const = 0;
    // The value, or null with error set.
    virtual std::unique_ptr<Slot> obtain(const CallContext& c, std::string& error) const = 0;
};
using Params = std::vector<std::unique_ptr<const Param>>;

// The value under key, or null when absent or (for an optional kind) null; error set when a
// required key is absent or the call carries raw bytes.
const nlohmann::json* find_arg(const CallContext& c, const std::string& key, bool optional, std::string& error);

template <class T>
class ArgParam final : public Param {
public:
    explicit ArgParam(Arg<T> arg) : arg_(std::move(arg)) {}
    ParamSpec spec() const override { return arg_.spec(); }
    std::unique_ptr<Slot> obtain(const CallContext& c, std::string& error) const override;

private:
    Arg<T> arg_;
};

template <class T>
std::unique_ptr<Slot> ArgParam<T>::obtain(const CallContext& c, std::string& error) const {
    const nlohmann::json* value = find_arg(c, arg_.key, arg_.optional, error);
    if (!value) {
        if (!error.empty()) return nullptr;
        return std::make_unique<SlotOf<T>>();  // an optional kind, absent or null
    }
    auto r = arg_.decode(*value);
    if (!r) {
        error = texts::invalid_args(c.command, arg_.key, r.error());
        return nullptr;
    }
    return std::make_unique<SlotOf<T>>(*std::move(r));
}

// The built-in kinds, whose decoders are compiled once (declared here, made in registrar.cpp):
// a new built-in kind is added to this one list.
#define TARNLEX_IPC_BUILTIN_ARG_KINDS(X) \
    X(std::string) \
    X(std::optional<std::string>) \
    X(bool) \
    X(std::optional<bool>) \
    X(std::uint16_t) \
    X(std::optional<std::uint16_t>) \
    X(std::uint32_t) \
    X(std::optional<std::uint32_t>) \
    X(std::uint64_t) \
    X(std::optional<std::uint64_t>) \
    X(std::int64_t) \
    X(std::optional<std::int64_t>) \
    X(std::int32_t) \
    X(std::optional<std::int32_t>) \
    X(double) \
    X(std::optional<double>) \
    X(params::Strings) \
    X(std::optional<params::Strings>) \
    X(std::vector<std::uint32_t>) \
    X(params::Values) \
    X(std::optional<params::Values>) \
    X(params::StringMap) \
    X(params::BoolMap) \
    X(nlohmann::json) \
    X(std::optional<nlohmann::json>)
#define TARNLEX_IPC_EXTERN_ARG_PARAM(T) extern template class ArgParam<T>;
TARNLEX_IPC_BUILTIN_ARG_KINDS(TARNLEX_IPC_EXTERN_ARG_PARAM)
#undef TARNLEX_IPC_EXTERN_ARG_PARAM

// A shared object (or the application handle), found by type; missing names it in the error.
std::unique_ptr<const Param> borrowed(ParamSpec spec, std::string missing, void* (*find)(const SharedObjects&));

template <class T>
std::unique_ptr<const Param> erase(Arg<T> a) {
    return std::make_unique<const ArgParam<T>>(std::move(a));
}
// Erasing a built-in kind is made once too: stamped out at each of hundreds of declarations, it
// cost the command files a sixth of their compile time.
#define TARNLEX_IPC_EXTERN_ERASE(T) extern template std::unique_ptr<const Param> erase(Arg<T>);
TARNLEX_IPC_BUILTIN_ARG_KINDS(TARNLEX_IPC_EXTERN_ERASE)
#undef TARNLEX_IPC_EXTERN_ERASE
template <class T>
std::unique_ptr<const Param> erase(Shared<T> s) {
    auto spec = s.spec();
    return borrowed(std::move(spec), std::move(s.key), [](const SharedObjects& o) -> void* { return o.find<T>(); });
}
// A part of a shared object: the object is found by type, the part by its getter.
std::unique_ptr<const Param> borrowed_part(ParamSpec spec, std::string missing, std::string absent,
                                           void* (*find)(const SharedObjects&), std::function<void*(void*)> part);
template <class T, class U>
std::unique_ptr<const Param> erase(SharedPart<T, U> s) {
    auto spec = s.spec();
    return borrowed_part(std::move(spec), std::move(s.key), std::move(s.absent),
                         [](const SharedObjects& o) -> void* { return o.find<T>(); },
                         [get = s.get](void* object) -> void* { return get(*static_cast<T*>(object)); });
}
template <class T>
std::unique_ptr<const Param> erase(AppHandle<T> a) {
    return borrowed(a.spec(), "app", [](const SharedObjects& o) -> void* { return o.find<T>(); });
}
std::unique_ptr<const Param> erase(ViewParam);
std::unique_ptr<const Param> erase(WindowParam);
// The erased parameters, in declaration order, as a command keeps them.
Params params_of(std::span<std::unique_ptr<const Param>> erased);

// How the body receives a parameter's value: decoded values are moved in, borrowed objects are
// passed as references.
template <class P>
struct taker;
template <class T>
struct taker<Arg<T>> {
    static T&& from(Slot& s) { return std::move(static_cast<SlotOf<T>&>(s).value); }
};
template <class T>
struct taker<Shared<T>> {
    static T& from(Slot& s) { return *static_cast<T*>(static_cast<SlotOf<void*>&>(s).value); }
};
template <class T, class U>
struct taker<SharedPart<T, U>> {
    static U& from(Slot& s) { return *static_cast<U*>(static_cast<SlotOf<void*>&>(s).value); }
};
template <class T>
struct taker<AppHandle<T>> {
    static T& from(Slot& s) { return *static_cast<T*>(static_cast<SlotOf<void*>&>(s).value); }
};
template <>
struct taker<ViewParam> {
    static CallingView&& from(Slot& s) { return std::move(static_cast<SlotOf<CallingView>&>(s).value); }
};
template <>
struct taker<WindowParam> {
    static CallingWindow&& from(Slot& s) { return std::move(static_cast<SlotOf<CallingWindow>&>(s).value); }
};

// The obtained parameters of one call, in declaration order.
struct Bundle {
    std::vector<std::unique_ptr<Slot>> slots;
};

// A command's parameters and body. Obtaining is the same code for every command (registrar.cpp);
// only the body's runner, a plain function, is made per command: a class per command (its vtable,
// destructors and constructor) cost the command files a quarter of their compile time and memory.
class Invoker {
public:
    // Runs the body kept at `body` and answers through responder (or hands it to the body's Pending).
    using Run = void (*)(const void* body, Bundle& bundle, Responder& responder, ErrorStyle style);
    using Destroy = void (*)(const void* body);
    // Takes the body (null for one that captures nothing), which destroy ends.
    Invoker(Params params, Run run, const void* body, Destroy destroy);
    ~Invoker();
    Invoker(const Invoker&) = delete;
    Invoker& operator=(const Invoker&) = delete;
    std::vector<ParamSpec> specs() const;
    // The parameters in declaration order, or null with error set at the first that fails.
    std::unique_ptr<Bundle> obtain(const CallContext& c, std::string& error) const;
    void run(Bundle& bundle, Responder& responder, ErrorStyle style) const { run_(body_, bundle, responder, style); }

private:
    Params params_;
    Run run_;
    const void* body_;
    Destroy destroy_;
};

std::unique_ptr<const Invoker> make_invoker(Params params, Invoker::Run run, const void* body, Invoker::Destroy destroy);

// A body that captures nothing is made where it runs; another is kept on the heap.
template <class F>
inline constexpr bool stateless_body = std::is_empty_v<F> && std::is_default_constructible_v<F>;

template <class F>
const F& body_at(const void* body) {
    if constexpr (stateless_body<F>) {
        static constexpr F made{};
        return made;
    } else {
        return *static_cast<const F*>(body);
    }
}

template <class F>
void destroy_body(const void* body) {
    delete static_cast<const F*>(body);
}

template <class F>
std::unique_ptr<const Invoker> invoker_of(Params params, Invoker::Run run, F fn) {
    if constexpr (stateless_body<F>) return make_invoker(std::move(params), run, nullptr, nullptr);
    else return make_invoker(std::move(params), run, new F(std::move(fn)), &destroy_body<F>);
}

template <class... P, class F, class... Front>
decltype(auto) call_body(const F& fn, Bundle& bundle, Front&&... front) {
    return [&]<std::size_t... I>(std::index_sequence<I...>) -> decltype(auto) {
        return std::invoke(fn, std::forward<Front>(front)..., taker<P>::from(*bundle.slots[I])...);
    }(std::index_sequence_for<P...>{});
}

template <class F, class... P>
using body_result_t = std::invoke_result_t<const F&, decltype(taker<P>::from(std::declval<Slot&>()))...>;

// A body that returns its outcome.
template <class F, class... P>
void run_body(const void* body, Bundle& bundle, Responder& responder, ErrorStyle style) {
    if constexpr (std::is_void_v<body_result_t<F, P...>>) {
        call_body<P...>(body_at<F>(body), bundle);
        std::move(responder).resolve(nullptr);
    } else {
        answer(std::move(responder), call_body<P...>(body_at<F>(body), bundle), style);
    }
}

// A body that answers later through its Pending<R>.
template <class R, class F, class... P>
void run_deferred_body(const void* body, Bundle& bundle, Responder& responder, ErrorStyle style) {
    call_body<P...>(body_at<F>(body), bundle, Pending<R>(std::move(responder), style));
}

template <class V>
core::RecordType record_type_of_reply() {
    return record_type(static_cast<const V*>(nullptr));
}

template <class V>
struct is_string_map : std::false_type {};
template <class V>
struct is_string_map<std::map<std::string, V>> : std::true_type {};

template <class V>
constexpr bool plain_reply();
template <class V>
struct plain_members : std::false_type {};
template <class A, class B>
struct plain_members<std::pair<A, B>> : std::bool_constant<plain_reply<A>() && plain_reply<B>()> {};
template <class... M>
struct plain_members<std::tuple<M...>> : std::bool_constant<(plain_reply<M>() && ...)> {};
template <class... M>
struct plain_members<std::variant<M...>> : std::bool_constant<(plain_reply<M>() && ...)> {};

// A value whose JSON form its C++ type tells: text, numbers, flags, typed records, another
// program's JSON (`unknown`), and lists, options, string-keyed maps, pairs, tuples and variants of
// them. A bare JSON document says nothing to the page; raw bytes are typed apart.
template <class V>
constexpr bool plain_reply() {
    if constexpr (std::is_same_v<V, Bytes>) return false;
    else if constexpr (std::is_same_v<V, std::string> || std::is_arithmetic_v<V> || core::TypedRecord<V> ||
                       std::is_same_v<V, core::ForeignJson>)
        return true;
    else if constexpr (is_optional<V>::value || is_vector<V>::value) return plain_reply<typename V::value_type>();
    else if constexpr (is_string_map<V>::value) return plain_reply<typename V::mapped_type>();
    else return plain_members<V>::value;
}

// A list or an optional of a listed record, named by the record.
template <class V>
constexpr bool typed_element() {
    if constexpr (is_optional<V>::value || is_vector<V>::value) return core::TypedRecord<typename V::value_type>;
    else return false;
}

template <class V>
struct json_reply_value;
template <class T>
struct json_reply_value<JsonReply<T>> {
    using type = T;
};
template <class V>
using json_reply_value_t = typename json_reply_value<V>::type;

// A body that answers nothing sends null.
inline core::RecordType null_type_of_reply() { return {{}, "null", "null"}; }
// Raw bytes are no JSON: the page's bridge hands them over as they came (ipc/bridge.ts), so there
// is no JSON sample to hold them to.
inline core::RecordType bytes_type_of_reply() { return {{}, "Uint8Array", {}}; }

template <class V>
core::RecordType plain_type_of_reply() {
    return {{}, core::ts_type<V>(), core::dump_json(core::json_value<nlohmann::ordered_json>(V{}))};
}

// The type a body's outcome R answers, if the page can be told: a listed record (one, a list or
// an optional of it) by its name, another plain value by its type, raw bytes as the bytes.
template <class R>
constexpr ReplyRecord reply_record_of() {
    using V = std::decay_t<outcome_value_t<R>>;
    if constexpr (std::is_void_v<V>) {
        return {&null_type_of_reply, ReplyRecord::Form::value};
    } else if constexpr (std::is_same_v<V, Bytes>) {
        return {&bytes_type_of_reply, ReplyRecord::Form::value};
    } else if constexpr (is_json_reply<V>::value) {
        return reply_record_of<json_reply_value_t<V>>();
    } else if constexpr (core::TypedRecord<V>) {
        return {&record_type_of_reply<V>, ReplyRecord::Form::one};
    } else if constexpr (typed_element<V>()) {
        return {&record_type_of_reply<typename V::value_type>,
                is_optional<V>::value ? ReplyRecord::Form::optional : ReplyRecord::Form::list};
    } else if constexpr (plain_reply<V>()) {
        return {&plain_type_of_reply<V>, ReplyRecord::Form::value};
    } else {
        return {};
    }
}

// The three arms, each over any command's Invoker.
enum class ArmKind { sync, async, deferred };

}  // namespace detail

// A command's parameters in declaration order: their kinds in the type, for the body's
// signature, and erased in the value.
template <class... P>
struct ParamList {
    detail::Params params;
};

namespace params {
template <class... P>
ParamList<P...> args(P... p) {
    if constexpr (sizeof...(P) == 0) {
        return {};
    } else {
        std::unique_ptr<const ipc::detail::Param> erased[] = {ipc::detail::erase(std::move(p))...};
        return {ipc::detail::params_of(erased)};
    }
}
}  // namespace params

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

    // `where` is the declaration's place in the source, for the command index.
    template <class... P, class F>
    Declared sync(std::string name, ParamList<P...> params, F fn, std::source_location where = std::source_location::current()) {
        using R = detail::body_result_t<F, P...>;
        return add(std::move(name), detail::ArmKind::sync, reply_kind_of<R>, detail::reply_record_of<R>(),
                   detail::invoker_of(std::move(params.params), &detail::run_body<F, P...>, std::move(fn)), where);
    }

    template <class... P, class F>
    Declared async(std::string name, ParamList<P...> params, F fn, std::source_location where = std::source_location::current()) {
        using R = detail::body_result_t<F, P...>;
        return add(std::move(name), detail::ArmKind::async, reply_kind_of<R>, detail::reply_record_of<R>(),
                   detail::invoker_of(std::move(params.params), &detail::run_body<F, P...>, std::move(fn)), where);
    }

    // The body is called as fn(Pending<R>, params...) on a runtime worker and must not block;
    // it answers later with std::move(pending).finish(outcome). R is a value type or an expected.
    template <class R, class... P, class F>
    Declared async_deferred(std::string name, ParamList<P...> params, F fn,
                            std::source_location where = std::source_location::current()) {
        return add(std::move(name), detail::ArmKind::deferred, reply_kind_of<R>, detail::reply_record_of<R>(),
                   detail::invoker_of(std::move(params.params), &detail::run_deferred_body<R, F, P...>, std::move(fn)),
                   where);
    }

private:
    Declared add(std::string name, detail::ArmKind arm, ReplyKind reply, ReplyRecord record,
                 std::unique_ptr<const detail::Invoker> invoker,
                 const std::source_location& where);
    Dispatcher& dispatcher_;
};

}  // namespace tarnlex::ipc
