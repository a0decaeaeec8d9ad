/*
 * Puts encoded frames on the screen and turns GTK events into the header's input records. A frame
 * goes from push_surface_frame into its Shared slot, through the Decoder's queue to a worker
 * thread, then by post_to_main to install_picture, and surface_on_draw paints it. Surface records
 * and widgets belong to the main thread; other threads reach only the Shared part, by id and under
 * its mutex. Hiding a surface or losing its widget raises the generation, which marks frames
 * already on their way as stale. Signal handlers hold a raw Surface pointer, so a record has to
 * outlive its widget.
 */
#include "platform/tab_surface.h"

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/say.h"
#include "platform/clipboard.h"
#include "platform/gtk_internal.h"
#include "platform/main_loop.h"

namespace tarnlex::platform {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Pixels a wheel notch scrolls, as desktop browsers on GTK do.
constexpr double kPixelsPerWheelStep = 53;

// A decoded picture, ready for cairo: made on the decoding thread, painted on the main thread.
struct Picture {
    cairo_surface_t* surface = nullptr;
    explicit Picture(cairo_surface_t* s) : surface(s) {}
    ~Picture() {
        if (surface) cairo_surface_destroy(surface);
    }
    // Each Picture drops one cairo reference when it dies; a copy would drop the same one again.
    Picture(const Picture&) = delete;
    Picture& operator=(const Picture&) = delete;
};

// What threads share about one surface. The widget itself is touched on the main thread only.
struct Shared {
    // Guards the fields below. It is held for short moves and counts, not while a frame is decoded
    // or a callback runs.
    std::mutex mu;
    std::string pending;                      // the newest encoded frame not yet decoded
    // Callbacks gather here when frames replace each other: that of a replaced frame stays and
    // goes along with the newer one.
    std::vector<std::function<void()>> pending_painted;
    // Keeps a fast sender from filling the queue: while this is set, further frames only replace
    // pending.
    bool queued = false;                      // waiting in the decoding queue
    bool accepting = false;                   // shown: frames are wanted
    std::uint64_t generation = 0;             // bumped on each hide, so older decodes are dropped
    SurfaceStats stats;
};

// Heap-allocated by show_surface so that its address stays put while signal handlers keep it as
// their data pointer. The input-method context is made with the widget and released with it.
struct Surface {
    std::string id;
    GtkWidget* widget = nullptr;
    GtkIMContext* im = nullptr;
    SurfaceHandlers handlers;
    std::shared_ptr<Shared> shared = std::make_shared<Shared>();
    std::shared_ptr<Picture> picture;
    std::vector<std::function<void()>> painted;  // run once the current picture is drawn
    bool in_key_press = false;
    std::string committed_in_key;                 // text the input method committed during a key press
    guint32 last_press_time = 0;
    guint last_press_button = 0;
    double last_press_x = 0, last_press_y = 0;
    int click_count = 0;
    // Bits as in PointerInput::buttons, kept from the press and release events themselves.
    int held = 0;
};

// Main thread only.
std::map<std::string, std::unique_ptr<Surface>, std::less<>> g_surfaces;

// Any thread: the shared parts by id. Never destroyed: the decoding thread is detached and may
// look a frame up while the process exits.
struct SharedTable {
    std::mutex mu;
    std::map<std::string, std::shared_ptr<Shared>, std::less<>> by_id;
};
SharedTable& shared_table() {
    static auto* t = new SharedTable;
    return *t;
}

// The shared_ptr keeps the record alive for a thread still using it when remove_surface takes it
// out of the table. Null for an unknown id.
std::shared_ptr<Shared> shared_of(std::string_view id) {
    auto& t = shared_table();
    std::lock_guard lock(t.mu);
    auto it = t.by_id.find(id);
    return it == t.by_id.end() ? nullptr : it->second;
}

Surface* find_surface(std::string_view id) {
    auto it = g_surfaces.find(id);
    return it == g_surfaces.end() ? nullptr : it->second.get();
}

// JPEG or PNG bytes into an RGB24 (or ARGB32 with alpha) cairo image; null when undecodable.
cairo_surface_t* surface_decode(const std::string& encoded) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    bool ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(encoded.data()), encoded.size(), nullptr);
    // A loader has to be closed before its last reference goes, so the close stands first in the
    // && and runs even after a failed write.
    ok = gdk_pixbuf_loader_close(loader, nullptr) && ok;
    // Owned by the loader: the pixels must be copied out before the loader is released below.
    GdkPixbuf* pixbuf = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    cairo_surface_t* out = nullptr;
    if (pixbuf) {
        const int w = gdk_pixbuf_get_width(pixbuf), h = gdk_pixbuf_get_height(pixbuf);
        const int n = gdk_pixbuf_get_n_channels(pixbuf), in_stride = gdk_pixbuf_get_rowstride(pixbuf);
        const bool alpha = gdk_pixbuf_get_has_alpha(pixbuf);
        const guint8* in = gdk_pixbuf_read_pixels(pixbuf);
        out = cairo_image_surface_create(alpha ? CAIRO_FORMAT_ARGB32 : CAIRO_FORMAT_RGB24, w, h);
        // Cairo asks for a flush before its pixels are touched directly and for mark_dirty
        // afterwards.
        cairo_surface_flush(out);
        unsigned char* dst = cairo_image_surface_get_data(out);
        const int out_stride = cairo_image_surface_get_stride(out);
        for (int y = 0; y < h; ++y) {
            // Either side may pad its rows, so each row is found by its own stride, not by width
            // times pixel size.
            const guint8* s = in + static_cast<std::ptrdiff_t>(y) * in_stride;
            auto* d = reinterpret_cast<std::uint32_t*>(dst + static_cast<std::ptrdiff_t>(y) * out_stride);
            for (int x = 0; x < w; ++x, s += n) {
                // With alpha 128, a red of 200 becomes 200 * 128 / 255 = 100. Without an alpha
                // channel a is 255 and colours come out unchanged.
                std::uint32_t a = alpha ? s[3] : 0xFF;
                // Cairo wants premultiplied alpha.
                std::uint32_t r = s[0] * a / 255, g = s[1] * a / 255, b = s[2] * a / 255;
                d[x] = (a << 24) | (r << 16) | (g << 8) | b;
            }
        }
        cairo_surface_mark_dirty(out);
    }
    g_object_unref(loader);
    return out;
}

