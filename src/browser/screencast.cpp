#include "browser/screencast.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <fmt/format.h>

#include "browser/cdp_channel.h"
#include "browser/embedded_texts.h"
#include "browser/labels.h"
#include "browser/limits.h"
#include "browser/routes.h"
#include "browser/views.h"
#include "core/log.h"
#include "core/say.h"
#include "core/strict_base64.h"
#include "platform/folder_chooser.h"

namespace tarnlex::browser {
namespace {

constexpr std::string_view kScreencastLog = "tarnlex_lib::browser::surface";
// JPEG quality of the frames: sharp text at a size the decoder keeps up with at 30 frames/s.
constexpr int kFrameQuality = 80;
// Chromium confirms a stopped stream at once; a page stuck in script must not hold the caller.
constexpr auto kStopWait = std::chrono::seconds(1);
// A new tab's page is attached within moments of its navigation: 5 s in all.
constexpr int kAttachAttempts = 50;
constexpr auto kAttachPause = std::chrono::milliseconds(100);
// The window's frame is measured from outerWidth/outerHeight, which lag behind (or are replaced by
// the page's own script) while the window settles; the page's laid-out size has the last word.
// A frame larger than this is no window frame.
constexpr int kMaxFrame = 400;
// Fit checks after a new size: each waits for the page's resize (or a quiet second), so a busy
// machine gets several chances before the window is left as it is.
constexpr int kFitAttempts = 6;
constexpr int kFitQuietMs = 1000;
constexpr int kFitRechecks = 3;
// Frames are encoded side by side and may arrive out of order, by tens of milliseconds. A picture
// older than the newest shown by more than this is no late frame: the clock was set back.
constexpr double kLateFrameSeconds = 1;

std::int64_t steady_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

// Resolves with the page's size at once when it already fits, else on its next resize or after a
// quiet spell; the third value says whether a resize was seen.
std::string fit_expression(std::uint32_t width, std::uint32_t height) {
    return fmt::format(
        "new Promise(done => {{"
        " if (innerWidth === {0} && innerHeight === {1}) return done([innerWidth, innerHeight, false]);"
        " const resized = () => {{ clearTimeout(quiet); done([innerWidth, innerHeight, true]); }};"
        " const quiet = setTimeout(() => {{ removeEventListener('resize', resized); done([innerWidth, innerHeight, false]); }}, {2});"
        " addEventListener('resize', resized, {{once: true}});"
        " }})",
        width, height, kFitQuietMs);
}

// The frame that would bring the page to the wanted size; none when no window frame explains the
// difference (a device viewport set by the emulation keeper, a page's own script).
std::optional<std::uint32_t> corrected_frame(std::uint32_t frame, std::uint32_t wanted, long laid_out) {
    const long fixed = static_cast<long>(frame) + static_cast<long>(wanted) - laid_out;
    if (fixed < 0 || fixed > kMaxFrame) return std::nullopt;
    return static_cast<std::uint32_t>(fixed);
}

std::string_view button_name(platform::PointerButton b) {
    switch (b) {
        case platform::PointerButton::Left: return "left";
        case platform::PointerButton::Middle: return "middle";
        case platform::PointerButton::Right: return "right";
        default: return "none";
    }
}

std::string_view pointer_type(platform::PointerAction a) {
    switch (a) {
        case platform::PointerAction::Press: return "mousePressed";
        case platform::PointerAction::Release: return "mouseReleased";
        case platform::PointerAction::Wheel: return "mouseWheel";
        default: return "mouseMoved";
    }
}

std::uint32_t device_pixels(std::uint32_t logical, double scale) {
    return static_cast<std::uint32_t>(std::lround(std::max(1.0, logical * std::max(scale, 1.0))));
}

// Seconds since the epoch, the clock of a frame's capture time.
double wall_seconds() { return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(); }

nlohmann::json screencast_params(const ScreencastSize& size) {
    return {{"format", "jpeg"},
            {"quality", kFrameQuality},
            {"maxWidth", device_pixels(size.width, size.host_scale)},
            {"maxHeight", device_pixels(size.height, size.host_scale)},
            {"everyNthFrame", 1}};
}

}  // namespace

nlohmann::json TabScreencast::pointer_params(const platform::PointerInput& in) {
    nlohmann::json p = {{"type", pointer_type(in.action)},
                        {"x", in.x},
                        {"y", in.y},
                        {"modifiers", in.modifiers},
                        {"button", button_name(in.button)},
                        {"buttons", in.buttons}};
    if (in.action == platform::PointerAction::Press || in.action == platform::PointerAction::Release)
        p["clickCount"] = in.click_count;
    if (in.action == platform::PointerAction::Wheel) {
        p["deltaX"] = in.delta_x;
        p["deltaY"] = in.delta_y;
    }
    return p;
}

nlohmann::json TabScreencast::key_params(const platform::KeyInput& in) {
    std::string_view type = !in.down ? "keyUp" : in.text.empty() ? "rawKeyDown" : "keyDown";
    nlohmann::json p = {{"type", type},
                        {"key", in.key},
                        {"code", in.code},
                        {"windowsVirtualKeyCode", in.key_code},
                        {"nativeVirtualKeyCode", in.key_code},
                        {"modifiers", in.modifiers},
                        {"autoRepeat", in.auto_repeat},
                        {"location", in.location}};
    if (!in.text.empty()) {
        p["text"] = in.text;
        p["unmodifiedText"] = in.text;
    }
    return p;
}

Fallible<std::shared_ptr<TabScreencast>> TabScreencast::start(const std::string& label, const ScreencastSize& size, FrameSink sink) {
    auto target = view_target_id(label);
    auto route = view_route(label);
    if (!target || !route) return std::unexpected("此标签页没有活的子 webview: " + label);
    // The view's own target: a lookup by URL cannot tell two tabs on one address apart.
    auto conv = TRY(CdpConversation::open(CdpTarget{Routes::instance().pipe(*route), *target}, Clock::now() + limits::kCdpRequestLimit));
    std::shared_ptr<TabScreencast> cast(new TabScreencast());
    cast->label_ = label;
    cast->conv_ = std::move(conv);
    cast->sink_ = std::move(sink);
    TabScreencast* self = cast.get();
    cast->weak_self_ = cast;
    cast->conv_->on_event([self](const std::string& method, const nlohmann::json& params) {
        if (method == "Page.fileChooserOpened") return self->choose_files(params);
        if (method != "Page.screencastFrame") return;
        // Acknowledged at once: Chromium sends the next frame only after the ack, and a slow
        // paint here must not slow the page's stream down.
        self->send("Page.screencastFrameAck", {{"sessionId", params.value("sessionId", 0)}});
        if (!self->running_) return;
        std::optional<double> taken;
        if (auto it = params.find("metadata"); it != params.end()) {
            self->check_frame_fit(*it);
            if (auto t = it->find("timestamp"); t != it->end() && t->is_number()) taken = t->get<double>();
        }
        self->show_picture(taken, params.value("data", std::string()), true);
    });
    const auto deadline = Clock::now() + limits::kCdpRequestLimit;
    auto window = cast->conv_->call("Browser.getWindowForTarget", {{"targetId", *target}}, deadline);
    if (window && window->contains("windowId")) cast->window_id_ = window->value("windowId", 0);
    // The window's bounds include a frame around the page: a first guess, added to every size and
    // corrected by the page's laid-out size once the window has taken it.
    auto frame = cast->conv_->call("Runtime.evaluate", {{"expression", "[outerWidth - innerWidth, outerHeight - innerHeight]"}, {"returnByValue", true}}, deadline);
    if (frame) {
        auto value = (*frame)["result"].value("value", nlohmann::json());
        if (value.is_array() && value.size() == 2 && value[0].is_number() && value[1].is_number()) {
            cast->frame_width_ = static_cast<std::uint32_t>(std::clamp(value[0].get<int>(), 0, kMaxFrame));
            cast->frame_height_ = static_cast<std::uint32_t>(std::clamp(value[1].get<int>(), 0, kMaxFrame));
        }
    }
    // A file input the person clicks asks us for its files instead of opening nothing in a
    // headless browser.
    // A select's list is drawn in the page's own layer, in this document and every later one.
    for (auto step : std::initializer_list<std::pair<std::string_view, nlohmann::json>>{
             {"Page.enable", nlohmann::json::object()},
             {"Page.setInterceptFileChooserDialog", {{"enabled", true}}},
             {"Page.addScriptToEvaluateOnNewDocument", {{"source", std::string(embedded::popups_js)}}},
             {"Runtime.evaluate", {{"expression", std::string(embedded::popups_js)}}}}) {
        if (auto done = cast->conv_->call(step.first, step.second, deadline); !done)
            core::log::warn(kScreencastLog, "[browser] {} 失败 {}: {}", step.first, label, done.error());
    }
    cast->running_ = true;
    cast->apply_size(size, true);
    // A tab just created is still swapping its first page for the one it loads, and refuses a
    // stream until that page is attached.
    auto started = cast->conv_->call("Page.startScreencast", screencast_params(size), deadline);
    for (int i = 0; !started && started.error().find("Not attached") != std::string::npos && i < kAttachAttempts; ++i) {
        std::this_thread::sleep_for(kAttachPause);
        started = cast->conv_->call("Page.startScreencast", screencast_params(size), deadline);
    }
    if (!started) {
        cast->running_ = false;
        return std::unexpected(started.error());
    }
    // The stream sends a frame only when the page draws one: a still page shown again would stay
    // blank. One picture now covers the time until it changes.
    cast->take_still();
    cast->reader_ = std::thread([self] {
        self->conv_->run({});
        self->running_ = false;
    });
    core::log::info(kScreencastLog, "[browser] 画面已开始 {} {}x{}", label, size.width, size.height);
    return cast;
}

TabScreencast::~TabScreencast() { stop(); }

void TabScreencast::send(std::string_view method, nlohmann::json params) {
    std::lock_guard lock(conv_mu_);
    if (conv_) conv_->post(method, params, [](const nlohmann::json&) {});
}

void TabScreencast::apply_size(const ScreencastSize& size, bool first) {
    std::optional<int> window;
    std::uint32_t width = 0, height = 0;
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(mu_);
        if (!first && size.width == size_.width && size.height == size_.height && size.host_scale == size_.host_scale &&
            size.emulated == size_.emulated && size.fit == size_.fit)
            return;
        size_ = size;
        window = window_id_;
        width = size.width + frame_width_;
        height = size.height + frame_height_;
        generation = ++fit_generation_;
        fit_in_flight_ = false;
        fit_rechecks_ = 0;
    }
    // A desktop page lays out at the surface's size; an emulated one keeps the device's viewport.
    if (window && !size.emulated) {
        send_bounds(*window, width, height);
        check_fit(generation, kFitAttempts, std::nullopt);
    }
    if (!first) send("Page.startScreencast", screencast_params(size));
}

