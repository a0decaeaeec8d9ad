// A suite's tests run in one process, and ctest sees that process only: one line says when every
// test the run started was skipped, so the run counts as skipped rather than passed.
#include <gtest/gtest.h>

#include <cstdio>

namespace {

class AllSkipped : public ::testing::EmptyTestEventListener {
    void OnTestProgramEnd(const ::testing::UnitTest& run) override {
        if (run.test_to_run_count() > 0 && run.skipped_test_count() == run.test_to_run_count())
            std::printf("tarnlex-tests: every test of this run was skipped\n");
    }
};

const bool registered = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new AllSkipped);
    return true;
}();

}  // namespace