void install_picture(const std::string& id, std::uint64_t generation, std::shared_ptr<Picture> picture,
                     std::vector<std::function<void()>> painted);

// One decoding thread for every surface: frames are decoded in arrival order of their surfaces.
class Decoder {
public:
    // The thread starts with the first frame. It may reach its wait after this push and its
    // notify; the wait looks at the queue first, so the id is not missed.
    void enqueue(std::string id) {
        std::lock_guard lock(mu_);
        if (!started_) {
            std::thread([this] { run(); }).detach();
            started_ = true;
        }
        queue_.push_back(std::move(id));
        cv_.notify_one();
    }

private:
    void run() {
        for (;;) {
            std::string id;
            {
                std::unique_lock lock(mu_);
                cv_.wait(lock, [&] { return !queue_.empty(); });
                id = std::move(queue_.front());
                queue_.pop_front();
            }
            // Null when the surface was removed while its id stood in the queue.
            auto shared = shared_of(id);
            if (!shared) continue;
            std::string encoded;
            std::uint64_t generation = 0;
            std::vector<std::function<void()>> painted;
            {
                std::lock_guard lock(shared->mu);
                // Cleared in the same locked step that takes the frame. A frame pushed during the
                // decoding below then finds queued false and enters the id again; otherwise it
                // would sit in pending with nobody coming for it.
                shared->queued = false;
                encoded = std::move(shared->pending);
                // A moved-from string has no promised content, and push_surface_frame reads a
                // non-empty pending as a frame still waiting.
                shared->pending.clear();
                painted = std::move(shared->pending_painted);
                shared->pending_painted.clear();
                generation = shared->generation;
            }
            // Hiding empties pending but leaves the id in the queue, so a turn can find nothing to
            // decode.
            if (encoded.empty()) continue;
            cairo_surface_t* surface = surface_decode(encoded);
            if (!surface) continue;
            auto picture = std::make_shared<Picture>(surface);
            // Only the id travels, not a Surface pointer: the surface may be gone by the time this
            // runs, and install_picture looks it up again. The lambda is mutable so that it can
            // move its captures out.
            post_to_main([id, generation, picture, painted = std::move(painted)]() mutable {
                install_picture(id, generation, std::move(picture), std::move(painted));
            });
        }
    }
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::string> queue_;
    bool started_ = false;
};