void TabScreencast::send_bounds(int window, std::uint32_t width, std::uint32_t height) {
    send("Browser.setWindowBounds", {{"windowId", window}, {"bounds", {{"width", width}, {"height", height}}}});
}

void TabScreencast::check_fit(std::uint64_t generation, int attempts_left, std::optional<std::pair<int, int>> quiet_reading) {
    std::uint32_t wanted_width = 0, wanted_height = 0;
    {
        std::lock_guard lock(mu_);
        if (generation != fit_generation_) return;
        wanted_width = size_.width;
        wanted_height = size_.height;
        fit_in_flight_ = true;
    }
    std::lock_guard lock(conv_mu_);
    if (!conv_) return;
    conv_->post("Runtime.evaluate",
                {{"expression", fit_expression(wanted_width, wanted_height)}, {"awaitPromise", true}, {"returnByValue", true}},
                [this, generation, attempts_left, quiet_reading](const nlohmann::json& reply) {
                    {
                        std::lock_guard lock(mu_);
                        if (generation == fit_generation_) fit_in_flight_ = false;
                    }
                    auto* value = json_at(reply, "/result/result/value");
                    if (!value || !value->is_array() || value->size() != 3 || !(*value)[0].is_number_integer() ||
                        !(*value)[1].is_number_integer() || !(*value)[2].is_boolean())
                        return;
                    const std::pair<int, int> laid_out{(*value)[0].get<int>(), (*value)[1].get<int>()};
                    const bool resized = (*value)[2].get<bool>();
                    std::optional<int> window;
                    std::uint32_t width = 0, height = 0;
                    bool settled = false;
                    {
                        std::lock_guard lock(mu_);
                        if (generation != fit_generation_ || !running_ || size_.emulated || !window_id_) return;
                        if (laid_out == std::pair<int, int>(static_cast<int>(size_.width), static_cast<int>(size_.height))) {
                            settled = true;
                        } else if (attempts_left <= 1) {
                            core::log::warn(kScreencastLog, "[browser] 页面尺寸 {}x{} 未跟上标签页 {}x{} {}", laid_out.first, laid_out.second,
                                            size_.width, size_.height, label_);
                            return;
                        } else if (!resized && quiet_reading != laid_out) {
                            // No resize seen: the page may still be taking the bounds. Only a size
                            // that stays the same over two quiet spells is the page's settled one.
                            window.reset();
                        } else {
                            const auto fw = corrected_frame(frame_width_, size_.width, laid_out.first);
                            const auto fh = corrected_frame(frame_height_, size_.height, laid_out.second);
                            if (!fw || !fh || (*fw == frame_width_ && *fh == frame_height_)) return;
                            frame_width_ = *fw;
                            frame_height_ = *fh;
                            window = window_id_;
                            width = size_.width + *fw;
                            height = size_.height + *fh;
                        }
                    }
                    // The page may be still from now on and draw no new frame, while the last one
                    // shows it at its size before (or arrives after a newer one).
                    if (settled) return take_still();
                    if (!window) return check_fit(generation, attempts_left - 1, laid_out);
                    send_bounds(*window, width, height);
                    check_fit(generation, attempts_left - 1, std::nullopt);
                });
}

