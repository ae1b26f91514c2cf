// The one way the numeric core stops on a broken precondition.
//
// The binding layer checks every condition that Python input can reach before it
// calls the core, so `fail` is a backstop: reaching it is a bug, reported to the
// user as vantelis.InternalError together with the source location.
#pragma once

#include <string>
#include <version>

#if defined(__cpp_lib_source_location)
#include <source_location>
#endif

namespace vantelis {

#if defined(__cpp_lib_source_location)
using SourceLocation = std::source_location;
#else
// Where the standard library cannot offer std::source_location (Clang 14 with libstdc++ 12 lacks
// the builtin it needs), the same facts come from the builtins GCC, Clang and MSVC all have.
class SourceLocation {
public:
    static constexpr SourceLocation current(const char* file = __builtin_FILE(), unsigned line = __builtin_LINE(),
                                            const char* function = __builtin_FUNCTION()) noexcept {
        SourceLocation here;
        here.file_ = file;
        here.line_ = line;
        here.function_ = function;
        return here;
    }
    constexpr const char* file_name() const noexcept { return file_; }
    constexpr unsigned line() const noexcept { return line_; }
    constexpr const char* function_name() const noexcept { return function_; }

private:
    const char* file_ = "";
    unsigned line_ = 0;
    const char* function_ = "";
};
#endif

struct InternalFailure {
    std::string message;
    SourceLocation where;
};

[[noreturn]] inline void fail(std::string message, SourceLocation where = SourceLocation::current()) {
    throw InternalFailure{std::move(message), where};
}

}  // namespace vantelis
