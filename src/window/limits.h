#pragma once
// Every interval, size and default of the window area.
#include <chrono>
#include <cstdint>

namespace tarnlex::window::limits {

// The main window's size and minimum size when the application context defines no `main`.
inline constexpr std::uint32_t kDefaultWidth = 1520;
inline constexpr std::uint32_t kDefaultHeight = 880;
inline constexpr double kDefaultMinWidth = 900;
inline constexpr double kDefaultMinHeight = 600;
// The saver copies the window's geometry to the setting at most this often.
inline constexpr std::chrono::milliseconds kSaveInterval{800};
// A window smaller than its minimum size by more than this (logical pixels) is not recorded.
inline constexpr double kMinSizeTolerance = 1.0;
// Scales further apart than this are different monitors' scales.
inline constexpr double kScaleEpsilon = 0.000001;
// The focus watchdog looks this often; two stuck looks in a row make it repair.
inline constexpr std::chrono::milliseconds kFocusWatchInterval{700};
// After a window gains focus, the repair runs this much later.
inline constexpr std::chrono::milliseconds kAfterFocusDelay{300};
// A reset waits this long for the desktop to apply the size it asked, looking this often.
inline constexpr std::chrono::milliseconds kResizeAnswerWait{2000};
inline constexpr std::chrono::milliseconds kResizeAnswerPoll{50};
// The dispatch probe waits this long for the main loop to run a posted task.
inline constexpr std::chrono::milliseconds kDispatchProbeTimeout{3000};

}  // namespace tarnlex::window::limits