Decoder& decoder() {
    static auto* d = new Decoder;  // its thread lives as long as the process
    return *d;
}

// Runs on the main thread, the last point at which a decoded frame can be refused. It replaces the
// picture and asks for a redraw; the painting itself happens in surface_on_draw.
void install_picture(const std::string& id, std::uint64_t generation, std::shared_ptr<Picture> picture,
                     std::vector<std::function<void()>> painted) {
    auto started = SteadyClock::now();
    Surface* s = find_surface(id);
    if (!s || !s->widget) return;
    {
        std::lock_guard lock(s->shared->mu);
        // Accepting alone is not enough. A frame taken at generation 3, then a hide (4) and a new
        // show, finds accepting true again, but 3 != 4 still drops the picture from before the
        // hide.
        if (generation != s->shared->generation || !s->shared->accepting) return;
        s->shared->stats.holds_frame = true;
        s->shared->stats.frame_width = cairo_image_surface_get_width(picture->surface);
        s->shared->stats.frame_height = cairo_image_surface_get_height(picture->surface);
        s->shared->stats.main_loop_ns += std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now() - started).count();
    }
    s->picture = std::move(picture);
    // Appended, not assigned: GTK can merge several redraw requests into one draw, so callbacks of
    // an earlier picture may still be waiting here.
    for (auto& fn : painted) s->painted.push_back(std::move(fn));
    gtk_widget_queue_draw(s->widget);
}

int surface_modifiers_of(guint state) {
    int m = 0;
    if (state & GDK_MOD1_MASK) m |= kModAlt;
    if (state & GDK_CONTROL_MASK) m |= kModCtrl;
    if (state & (GDK_SUPER_MASK | GDK_META_MASK)) m |= kModMeta;
    if (state & GDK_SHIFT_MASK) m |= kModShift;
    return m;
}

// GDK numbers the middle button 2 and the right one 3, while pages give right the bit 2 and middle
// the bit 4. Left and right held together make 1 | 2 = 3.
int surface_held_of(guint state) {
    int b = 0;
    if (state & GDK_BUTTON1_MASK) b |= 1;
    if (state & GDK_BUTTON3_MASK) b |= 2;
    if (state & GDK_BUTTON2_MASK) b |= 4;
    return b;
}

// A pointer event that presses or releases nothing: where it is, with the buttons and keys held.
PointerInput surface_pointer_at(PointerAction action, double x, double y, guint state) {
    PointerInput p;
    p.action = action;
    p.x = x;
    p.y = y;
    p.buttons = surface_held_of(state);
    p.modifiers = surface_modifiers_of(state);
    return p;
}

// Buttons past the third come out as None; they are still reported, but add no bit to held.
PointerButton surface_button_of(guint button) {
    switch (button) {
        case 1: return PointerButton::Left;
        case 2: return PointerButton::Middle;
        case 3: return PointerButton::Right;
        default: return PointerButton::None;
    }
}

int surface_button_bit(PointerButton b) {
    switch (b) {
        case PointerButton::Left: return 1;
        case PointerButton::Right: return 2;
        case PointerButton::Middle: return 4;
        default: return 0;
    }
}

// Paints the current picture over the whole widget, or white without one, then releases the
// callbacks waiting for this draw. GTK also calls it for redraws that bring no new frame.
gboolean surface_on_draw(GtkWidget* widget, cairo_t* cr, gpointer data) {
    auto started = SteadyClock::now();
    auto* s = static_cast<Surface*>(data);
    const double w = gtk_widget_get_allocated_width(widget), h = gtk_widget_get_allocated_height(widget);
    if (s->picture) {
        const double pw = cairo_image_surface_get_width(s->picture->surface);
        const double ph = cairo_image_surface_get_height(s->picture->surface);
        cairo_save(cr);
        if (pw > 0 && ph > 0 && (pw != w || ph != h)) {
            // A 1600x900 picture on an 800x450 widget is scaled by 0.5 both ways. The scale must
            // come before the source is set, because cairo ties a source to the transformation in
            // force at that moment.
            cairo_scale(cr, w / pw, h / ph);
            cairo_set_source_surface(cr, s->picture->surface, 0, 0);
            cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
        } else {
            cairo_set_source_surface(cr, s->picture->surface, 0, 0);
        }
        cairo_paint(cr);
        cairo_restore(cr);
    } else {
        // Before the first frame: the page's usual white, not the host page beneath.
        cairo_set_source_rgb(cr, 1, 1, 1);
        cairo_paint(cr);
    }
    // Taken out of the record first, so that a later redraw of the same picture does not run them
    // again.
    auto painted = std::move(s->painted);
    s->painted.clear();
    {
        std::lock_guard lock(s->shared->mu);
        // Counts draws, not distinct frames: a picture drawn twice adds two.
        if (s->picture) ++s->shared->stats.frames_painted;
        s->shared->stats.main_loop_ns += std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now() - started).count();
    }
    if (!painted.empty())
        post_to_main([painted = std::move(painted)] {
            for (const auto& fn : painted) fn();
        });
    return TRUE;
}

