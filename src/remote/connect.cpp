/*
 * Opens SSH connections to remote hosts, acts on the verdict about the server's key, and stores
 * what an environment probe found. connect_host goes from the saved row through credentials, key
 * verdict and probe to the updated row; an error or early answer leaves the later steps undone.
 * detect_env repeats only the probe on a connection that is already open. test_connection takes
 * the same path with a pool of its own and writes no row. Cancelling works through a flag in the
 * pool, which connect_host clears first and reads after each slow step.
 */
#include "remote/connect.h"

#include "core/json_utils.h"
#include "core/log.h"
#include "core/say.h"
#include "core/text.h"
#include "database/dashboard.h"
#include "remote/hosts.h"
#include "ssh/handshake.h"

namespace tarnlex::remote {

namespace {

constexpr std::string_view kConnectLog = "tarnlex_lib::commands::remote_host";

AppError text(std::string message) { return AppError::custom(std::move(message)); }

// A report of the host key alone, for a connect that ended after the key exchange.
ssh::RemoteEnvReport host_key_report(const std::string& fingerprint, std::string_view verification) {
    // Home directory and tools keep their defaults, since no probe ran; the caller tells this
    // answer from a full one by the verification text.
    ssh::RemoteEnvReport r;
    r.fingerprint = fingerprint;
    r.fingerprint_verification = verification;
    return r;
}

// Ends a connect whose cancel request was seen only after a step had finished. The connection may
// already be in the pool by then, so it is dropped, and the request is cleared so that it does not
// outlive this attempt.
Result<ssh::RemoteEnvReport> cancelled(ssh::SshConnectionPool& pool, const std::string& host_id) {
    pool.disconnect(host_id);
    pool.clear_cancel_request(host_id);
    return std::unexpected(text(std::string(ssh::kConnectCancelled)));
}

// What a probe found is kept with the host, so the page lists the host's tools at once on its
// next start, as it lists this machine's from their last detection.
Result<void> remember_env(database::Database& db, const std::string& host_id, const ssh::RemoteEnvReport& report) {
    // The first "claude" entry supplies both values. Without one they stay empty and still go into
    // the update, so a tool that has since been removed does not linger in the row.
    std::optional<std::string> claude_path, claude_version;
    for (const auto& t : report.tools) {
        if (t.tool != "claude") continue;
        claude_path = t.path;
        claude_version = t.version;
        break;
    }
    std::optional<std::string> tools = core::dump_json(ssh::to_json(report.tools));
    // The lock is taken here and released on return, so a caller must not already hold the guard
    // for the same connection.
    auto guard = TRY(database::lock_conn(db.main()));
    TRY(guard->execute("UPDATE remote_hosts SET remote_claude_path = ?2, remote_claude_version = ?3, remote_home_dir = ?4, "
                       "detected_tools = ?5, updated_at = datetime('now', 'localtime') WHERE id = ?1",
                       host_id, claude_path, claude_version, report.home_dir, tools));
    return {};
}

}  // namespace

std::vector<std::string> tool_executables(const providers::registry::ProviderRegistry& registry) {
    std::vector<std::string> out;
    for (const auto& p : registry.ordered_providers()) out.push_back(p->executable());
    return out;
}

Result<ssh::RemoteEnvReport> connect_host(const std::shared_ptr<database::Database>& db, ssh::HostSecrets& secrets,
                                          ssh::SshConnectionPool& pool,
                                          const providers::registry::ProviderRegistry& registry,
                                          const ConnectRemoteHostInput& in) {
    auto found = TRY(get_host(*db, in.host_id));
    if (!found) return std::unexpected(text(core::say("remote.host_unknown", "Remote host {id} 不存在", {in.host_id})));
    const auto& host = *found;

    ssh::SshAuth auth;
    // The row picks the method; a secret in the input wins over the remembered one. A failed
    // recall counts as nothing remembered: a key then goes on without a passphrase, while a
    // password login stops with an error.
    if (host.auth_method == "key") {
        if (!host.private_key_path) return std::unexpected(text(core::say("remote.key_path_missing", "key 认证缺少 private_key_path")));
        auto passphrase = in.passphrase;
        if (!passphrase) passphrase = secrets.recall(host.id, ssh::SecretKind::Passphrase).value_or(std::nullopt);
        auth = ssh::KeyAuth{*host.private_key_path, passphrase};
    } else if (host.auth_method == "password") {
        auto password = in.password;
        if (!password) password = secrets.recall(host.id, ssh::SecretKind::Password).value_or(std::nullopt);
        if (!password) return std::unexpected(text(core::say("remote.password_missing_saved", "password 认证缺少 password 参数（且 OS Keychain 中没有记住的密码）")));
        auth = ssh::PasswordAuth{*password};
    } else if (host.auth_method == "agent") {
        auth = ssh::AgentAuth{};
    } else {
        return std::unexpected(text(core::say("remote.unknown_auth_method", "未知 auth_method: {method}", {host.auth_method})));
    }

    ssh::ConnectRequest request;
    request.host_id = host.id;
    request.hostname = host.hostname;
    request.port = host.port;
    request.username = host.username;
    request.auth = auth;
    // A reset leaves the expected key unset, so the host is treated as unpinned and the old pin
    // cannot produce a mismatch.
    if (!in.reset_host_key) request.expected_fingerprint = host.known_host_fingerprint;
    request.accepted_fingerprint = in.accepted_fingerprint;
    if (host.use_local_proxy) request.local_proxy_target = local_proxy_target(*db);

    // Has to come before the connect: a request left from an earlier attempt would otherwise
    // cancel this one.
    pool.clear_cancel_request(host.id);
    const auto verdict = TRY(core::as_result(pool.connect_with_cancel(request)));
    // Read before the verdict, so a cancel wins over every key result.
    if (pool.is_connect_cancelled(host.id)) return cancelled(pool, host.id);
    // Both key answers are returned as reports, not errors, and before the probe and the updates,
    // so the stored row stays as it was.
    if (auto* m = std::get_if<ssh::Mismatch>(&verdict)) return host_key_report(m->actual, "mismatch");
    if (auto* n = std::get_if<ssh::NotAccepted>(&verdict)) return host_key_report(n->fingerprint, "unknown");

    std::string fingerprint, verification;
    // Decides whether the row's key is replaced. For a new host accepted with key X the verdict is
    // Unpinned with X, so X is stored; a host whose pinned key matched keeps its pin.
    bool pin = in.reset_host_key;
    if (auto* u = std::get_if<ssh::Unpinned>(&verdict)) {
        // The key the user accepted: pinned now.
        fingerprint = u->fingerprint;
        verification = "match";
        pin = true;
    } else {
        fingerprint = host.known_host_fingerprint.value_or("");
        verification = "match";
    }

    auto overrides = TRY(database::get_remote_host_tool_paths(db->main(), host.id));
    ssh::EnvProbeRequest probe{host.id, fingerprint, verification, overrides, tool_executables(registry)};
    // A failed probe returns here, so neither a new pin nor the connect time is stored.
    auto report = TRY(core::as_result(ssh::probe_remote_env(pool, probe)));
    if (pool.is_connect_cancelled(host.id)) return cancelled(pool, host.id);

    // Secrets are kept only now that they have led to a working login, and only those typed in for
    // this call. A failed write is logged and the connect still succeeds.
    if (in.remember) {
        if (in.password)
            if (auto r = secrets.remember(host.id, ssh::SecretKind::Password, *in.password); !r)
                core::log::warn(kConnectLog, "[ssh] 写入 Keychain 密码失败（不影响连接）: {}", r.error());
        if (in.passphrase)
            if (auto r = secrets.remember(host.id, ssh::SecretKind::Passphrase, *in.passphrase); !r)
                core::log::warn(kConnectLog, "[ssh] 写入 Keychain passphrase 失败（不影响连接）: {}", r.error());
    }

    TRY(remember_env(*db, host.id, report));
    // Without a new pin the value is empty and COALESCE keeps the stored key. remember_env has
    // released its own lock by the time this one is taken.
    std::optional<std::string> new_pin = pin ? std::optional(report.fingerprint) : std::nullopt;
    auto guard = TRY(database::lock_conn(db->main()));
    TRY(guard->execute("UPDATE remote_hosts SET known_host_fingerprint = COALESCE(?2, known_host_fingerprint), "
                       "last_connected_at = datetime('now', 'localtime') WHERE id = ?1",
                       host.id, new_pin));
    return report;
}

Result<ssh::RemoteEnvReport> detect_env(database::Database& db, ssh::SshConnectionPool& pool,
                                        const providers::registry::ProviderRegistry& registry, const std::string& host_id) {
    // Never opens a connection itself, so a disconnected host gets an error at once.
    if (!pool.has_connection(host_id)) return std::unexpected(text(core::say("remote.not_connected", "远程主机未连接")));
    auto overrides = TRY(database::get_remote_host_tool_paths(db.main(), host_id));
    auto report = TRY(core::as_result(
        ssh::probe_remote_env(pool, ssh::EnvProbeRequest{host_id, "", "match", overrides, tool_executables(registry)})));
    TRY(remember_env(db, host_id, report));
    return report;
}

Result<ssh::RemoteEnvReport> test_connection(const providers::registry::ProviderRegistry& registry,
                                             const TestRemoteHostInput& in) {
    ssh::SshAuth auth;
    if (in.auth_method == "key") {
        // Blank settings are refused here and an empty passphrase counts as none, since the input
        // may come straight from form fields with no saved row behind it.
        if (!in.private_key_path || core::trim(*in.private_key_path).empty())
            return std::unexpected(text(core::say("remote.key_path_missing", "key 认证缺少 private_key_path")));
        std::optional<std::string> passphrase;
        if (in.passphrase && !in.passphrase->empty()) passphrase = in.passphrase;
        auth = ssh::KeyAuth{*in.private_key_path, passphrase};
    } else if (in.auth_method == "password") {
        if (!in.password || in.password->empty()) return std::unexpected(text(core::say("remote.password_missing", "password 认证缺少 password")));
        auth = ssh::PasswordAuth{*in.password};
    } else if (in.auth_method == "agent") {
        auth = ssh::AgentAuth{};
    } else {
        return std::unexpected(text(core::say("remote.bad_auth_method", "无效的 auth_method: {method}", {in.auth_method})));
    }
    // A pool and id of its own keep the test away from the connections of saved hosts; the pool
    // goes away when the function returns.
    ssh::SshConnectionPool pool;
    auto id = ssh::make_test_host_id();
    ssh::ConnectRequest request{id, in.hostname, in.port, in.username, auth, std::nullopt, std::nullopt, in.accepted_fingerprint};
    const auto verdict = TRY(core::as_result(pool.connect_with_cancel(request)));
    // Unlike in connect_host, a mismatch is an error here.
    if (auto* m = std::get_if<ssh::Mismatch>(&verdict)) {
        pool.disconnect(id);
        return std::unexpected(text(core::say("remote.fingerprint_mismatch", "服务器指纹异常: {fingerprint}", {m->actual})));
    }
    if (auto* n = std::get_if<ssh::NotAccepted>(&verdict)) return host_key_report(n->fingerprint, "unknown");
    std::string fingerprint;
    if (auto* u = std::get_if<ssh::Unpinned>(&verdict)) fingerprint = u->fingerprint;
    // Kept as a result without TRY, so the disconnect below also runs when the probe failed.
    auto report = core::as_result(ssh::probe_remote_env(pool, ssh::EnvProbeRequest{id, fingerprint, "match", {}, tool_executables(registry)}));
    pool.disconnect(id);
    return report;
}

}  // namespace tarnlex::remote
