// Every operation the host calls on an instance runs behind a guard: whatever escapes
// it (a floating-point fault, exhausted memory) is reported as message 6 and turned
// into a failure result, so that no exception ever crosses into the host.
#pragma once
#include <type_traits>

#include "engine/status_codes.h"

struct EngineInstance;

// Reports message 6 through the instance journal, when there is one.
void engReportEscapedFault(EngineInstance* instance) noexcept;

template <typename R>
R engFailureResult() noexcept
{
    if constexpr (std::is_pointer_v<R>) return nullptr;
    else return static_cast<R>(MSG_EXCEPTION);
}

template <auto Fn>
struct EngGuarded;

template <typename R, typename... A, R (*Fn)(EngineInstance*, A...)>
struct EngGuarded<Fn> {
    static R call(EngineInstance* instance, A... args) noexcept
    {
        try {
            return Fn(instance, args...);
        } catch (...) {
            engReportEscapedFault(instance);
            return engFailureResult<R>();
        }
    }
};

// The guarded form of an instance operation.
template <auto Fn>
inline constexpr auto engGuard = &EngGuarded<Fn>::call;
