// Success-or-error result of the core routines that can fail: nothing is thrown, and the caller
// tells a value from an error by asking. Each family of routines names its own error type
// (LinalgResult carries a LinalgError, the Kalman update its KalmanRefusal).
#pragma once

#include <utility>
#include <variant>

#include "failure.hpp"

namespace vantelis {

// Default construction holds a zero value, so a routine can build its result in place (in the
// caller's return slot) and turn it into an error afterwards without ever copying the value.
template <class T, class E>
class Result {
public:
    Result() : state_(std::in_place_index<0>) {}
    Result(const T& value) : state_(std::in_place_index<0>, value) {}
    Result(E error) : state_(std::in_place_index<1>, error) {}

    bool ok() const { return state_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() {
        if (!ok()) fail("Result holds an error, not a value");
        return *std::get_if<0>(&state_);
    }
    const T& value() const {
        if (!ok()) fail("Result holds an error, not a value");
        return *std::get_if<0>(&state_);
    }
    E error() const {
        if (ok()) fail("Result holds a value, not an error");
        return *std::get_if<1>(&state_);
    }
    void set_error(E error) { state_.template emplace<1>(error); }

private:
    std::variant<T, E> state_;
};

}  // namespace vantelis
