#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <limits>

#include "notch.hpp"

using vantelis::BiquadCascade;
using vantelis::BiquadSection;
using vantelis::Notch;

static bool is_pass_through(const BiquadSection& s) {
    return s.b0 == 1.0f && s.b1 == 0.0f && s.b2 == 0.0f && s.a1 == 0.0f && s.a2 == 0.0f;
}

TEST(NotchSection, WorkedExample) {
    const BiquadSection s = vantelis::notch_section(250.0f, 60.0f, 30.0f);
    EXPECT_NEAR(s.b0, 0.9836f, 5e-5f);
    EXPECT_NEAR(s.b1, -0.1235f, 5e-5f);
    EXPECT_NEAR(s.a2, 0.9673f, 5e-5f);
    EXPECT_EQ(s.b0, s.b2);
    EXPECT_EQ(s.b1, s.a1);
}

TEST(NotchBankDesign, HarmonicsAtOrAboveNyquistPassThrough) {
    struct Case {
        float sample_rate;
        float mains;
        bool notch[4];
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const Case cases[] = {
        {250.0f, 60.0f, {true, true, false, false}},
        {250.0f, 50.0f, {true, true, false, false}},  // 150 and 200 Hz lie above 125 Hz
        {1000.0f, 60.0f, {true, true, true, true}},
        {1000.0f, 50.0f, {true, true, true, true}},
        {120.0f, 60.0f, {false, false, false, false}},  // exactly Nyquist is not a notch
        {nan, 60.0f, {false, false, false, false}},
    };
    for (const Case& tc : cases) {
        const auto bank = Notch<1>::powerline(tc.sample_rate, tc.mains, 30.0f);
        for (int k = 0; k < 4; ++k) {
            EXPECT_EQ(!is_pass_through(bank.sections[k]), tc.notch[k])
                << tc.sample_rate << " Hz, mains " << tc.mains << ", section " << k;
        }
    }
}

TEST(NotchBankDesign, CustomKeepsOrderAndRefusesBadRates) {
    const std::array<float, 4> freqs = {120.0f, 0.0f, -50.0f, 60.0f};
    const auto bank = Notch<4>::custom(freqs, 1000.0f, 30.0f);
    const BiquadSection at120 = vantelis::notch_section(1000.0f, 120.0f, 30.0f);
    EXPECT_EQ(std::memcmp(&bank.sections[0], &at120, sizeof at120), 0);
    EXPECT_TRUE(is_pass_through(bank.sections[1]));
    EXPECT_TRUE(is_pass_through(bank.sections[2]));
    EXPECT_FALSE(is_pass_through(bank.sections[3]));

    for (float rate : {0.0f, -1.0f, std::numeric_limits<float>::quiet_NaN()}) {
        EXPECT_THROW(Notch<4>::custom(freqs, rate, 30.0f), vantelis::InternalFailure);
    }
}

TEST(NotchFault, RefusesSectionsThatDoNotNotch) {
    using vantelis::NotchFault;
    struct Case {
        float sample_rate, freq, q;
        NotchFault fault;
    };
    const Case cases[] = {
        {1000.0f, 50.0f, 30.0f, NotchFault::none},
        {1000.0f, 600.0f, 30.0f, NotchFault::none},  // a pass-through is never at fault
        {48000.0f, 50.0f, 30.0f, NotchFault::none},
        {1000.0f, 50.0f, 1e9f, NotchFault::unstable},  // alpha below half an ulp: a2 rounds to 1
        // 1 + a1 + a2 is a couple of units of 2^-24 near 0 Hz or Nyquist: the gain there is
        // no longer 1 (0.67 at 0 Hz, 0.955 at Nyquist).
        {1000.0f, 0.05f, 5.0f, NotchFault::gain_at_dc},
        {2000.0f, 999.5f, 5.0f, NotchFault::gain_at_nyquist},
        {1000.0f, 250.0f, 3e6f, NotchFault::shallow},  // 0.28 of the tone left
    };
    for (const Case& c : cases) {
        const BiquadSection s = vantelis::notch_or_pass_through(c.sample_rate, c.freq, c.q);
        EXPECT_EQ(vantelis::notch_fault(s, c.sample_rate, c.freq), c.fault)
            << c.sample_rate << " Hz, notch at " << c.freq << ", q " << c.q;
    }
}

TEST(NotchFault, LeavesRoomForTheArithmetic) {
    // Stored sections whose coefficients alone meet the rule, which float32 arithmetic then
    // breaks: 0.0549 Hz at 1000 Hz (q 30) has a gain of exactly 1 at 0 Hz and 0.099 at its own
    // frequency, but 1 + a1 + a2 = 2^-23, so each step's rounding reaches 0 Hz amplified by 2^23
    // (run on sines it keeps 0.60 of its tone and 1.048 at 0 Hz). 250 Hz with q = 1e6 leaves
    // 0.091 by its coefficients, with room for the rounding 0.15.
    const BiquadSection near_dc{0x1.ffff4p-1f, -0x1.ffff3ep+0f, 0x1.ffff4p-1f, -0x1.ffff3ep+0f, 0x1.fffe8p-1f};
    EXPECT_EQ(vantelis::notch_fault(near_dc, 1000.0f, 0.05486067f), vantelis::NotchFault::gain_at_dc);
    const BiquadSection narrow{0x1.fffffp-1f, 0x1.777a5p-24f, 0x1.fffffp-1f, 0x1.777a5p-24f, 0x1.ffffep-1f};
    EXPECT_EQ(vantelis::notch_fault(narrow, 1000.0f, 250.0f), vantelis::NotchFault::shallow);
}

TEST(NotchFault, BlamesTheUnitsOnlyWhereOtherUnitsWouldPass) {
    using vantelis::NotchRangeFault;
    struct Case {
        float sample_rate, freq, q;
        NotchRangeFault cause;
    };
    const Case cases[] = {
        {2e38f, 6e37f, 30.0f, NotchRangeFault::overflow},  // 2 pi f is infinite
        // 2 pi f is subnormal and moves this narrow notch; at 1e-38 Hz it is accepted.
        {1e-40f, 2.7e-41f, 1e4f, NotchRangeFault::underflow},
        // Subnormal too, but 1e-9 of the rate from 0 Hz, and 1e-75 of it: refused in any units.
        {1e-30f, 1e-39f, 30.0f, NotchRangeFault::none},
        {1e30f, 1e-45f, 30.0f, NotchRangeFault::none},
        {1000.0f, 0.05f, 5.0f, NotchRangeFault::none},  // an ordinary product
    };
    for (const Case& c : cases) {
        const BiquadSection s = vantelis::notch_or_pass_through(c.sample_rate, c.freq, c.q);
        EXPECT_NE(vantelis::notch_fault(s, c.sample_rate, c.freq), vantelis::NotchFault::none);
        EXPECT_EQ(vantelis::notch_range_fault(c.sample_rate, c.freq, c.q), c.cause)
            << c.sample_rate << " Hz, notch at " << c.freq << ", q " << c.q;
    }
    const BiquadSection accepted = vantelis::notch_section(1e-38f, 2.7e-39f, 1e4f);
    EXPECT_EQ(vantelis::notch_fault(accepted, 1e-38f, 2.7e-39f), vantelis::NotchFault::none);
}

TEST(NotchBankRun, EachChannelMatchesItsOwnCascade) {
    // The bank's per-channel history must behave exactly like a separate 4-section cascade
    // per channel; any mix-up of channels or sections changes the bits.
    auto bank = Notch<8>::powerline(1000.0f, 50.0f, 30.0f);
    BiquadCascade<4> reference[8];
    for (auto& cascade : reference) {
        for (int k = 0; k < 4; ++k) cascade.sections[k] = bank.sections[k];
    }
    for (int t = 0; t < 500; ++t) {
        float in[8];
        float out[8];
        for (int c = 0; c < 8; ++c) {
            in[c] = std::sin(0.05f * float(t) * float(c + 1)) + 0.3f * std::sin(0.314f * float(t));
        }
        bank.process_sample(in, out);
        for (int c = 0; c < 8; ++c) {
            const float expected = vantelis::process_sample(reference[c], in[c]);
            ASSERT_EQ(std::memcmp(&out[c], &expected, sizeof(float)), 0) << "t " << t << " c " << c;
        }
        if (t == 250) {
            bank.reset();
            for (auto& cascade : reference) vantelis::reset_state(cascade);
        }
    }
}

TEST(NotchBankRun, PassThroughBankReturnsInput) {
    auto bank = Notch<1>::powerline(120.0f, 60.0f, 30.0f);
    for (float x : {1.5f, -3.25f, 1e-20f, 7e30f}) {
        float in[1] = {x};
        float out[1];
        bank.process_sample(in, out);
        EXPECT_EQ(out[0], x);
    }
}