void TabScreencast::take_still() {
    const double asked = wall_seconds();
    std::lock_guard lock(conv_mu_);
    if (!conv_) return;
    conv_->post("Page.captureScreenshot", {{"format", "jpeg"}, {"quality", kFrameQuality}, {"optimizeForSpeed", true}},
                [this, asked](const nlohmann::json& reply) {
                    auto* data = json_at(reply, "/result/data");
                    if (running_ && data && data->is_string()) show_picture(asked, data->get<std::string>(), false);
                });
}

void TabScreencast::show_picture(std::optional<double> taken, const std::string& data, bool streamed) {
    auto bytes = core::base64::decode(data);
    if (!bytes || bytes->empty()) return;
    if (taken) {
        std::lock_guard lock(mu_);
        if (*taken < newest_picture_ && *taken > newest_picture_ - kLateFrameSeconds) return;
        newest_picture_ = *taken;
    }
    if (streamed) ++frames_;
    if (sink_) sink_(std::string(bytes->begin(), bytes->end()));
}

void TabScreencast::check_frame_fit(const nlohmann::json& metadata) {
    auto w = metadata.find("deviceWidth"), h = metadata.find("deviceHeight");
    if (w == metadata.end() || h == metadata.end() || !w->is_number() || !h->is_number()) return;
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(mu_);
        if (size_.emulated || !window_id_ || fit_in_flight_ || fit_rechecks_ >= kFitRechecks) return;
        if (!corrected_frame(frame_width_, size_.width, std::lround(w->get<double>())) ||
            !corrected_frame(frame_height_, size_.height, std::lround(h->get<double>())))
            return;
        if (std::lround(w->get<double>()) == size_.width && std::lround(h->get<double>()) == size_.height) return;
        ++fit_rechecks_;
        generation = fit_generation_;
    }
    check_fit(generation, kFitAttempts, std::nullopt);
}

