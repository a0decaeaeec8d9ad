// The channel store on a real sessions.db: creation rules, sealing and masking of every secret,
// updates that write only what they are given, broken rows read safely, and the JSON forms.
#include <gtest/gtest.h>

#include "core/json_utils.h"
#include "notification/channels.h"
#include "notification/fixture.h"
#include "secrets/local_crypto.h"

namespace tarnlex::notification {
namespace {

using testing::ChannelDb;

// Gives the suite its own name; the database and the helpers the tests call come with the fixture.
class Channels : public ChannelDb {};

TEST_F(Channels, CreationChecksAndDefaults) {
    struct Case {
        const char* name;
        CreateNotificationInput input;
        std::string error;  // empty: created
    };
    // The provider is matched exactly, so " email" is refused and the message keeps its space,
    // which is why two spaces follow the colon. Name and URL count as blank when they hold nothing
    // but spaces.
    const std::vector<Case> cases = {
        {"unknown provider", {"n", "teams", "https://x.example", {}, {}, {}, {}, {}}, "未知的 provider: teams"},
        {"provider with a space", {"n", " email", "smtps://a@b.c@h", {}, {}, {}, {}, {}}, "未知的 provider:  email"},
        {"blank name", {"   ", "slack", "https://x.example", {}, {}, {}, {}, {}}, "名称不能为空"},
        {"blank url", {"n", "slack", "  ", {}, {}, {}, {}, {}}, "Webhook URL 不能为空"},
    };
    for (const auto& c : cases) {
        auto created = create_notification(*db, c.input);
        ASSERT_FALSE(created) << c.name;
        EXPECT_EQ(created.error().display(), c.error) << c.name;
    }
    // Checked after all the refused cases, so none of them may leave a row behind.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM notification_configs"), "0");

    // Name, URL and template are trimmed on creation. The fields left unset take their defaults:
    // enabled, no events and a threshold of 600.
    CreateNotificationInput in{"  Team  ", "slack", " https://hooks.example/T ", {}, {}, {}, {}, std::string(" tpl ")};
    auto created = create_notification(*db, in);
    ASSERT_TRUE(created);
    EXPECT_EQ(created->name, "Team");
    EXPECT_EQ(created->webhook_url, "https://hooks.example/T");
    EXPECT_TRUE(created->enabled);
    EXPECT_TRUE(created->events.empty());
    EXPECT_EQ(created->long_running_threshold, 600);
    EXPECT_EQ(created->template_text, "tpl");
}

// Creation raises a threshold under 30 to 30, keeps 31 as given and uses 600 when there is none.
// An update stores the number as it comes, so a row can hold less than 30 afterwards.
TEST_F(Channels, ThresholdRaisedOnCreateKeptOnUpdate) {
    struct Case {
        std::optional<std::int32_t> given;
        std::int32_t stored;
    };
    for (const auto& c : std::vector<Case>{{5, 30}, {31, 31}, {std::nullopt, 600}}) {
        CreateNotificationInput in{"n", "slack", "https://x.example", {}, {}, {}, c.given, {}};
        auto created = create_notification(*db, in);
        ASSERT_TRUE(created);
        EXPECT_EQ(created->long_running_threshold, c.stored);
    }
    UpdateNotificationInput update;
    update.long_running_threshold = 5;
    // Row 1 is the one created with 5 and stored as 30; the update now puts a plain 5 there.
    ASSERT_TRUE(update_notification(*db, 1, update));
    EXPECT_EQ(scalar("SELECT long_running_threshold FROM notification_configs WHERE id = 1"), "5");
}

TEST_F(Channels, EverySecretSealedAtRestAndMaskedOutward) {
    // The order of these three matters: the query for id 2 below expects the dingtalk channel, and
    // the list is checked by position.
    const auto mail = add("email", "smtps://me@example.com@smtp.example.com", "mail-pass");
    const auto ding = add("dingtalk", "https://oapi.example/robot/send?access_token=t", "SECsign");
    const auto bare = add("slack", "https://hooks.example/T", "");
    // The create answer carries what is stored: sealed, never the clear text.
    EXPECT_TRUE(secrets::is_encrypted(mail.secret));
    EXPECT_TRUE(secrets::is_encrypted(ding.secret));
    for (const auto& id : {mail.id, ding.id}) {
        const auto stored = scalar("SELECT secret FROM notification_configs WHERE id = " + std::to_string(id));
        EXPECT_TRUE(secrets::is_encrypted(stored)) << stored;
    }
    // Being marked as encrypted is not enough; the stored text must also decrypt to the secret
    // that was given.
    EXPECT_EQ(*secrets::decrypt_value(scalar("SELECT secret FROM notification_configs WHERE id = 2")), "SECsign");
    auto listed = list_notifications(*db);
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 3u);
    EXPECT_EQ((*listed)[0].secret, kSecretMask);
    EXPECT_EQ((*listed)[1].secret, kSecretMask);
    // A channel without a secret shows an empty string and not the mask, so a caller can tell
    // "none set" from "hidden".
    EXPECT_EQ((*listed)[2].secret, "");
    auto one = get_notification(*db, ding.id);
    // Two layers: the outer result says whether the query worked, the inner optional whether the
    // row exists. Both must hold before the secret is read.
    ASSERT_TRUE(one && *one);
    EXPECT_EQ((*one)->secret, kSecretMask);
    (void)bare;
}

TEST_F(Channels, UpdateWritesOnlyWhatItIsGiven) {
    const auto mail = add("email", "smtps://me@example.com@smtp.example.com", "first");
    // Set far in the past so that any write shows. With a fresh time, a write within the same
    // second could leave the same text and go unnoticed.
    exec("UPDATE notification_configs SET updated_at = '2000-01-01 00:00:00'");
    const auto sealed = scalar("SELECT secret FROM notification_configs");

    // Nothing given: nothing written, updated_at kept.
    ASSERT_TRUE(update_notification(*db, mail.id, {}));
    EXPECT_EQ(scalar("SELECT updated_at FROM notification_configs"), "2000-01-01 00:00:00");
    // The mask alone: the stored secret stays and nothing is written.
    UpdateNotificationInput masked;
    // The mask is what listing hands out, so a caller that sends a channel back unchanged sends it
    // too. Sealing it as a new secret would destroy the real one.
    masked.secret = std::string(kSecretMask);
    ASSERT_TRUE(update_notification(*db, mail.id, masked));
    EXPECT_EQ(scalar("SELECT secret FROM notification_configs"), sealed);
    EXPECT_EQ(scalar("SELECT updated_at FROM notification_configs"), "2000-01-01 00:00:00");
    // A new secret is sealed; an empty one clears it; texts stored untrimmed.
    UpdateNotificationInput changed;
    changed.secret = "second";
    // Creation trims the name, an update does not, so both spaces must come back from the row.
    changed.name = " spaced ";
    changed.events = std::vector<std::string>{"quota_low"};
    changed.enabled = false;
    ASSERT_TRUE(update_notification(*db, mail.id, changed));
    EXPECT_EQ(*secrets::decrypt_value(scalar("SELECT secret FROM notification_configs")), "second");
    EXPECT_EQ(scalar("SELECT name FROM notification_configs"), " spaced ");
    // Events are kept as JSON text in a single column, and the enabled flag as 0 or 1.
    EXPECT_EQ(scalar("SELECT events FROM notification_configs"), "[\"quota_low\"]");
    EXPECT_EQ(scalar("SELECT enabled FROM notification_configs"), "0");
    EXPECT_NE(scalar("SELECT updated_at FROM notification_configs"), "2000-01-01 00:00:00");
    UpdateNotificationInput cleared;
    // An empty string differs from a field left unset: unset keeps the stored secret, while empty
    // replaces it with nothing.
    cleared.secret = "";
    ASSERT_TRUE(update_notification(*db, mail.id, cleared));
    EXPECT_EQ(scalar("SELECT secret FROM notification_configs"), "");
    // A bad provider is refused before anything is written.
    UpdateNotificationInput bad;
    bad.provider = "teams";
    // A valid change sent along with the bad provider. The name must still be " spaced "
    // afterwards, which shows that the refusal covers the whole update.
    bad.name = "x";
    auto refused = update_notification(*db, mail.id, bad);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "未知的 provider: teams");
    EXPECT_EQ(scalar("SELECT name FROM notification_configs"), " spaced ");
}

