#include "core/local_time.h"

#include <chrono>

namespace tarnlex::core {

std::string local_time_text(std::time_t when, const char* format) {
    std::tm local{};
    if (!::localtime_r(&when, &local)) return {};
    char text[64];
    const std::size_t n = std::strftime(text, sizeof text, format, &local);
    return std::string(text, n);
}

std::string local_now_text(const char* format) { return local_time_text(std::time(nullptr), format); }

std::int64_t unix_nanos_now() {
    using namespace std::chrono;
    const auto since = system_clock::now().time_since_epoch();
    if (since.count() < 0) return 0;
    return duration_cast<nanoseconds>(since).count();
}

}  // namespace tarnlex::core
