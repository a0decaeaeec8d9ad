#pragma once
// Headless Chromium for the browser tests: routes configured on a throwaway data folder under a
// numbered instance, every route ended after the test. Tests skip (with the
// reason) only where Chromium is not installed. A failed test prints the end of each Chromium's own
// output.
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
    std::uint16_t instance() const { return instance_; }
    const std::filesystem::path& data_root() const { return dir_.path(); }

private:
    void print_chromium_output() const;
    TempDir dir_;
    std::uint16_t instance_ = 0;
};

}  // namespace tarnlex::testing
