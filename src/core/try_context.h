#pragma once
// TRY inside a function that answers Fallible, the lower call's error carried up as the one hole
// {cause} of a text of this level, said with its code; the cause keeps its own code inside it:
//
//   TRY_CONTEXT(pipe_both_ways(fd, peer), "ssh.pipe_ended", "管道结束: {cause}");
#include <expected>
#include <string>

#include "core/error.h"
#include "core/say.h"

namespace tarnlex::core {

// A lower call's error as the cause a text carries.
inline std::string cause_text(const std::string& error) { return error; }
inline std::string cause_text(const AppError& error) { return error.display(); }

}  // namespace tarnlex::core

#define TRY_CONTEXT(expr, code, zh)                                                                  \
    ({                                                                                               \
        auto&& tarnlex_context_result_ = (expr);                                                     \
        if (!tarnlex_context_result_)                                                                \
            return std::unexpected(::tarnlex::core::say(                                             \
                code, zh, {::tarnlex::core::cause_text(tarnlex_context_result_.error())}));          \
        *std::move(tarnlex_context_result_);                                                         \
    })
