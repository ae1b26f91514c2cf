// The one way the numeric core stops on a broken precondition.
//
// The binding layer checks every condition that Python input can reach before it
// calls the core, so `fail` is a backstop: reaching it is a bug, reported to the
// user as vantelis.InternalError together with the source location.
#pragma once

#include <source_location>
#include <string>

namespace vantelis {

struct InternalFailure {
    std::string message;
    std::source_location where;
};

[[noreturn]] inline void fail(std::string message,
                              std::source_location where = std::source_location::current()) {
    throw InternalFailure{std::move(message), where};
}

}  // namespace vantelis