// Serves both press and release. The click count is worked out on the press, and the release
// repeats it.
gboolean surface_on_button(GtkWidget* widget, GdkEventButton* e, gpointer data) {
    auto* s = static_cast<Surface*>(data);
    // GTK adds its own double- and triple-press events after the plain ones; counting here keeps
    // one press per click.
    if (e->type != GDK_BUTTON_PRESS && e->type != GDK_BUTTON_RELEASE) return TRUE;
    PointerInput p;
    p.x = e->x;
    p.y = e->y;
    p.button = surface_button_of(e->button);
    p.modifiers = surface_modifiers_of(e->state);
    if (e->type == GDK_BUTTON_PRESS) {
        if (!gtk_widget_has_focus(widget)) gtk_widget_grab_focus(widget);
        // These values stand in if the settings lookup leaves them untouched.
        int interval = 400, distance = 5;
        g_object_get(gtk_widget_get_settings(widget), "gtk-double-click-time", &interval, "gtk-double-click-distance", &distance, nullptr);
        // With an interval of 400, left presses on one spot at 1000, 1200 and 1500 ms count 1, 2,
        // 3; one at 2000 comes 500 ms after the last and starts again at 1. Each press is measured
        // against the one before it, not the first. The unsigned subtraction stays right when the
        // 32-bit event time wraps.
        bool again = s->click_count > 0 && e->button == s->last_press_button && e->time - s->last_press_time <= static_cast<guint32>(interval) &&
                     std::abs(e->x - s->last_press_x) <= distance && std::abs(e->y - s->last_press_y) <= distance;
        s->click_count = again ? s->click_count + 1 : 1;
        s->last_press_time = e->time;
        s->last_press_button = e->button;
        s->last_press_x = e->x;
        s->last_press_y = e->y;
        s->held |= surface_button_bit(p.button);
        p.action = PointerAction::Press;
    } else {
        s->held &= ~surface_button_bit(p.button);
        p.action = PointerAction::Release;
    }
    p.click_count = s->click_count;
    // GDK's state in a button event describes the moment before it: on a first left press it lacks
    // the left button, while held already gives 1.
    p.buttons = s->held;
    if (s->handlers.pointer) s->handlers.pointer(p);
    return TRUE;
}

gboolean surface_on_motion(GtkWidget*, GdkEventMotion* e, gpointer data) {
    auto* s = static_cast<Surface*>(data);
    auto p = surface_pointer_at(PointerAction::Move, e->x, e->y, e->state);
    // A drag names one button even when several are held, left before right before middle: buttons
    // 6 gives Right.
    if (p.buttons & 1) p.button = PointerButton::Left;
    else if (p.buttons & 2) p.button = PointerButton::Right;
    else if (p.buttons & 4) p.button = PointerButton::Middle;
    if (s->handlers.pointer) s->handlers.pointer(p);
    return TRUE;
}

gboolean surface_on_scroll(GtkWidget*, GdkEventScroll* e, gpointer data) {
    auto* s = static_cast<Surface*>(data);
    auto p = surface_pointer_at(PointerAction::Wheel, e->x, e->y, e->state);
    switch (e->direction) {
        case GDK_SCROLL_UP: p.delta_y = -kPixelsPerWheelStep; break;
        case GDK_SCROLL_DOWN: p.delta_y = kPixelsPerWheelStep; break;
        case GDK_SCROLL_LEFT: p.delta_x = -kPixelsPerWheelStep; break;
        case GDK_SCROLL_RIGHT: p.delta_x = kPixelsPerWheelStep; break;
        case GDK_SCROLL_SMOOTH:
            // Smooth deltas are fractions of a wheel step: 0.5 becomes 26.5 pixels.
            p.delta_x = e->delta_x * kPixelsPerWheelStep;
            p.delta_y = e->delta_y * kPixelsPerWheelStep;
            break;
    }
    // A smooth event can carry no distance, as at the end of a touchpad scroll, and is not passed
    // on.
    if ((p.delta_x != 0 || p.delta_y != 0) && s->handlers.pointer) s->handlers.pointer(p);
    return TRUE;
}

