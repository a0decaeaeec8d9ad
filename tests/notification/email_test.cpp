// The e-mail sender: the address and mailbox rules, the subject and the HTML card, and real
// submissions to an SMTP server on loopback (aiosmtpd) with a test CA: implicit TLS, STARTTLS,
// a server without STARTTLS, a wrong password and a wrong host name.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "core/child_process.h"
#include "core/json_utils.h"
#include "core/long_lived_child.h"
#include "notification/email.h"
#include "notification/email_html.h"
#include "notification/smtp_address.h"
#include "support/ports.h"
#include "support/temp_dir.h"
#include "support/paths.h"

namespace tarnlex::notification {
namespace {

namespace fs = std::filesystem;
using tarnlex::testing::TempDir;

TEST(SmtpAddress, Parsing) {
    struct Case {
        const char* text;
        std::string error;  // empty: parsed as below
        std::string host, user, recipient;
        std::uint16_t port;
        bool implicit_tls;
    };
    const std::vector<Case> cases = {
        {"smtps://me@qq.com@smtp.qq.com", "", "smtp.qq.com", "me@qq.com", "me@qq.com", 465, true},
        {" SMTP://me@x.io@mail.x.io:2525/?to=boss@y.io ", "", "mail.x.io", "me@x.io", "boss@y.io", 2525, false},
        {"smtp://me@x.io:oldpass@mail.x.io", "", "mail.x.io", "me@x.io", "me@x.io", 587, false},
        {"smtps://me@x.io@h?cc=a&to=  &to=b@y.io", "", "h", "me@x.io", "me@x.io", 465, true},
        {"smtps://me@x.io@h?to=%20", "", "h", "me@x.io", "%20", 465, true},
        {"smtps://me@x.io@h?x&to= boss@y.io", "", "h", "me@x.io", " boss@y.io", 465, true},
        {"mail.x.io", "参数无效: SMTP 地址缺少协议前缀（smtp:// 或 smtps://）"},
        {"ftp://me@x.io@h", "参数无效: 不支持的协议 'ftp'，请用 smtp:// 或 smtps://"},
        {"smtps://smtp.x.io:465", "参数无效: SMTP 地址缺少用户名（应为 smtps://you@example.com@smtp.example.com:465）"},
        {"smtps://me@x.io@h:abc", "参数无效: SMTP 端口 'abc' 不是合法数字"},
        {"smtps://me@x.io@h:70000", "参数无效: SMTP 端口 '70000' 不是合法数字"},
        {"smtps:// @h", "参数无效: SMTP 用户名为空"},
        {"smtps://me@x.io@:25", "参数无效: SMTP 主机为空"},
    };
    for (const auto& c : cases) {
        auto parsed = parse_smtp_url(c.text);
        if (!c.error.empty()) {
            ASSERT_FALSE(parsed) << c.text;
            EXPECT_EQ(parsed.error().display(), c.error);
            // Error rows leave the expected parts at their defaults, so they must not reach the
            // comparisons below.
            continue;
        }
        ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().display();
        EXPECT_EQ(parsed->host, c.host) << c.text;
        EXPECT_EQ(parsed->username, c.user) << c.text;
        EXPECT_EQ(parsed->recipient, c.recipient) << c.text;
        EXPECT_EQ(parsed->port, c.port) << c.text;
        EXPECT_EQ(parsed->implicit_tls, c.implicit_tls) << c.text;
    }
}

TEST(SmtpAddress, Mailboxes) {
    struct Case {
        const char* text;
        bool ok;
        std::string name, address;
    };
    // A mailbox is a bare address or a name with the address in angle brackets, and quotes around
    // the name are removed. "%40" is not decoded, so that row has no @ at all. The row with a line
    // break matters because the text goes into a mail header, where it would start a Bcc line of
    // its own.
    const std::vector<Case> cases = {
        {"a.b+tag@example.com", true, "", "a.b+tag@example.com"},
        {"老板 <boss@example.cn>", true, "老板", "boss@example.cn"},
        {"\"Ops Team\" <ops@[127.0.0.1]>", true, "Ops Team", "ops@[127.0.0.1]"},
        {"boss%40example.com", false},
        {"@example.com", false},
        {"a..b@example.com", false},
        {"a@-example.com", false},
        {"a@exa mple.com", false},
        {"a@b.com\r\nBcc: x@y.z", false},
        {"Name <a@b.com", false},
    };
    for (const auto& c : cases) {
        auto box = parse_mailbox(c.text);
        EXPECT_EQ(box.has_value(), c.ok) << c.text;
        // If a bad text were accepted, the check above already reports it; its row has no name or
        // address to compare with.
        if (box && c.ok) {
            EXPECT_EQ(box->name, c.name);
            EXPECT_EQ(box->address, c.address);
        }
    }
}

TEST(MailText, SubjectAndEncodedWords) {
    // The subject is the first line that is not blank, trimmed on both sides; the later lines do
    // not get into it.
    EXPECT_EQ(mail_subject("\n  \n 回答完成 · [Claude Code] \n会话：x"), "回答完成 · [Claude Code]");
    EXPECT_EQ(mail_subject(" \n"), "Tarnlex 通知");
    const std::string long_line(90, 'a');
    // The cut leaves 78 characters and puts the ellipsis after them, so the result has 79.
    EXPECT_EQ(mail_subject(long_line), std::string(78, 'a') + "…");
    EXPECT_EQ(encode_header_words("plain ascii"), "plain ascii");
    // The text is 40 + 4 * 3 = 52 bytes, which is 72 characters in Base64 and 84 with the 12 of
    // the "=?UTF-8?B?" and "?=" frame. That is over the limit of 75 for one encoded word, so it
    // has to be split.
    const std::string words = encode_header_words(std::string(40, 'x') + "通知通知");
    EXPECT_TRUE(words.starts_with("=?UTF-8?B?")) << words;
    // Words are separated by a line break and a space, three bytes that the step skips. For the
    // last word find gives npos, min turns that into the size, and the step beyond it ends the
    // loop.
    for (std::size_t at = 0; at < words.size();) {
        const auto end = std::min(words.find("\r\n ", at), words.size());
        EXPECT_LE(end - at, 75u);
        at = end + 3;
    }
}

TEST(MailHtml, CardsByEvent) {
    // Provider and title hold markup characters on purpose, to show that they are escaped. The
    // elapsed field carries the used percentage for quota events and a duration for session
    // events.
    auto html_of = [](std::string event, std::string elapsed, std::string preview = "") {
        return build_html({std::move(event), "Codex <x>", "me & <you>", "5 小时", std::move(elapsed), std::move(preview), std::nullopt},
                          "2026-01-02 03:04");
    };
    const auto low = html_of("quota_low", "85%", "第一行\n<第二行> & \"引号\"");
    EXPECT_NE(low.find("#ea580c"), std::string::npos);
    EXPECT_NE(low.find("85%</div>"), std::string::npos);
    EXPECT_NE(low.find("width:85%;background:#ea580c"), std::string::npos);
    // The bar is two cells that add up to 100: 85 used and 15 left.
    EXPECT_NE(low.find("width:15%;height:10px"), std::string::npos);
    EXPECT_NE(low.find("第一行<br>&lt;第二行&gt; &amp; &quot;引号&quot;"), std::string::npos);
    EXPECT_NE(low.find("me &amp; &lt;you&gt;"), std::string::npos);
    EXPECT_NE(low.find("Codex &lt;x&gt;"), std::string::npos);
    EXPECT_EQ(low.find("<you>"), std::string::npos);
    EXPECT_NE(low.find("2026-01-02 03:04"), std::string::npos);

    const auto full = html_of("quota_recovered", "100%");
    EXPECT_NE(full.find("width:100%;background:#16a34a"), std::string::npos);
    // At 100% there is no remainder, and its cell is left out instead of being written with zero
    // width.
    EXPECT_EQ(full.find("width:0%"), std::string::npos);
    // A bare number counts as a percentage too. At 0 the remainder fills the bar and the coloured
    // cell is the one left out.
    const auto zero = html_of("quota_low", "0");
    EXPECT_NE(zero.find("width:100%;height:10px"), std::string::npos);
    EXPECT_EQ(zero.find("background:#ea580c\"></td>"), std::string::npos);
    const auto spaced = html_of("quota_low", "85 %");
    EXPECT_EQ(spaced.find("px;line-height:44px"), std::string::npos) << "a space before % is no percentage";

    const auto session = html_of("answer_done", "—");
    EXPECT_NE(session.find(">会话<"), std::string::npos);
    EXPECT_NE(session.find(">项目<"), std::string::npos);
    // A dash stands for an unknown duration, so the row for the time is dropped while session and
    // project stay.
    EXPECT_EQ(session.find(">用时<"), std::string::npos);
    const auto other = html_of("deploy_done", "95%");
    EXPECT_NE(other.find("#dc2626"), std::string::npos);
    EXPECT_NE(other.find(">•<"), std::string::npos);
    EXPECT_EQ(html_of("test", "—").find(">会话<"), std::string::npos);
}

// An aiosmtpd server on 127.0.0.1 with a certificate for "localhost" from a test CA.
class SmtpServer {
public:
    // The steps depend on each other: test CA, server key and request, signed certificate, then
    // the stub. The first one that fails puts its reason into skip and returns, so a test must
    // look at skip before it uses the server.
    SmtpServer(const std::string& mode, const std::string& password) {
        if (!run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                  path("ca.key"), "-out", path("ca.pem"), "-days", "1", "-subj", "/CN=Tarnlex Test CA"}) ||
            !run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                  path("server.key"), "-out", path("server.csr"), "-subj", "/CN=localhost"})) {
            skip = "openssl could not make the test certificates";
            return;
        }
        tarnlex::testing::write_file(dir / "ext.cnf", "subjectAltName=DNS:localhost\n");
        if (!run({"openssl", "x509", "-req", "-in", path("server.csr"), "-CA", path("ca.pem"), "-CAkey", path("ca.key"),
                  "-CAcreateserial", "-out", path("server.pem"), "-days", "1", "-extfile", path("ext.cnf")})) {
            skip = "openssl could not sign the server certificate";
            return;
        }
        // Trying the import first tells a missing package from a stub that starts and then fails.
        if (!run({"/usr/bin/python3", "-c", "import aiosmtpd"})) {
            skip = "python3-aiosmtpd is not installed";
            return;
        }
        fs::create_directories(dir / "out");
        // The port is chosen here because the stub needs it on its command line and the tests need
        // it in their URLs.
        port = tarnlex::testing::free_loopback_port();
        auto cmd = core::hidden_command("/usr/bin/python3");
        cmd.args = {::tarnlex::testing::fixtures_dir().string() + "/notification/smtp_stub.py", mode, std::to_string(port),
                    path("server.pem"), path("server.key"), "me@example.com", password, path("out")};
        auto started = core::spawn_long_lived(cmd, {true, false});
        if (!started) {
            skip = "the SMTP stub did not start";
            return;
        }
        pid = *started;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // The stub creates the ready file once it can be used. The wait for its exit doubles as
        // the 50 ms pause between looks and ends the loop early when the process has died.
        while (!fs::exists(dir / "out" / "ready") && std::chrono::steady_clock::now() < deadline)
            if (core::wait_for_exit(pid, std::chrono::milliseconds(50))) break;
        // The loop also ends on the deadline or on an early exit, so the file is checked once
        // more.
        if (!fs::exists(dir / "out" / "ready")) skip = "the SMTP stub did not get ready";
    }
    // A constructor that returned early still leaves a complete object, and pid is then -1 with
    // nothing to stop. The child is stopped before dir is destroyed, since members go after this
    // body.
    ~SmtpServer() {
        if (pid > 0) core::stop_child(pid, std::chrono::seconds(3));
    }
    std::string path(const std::string& name) const { return (dir / name).string(); }
    // The stub numbers its mails from 1. The file must exist; has_mail answers whether it does.
    nlohmann::json mail(int n) const {
        return core::parse_json(tarnlex::testing::read_file(dir / "out" / ("mail-" + std::to_string(n) + ".json")));
    }
    bool has_mail(int n) const { return fs::exists(dir / "out" / ("mail-" + std::to_string(n) + ".json")); }

    TempDir dir;
    // Empty means the server is ready; otherwise it is the reason to skip the test.
    std::string skip;
    std::uint16_t port = 0;
    pid_t pid = -1;

