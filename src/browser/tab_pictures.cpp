/*
 * Streams the pictures of shown tabs into surfaces of the host window and sends the input made
 * there back to the page. Requests from any thread are queued on one worker, which alone owns the
 * screencasts in g_casts; widget calls are posted from there to the main thread. Showing a tab
 * starts or resizes its cast, while parking or dropping it takes the surface away first and then
 * stops the cast. The frame counters are read from other threads through g_streaming, a second map
 * of weak pointers with its own mutex.
 */
#include "browser/tab_pictures.h"

#include <future>
#include <map>
#include <mutex>

#include "browser/devices.h"
#include "browser/labels.h"
#include "browser/screencast.h"
#include "core/log.h"
#include "ipc/executor.h"
#include "platform/main_loop.h"
#include "platform/tab_surface.h"

namespace tarnlex::browser {
namespace {

constexpr std::string_view kPicturesLog = "tarnlex_lib::browser::surface";

// Touched on the worker thread only.
std::map<std::string, std::shared_ptr<TabScreencast>> g_casts;

// Guards g_streaming alone; g_casts needs no lock because one thread uses it.
std::mutex g_frames_mu;
std::map<std::string, std::weak_ptr<TabScreencast>> g_streaming;

ipc::LoopThread& worker() {
    static auto* w = new ipc::LoopThread;  // lives as long as the process, as its tasks may
    return *w;
}

// The handlers hold the cast weakly, so a surface that is still there does not keep a stopped cast
// alive, and input arriving after its end is dropped. An empty pointer gives handlers that do
// nothing.
platform::SurfaceHandlers handlers_for(const std::weak_ptr<TabScreencast>& weak) {
    platform::SurfaceHandlers h;
    h.pointer = [weak](const platform::PointerInput& p) {
        if (auto c = weak.lock()) c->pointer(p);
    };
    h.key = [weak](const platform::KeyInput& k) {
        if (auto c = weak.lock()) c->key(k);
    };
    h.commit = [weak](const std::string& text) {
        if (auto c = weak.lock()) c->insert_text(text);
    };
    h.preedit = [weak](const std::string& text, int cursor) {
        if (auto c = weak.lock()) c->compose(text, cursor);
    };
    h.paste = h.commit;
    h.copy = [weak](std::function<void(std::string)> deliver) {
        if (auto c = weak.lock()) c->read_selection(std::move(deliver));
    };
    return h;
}

// Takes the cast out of both maps before stopping it, so tab_picture_frames reports none while the
// stop is still running. An unknown label is ignored, which lets a tab be parked twice.
void stop_cast(const std::string& label) {
    auto it = g_casts.find(label);
    if (it == g_casts.end()) return;
    auto cast = std::move(it->second);
    g_casts.erase(it);
    {
        std::lock_guard lock(g_frames_mu);
        g_streaming.erase(label);
    }
    cast->stop();
}

// Shows (or moves) the surface and waits until it is there, so the first frames find it.
void show_surface_now(const std::string& label, const TabBounds& bounds, bool focus, std::weak_ptr<TabScreencast> weak) {
    platform::SurfaceRect rect{bounds.x, bounds.y, bounds.width, bounds.height};
    auto shown = std::make_shared<std::promise<void>>();
    // The worker blocks on this future until the main thread has run the task, so the main thread
    // must not wait for the worker in turn. The promise is fulfilled after a failed show as well,
    // or the worker would hang for good.
    auto done = shown->get_future();
    platform::post_to_main([label, rect, focus, weak = std::move(weak), shown] {
        if (auto r = platform::show_surface(kHostWindowLabel, label, rect, focus, handlers_for(weak)); !r)
            core::log::warn(kPicturesLog, "[browser] {} 画面无处显示: {}", label, r.error());
        shown->set_value();
    });
    done.wait();
}

void show_on_worker(const std::string& label, const TabBounds& bounds, bool focus, const std::optional<HostSize>& host) {
    ScreencastSize size;
    // Clamped before the cast to unsigned: a width of 0.4 becomes 1, and a negative one cannot
    // wrap to a huge number.
    size.width = static_cast<std::uint32_t>(std::max(1.0, bounds.width));
    size.height = static_cast<std::uint32_t>(std::max(1.0, bounds.height));
    size.host_scale = host && host->scale > 0 ? host->scale : 1;
    if (auto mode = tab_device_mode(label)) {
        size.emulated = true;
        size.fit = emulation_metrics(host, *mode).scale;
    }
    auto it = g_casts.find(label);
    // A cast that ended by itself is dropped here, so the code below starts a new one instead of
    // resizing a dead one.
    if (it != g_casts.end() && !it->second->running()) {
        it->second->stop();
        g_casts.erase(it);
        it = g_casts.end();
    }
    if (it != g_casts.end()) {
        it->second->resize(size);
        show_surface_now(label, bounds, focus, it->second);
        return;
    }
    // The surface first (the first frames must find it), its input handlers once the stream runs.
    show_surface_now(label, bounds, focus, {});
    auto started = TabScreencast::start(label, size, [label](std::string encoded) { platform::push_surface_frame(label, std::move(encoded)); });
    if (!started) {
        core::log::warn(kPicturesLog, "[browser] {} 画面开始失败: {}", label, started.error());
        // The surface stays without a stream. As nothing was put into g_casts, the next show of
        // this label tries to start again.
        return;
    }
    g_casts[label] = *started;
    {
        std::lock_guard lock(g_frames_mu);
        g_streaming[label] = *started;
    }
    // The second call for the same label replaces the empty handlers with ones bound to the
    // running cast.
    show_surface_now(label, bounds, focus, *started);
}

}  // namespace

void place_tab_picture(const std::string& label, const TabBounds& bounds, bool focus, const std::optional<HostSize>& host) {
    if (is_parked(bounds)) park_tab_picture(label);
    else show_tab_picture(label, bounds, focus, host);
}

void show_tab_picture(const std::string& label, const TabBounds& bounds, bool focus, const std::optional<HostSize>& host) {
    worker().post([label, bounds, focus, host] { show_on_worker(label, bounds, focus, host); });
}

void park_tab_picture(const std::string& label) {
    worker().post([label] {
        // The widget lets go of its picture first, so no frame in flight is painted after this.
        platform::post_to_main([label] { platform::hide_surface(label); });
        stop_cast(label);
    });
}

void drop_tab_picture(const std::string& label) {
    worker().post([label] {
        platform::post_to_main([label] { platform::remove_surface(label); });
        stop_cast(label);
    });
}

void after_tab_pictures(std::function<void()> done) {
    // The task passes through the worker queue and then the main queue, behind the widget tasks
    // that earlier requests posted on the same way.
    worker().post([done = std::move(done)]() mutable { platform::post_to_main(std::move(done)); });
}

std::optional<std::uint64_t> tab_picture_frames(const std::string& label) {
    std::lock_guard lock(g_frames_mu);
    auto it = g_streaming.find(label);
    if (it == g_streaming.end()) return std::nullopt;
    auto cast = it->second.lock();
    if (!cast || !cast->running()) return std::nullopt;
    return cast->frames();
}

}  // namespace tarnlex::browser
