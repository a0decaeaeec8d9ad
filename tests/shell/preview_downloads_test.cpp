// A local preview window's downloads on an X server: the file a loopback server sends as an
// attachment lands in the download folder under its sanitised, numbered name, announced with
// the same events as a tab's download.
#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "browser/downloads.h"
#include "browser/previews.h"
#include "ipc/events.h"
#include "platform/main_loop.h"
#include "platform/window.h"
#include "shell/browser_windows.h"
#include "shell/xvfb.h"
#include "support/http_stub.h"
#include "support/temp_dir.h"
#include "support/paths.h"

namespace tarnlex {
namespace {

using namespace std::chrono_literals;

// Opens a preview window on a loopback server, asks it for a download and pumps the main loop
// until both events have arrived, then compares the events and the file.
TEST(PreviewWindowDownloads, LandNumberedInTheDownloadFolderAndAreAnnouncedLikeATabs) {
    testing::Xvfb x((::tarnlex::testing::binary_dir() / "test-bin/shared-display"));
    if (x.display().empty()) GTEST_SKIP() << "no X server could start: " << x.error();
    // Has to be set before init_display, which connects to the server named there.
    testing::ScopedEnv display("DISPLAY", x.display().c_str());
    ASSERT_TRUE(platform::init_display());
    testing::TempDir folder;
    browser::set_download_folder(folder.path());
    // The server's name "report:1.txt" is sanitised to "report_1.txt". This file already has that
    // name, so the download must become "report_1 (1).txt" and leave it untouched.
    testing::write_file(folder / "report_1.txt", "older");
    shell::install_browser_windows(nullptr);
    testing::HttpStub server([](const testing::StubRequest&) {
        return testing::StubResponse{200, "the report", {{"Content-Type", "application/octet-stream"}, {"Content-Disposition", "attachment; filename=\"report:1.txt\""}}};
    });
    std::mutex mu;
    std::vector<nlohmann::json> events;
    // Declared after the mutex and the list it uses, so it is destroyed before them.
    auto subscription = ipc::subscribe([&](const ipc::Event& e) {
        std::lock_guard lock(mu);
        if (e.name == browser::kDownloadEvent) events.push_back(e.payload);
    });

    const std::string label = "preview-downloads";
    auto opened = browser::open_local_preview_window({label, server.base_url() + "/page", 480, 320, 0, 0, 0, 0, false});
    ASSERT_TRUE(opened) << opened.error();
    const std::string url = server.base_url() + "/files/report";
    auto started = browser::preview_download(label, url);
    ASSERT_TRUE(started) << started.error();
    // The wait also ends after 60 s without the events, so the count is asserted below before the
    // list is indexed.
    platform::pump_main_loop(60s, [&] {
        std::lock_guard lock(mu);
        return events.size() >= 2;
    });

    const auto target = folder / "report_1 (1).txt";
    {
        // The lock ends with this block. The handler takes the same mutex, which is not recursive,
        // so an event sent on this thread by the calls further down would otherwise block for
        // ever.
        std::lock_guard lock(mu);
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(events[0], (nlohmann::json{{"label", label}, {"phase", "started"}, {"url", url}, {"path", target.string()}, {"fileName", "report_1 (1).txt"}}));
        EXPECT_EQ(events[1], (nlohmann::json{{"label", label}, {"phase", "finished"}, {"url", url}, {"path", target.string()},
                                             {"fileName", "report_1 (1).txt"}, {"success", true}}));
    }
    EXPECT_EQ(testing::read_file(target), "the report");
    EXPECT_EQ(testing::read_file(folder / "report_1.txt"), "older");

    // Only a preview window downloads this way, and only web addresses.
    struct Refusal {
        std::string label, url, error;
    };
    // Each row is wrong in one respect only: the label's kind, the address's scheme, or a
    // well-formed label without a window.
    for (const auto& r : std::vector<Refusal>{{"extbrowser-x", url, "非法预览窗 label: extbrowser-x"},
                                              {label, "ftp://h/x", "只支持 http/https: ftp://h/x"},
                                              {"preview-absent", url, "下载失败: window not found"}}) {
        auto refused = browser::preview_download(r.label, r.url);
        ASSERT_FALSE(refused) << r.label << " " << r.url;
        EXPECT_EQ(refused.error(), r.error);
    }
    platform::destroy_window(label);
    // The folder is a setting of the whole process and would otherwise still name this test's
    // temporary folder in later tests.
    browser::set_download_folder(std::nullopt);
}

}  // namespace
}  // namespace tarnlex