private:
    // The first element is the program, so argv must not be empty. A command that cannot run, or
    // exits with another code than 0, gives false.
    bool run(std::vector<std::string> argv) {
        auto cmd = core::hidden_command(argv[0]);
        cmd.args.assign(argv.begin() + 1, argv.end());
        auto out = core::run_hidden(cmd, std::chrono::seconds(30));
        return out && out->exit_code == 0;
    }
};

// The default password is the one the servers below are started with, so a row that wants a failed
// login passes another.
NotificationConfig mail_channel(std::string url, std::string password = "pw-1") {
    NotificationConfig c;
    c.id = 1;
    c.provider = "email";
    c.webhook_url = std::move(url);
    c.secret = std::move(password);
    return c;
}

// The title needs escaping in HTML and the preview has two lines, so one payload covers both
// conversions in the card.
NotificationPayload answer() {
    return {"answer_done", "Claude Code", "修复 <登录> & 测试", "/home/u/p", "3m", "全部通过\n第二行", std::nullopt};
}

TEST(MailSend, ImplicitTls) {
    SmtpServer server("implicit", "pw-1");
    if (!server.skip.empty()) GTEST_SKIP() << server.skip;
    SendOptions options;
    // The server's certificate is signed by the CA made for this test, which the system's own
    // certificate store does not know.
    options.ca_file = server.path("ca.pem");
    // The first line becomes the subject, while the text part of the mail keeps the whole text
    // including that line.
    const std::string text = "回答完成 · [Claude Code]\n会话：修复 <登录> & 测试\n\n全部通过";
    auto sent = send_email(mail_channel(fmt::format("smtps://me@example.com@localhost:{}", server.port)), text, answer(), options);
    ASSERT_TRUE(sent) << sent.error().display();
    EXPECT_EQ(*sent, 250);
    const auto m = server.mail(1);
    EXPECT_EQ(m["helo"], "localhost");
    EXPECT_EQ(m["login"], "me@example.com");
    EXPECT_EQ(m["mail_from"], "me@example.com");
    EXPECT_EQ(m["rcpt_tos"], nlohmann::json::array({"me@example.com"}));
    EXPECT_EQ(m["from"], "Tarnlex <me@example.com>");
    // The subject has characters outside ASCII, so it travels as encoded words; the next check
    // sees it decoded.
    EXPECT_TRUE(m["raw_subject"].get<std::string>().starts_with("=?UTF-8?B?")) << m["raw_subject"];
    EXPECT_EQ(m["subject"], "回答完成 · [Claude Code]");
    EXPECT_EQ(m["content_type"], "multipart/alternative");
    EXPECT_EQ(m["text"], text);
    const auto html = m["html"].get<std::string>();
    // The card is built from the payload, not from the text, so the markup characters are escaped
    // here and stay as written in the text part.
    EXPECT_NE(html.find("修复 &lt;登录&gt; &amp; 测试"), std::string::npos);
    EXPECT_NE(html.find("全部通过<br>第二行"), std::string::npos);
}