// Shift does not matter with V, so Ctrl+Shift+V pastes too. Insert needs Shift without Ctrl.
bool surface_is_paste_key(const GdkEventKey* e) {
    const bool ctrl = e->state & GDK_CONTROL_MASK, shift = e->state & GDK_SHIFT_MASK;
    return (ctrl && !(e->state & GDK_MOD1_MASK) && (e->keyval == GDK_KEY_v || e->keyval == GDK_KEY_V)) ||
           (shift && !ctrl && (e->keyval == GDK_KEY_Insert || e->keyval == GDK_KEY_KP_Insert));
}

// Ctrl+Insert copies only without Shift, and Shift+Delete cuts only without Ctrl, so
// Ctrl+Shift+Insert is neither copy nor paste.
bool surface_is_copy_key(const GdkEventKey* e) {
    const bool ctrl = e->state & GDK_CONTROL_MASK, shift = e->state & GDK_SHIFT_MASK, alt = e->state & GDK_MOD1_MASK;
    const bool letter = e->keyval == GDK_KEY_c || e->keyval == GDK_KEY_C || e->keyval == GDK_KEY_x || e->keyval == GDK_KEY_X;
    const bool insert = e->keyval == GDK_KEY_Insert || e->keyval == GDK_KEY_KP_Insert;
    const bool del = e->keyval == GDK_KEY_Delete || e->keyval == GDK_KEY_KP_Delete;
    return (ctrl && !alt && (letter || (insert && !shift))) || (shift && !ctrl && !alt && del);
}

// Handles press and release. The order is clipboard keys, then the input method, then the page,
// because what the input method did with a press decides how the page sees it.
gboolean surface_on_key(GtkWidget*, GdkEventKey* e, gpointer data) {
    auto* s = static_cast<Surface*>(data);
    const bool down = e->type == GDK_KEY_PRESS;
    if (down && surface_is_copy_key(e) && s->handlers.copy) {
        // The page's browser keeps its own clipboard: the selection is read out for the desktop's,
        // and the key still reaches the page (its listeners, and a cut's removal).
        s->handlers.copy([](std::string text) {
            post_to_main([text = std::move(text)] { clipboard::set_text(text); });
        });
    }
    if (down && surface_is_paste_key(e)) {
        // The page's browser has a clipboard of its own: the desktop's text is typed in instead.
        if (s->handlers.paste) {
            // Copied into the request, since the text may arrive after the surface has been shown
            // again with other handlers, or removed.
            auto paste = s->handlers.paste;
            clipboard::request_text([paste](std::optional<std::string> text) {
                if (text && !text->empty()) paste(*text);
            });
        }
        return TRUE;
    }
    // Set around the filter call so that surface_on_commit can tell text typed by this key, which
    // becomes part of its record, from text committed on its own.
    s->in_key_press = down;
    s->committed_in_key.clear();
    const bool handled = s->im && gtk_im_context_filter_keypress(s->im, e);
    s->in_key_press = false;
    KeyInput k = describe_key(e->keyval, e->hardware_keycode, e->state, down);
    if (down && handled) {
        // For example, a dead acute is taken without a commit and goes out as "Process"; the e
        // after it commits "é", which becomes both text and key.
        if (s->committed_in_key.empty()) {
            // Composing: pages see the key as the input method's.
            k.key = "Process";
            k.key_code = 229;
            k.text.clear();
        } else {
            k.text = s->committed_in_key;
            // Counts characters, not bytes, so "é" (two bytes in UTF-8) qualifies. For longer text
            // the key keeps the name describe_key gave it.
            if (g_utf8_strlen(k.text.c_str(), -1) == 1) k.key = k.text;
        }
    }
    if (s->handlers.key) s->handlers.key(k);
    return TRUE;
}

void surface_on_commit(GtkIMContext*, const char* text, gpointer data) {
    auto* s = static_cast<Surface*>(data);
    if (!text || !*text) return;
    // Appended because one key press can commit more than once; surface_on_key sends the sum with
    // the key.
    if (s->in_key_press) {
        s->committed_in_key += text;
        return;
    }
    if (s->handlers.commit) s->handlers.commit(text);
}