void TabScreencast::resize(const ScreencastSize& size) {
    if (running_) apply_size(size, false);
}

void TabScreencast::stop() {
    std::unique_lock conv_lock(conv_mu_);
    if (!conv_) return;
    const bool was_running = running_.exchange(false);
    if (was_running && reader_.joinable()) {
        auto done = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
        auto confirmed = std::make_shared<bool>(false);
        conv_->post("Page.stopScreencast", {}, [done, confirmed](const nlohmann::json&) {
            std::lock_guard lock(done->first);
            *confirmed = true;
            done->second.notify_all();
        });
        conv_lock.unlock();
        std::unique_lock lock(done->first);
        done->second.wait_for(lock, kStopWait, [&] { return *confirmed; });
        conv_lock.lock();
    }
    conv_->cancel();
    conv_lock.unlock();
    if (reader_.joinable()) reader_.join();
    conv_lock.lock();
    conv_.reset();
    if (was_running) core::log::info(kScreencastLog, "[browser] 画面已停止 {}", label_);
}

void TabScreencast::send_input(std::string_view method, nlohmann::json params) {
    std::lock_guard lock(input_mu_);
    if (selection_reads_ > 0) held_input_.emplace_back(std::string(method), std::move(params));
    else send(method, std::move(params));
}

void TabScreencast::pointer(const platform::PointerInput& input) {
    if (!running_) return;
    auto params = pointer_params(input);
    const auto type = params.value("type", std::string());
    if (type == "mousePressed") person_input_at_ = steady_ms();
    const double x = params.value("x", 0.0), y = params.value("y", 0.0);
    send_input("Input.dispatchMouseEvent", std::move(params));
    if (type == "mouseMoved") follow_cursor(x, y);
}