TEST_F(Channels, BrokenRowsReadSafely) {
    // Written with plain SQL to get round the checks of create_notification. Row a has NULLs and
    // text that is not JSON, b an array of numbers, c an object in place of an array, and d is
    // well formed.
    exec("INSERT INTO notification_configs (name, provider, webhook_url, secret, events, template) VALUES "
         "('a', 'slack', 'https://x', NULL, 'not json', NULL),"
         "('b', 'slack', 'https://x', '', '[1, 2]', ''),"
         "('c', 'slack', 'https://x', '', '{\"a\":1}', ''),"
         "('d', 'slack', 'https://x', '', '[\"long_running\"]', '')");
    // Any number other than 0 reads as enabled, not just 1.
    exec("UPDATE notification_configs SET enabled = 7 WHERE name = 'a'");
    auto listed = all_channels(*db);
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 4u);
    // Events that cannot be read as a list of strings are replaced by these two, so a damaged row
    // still has events to report. Only row d keeps its own list.
    const std::vector<std::string> fallback = {"answer_done", "session_error"};
    for (int i = 0; i < 3; ++i) EXPECT_EQ((*listed)[i].events, fallback) << i;
    EXPECT_EQ((*listed)[3].events, std::vector<std::string>{"long_running"});
    // NULL in the secret or template column is read as an empty string.
    EXPECT_EQ((*listed)[0].secret, "");
    EXPECT_EQ((*listed)[0].template_text, "");
    EXPECT_TRUE((*listed)[0].enabled);
}

