#pragma once
// Headless Chromium for the browser tests: routes configured on a throwaway data folder under a
// numbered instance, one per test program. A route's browser starts on first use and is kept for
// the tests after (a start costs about two seconds of CPU): each test closes its own tabs, and its
// cookies are dropped after it. A test about the browser's process itself asks for one of its own,
// and a failed test's browser is ended, so the next starts afresh. Tests skip (with the reason) only
// where Chromium is not installed. A failed test prints the end of each Chromium's own output.
#include <gtest/gtest.h>

#include "browser/routes.h"
#include "platform/chromium.h"
#include "support/temp_dir.h"

namespace tarnlex::testing {

// How long a test waits for a page to show an address or finish loading: a fresh Chromium on a
// machine busy with the rest of the suite has taken over 15 s for its first page.
inline constexpr int kPageWaitMs = 60'000;

class ChromiumTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    std::uint16_t instance() const;
    const std::filesystem::path& data_root() const;
    // For a test of the browser's process (its start, end, death, helpers or page processes): the
    // routes running are ended before and after it, so every process it meets is its own.
    void own_browser();

private:
    void print_chromium_output() const;
    bool own_browser_ = false;
};

}  // namespace tarnlex::testing
