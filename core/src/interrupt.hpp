// Long loops whose work is not bounded by an input array (fits, iterations, absurd lengths) ask,
// every so often, whether the caller wants them to stop. The core stays free of Python: the
// binding layer hands in a poll that throws when Ctrl-C is pending, and the throw unwinds the
// loop like any other failure (the core owns nothing that needs cleaning up by hand).
#pragma once

#include <cstdint>

namespace vantelis {

struct Interrupt {
    void (*poll)(void*) = nullptr;  // null: nobody is listening (core unit tests)
    void* context = nullptr;

    void check() const {
        if (poll != nullptr) poll(context);
    }
};

// Polls once every 2^16 ticks: cheap beside any loop body, and well under 0.1 s apart for loops
// whose iteration costs less than a microsecond.
class InterruptCounter {
public:
    explicit InterruptCounter(const Interrupt& interrupt) : interrupt_(interrupt) {}
    void tick() {
        if ((++count_ & 0xFFFFu) == 0) interrupt_.check();
    }
    // For loops whose every iteration is expensive (a sweep, a fit iteration).
    void check_now() const { interrupt_.check(); }

private:
    Interrupt interrupt_;
    std::uint32_t count_ = 0;
};

}  // namespace vantelis
