/*
 * Puts a real endpoint around a temporary database so that tests can drive it over HTTP or a
 * handoff socket and then inspect what was stored. The pieces build on each other: serve_routes
 * creates the route state, serve_handoff passes that same state to its listener, and
 * write_endpoint records the addresses of both. They must be called in that order when the socket
 * or the server's own port is wanted. The database helpers each lock the main connection for the
 * length of one call.
 */
#include "mcp_host/fixture.h"

#include <gtest/gtest.h>

#include "database/database.h"
#include "mcp_host/audit_log.h"
#include "mcp_host/endpoint_file.h"
#include "mcp_host/endpoint_state.h"
#include "mcp_host/endpoint_task.h"
#include "support/migrated_database.h"

namespace tarnlex::mcp_host::testing {

HostFixture::HostFixture(std::optional<std::uint32_t> instance) {
    state = std::make_shared<startup::AppState>();
    auto db = ::tarnlex::testing::open_migrated_database(dir_ / "sessions.db");
    EXPECT_TRUE(db) << db.error().display();
    if (db) state->db = std::move(*db);
    state->data_dir = dir_.path();
    state->app_data_dir = dir_.path();
    if (instance) state->instance = {*instance, true, true};
}

// Both are stopped in the body, while the state, the route and the temporary folder still exist,
// since members are destroyed only afterwards.
HostFixture::~HostFixture() {
    if (handoff_) handoff_->stop();
    if (server_) server_->stop();
}

std::vector<AuditRow> HostFixture::audit_rows() {
    // Comes before the lock and the query, so that rows it writes out are among those read.
    flush_audit();
    std::vector<AuditRow> rows;
    auto guard = database::lock_conn(state->db->main());
    EXPECT_TRUE(guard);
    auto stmt = (*guard)->prepare(
        "SELECT source, tool, params_truncated, result, verdict, error, duration_ms FROM mcp_audit_log ORDER BY id");
    EXPECT_TRUE(stmt);
    while (*stmt->step()) {
        AuditRow row;
        row.source = *stmt->get_text(0);
        row.tool = *stmt->get_text(1);
        // A NULL here becomes an empty string, while verdict and error keep NULL as nullopt.
        row.params = stmt->get_optional_text(2)->value_or("");
        row.result = *stmt->get_text(3);
        row.verdict = *stmt->get_optional_text(4);
        row.error = *stmt->get_optional_text(5);
        if (stmt->column_type(6) != database::sql::ColumnType::Null) row.duration_ms = *stmt->get_i64(6);
        rows.push_back(std::move(row));
    }
    return rows;
}

void HostFixture::exec(const std::string& sql, const std::vector<std::string>& texts) {
    auto guard = database::lock_conn(state->db->main());
    // A failed ASSERT returns from this helper only; the calling test carries on, marked as
    // failed.
    ASSERT_TRUE(guard);
    auto stmt = (*guard)->prepare(sql);
    ASSERT_TRUE(stmt) << stmt.error().display();
    // SQL parameters count from 1: texts[0] is bound to ?1.
    for (std::size_t i = 0; i < texts.size(); ++i) ASSERT_TRUE(stmt->bind(static_cast<int>(i + 1), texts[i]));
    auto ran = stmt->run();
    ASSERT_TRUE(ran) << ran.error().display();
}

std::optional<std::string> HostFixture::text_at(const std::string& sql, const std::string& param) {
    auto guard = database::lock_conn(state->db->main());
    auto stmt = (*guard)->prepare(sql);
    EXPECT_TRUE(stmt) << stmt.error().display();
    EXPECT_TRUE(stmt->bind(1, param));
    // Callers get nullopt both for no matching row and for a NULL in the first column.
    if (!*stmt->step()) return std::nullopt;
    return *stmt->get_optional_text(0);
}

std::uint16_t HostFixture::serve_routes(const std::string& install_token, std::shared_ptr<McpService> mcp) {
    if (server_) server_->stop();
    // Port 0 lets the system pick a free port, so a second call may serve on a different one.
    auto listener = http::bind_listener("127.0.0.1", 0, endpoint_listen_options());
    EXPECT_TRUE(listener);
    route_ = std::make_shared<const RouteState>(RouteState{state, install_token, std::move(mcp), std::string(kTestProofKey)});
    server_ = http::Server::start(std::move(*listener), endpoint_routes(route_), endpoint_server_options(), nullptr);
    return server_->port();
}

std::filesystem::path HostFixture::serve_handoff() {
    auto path = handoff_socket_path(*state);
    EXPECT_TRUE(path) << path.error();
    auto listener = HandoffListener::listen(*path);
    EXPECT_TRUE(listener) << listener.error();
    handoff_ = std::move(*listener);
    handoff_->start(route_);
    return handoff_->path();
}

std::filesystem::path HostFixture::write_endpoint(const std::string& token, bool with_socket, std::uint16_t port) {
    const auto file = endpoint_file_path(*state);
    // Port 0 means the running server's; another value is written unchecked, so passing 1 yields
    // URLs where nothing need be listening.
    const auto url_port = port != 0 ? port : server_->port();
    std::optional<std::filesystem::path> socket;
    if (with_socket) socket = handoff_->path();
    auto written = write_endpoint_file(*state, rpc_url_of(url_port), mcp_url_of(url_port), token, std::string(kTestProofKey), socket);
    EXPECT_TRUE(written) << written.error();
    return file;
}

}  // namespace tarnlex::mcp_host::testing