// Connected to both the change and the end of composing. It reads the current string each time, so
// an end reaches the handler as whatever is left, normally empty text.
void surface_on_preedit(GtkIMContext* im, gpointer data) {
    auto* s = static_cast<Surface*>(data);
    gchar* text = nullptr;
    gint cursor = 0;
    gtk_im_context_get_preedit_string(im, &text, nullptr, &cursor);
    std::string t = text ? text : "";
    g_free(text);
    if (s->handlers.preedit) s->handlers.preedit(t, cursor);
}

gboolean surface_on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
    auto* s = static_cast<Surface*>(data);
    if (s->im) gtk_im_context_focus_in(s->im);
    // FALSE lets GTK's own focus handling go on.
    return FALSE;
}

gboolean surface_on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
    auto* s = static_cast<Surface*>(data);
    if (s->im) gtk_im_context_focus_out(s->im);
    return FALSE;
}

// The widget has no GdkWindow before it is realized, and the input method needs one to place its
// candidate list.
void surface_on_realize(GtkWidget* widget, gpointer data) {
    auto* s = static_cast<Surface*>(data);
    if (s->im) gtk_im_context_set_client_window(s->im, gtk_widget_get_window(widget));
}

// The window went with its children: the record stays, without a widget, until removed or
// shown in another window.
void surface_on_widget_destroy(GtkWidget*, gpointer data) {
    auto* s = static_cast<Surface*>(data);
    // Cleared because the record outlives the widget; show_surface takes null as the sign to make
    // a new one.
    s->widget = nullptr;
    s->picture.reset();
    if (s->im) {
        gtk_im_context_set_client_window(s->im, nullptr);
        g_object_unref(s->im);
        s->im = nullptr;
    }
    std::lock_guard lock(s->shared->mu);
    s->shared->accepting = false;
    // Frames already being decoded were meant for the lost widget, and the new number turns them
    // away in install_picture.
    ++s->shared->generation;
    s->shared->stats.holds_frame = false;
}

// Expects s to have neither widget nor input-method context, as both are overwritten. s goes to
// every signal as a raw pointer.
void surface_make_widget(Surface* s) {
    s->widget = gtk_drawing_area_new();
    // A drawing area takes no keyboard focus by default, and without it neither grab_focus nor key
    // events would work.
    gtk_widget_set_can_focus(s->widget, TRUE);
    // Aligned to the start on both axes, the widget keeps its requested size and its margins act
    // as x and y; the default alignment would stretch it over the overlay.
    gtk_widget_set_halign(s->widget, GTK_ALIGN_START);
    gtk_widget_set_valign(s->widget, GTK_ALIGN_START);
    gtk_widget_add_events(s->widget, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK | GDK_POINTER_MOTION_MASK | GDK_SCROLL_MASK |
                                         GDK_SMOOTH_SCROLL_MASK | GDK_KEY_PRESS_MASK | GDK_KEY_RELEASE_MASK | GDK_FOCUS_CHANGE_MASK);
    s->im = gtk_im_multicontext_new();
    g_signal_connect(s->im, "commit", G_CALLBACK(surface_on_commit), s);
    g_signal_connect(s->im, "preedit-changed", G_CALLBACK(surface_on_preedit), s);
    g_signal_connect(s->im, "preedit-end", G_CALLBACK(surface_on_preedit), s);
    g_signal_connect(s->widget, "draw", G_CALLBACK(surface_on_draw), s);
    g_signal_connect(s->widget, "button-press-event", G_CALLBACK(surface_on_button), s);
    g_signal_connect(s->widget, "button-release-event", G_CALLBACK(surface_on_button), s);
    g_signal_connect(s->widget, "motion-notify-event", G_CALLBACK(surface_on_motion), s);
    g_signal_connect(s->widget, "scroll-event", G_CALLBACK(surface_on_scroll), s);
    g_signal_connect(s->widget, "key-press-event", G_CALLBACK(surface_on_key), s);
    g_signal_connect(s->widget, "key-release-event", G_CALLBACK(surface_on_key), s);
    g_signal_connect(s->widget, "focus-in-event", G_CALLBACK(surface_on_focus_in), s);
    g_signal_connect(s->widget, "focus-out-event", G_CALLBACK(surface_on_focus_out), s);
    g_signal_connect(s->widget, "realize", G_CALLBACK(surface_on_realize), s);
    g_signal_connect(s->widget, "destroy", G_CALLBACK(surface_on_widget_destroy), s);
}