TEST_F(Channels, MissingRowsAndDeletes) {
    auto missing = get_notification(*db, 42);
    ASSERT_TRUE(missing);
    EXPECT_FALSE(*missing);
    // The star reads the answer itself: false means that no row was deleted, which is not an
    // error. Deleting an existing row answers true.
    EXPECT_FALSE(*delete_notification(*db, 42));
    const auto c = add("slack", "https://x.example");
    EXPECT_TRUE(*delete_notification(*db, c.id));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM notification_configs"), "0");
    // An update of a missing row changes nothing and is no error.
    UpdateNotificationInput in;
    in.name = "x";
    EXPECT_TRUE(update_notification(*db, 42, in));
}

// Strict about missing fields and wrong types, but not about unknown ones: the "extra" key below
// is ignored.
TEST(ChannelJson, RecordsReadStrictly) {
    auto parse = [](const char* text) { return core::parse_json_or_throw(text); };
    // The id, name and provider are present, so the error has to name webhook_url.
    auto missing = config_from_json(parse(R"({"id":1,"name":"n","provider":"slack"})"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().detail(), "missing field `webhook_url`");
    auto create = create_input_from_json(parse(R"({"name":"n","provider":"slack","webhook_url":"u","extra":1})"));
    ASSERT_TRUE(create);
    // For creation, absent events become an empty list, while an absent secret stays unset.
    EXPECT_TRUE(create->events.empty());
    EXPECT_FALSE(create->secret);
    // Every field of an update may be absent. An absent one stays unset, which update_notification
    // takes as "leave this column alone".
    auto update = update_input_from_json(parse(R"({"template":"t","events":["a"]})"));
    ASSERT_TRUE(update);
    EXPECT_EQ(*update->template_text, "t");
    EXPECT_FALSE(update->name);
    // The string "yes" is not converted to a boolean; the whole input is refused.
    auto wrong = update_input_from_json(parse(R"({"enabled":"yes"})"));
    EXPECT_FALSE(wrong);
}

}  // namespace
}  // namespace tarnlex::notification
