// The dispatch: the two switches and the payload's own toast choice, channels walked in id order
// with failures passed over, the e-mail rule for the toast, and the test send's secret rule.
#include <gtest/gtest.h>

#include "notification/dispatch.h"
#include "notification/fixture.h"

namespace tarnlex::notification {
namespace {

using testing::ChannelDb;

// The fixture stands in for both ways out of a dispatch. A test hands recorder() to dispatch, then
// reads the send attempts from sent and the toasts from toasts; failing holds the channel ids
// whose send is refused.
class Dispatch : public ChannelDb {
protected:
    std::vector<std::string> sent;  // "<id>:<event>"
    std::vector<ToastText> toasts;
    std::set<std::int64_t> failing;

    // Both callbacks capture this, so the returned Delivery must not outlive the fixture. They
    // read failing at the moment of a send, which lets a test change it between two dispatches.
    Delivery recorder() {
        return {[this](const NotificationConfig& c, const NotificationPayload& p) -> Result<std::uint16_t> {
                    // The attempt is noted before the refusal check, so sent also lists the sends
                    // that fail.
                    sent.push_back(std::to_string(c.id) + ":" + p.event);
                    if (failing.contains(c.id)) return std::unexpected(AppError::custom("refused"));
                    // 250 is the SMTP reply for an accepted mail and 200 the HTTP one, so both
                    // kinds of channel report success in their own terms.
                    return c.provider == "email" ? 250 : 200;
                },
                [this](const ToastText& t) { toasts.push_back(t); }};
    }
    NotificationPayload event(std::string id, std::optional<bool> desktop = std::nullopt) {
        return {std::move(id), "Claude Code", "title", "/p", "1m", "preview", desktop};
    }
};

TEST_F(Dispatch, SwitchesDecideChannelsAndToast) {
    // The channel takes the default subscription to answer_done, the event sent below, so a count
    // of 0 can only come from the switches.
    add("slack", "https://a.example");
    struct Case {
        const char* name;
        std::optional<std::string> enabled, desktop;
        std::optional<bool> payload_desktop;
        std::uint32_t count;
        bool toast;
    };
    // The master switch alone decides the channels, and only the exact text "true" turns it on.
    // The payload's own choice wins over both settings for the toast: row three shows one with the
    // master switch off, and the last row shows none with both switches on.
    const std::vector<Case> cases = {
        {"master switch absent", std::nullopt, std::nullopt, std::nullopt, 0, false},
        {"True is not true", "True", std::nullopt, std::nullopt, 0, false},
        {"off, but the payload asks for a toast", "false", std::nullopt, true, 0, true},
        {"on, desktop absent counts as allowed", "true", std::nullopt, std::nullopt, 1, true},
        {"on, desktop off", "true", "false", std::nullopt, 1, false},
        {"on, the payload refuses the toast", "true", "true", false, 1, false},
    };
    for (const auto& c : cases) {
        // Settings left by the previous row would hide the difference between an absent key and a
        // stored "false". The channel lives in another table and survives this.
        exec("DELETE FROM settings");
        if (c.enabled) set("notifications_enabled", *c.enabled);
        if (c.desktop) set("notifications_desktop", *c.desktop);
        sent.clear();
        toasts.clear();
        auto n = dispatch(*db, event("answer_done", c.payload_desktop), recorder());
        ASSERT_TRUE(n) << c.name;
        EXPECT_EQ(*n, c.count) << c.name;
        EXPECT_EQ(toasts.size(), c.toast ? 1u : 0u) << c.name;
    }
}

TEST_F(Dispatch, ChannelsInOrderFailuresPassedOver) {
    set("notifications_enabled", "true");
    // The database is new for this test, so this row gets id 1, which the expectation on sent
    // spells out.
    const auto first = add("slack", "https://a.example", "", {"answer_done"});
    // Event ids are matched with their case, so this subscription does not receive answer_done.
    add("slack", "https://b.example", "", {"Answer_Done"});
    const auto third = add("generic", "https://c.example", "", {"session_error", "answer_done"});
    add("slack", "https://d.example", "", {});
    const auto off = add("slack", "https://e.example", "", {"answer_done"});
    UpdateNotificationInput disable;
    disable.enabled = false;
    // The channel is subscribed to the event, so only its disabled state can keep it out.
    ASSERT_TRUE(update_notification(*db, off.id, disable));
    failing = {first.id};
    auto n = dispatch(*db, event("answer_done"), recorder());
    ASSERT_TRUE(n);
    // Two channels were tried, but the count covers successful sends only: the first was refused
    // and the third went through.
    EXPECT_EQ(*n, 1u);
    EXPECT_EQ(sent, (std::vector<std::string>{"1:answer_done", std::to_string(third.id) + ":answer_done"}));
    // "test" reaches every enabled channel, also those subscribed to nothing.
    sent.clear();
    failing.clear();
    // Five channels were added and one is disabled, which leaves 4. The first one counts again
    // because failing has been cleared.
    EXPECT_EQ(*dispatch(*db, event("test"), recorder()), 4u);
    EXPECT_EQ(sent.size(), 4u);
}

TEST_F(Dispatch, MailThatWentOutSuppressesTheToast) {
    set("notifications_enabled", "true");
    const auto mail = add("email", "smtps://me@example.com@smtp.example.com", "pw");
    failing = {mail.id};
    ASSERT_TRUE(dispatch(*db, event("answer_done"), recorder()));
    EXPECT_EQ(toasts.size(), 1u) << "a failed mail does not stand in for the toast";
    failing.clear();
    ASSERT_TRUE(dispatch(*db, event("answer_done"), recorder()));
    // The list is not cleared between the two dispatches, so the 1 is still the toast of the
    // failed mail and the second dispatch added none.
    EXPECT_EQ(toasts.size(), 1u) << "a sent mail does";
}

TEST_F(Dispatch, ReadFailureIsTheError) {
    set("notifications_enabled", "true");
    // Only the channel table goes. The settings can still be read, so the dispatch passes the
    // master switch and fails when it reads the channels.
    exec("DROP TABLE notification_configs");
    auto n = dispatch(*db, event("answer_done"), recorder());
    ASSERT_FALSE(n);
    EXPECT_TRUE(n.error().display().starts_with("数据库错误: ")) << n.error().display();
    EXPECT_TRUE(toasts.empty());
}

TEST_F(Dispatch, TestSendUsesTheStoredSecretOnlyWhereItWasConfigured) {
    const auto stored = add("generic", "https://hooks.example/a", "real-secret");
    std::vector<std::string> secrets_seen;
    Delivery capture{[&](const NotificationConfig& c, const NotificationPayload& p) -> Result<std::uint16_t> {
                         secrets_seen.push_back(c.secret);
                         EXPECT_EQ(p.event, "test");
                         EXPECT_EQ(p.message_preview, "这是一条来自 Tarnlex 的测试通知。你能看到它，说明Webhook通道配置正常。");
                         return 200;
                     },
                     {}};
    struct Case {
        const char* name;
        std::int64_t id;
        std::string provider, url, secret;
        bool stored_secret;
    };
    // The stored secret is used only when id, provider and address all match the stored row,
    // whether the caller gives the mask or the sealed form. In the other rows the sender sees the
    // mask, even where the sealed value itself was given.
    const std::vector<Case> cases = {
        {"same provider and address", stored.id, "generic", "https://hooks.example/a", std::string(kSecretMask), true},
        {"the sealed form back", stored.id, "generic", "https://hooks.example/a", stored.secret, true},
        {"another host", stored.id, "generic", "https://evil.example/a", std::string(kSecretMask), false},
        {"another provider", stored.id, "slack", "https://hooks.example/a", std::string(kSecretMask), false},
        {"a sealed value sent elsewhere", stored.id, "generic", "https://evil.example/a", stored.secret, false},
        {"no id", 0, "generic", "https://hooks.example/a", std::string(kSecretMask), false},
        {"missing row", 99, "generic", "https://hooks.example/a", std::string(kSecretMask), false},
    };
    for (const auto& c : cases) {
        // Starting from the stored row keeps the remaining fields equal, so the outcome depends on
        // the four fields set here.
        NotificationConfig given = stored;
        given.id = c.id;
        given.provider = c.provider;
        given.webhook_url = c.url;
        given.secret = c.secret;
        secrets_seen.clear();
        auto result = test_notification(*db, given, capture);
        // The capture accepts whatever it gets, so a mismatch is no failure of the test send; it
        // shows only in the secret that arrives.
        EXPECT_TRUE(result.ok) << c.name;
        ASSERT_EQ(secrets_seen.size(), 1u);
        EXPECT_EQ(secrets_seen[0], c.stored_secret ? stored.secret : std::string(kSecretMask)) << c.name;
    }
    Delivery refuse{[](const NotificationConfig&, const NotificationPayload&) -> Result<std::uint16_t> {
                        return std::unexpected(AppError::invalid_input("SMTP 密码为空"));
                    },
                    {}};
    auto failed = test_notification(*db, stored, refuse);
    EXPECT_FALSE(failed.ok);
    // A refusal before any reply has no status code to report, so the field stays empty and the
    // reason is in the error text.
    EXPECT_FALSE(failed.status);
    EXPECT_EQ(failed.error, "参数无效: SMTP 密码为空");
}

}  // namespace
}  // namespace tarnlex::notification
