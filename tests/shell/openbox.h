#pragma once
// openbox managing a test's X server, so that windows are framed, placed and focused as on a
// user's desktop: its own configuration folder, stopped with the object.
#include <string>
#include <sys/types.h>

#include "support/temp_dir.h"

namespace tarnlex::testing {

class Openbox {
public:
    // Starts openbox on display (":N") and waits until it manages the display.
    explicit Openbox(const std::string& display);
    ~Openbox();
    Openbox(const Openbox&) = delete;
    Openbox& operator=(const Openbox&) = delete;
    // Why openbox does not manage the display (not installed, did not start, too slow); empty
    // when it does.
    const std::string& error() const { return error_; }

private:
    TempDir config_;
    pid_t pid_ = -1;
    std::string error_;
};

}  // namespace tarnlex::testing
