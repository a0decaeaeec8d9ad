// The signal's descriptor is made at its first ask: it must read the same whether it was asked
// for before or after the signal was set.
#include <gtest/gtest.h>

#include <poll.h>

#include "core/cancel_signal.h"

namespace tarnlex::core {
namespace {

bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

TEST(CancelSignal, ItsDescriptorTurnsReadableWhenSetWhicheverCameFirst) {
    CancelSignal asked_first;
    const int early = asked_first.fd();
    ASSERT_GE(early, 0);
    EXPECT_FALSE(readable(early));
    asked_first.cancel();
    EXPECT_TRUE(readable(early));

    CancelSignal set_first;
    set_first.cancel();
    ASSERT_GE(set_first.fd(), 0);
    EXPECT_TRUE(readable(set_first.fd())) << "a descriptor made after the signal was set starts readable";
    EXPECT_EQ(set_first.fd(), set_first.fd()) << "one descriptor per signal";
}

}  // namespace
}  // namespace tarnlex::core