// Rounds to the nearest pixel and turns negatives into 0: 10.5 gives 11, -3.2 gives 0.
int surface_whole(double v) { return static_cast<int>(std::lround(std::max(v, 0.0))); }

}  // namespace

Fallible<void> show_surface(std::string_view window, std::string_view id, const SurfaceRect& rect, bool focus,
                            SurfaceHandlers handlers) {
    GtkOverlay* overlay = detail::overlay_of_label(window);
    // Checked before anything is created, so an unknown window leaves both tables as they were.
    if (!overlay) return std::unexpected(core::say("browser.window_missing", "窗口不存在: {label}", {window}));
    Surface* s = find_surface(id);
    if (!s) {
        auto made = std::make_unique<Surface>();
        made->id = std::string(id);
        s = made.get();
        g_surfaces.emplace(std::string(id), std::move(made));
        auto& t = shared_table();
        std::lock_guard lock(t.mu);
        // Makes the id known to other threads; until then push_surface_frame finds no record and
        // drops its frame.
        t.by_id[std::string(id)] = s->shared;
    }
    // Replaced on each show, also for a surface that is already visible.
    s->handlers = std::move(handlers);
    // Moving to another window means a new widget. Destroying the old one runs
    // surface_on_widget_destroy, which sets s->widget to null, so the next test builds the
    // replacement.
    if (s->widget && gtk_widget_get_parent(s->widget) != GTK_WIDGET(overlay)) gtk_widget_destroy(s->widget);
    if (!s->widget) {
        surface_make_widget(s);
        gtk_overlay_add_overlay(overlay, s->widget);
    }
    gtk_widget_set_margin_start(s->widget, surface_whole(rect.x));
    gtk_widget_set_margin_top(s->widget, surface_whole(rect.y));
    // At least one pixel each way: a width of 0.3 rounds to 0 and is raised to 1.
    gtk_widget_set_size_request(s->widget, std::max(surface_whole(rect.width), 1), std::max(surface_whole(rect.height), 1));
    {
        std::lock_guard lock(s->shared->mu);
        // Has to follow the destroy above, whose handler turns accepting off.
        s->shared->accepting = true;
    }
    gtk_widget_show(s->widget);
    if (focus) gtk_widget_grab_focus(s->widget);
    return {};
}

// Keeps the widget, the handlers and the counters for the next show. Callbacks still waiting for a
// draw are discarded without being run.
void hide_surface(std::string_view id) {
    Surface* s = find_surface(id);
    if (!s) return;
    {
        std::lock_guard lock(s->shared->mu);
        s->shared->accepting = false;
        // Clearing pending does not reach a frame the decoder has already taken; the raised
        // generation does.
        ++s->shared->generation;
        s->shared->pending.clear();
        s->shared->pending_painted.clear();
        s->shared->stats.holds_frame = false;
    }
    s->picture.reset();
    s->painted.clear();
    if (s->widget) {
        if (s->im) gtk_im_context_reset(s->im);
        gtk_widget_hide(s->widget);
    }
}

void remove_surface(std::string_view id) {
    auto it = g_surfaces.find(id);
    if (it == g_surfaces.end()) return;
    hide_surface(id);
    // The widget goes before the record, because its destroy handler still writes to the Surface
    // that g_surfaces.erase frees.
    if (it->second->widget) gtk_widget_destroy(it->second->widget);
    {
        auto& t = shared_table();
        std::lock_guard lock(t.mu);
        t.by_id.erase(std::string(id));
    }
    g_surfaces.erase(it);
}

// Tells of the widget's own visible flag; a shown surface in a minimized window still counts.
bool surface_shown(std::string_view id) {
    Surface* s = find_surface(id);
    return s && s->widget && gtk_widget_get_visible(s->widget);
}

