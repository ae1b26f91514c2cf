// The error of the spatial-filter cores (adaptive CSP, xDAWN). Stored in one byte; a routine that
// yields no value returns a SpatialStatus: one of the variants, or success.
#pragma once

#include <cstdint>
#include <string_view>

namespace vantelis {

enum class SpatialFilterError : std::uint8_t {
    InsufficientData = 0,
    FiltersNotReady = 1,
    EigenDecompositionFailed = 2,
    NotPositiveDefinite = 3,
    NumericalInstability = 4,
};

// 0..4 are the variants above; 5 is success and is never printed.
enum class SpatialStatus : std::uint8_t {
    InsufficientData = 0,
    FiltersNotReady = 1,
    EigenDecompositionFailed = 2,
    NotPositiveDefinite = 3,
    NumericalInstability = 4,
    Ok = 5,
};

constexpr SpatialStatus status_of(SpatialFilterError e) { return static_cast<SpatialStatus>(e); }
constexpr bool succeeded(SpatialStatus s) { return s == SpatialStatus::Ok; }
// Only for a status that is not Ok.
constexpr SpatialFilterError error_of(SpatialStatus s) { return static_cast<SpatialFilterError>(s); }

// The printed form of a variant: its name, nothing else.
constexpr std::string_view name(SpatialFilterError e) {
    switch (e) {
        case SpatialFilterError::InsufficientData: return "InsufficientData";
        case SpatialFilterError::FiltersNotReady: return "FiltersNotReady";
        case SpatialFilterError::EigenDecompositionFailed: return "EigenDecompositionFailed";
        case SpatialFilterError::NotPositiveDefinite: return "NotPositiveDefinite";
        case SpatialFilterError::NumericalInstability: return "NumericalInstability";
    }
    return "NumericalInstability";
}

}  // namespace vantelis
