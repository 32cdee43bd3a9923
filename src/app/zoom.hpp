// Page zoom in the main window: Ctrl+plus, Ctrl+minus, Ctrl+0 and Ctrl with
// the scroll wheel, in the steps browsers use, kept across starts in the
// configuration directory.
#pragma once

#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

#include "shell/facility.hpp"

namespace telvar::app {

enum class ZoomChange { In, Out, Reset };

inline constexpr double kMinZoom = 0.5;
inline constexpr double kMaxZoom = 3.0;
inline constexpr const char* kZoomFileName = "zoom.json";

// The next level in the step list (0.5 … 3.0) above or below `current`, which
// need not be a step itself; Reset gives 1. The ends stay where they are.
double next_zoom_level(double current, ZoomChange change);

// The level stored in the file's object ({"level": 1.25}): a number within
// the bounds, clamped when outside; 1 when missing or not a number.
double stored_zoom_level(const nlohmann::json& file);

// The change a key press asks for (Ctrl, with or without Shift, and plus,
// equals or keypad plus; minus or keypad minus; 0 or keypad 0).
std::optional<ZoomChange> zoom_change_for_key(std::uint32_t keyval, std::uint32_t state);

shell::Facility zoom_facility();

}  // namespace telvar::app