void push_surface_frame(std::string_view id, std::string encoded, std::function<void()> on_painted) {
    auto shared = shared_of(id);
    if (!shared) return;
    bool enqueue = false;
    {
        std::lock_guard lock(shared->mu);
        // Counted before the test, so frames refused while hidden show up as received but not as
        // dropped.
        ++shared->stats.frames_received;
        if (!shared->accepting) return;
        // A non-empty pending is a frame the decoder has not taken; it is about to be overwritten.
        if (!shared->pending.empty()) ++shared->stats.frames_dropped;
        shared->pending = std::move(encoded);
        if (on_painted) shared->pending_painted.push_back(std::move(on_painted));
        enqueue = !shared->queued;
        shared->queued = true;
    }
    // Called after the lock is released, so the Decoder's mutex is not taken while a surface's is
    // held. The decoding thread likewise lets go of one before it takes the other.
    if (enqueue) decoder().enqueue(std::string(id));
}

std::uint32_t WindowPixels::rgb_at(int x, int y) const {
    // Points outside the picture give 0, the same value as a black pixel.
    if (x < 0 || y < 0 || x >= width || y >= height) return 0;
    // Four bytes a pixel: in a picture 10 wide, (3, 2) starts at (2 * 10 + 3) * 4 = 92.
    const auto* p = rgba.data() + (static_cast<std::size_t>(y) * width + x) * 4;
    return (std::uint32_t(p[0]) << 16) | (std::uint32_t(p[1]) << 8) | p[2];
}

std::optional<WindowPixels> grab_window_pixels(std::string_view window) {
    WebKitWebView* view = detail::view_of_label(window);
    if (!view) return std::nullopt;
    GdkWindow* gdk = gtk_widget_get_window(gtk_widget_get_toplevel(GTK_WIDGET(view)));
    if (!gdk || !gdk_window_is_viewable(gdk)) return std::nullopt;
    GdkPixbuf* grabbed = gdk_pixbuf_get_from_window(gdk, 0, 0, gdk_window_get_width(gdk), gdk_window_get_height(gdk));
    if (!grabbed) return std::nullopt;
    // Brings both cases to four channels, which the row size below relies on. Adding alpha makes a
    // new pixbuf, hence the separate release at the end.
    GdkPixbuf* pixbuf = gdk_pixbuf_get_has_alpha(grabbed) ? grabbed : gdk_pixbuf_add_alpha(grabbed, FALSE, 0, 0, 0);
    WindowPixels out;
    // Read from the pixbuf, not the window: at a scale factor of 2, an 800x600 window gives
    // 1600x1200 pixels.
    out.width = gdk_pixbuf_get_width(pixbuf);
    out.height = gdk_pixbuf_get_height(pixbuf);
    const std::size_t row = static_cast<std::size_t>(out.width) * 4;
    out.rgba.resize(row * static_cast<std::size_t>(out.height));
    const guint8* data = gdk_pixbuf_read_pixels(pixbuf);
    // Copied row by row because the pixbuf's rows may be padded, while rgba is to have no gaps.
    for (int y = 0; y < out.height; ++y)
        std::memcpy(out.rgba.data() + static_cast<std::size_t>(y) * row, data + static_cast<std::size_t>(y) * gdk_pixbuf_get_rowstride(pixbuf), row);
    if (pixbuf != grabbed) g_object_unref(pixbuf);
    g_object_unref(grabbed);
    return out;
}

void set_surface_cursor(std::string_view id, std::string css_name) {
    // Both names mean the default shape, so they share the empty name in the stats and in the
    // comparison below.
    if (css_name == "auto" || css_name == "default") css_name.clear();
    post_to_main([id = std::string(id), name = std::move(css_name)] {
        Surface* s = find_surface(id);
        if (!s) return;
        {
            std::lock_guard lock(s->shared->mu);
            if (s->shared->stats.cursor == name) return;
            s->shared->stats.cursor = name;
        }
        GdkWindow* window = gtk_widget_get_window(s->widget);
        if (!window) return;
        // GDK names its cursors as CSS does; a name the theme lacks falls back to the arrow.
        GdkCursor* cursor = name.empty() ? nullptr : gdk_cursor_new_from_name(gdk_window_get_display(window), name.c_str());
        gdk_window_set_cursor(window, cursor);
        if (cursor) g_object_unref(cursor);
    });
}

// Returns a copy made under the lock, so its numbers belong together. An unknown id gives zeros,
// the same as a surface that has had no frames.
SurfaceStats surface_stats(std::string_view id) {
    auto shared = shared_of(id);
    if (!shared) return {};
    std::lock_guard lock(shared->mu);
    return shared->stats;
}

}  // namespace tarnlex::platform