TEST(MailSend, StartTlsToTheNamedRecipient) {
    SmtpServer server("starttls", "pw-1");
    if (!server.skip.empty()) GTEST_SKIP() << server.skip;
    SendOptions options;
    options.ca_file = server.path("ca.pem");
    // The upper-case scheme still means STARTTLS, and the recipient is written unencoded with its
    // name. The envelope then gets the bare address and the To header the full form.
    auto sent = send_email(mail_channel(fmt::format("SMTP://me@example.com@localhost:{}/?to=Boss <boss@example.org>", server.port)),
                           "hello", answer(), options);
    ASSERT_TRUE(sent) << sent.error().display();
    const auto m = server.mail(1);
    EXPECT_EQ(m["rcpt_tos"], nlohmann::json::array({"boss@example.org"}));
    EXPECT_EQ(m["to"], "Boss <boss@example.org>");
    EXPECT_EQ(m["subject"], "hello");
}

TEST(MailSend, RefusalsBeforeAndDuringTheSubmission) {
    SmtpServer plain("plain", "pw-1");
    if (!plain.skip.empty()) GTEST_SKIP() << plain.skip;
    SmtpServer secure("implicit", "pw-1");
    if (!secure.skip.empty()) GTEST_SKIP() << secure.skip;
    SendOptions options;
    // Each server makes its own CA. The one of the plain server is not needed, because it offers
    // no TLS and the submission stops before a certificate is seen.
    options.ca_file = secure.path("ca.pem");
    struct Case {
        const char* name;
        NotificationConfig channel;
        std::string starts;
    };
    // The first three rows fail while talking to a server and the last three are refused by the
    // checks on the input, which the two error prefixes tell apart. A password of spaces counts as
    // empty, "me" has no domain to be a sender address, and "a%40b.com" stays undecoded and so has
    // no @.
    const std::vector<Case> cases = {
        {"a server without STARTTLS", mail_channel(fmt::format("smtp://me@example.com@localhost:{}", plain.port)), "邮件发送失败: "},
        {"a wrong password", mail_channel(fmt::format("smtps://me@example.com@localhost:{}", secure.port), "nope"), "邮件发送失败: "},
        {"a host name the certificate does not name", mail_channel(fmt::format("smtps://me@example.com@127.0.0.1:{}", secure.port)),
         "邮件发送失败: "},
        {"an empty password", mail_channel(fmt::format("smtps://me@example.com@localhost:{}", secure.port), "  "), "参数无效: SMTP 密码为空"},
        {"a bad sender", mail_channel(fmt::format("smtps://me@localhost:{}", secure.port)), "参数无效: 发件地址无效: "},
        {"an encoded @ in the recipient", mail_channel(fmt::format("smtps://me@example.com@localhost:{}?to=a%40b.com", secure.port)),
         "参数无效: 收件地址无效: "},
    };
    for (const auto& c : cases) {
        auto sent = send_email(c.channel, "x", answer(), options);
        ASSERT_FALSE(sent) << c.name;
        EXPECT_TRUE(sent.error().display().starts_with(c.starts)) << c.name << ": " << sent.error().display();
        // The channel's password must not turn up in the error text.
        EXPECT_EQ(sent.error().display().find("pw-1"), std::string::npos);
    }
    // No refusal may leave a delivered mail behind, on either server.
    EXPECT_FALSE(plain.has_mail(1));
    EXPECT_FALSE(secure.has_mail(1));
}

}  // namespace
}  // namespace tarnlex::notification