void TabScreencast::follow_cursor(double x, double y) {
    {
        std::lock_guard lock(cursor_mu_);
        if (cursor_reading_) {
            cursor_next_ = {x, y};
            return;
        }
        cursor_reading_ = true;
    }
    double fit = 1;
    {
        std::lock_guard lock(mu_);
        if (size_.emulated && size_.fit > 0) fit = size_.fit;
    }
    const std::string expression = fmt::format("{}({}, {}, {})", embedded::cursor_js, x, y, fit);
    std::lock_guard lock(conv_mu_);
    if (!conv_) return;
    conv_->post("Runtime.evaluate", {{"expression", expression}, {"returnByValue", true}}, [weak = weak_self_](const nlohmann::json& reply) {
        auto self = weak.lock();
        if (!self) return;
        const auto* value = json_at(reply, "/result/result/value");
        platform::set_surface_cursor(self->label_, value && value->is_string() ? value->get<std::string>() : std::string());
        std::optional<std::pair<double, double>> next;
        {
            std::lock_guard lock(self->cursor_mu_);
            self->cursor_reading_ = false;
            next.swap(self->cursor_next_);
        }
        if (next) self->follow_cursor(next->first, next->second);
    });
}

void TabScreencast::key(const platform::KeyInput& input) {
    if (!running_) return;
    if (input.down) person_input_at_ = steady_ms();
    send_input("Input.dispatchKeyEvent", key_params(input));
}

void TabScreencast::choose_files(const nlohmann::json& params) {
    const auto since = std::chrono::milliseconds(steady_ms() - person_input_at_.load());
    const auto node = params.find("backendNodeId");
    if (!running_ || since > limits::kChooserAfterPersonInput || node == params.end() || !node->is_number_integer()) return;
    const bool multiple = params.value("mode", std::string()) == "selectMultiple";
    std::thread([weak = weak_self_, node = node->get<std::int64_t>(), multiple] {
        const std::string title = multiple ? core::say("browser.choose_files", "选择文件（可多选）") : core::say("browser.choose_file", "选择文件");
        auto files = platform::choose_open_files(kHostWindowLabel, title, multiple);
        auto self = weak.lock();
        if (!self) return;
        if (!files) {
            core::log::warn(kScreencastLog, "[browser] 文件选择框未能打开 {}: {}", self->label_, files.error());
            return;
        }
        if (!files->empty()) self->send("DOM.setFileInputFiles", {{"backendNodeId", node}, {"files", *files}});
    }).detach();
}

void TabScreencast::insert_text(const std::string& text) {
    if (running_ && !text.empty()) send_input("Input.insertText", {{"text", text}});
}

void TabScreencast::compose(const std::string& text, int cursor) {
    if (running_) send_input("Input.imeSetComposition", {{"text", text}, {"selectionStart", cursor}, {"selectionEnd", cursor}});
}

void TabScreencast::read_selection(std::function<void(std::string)> deliver) {
    if (!running_) return;
    std::lock_guard input_lock(input_mu_);
    std::lock_guard lock(conv_mu_);
    if (!conv_) return;
    ++selection_reads_;
    // The reply comes on the reading thread, which the connection's owner joins before it goes.
    conv_->post("Runtime.evaluate", {{"expression", std::string(embedded::selection_js)}, {"returnByValue", true}},
                [this, deliver = std::move(deliver)](const nlohmann::json& reply) {
                    auto* value = json_at(reply, "/result/result/value");
                    if (value && value->is_string() && !value->get<std::string>().empty()) deliver(value->get<std::string>());
                    std::lock_guard lock(input_mu_);
                    if (--selection_reads_ > 0) return;
                    for (auto& [method, params] : held_input_) send(method, std::move(params));
                    held_input_.clear();
                });
}

}  // namespace tarnlex::browser
