// The Grok usage query against a loopback stand-in: the CLI's headers in order, one answer being
// enough, both failing, and the plan read from the monthly limit.
#include <mutex>
#include <nlohmann/json.hpp>

#include "core/json_utils.h"
#include "database/settings.h"
#include "tool_config/grok/quota.h"
#include "tool_config/grok_fixture.h"

namespace tarnlex::tool_config::grok::test {
namespace {

using tarnlex::testing::StubRequest;
using tarnlex::testing::StubResponse;
using tarnlex::testing::write_file;

// The tests set the two replies with answer and read the outcome with quota. The stub tells the
// weekly query from the monthly one by its target.
class GrokQuota : public GrokTest {
protected:
    void SetUp() override {
        // The setting ends in a slash while the handler matches "/v1/billing" exactly, so a base
        // URL joined without trimming would get the 404.
        auto set = database::set_setting(db(), db().main(), kCliBaseSetting, service_.base_url() + "/v1/");
        ASSERT_TRUE(set);
    }
    // Takes the same lock as the handler, so a reply is never copied while its body is being
    // replaced.
    void answer(int weekly_status, std::string weekly, int monthly_status, std::string monthly) {
        std::lock_guard lock(mu_);
        weekly_ = {weekly_status, std::move(weekly), {}};
        monthly_ = {monthly_status, std::move(monthly), {}};
    }
    // Goes through to_json and back through text, so the tests check the field names and null
    // values a caller would receive. An error or an absent login gives JSON null.
    nlohmann::json quota() {
        auto result = fetch_quota(db());
        EXPECT_TRUE(result) << result.error();
        if (!result || !*result) return nullptr;
        return core::parse_json_or_throw(core::dump_json(quotas::to_json(**result)));
    }

    // Declared before service_, because members are destroyed in reverse order and the handler
    // uses the lock and both replies through this.
    std::mutex mu_;
    StubResponse weekly_, monthly_;
    tarnlex::testing::HttpStub service_{[this](const StubRequest& r) {
        std::lock_guard lock(mu_);
        if (r.target == "/v1/billing?format=credits") return weekly_;
        if (r.target == "/v1/billing") return monthly_;
        return StubResponse{404, "", {}};
    }};
};

TEST_F(GrokQuota, NoLoginSendsNothing) {
    auto result = fetch_quota(db());
    ASSERT_TRUE(result);
    EXPECT_FALSE(*result);
    // A key of spaces counts as no login. That is a success holding nothing, not an error, and the
    // empty request list covers both calls.
    write_file(auth(), R"({"a":{"key":"  "}})");
    EXPECT_FALSE(*fetch_quota(db()));
    EXPECT_TRUE(service_.requests().empty());
}

TEST_F(GrokQuota, BothRequestsCarryTheCliHeadersInOrder) {
    // Account "b" comes first in the text, yet the key of "a" is expected: accounts are tried in
    // sorted name order, not file order.
    write_file(auth(), R"({"b":{"key":"second"},"a":{"key":"sk-grok","email":"a@x"}})");
    answer(200, R"({"config":{"creditUsagePercent":42.5,"currentPeriod":{"end":"2026-12-20"}}})", 200,
           R"({"config":{"monthlyLimit":{"val":15000},"used":{"val":1234},"billingPeriodEnd":"2026-12-31"}})");
    const auto q = quota();
    EXPECT_EQ(q["weeklyUsagePercent"], 42.5);
    EXPECT_EQ(q["weeklyPeriodEnd"], "2026-12-20");
    // Amounts arrive in hundredths, so 15000 becomes 150.0 and 1234 becomes 12.34.
    EXPECT_EQ(q["monthlyLimitUsd"], 150.0);
    EXPECT_EQ(q["monthlyUsedUsd"], 12.34);
    EXPECT_EQ(q["monthlyPeriodEnd"], "2026-12-31");
    EXPECT_EQ(q["plan"], "SuperGrok");
    EXPECT_EQ(q["statusCode"], 200);
    EXPECT_EQ(q["hasData"], true);
    // The time changes from run to run, so just its length is checked.
    EXPECT_EQ(q["fetchedAt"].get<std::string>().size(), 19u);

    const std::vector<std::pair<std::string, std::string>> expected{
        {"authorization", "Bearer sk-grok"},
        {"accept", "application/json"},
        {"content-type", "application/json"},
        {"x-xai-token-auth", "xai-grok-cli"},
        {"x-grok-client-version", "0.2.114"},
        {"x-grok-client-identifier", "grok-shell"},
        {"user-agent", "grok-pager/0.2.114 grok-shell/0.2.114 (macos; aarch64)"}};
    const auto seen = service_.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].target, "/v1/billing?format=credits") << "weekly first";
    for (const auto& request : seen) {
        std::vector<std::pair<std::string, std::string>> ours;
        // The host header holds the stub's address, so it is left out. The rest is compared as a
        // list, which makes a changed order or an extra header fail.
        for (const auto& header : request.header_list)
            if (header.first != "host") ours.push_back(header);
        EXPECT_EQ(ours, expected) << request.target;
    }
}

TEST_F(GrokQuota, OneAnswerIsEnoughAndBothFailingIsTheFirstError) {
    write_file(auth(), auth_for("a@x", "sk-grok"));
    // Here the amounts are bare numbers instead of objects with "val", and both forms are read. A
    // limit of 150000 is 1500.0 and names the heavier plan. The status reported is the weekly 401
    // even though the monthly answer was good.
    answer(401, "{}", 200, R"({"config":{"monthlyLimit":150000,"used":50}})");
    auto q = quota();
    EXPECT_EQ(q["statusCode"], 401);
    EXPECT_TRUE(q["weeklyUsagePercent"].is_null());
    EXPECT_EQ(q["monthlyLimitUsd"], 1500.0);
    EXPECT_EQ(q["plan"], "SuperGrok Heavy");

    // With no usable answer the result is an error naming the weekly endpoint, the one asked
    // first.
    answer(503, "", 503, "");
    EXPECT_EQ(fetch_quota(db()).error(), "周额度端点返回 503");

    // A weekly percent under "val" is not read; a zero limit is no limit and no plan.
    answer(200, R"({"config":{"creditUsagePercent":{"val":3}}})", 200, R"({"config":{"monthlyLimit":0}})");
    q = quota();
    EXPECT_TRUE(q["weeklyUsagePercent"].is_null());
    EXPECT_TRUE(q["monthlyLimitUsd"].is_null());
    EXPECT_EQ(q["plan"], "");
    EXPECT_EQ(q["hasData"], false);

    // A 200 with an unreadable body or without "config" is still a success, with hasData false.
    answer(200, "not json", 200, R"({"other":1})");
    EXPECT_EQ(quota()["hasData"], false);
}

}  // namespace
}  // namespace tarnlex::tool_config::grok::test
