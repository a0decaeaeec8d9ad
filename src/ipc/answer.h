#pragma once
// Turns a command body's outcome into the call's answer: a value resolves (raw bytes as they are,
// no value as null), an error rejects with its string form for the command's error style.
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "core/error.h"
#include "core/record_json.h"
#include "ipc/command.h"
#include "ipc/decode.h"
#include "ipc/responder.h"

namespace tarnlex::ipc {

namespace detail {
template <class T>
struct is_expected : std::false_type {};
template <class T, class E>
struct is_expected<std::expected<T, E>> : std::true_type {};
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T>
struct is_json_reply : std::false_type {};
template <class T>
struct is_json_reply<JsonReply<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};
// A record whose area writes it with `ordered_json to_json(const T&)`.
template <class T>
concept writes_ordered = requires(const T& v) {
    { to_json(v) } -> std::same_as<nlohmann::ordered_json>;
};

// A pair or tuple, or a list of them: written by core::json_value as lists, whatever the members;
// a variant as the alternative it holds.
template <class T>
inline constexpr bool tuple_like = core::record_json_detail::is_tuple<T> || core::record_json_detail::is_variant<T>;
template <class T>
inline constexpr bool tuple_like<std::vector<T>> = tuple_like<T>;

template <class T>
inline constexpr bool listed_records = false;
template <class T>
inline constexpr bool listed_records<std::vector<T>> = writes_ordered<T>;

template <class R>
struct value_of {
    using type = R;
};
template <class T, class E>
struct value_of<std::expected<T, E>> {
    using type = T;
};
}  // namespace detail

// The value type of an outcome: R itself, or the value of an expected.
template <class R>
using outcome_value_t = typename detail::value_of<std::decay_t<R>>::type;

template <class R>
inline constexpr ReplyKind reply_kind_of = std::is_same_v<outcome_value_t<R>, Bytes> ? ReplyKind::raw : ReplyKind::json;

inline std::string error_text(std::string error, ErrorStyle) { return error; }
inline std::string error_text(const AppError& error, ErrorStyle style) {
    if (style == ErrorStyle::command_error)
        return core::CommandError::serialize(core::CommandError::from_app_error(error));
    return error.display();
}
inline std::string error_text(core::CommandError error, ErrorStyle) { return core::CommandError::serialize(std::move(error)); }

template <class V>
void answer_value(Responder&& responder, V&& value) {
    using D = std::decay_t<V>;
    if constexpr (std::is_same_v<D, Bytes>) {
        std::move(responder).resolve_bytes(std::forward<V>(value));
    } else if constexpr (detail::is_json_reply<D>::value) {
        std::move(responder).resolve_json_text(std::move(value.text));
    } else if constexpr (std::is_same_v<D, nlohmann::json> || std::is_same_v<D, nlohmann::ordered_json>) {
        std::move(responder).resolve(value);
    } else if constexpr (detail::is_optional<D>::value) {
        if (!value) std::move(responder).resolve(nullptr);
        else answer_value(std::move(responder), *std::forward<V>(value));
    } else if constexpr (detail::writes_ordered<D>) {
        // A listed record answered as it is, so its reply type is known (core/record_type.h).
        std::move(responder).resolve(nlohmann::ordered_json(to_json(value)));
    } else if constexpr (detail::listed_records<D>) {
        nlohmann::ordered_json list = nlohmann::ordered_json::array();
        for (const auto& item : value) list.push_back(to_json(item));
        std::move(responder).resolve(list);
    } else if constexpr (detail::tuple_like<D>) {
        std::move(responder).resolve(core::json_value<nlohmann::ordered_json>(value));
    } else {
        // Records that know the ordered form keep their declared field order end to end.
        using Json = std::conditional_t<std::is_constructible_v<nlohmann::ordered_json, V>, nlohmann::ordered_json,
                                        nlohmann::json>;
        Json j;
        try {
            j = std::forward<V>(value);
        } catch (const std::exception& e) {
            std::move(responder).reject(json_error_text(e));
            return;
        }
        std::move(responder).resolve(j);
    }
}

// Answers with the outcome of a body: a value, void, or an expected whose error is a message
// string, an AppError or a CommandError.
template <class R>
void answer(Responder&& responder, R&& outcome, ErrorStyle style) {
    using D = std::decay_t<R>;
    if constexpr (detail::is_expected<D>::value) {
        if (outcome) {
            if constexpr (std::is_void_v<typename D::value_type>) std::move(responder).resolve(nullptr);
            else answer_value(std::move(responder), *std::forward<R>(outcome));
        } else {
            std::move(responder).reject(error_text(std::forward<R>(outcome).error(), style));
        }
    } else {
        answer_value(std::move(responder), std::forward<R>(outcome));
    }
}

// A call whose async body answers later, from any thread, exactly once.
template <class R>
class Pending {
public:
    Pending(Responder responder, ErrorStyle style) : responder_(std::move(responder)), style_(style) {}
    void finish(R outcome) && { answer(std::move(responder_), std::move(outcome), style_); }

private:
    Responder responder_;
    ErrorStyle style_;
};

}  // namespace tarnlex::ipc
