/*
 * Finds a point on a page and sends mouse or touch input there through DevTools. A click scrolls
 * to its element, takes the point from the content quads or, failing that, from the bounding box,
 * and then presses and releases. Actions at a given point first probe what lies there, so the
 * answer can tell what was hit. Input that belongs together stays in one session, and page scripts
 * supply only positions and descriptions, not the events.
 */
#include "browser/pointer.h"

#include "browser/cdp_channel.h"
#include "browser/cdp_conversation.h"
#include "browser/embedded_texts.h"
#include "browser/js_literal.h"
#include "browser/labels.h"
#include "browser/limits.h"
#include "browser/page.h"

namespace tarnlex::browser {
namespace {

// The selector is written as a JavaScript literal, so quotes inside it do not break the script.
std::string query(const std::string& selector) { return "document.querySelector(" + js_string_literal(selector) + ")"; }

// A non-numeric entry counts as 0. The index must be within the array, which first_quad_centre
// ensures by its size test.
double quad_entry(const nlohmann::json& q, std::size_t i) { return q[i].is_number() ? q[i].get<double>() : 0.0; }

// The remote object of the selector's element on this connection; none when there is none.
std::optional<std::string> element_object(CdpConversation& conv, const std::string& selector, Clock::time_point deadline) {
    // Without returnByValue the reply carries an object id instead of a copy. The id belongs to
    // this session, so the quads must be asked for on the same one. No match evaluates to null,
    // which has no id.
    auto reply = conv.call("Runtime.evaluate", {{"expression", query(selector)}, {"returnByValue", false}}, deadline);
    if (!reply) return std::nullopt;
    auto* result = json_at(*reply, "/result");
    if (!result) return std::nullopt;
    if (auto* id = json_at(*result, "/objectId"); id && id->is_string()) return id->get<std::string>();
    return std::nullopt;
}

// The point of a pressed element from its box; the error names an element without one.
Fallible<std::pair<double, double>> box_centre(const std::string& label, const std::string& selector) {
    // The centre is in viewport coordinates: a left edge of 100 and a width of 40 give x 120.
    auto script = "(function(){var el=" + query(selector) +
                  ";if(!el)return null;var r=el.getBoundingClientRect();return {x:r.left+r.width/2,y:r.top+r.height/2,w:r.width,h:r.height};})()";
    auto v = TRY(cdp_eval_json(label, script));
    if (v.is_null()) return std::unexpected("未找到元素: " + selector);
    auto* x = json_at(v, "/x");
    auto* y = json_at(v, "/y");
    if (!x || !x->is_number()) return std::unexpected(std::string("坐标无 x"));
    if (!y || !y->is_number()) return std::unexpected(std::string("坐标无 y"));
    auto* w = json_at(v, "/w");
    auto* h = json_at(v, "/h");
    // Without a layout box the centre is the viewport's corner, which is not the element.
    if (!w || !h || !w->is_number() || !h->is_number() || w->get<double>() <= 0 || h->get<double>() <= 0)
        return std::unexpected("[error] 元素尺寸为 0（不可见?）: " + selector);
    return std::pair{x->get<double>(), y->get<double>()};
}

// The left button pressed and released at the point, in one row (DevTools dispatches the two in
// the order sent).
Fallible<void> press_and_release_on(CdpConversation& conv, double x, double y) {
    // Both events share one deadline.
    const CdpConversation::Request press[] = {{"Input.dispatchMouseEvent", mouse_button_params("mousePressed", x, y)},
                                              {"Input.dispatchMouseEvent", mouse_button_params("mouseReleased", x, y)}};
    TRY(conv.call_all(press, Clock::now() + limits::kCdpRequestLimit));
    return {};
}

// For callers without an open session: it chooses the target and connects before pressing.
Fallible<void> press_and_release(const std::string& label, double x, double y) {
    auto address = TRY(cdp_connect(label));
    auto conv = TRY(CdpConversation::open(address, Clock::now() + limits::kCdpRequestLimit));
    return press_and_release_on(*conv, x, y);
}

nlohmann::json hit_probe(const std::string& label, double x, double y) {
    // Must run before the input, which may change the page. The element found is outlined, and its
    // text is squeezed to single spaces and cut to 40 characters.
    auto script = "(function(){var hl=" + highlight_function() + ";var el=document.elementFromPoint(" + js_number(x) + "," + js_number(y) +
                  ");if(!el)return null;hl(el);return {tag:el.tagName.toLowerCase(),"
                  "text:(el.textContent||'').replace(/\\s+/g,' ').trim().slice(0,40)};})()";
    auto v = cdp_eval_json(label, script);
    // A failed probe gives null, just like a point with no element, so it does not stop the click
    // or tap.
    return v ? *v : nlohmann::json();
}

}  // namespace

std::string highlight_function() { return std::string(embedded::highlight_js); }

nlohmann::json mouse_button_params(std::string_view type, double x, double y) {
    // The press and release differ only in type. A clickCount of 1 makes the pair count as a
    // single click.
    return {{"type", type}, {"x", x}, {"y", y}, {"button", "left"}, {"clickCount", 1}};
}

std::optional<std::pair<double, double>> first_quad_centre(const nlohmann::json& quads_result) {
    auto* quads = json_at(quads_result, "/quads");
    // A quad is four corners as eight numbers, x before y. Anything shorter or missing gives none,
    // and click falls back to the box.
    if (!quads || !quads->is_array() || quads->empty() || !(*quads)[0].is_array() || (*quads)[0].size() < 8) return std::nullopt;
    const auto& q = (*quads)[0];
    // The average of the corners, which also holds for a rotated element: 10,20, 110,20, 110,60,
    // 10,60 gives 60,40. For a link wrapped over two lines the first quad lies on its text, while
    // the centre of the whole box may not.
    return std::pair{(quad_entry(q, 0) + quad_entry(q, 2) + quad_entry(q, 4) + quad_entry(q, 6)) * 0.25,
                     (quad_entry(q, 1) + quad_entry(q, 3) + quad_entry(q, 5) + quad_entry(q, 7)) * 0.25};
}

Fallible<nlohmann::json> click(const std::string& label, const std::string& selector) {
    if (auto refused = check_preview_label(label)) return std::unexpected(*refused);
    // One target choice for the whole click, and one session from the element's quads to the
    // release: a click is a row of small requests, each of which would otherwise list the targets
    // and attach anew.
    auto address = TRY(cdp_connect(label));
    // Scrolling comes before any measuring, because the input events use viewport coordinates and
    // the element may be out of view.
    auto checked = TRY(cdp_read_reply(address, "Runtime.evaluate",
                                      evaluate_params("(function(){var hl=" + highlight_function() + ";var el=" + query(selector) +
                                                      ";if(!el)return false;el.scrollIntoView({block:'center',inline:'center'});hl(el);return true;})()"),
                                      std::chrono::duration_cast<std::chrono::milliseconds>(limits::kCdpRequestLimit)));
    auto check = TRY(evaluation_value(checked));
    if (check != true) return std::unexpected("未找到元素: " + selector);

    std::optional<std::pair<double, double>> point;
    // A session that cannot be opened is not an error yet: the point then comes from the box, and
    // the press opens its own session.
    auto conv = CdpConversation::open(address, Clock::now() + limits::kCdpRequestLimit);
    if (conv) {
        // A fresh deadline shared by finding the element and asking for its quads.
        const auto deadline = Clock::now() + limits::kCdpRequestLimit;
        if (auto object = element_object(**conv, selector, deadline)) {
            if (auto quads = (*conv)->call("DOM.getContentQuads", {{"objectId", *object}}, deadline)) point = first_quad_centre(*quads);
        }
    }
    std::string method = "contentQuads";
    // Reached when there is no session, no object id or no usable quad. box_centre reports an
    // element that has vanished or has no size, and method tells the caller which way the point
    // was found.
    if (!point) {
        auto centre = TRY(box_centre(label, selector));
        point = centre;
        method = "boundingRect";
    }
    // Reuses the open session when there is one, even if the point came from the box.
    TRY(conv ? press_and_release_on(**conv, point->first, point->second) : press_and_release(label, point->first, point->second));
    return nlohmann::json{{"ok", true}, {"x", point->first}, {"y", point->second}, {"selector", selector}, {"method", method}};
}

Fallible<nlohmann::json> click_at(const std::string& label, double x, double y) {
    if (auto refused = check_preview_label(label)) return std::unexpected(*refused);
    // Probed before the press, so hit describes the page as it was when the click was made.
    auto hit = hit_probe(label, x, y);
    TRY(press_and_release(label, x, y));
    return nlohmann::json{{"ok", true}, {"x", x}, {"y", y}, {"hit", hit}};
}

Fallible<nlohmann::json> tap(const std::string& label, double x, double y) {
    if (auto refused = check_preview_label(label)) return std::unexpected(*refused);
    auto hit = hit_probe(label, x, y);
    // A touch's end must come on the connection that started it.
    TRY(cdp_call_each(label, {{"Input.dispatchTouchEvent", {{"type", "touchStart"}, {"touchPoints", nlohmann::json::array({{{"x", x}, {"y", y}}})}}},
                              {"Input.dispatchTouchEvent", {{"type", "touchEnd"}, {"touchPoints", nlohmann::json::array()}}}}));
    return nlohmann::json{{"ok", true}, {"x", x}, {"y", y}, {"hit", hit}};
}

Fallible<nlohmann::json> hover(const std::string& label, const std::string& selector) {
    if (auto refused = check_preview_label(label)) return std::unexpected(*refused);
    // Scrolls first and measures afterwards, so the centre matches where the element now stands.
    auto v = TRY(cdp_eval_json(label, "(function(){var el=" + query(selector) +
                                          ";if(!el)return null;el.scrollIntoView({block:'center',inline:'center'});"
                                          "var r=el.getBoundingClientRect();return {x:r.left+r.width/2,y:r.top+r.height/2};})()"));
    if (v.is_null()) return std::unexpected("[notfound] 未找到元素: " + selector);
    auto* x = json_at(v, "/x");
    auto* y = json_at(v, "/y");
    if (!x || !x->is_number()) return std::unexpected(std::string("坐标无 x"));
    if (!y || !y->is_number()) return std::unexpected(std::string("坐标无 y"));
    // A move without a button; x and y are passed on as the page gave them.
    TRY(cdp_call(label, "Input.dispatchMouseEvent", {{"type", "mouseMoved"}, {"x", *x}, {"y", *y}}));
    return nlohmann::json{{"ok", true}, {"x", *x}, {"y", *y}, {"selector", selector}};
}

}  // namespace tarnlex::browser
