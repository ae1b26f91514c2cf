// The message of the InternalFailure a call raises, or "no failure" when it returns.
#pragma once

#include <string>

#include "failure.hpp"

template <class F>
std::string failure_text(F&& f) {
    try {
        f();
    } catch (const vantelis::InternalFailure& failure) {
        return failure.message;
    }
    return "no failure";
}
