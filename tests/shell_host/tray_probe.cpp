// A stand-in tray host for the tray tests, run on a private session bus (dbus-run-session). It
// owns org.kde.StatusNotifierWatcher (unless --no-watcher), starts the host command, prints
// every item registration and the item's menu (read over com.canonical.dbusmenu) as JSON lines,
// and clicks menu entries by label, one per registration, once a ready file exists. With
// --screensaver it also serves the screen saver's inhibitors, with --file-manager FileManager1's
// ShowItems, printing each call.
// Usage: tray_probe [--no-watcher] [--screensaver] [--file-manager] [--ready-file F] [--click LABEL]... -- command args...
#include <gio/gio.h>
#include <nlohmann/json.hpp>
#include <cstdio>
#include <filesystem>
#include <string>
#include <sys/wait.h>
#include <vector>

#include "core/json_utils.h"

using nlohmann::json;

namespace {

// GDBus checks each incoming call against this description before on_method runs, so the handler
// can unpack the single string argument without testing its type.
const char* kWatcherXml = R"XML(
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)XML";

const char* kScreenSaverXml = R"XML(
<node>
  <interface name="org.freedesktop.ScreenSaver">
    <method name="Inhibit"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="u" direction="out"/></method>
    <method name="UnInhibit"><arg type="u" direction="in"/></method>
  </interface>
</node>)XML";

const char* kFileManagerXml = R"XML(
<node>
  <interface name="org.freedesktop.FileManager1">
    <method name="ShowItems"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
  </interface>
</node>)XML";

GMainLoop* g_loop = nullptr;
bool g_file_manager = false;
bool g_screensaver = false;
// Inhibit hands out the current value and then adds one, so the first inhibitor gets 1 and the
// next 2. Starting at 1 keeps 0 from looking like a real cookie.
guint32 g_next_cookie = 1;
GDBusConnection* g_bus = nullptr;
bool g_watcher = true;
std::string g_ready_file;
// Labels still to be clicked, in command-line order. click_when_ready takes them from the front,
// and its timer ends once the list is empty.
std::vector<std::string> g_clicks;
std::vector<std::string> g_command;
// One entry per registration, made of sender and path run together, such as
// ":1.7/StatusNotifierItem". Entries are only appended, so a host that registers twice is listed
// twice.
std::vector<std::string> g_items;
// Stays negative until an exit status is recorded, which lets main tell "no status" from a real
// exit code of 0.
int g_exit = -1;

void out(const json& j) {
    std::printf("%s\n", tarnlex::core::dump_json(j).c_str());
    // Stdout is block buffered when it goes to a pipe. Without the flush a test reading the
    // probe's output would wait for lines that have already been printed.
    std::fflush(stdout);
}

// Turns one dbusmenu node and, by recursion, its whole subtree into JSON, adding each labelled
// entry's id to labels on the way. A root 0 with one child 5 labelled "Open" gives
// {"id":0,"children":[{"id":5,"label":"Open"}]} and labels holding (5, "Open").
json layout_json(GVariant* node, std::vector<std::pair<int, std::string>>& labels) {
    gint32 id = 0;
    GVariant* props = nullptr;
    GVariant* children = nullptr;
    // The @ forms hand back new references to the property dictionary and the child array, which
    // is why both are released at the end.
    g_variant_get(node, "(i@a{sv}@av)", &id, &props, &children);
    json j{{"id", id}};
    GVariantIter it;
    g_variant_iter_init(&it, props);
    const char* key = nullptr;
    GVariant* value = nullptr;
    // "&s" borrows the key from the dictionary, while "v" yields a new reference. The loop
    // therefore copies the key into a string and releases only the value.
    while (g_variant_iter_next(&it, "{&sv}", &key, &value)) {
        std::string k = key;
        // Only strings, booleans and 32-bit integers are copied. Icon data is reduced to its
        // number of children so that image bytes stay out of the output, and properties of other
        // types are dropped.
        if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) j[k] = g_variant_get_string(value, nullptr);
        else if (g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) j[k] = g_variant_get_boolean(value) != FALSE;
        else if (g_variant_is_of_type(value, G_VARIANT_TYPE_INT32)) j[k] = g_variant_get_int32(value);
        else if (k == "icon-data") j[k] = g_variant_n_children(value);
        g_variant_unref(value);
    }
    // The parent is added before the loop below visits its children, so labels ends up in the
    // menu's top-to-bottom order. click relies on that order when two entries share a label.
    if (j.contains("label")) labels.emplace_back(id, j["label"].get<std::string>());
    json kids = json::array();
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
        // Each element of the "av" array is a variant wrapped around the node. Both the wrapper
        // and the unwrapped child are new references and need their own release.
        GVariant* boxed = g_variant_get_child_value(children, i);
        GVariant* child = g_variant_get_variant(boxed);
        kids.push_back(layout_json(child, labels));
        g_variant_unref(child);
        g_variant_unref(boxed);
    }
    if (!kids.empty()) j["children"] = kids;
    g_variant_unref(props);
    g_variant_unref(children);
    return j;
}

// Makes a blocking D-Bus call with a five second limit. On failure it prints a dbus_error line
// naming the method and returns null, so callers need only test the result. On success the caller
// owns the returned value. A floating args value is consumed by the call.
GVariant* call(const std::string& dest, const std::string& path, const char* iface, const char* method, GVariant* args,
               const GVariantType* reply) {
    GError* err = nullptr;
    // A reply whose type differs from the one asked for is reported as an error, so callers can
    // unpack a non-null result without checking it. A null reply type accepts any answer.
    GVariant* r = g_dbus_connection_call_sync(g_bus, dest.c_str(), path.c_str(), iface, method, args, reply,
                                              G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
    if (!r) {
        out({{"dbus_error", std::string(method) + ": " + (err ? err->message : "?")}});
        if (err) g_error_free(err);
    }
    return r;
}

// What is needed to talk to one tray item: the unique bus name that registered it, the item's
// object path, and the menu's object path, which read_menu fills in. labels holds the id and text
// pairs of the last menu read.
struct Item {
    std::string sender, path, menu;
    std::vector<std::pair<int, std::string>> labels;
};

// Prints the item's menu; answers the labels by id.
void read_menu(Item& item) {
    // Without a Menu property there is nothing to lay out, so the function stops here and leaves
    // the item's earlier menu path and labels as they were.
    GVariant* prop = call(item.sender, item.path, "org.freedesktop.DBus.Properties", "Get",
                          g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"), G_VARIANT_TYPE("(v)"));
    if (!prop) return;
    GVariant* v = nullptr;
    g_variant_get(prop, "(v)", &v);
    // The property is normally an object path rather than a plain string. g_variant_get_string
    // accepts both.
    item.menu = g_variant_get_string(v, nullptr);
    g_variant_unref(v);
    g_variant_unref(prop);
    GVariant* title = call(item.sender, item.path, "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Title"), G_VARIANT_TYPE("(v)"));
    std::string title_text;
    // The title is only extra output. If it cannot be read, the text stays empty and the menu is
    // still fetched and printed.
    if (title) {
        GVariant* t = nullptr;
        g_variant_get(title, "(v)", &t);
        title_text = g_variant_get_string(t, nullptr);
        g_variant_unref(t);
        g_variant_unref(title);
    }
    const gchar* none[] = {nullptr};
    // Parent 0 is the menu's root, depth -1 asks for all levels, and an empty name list asks for
    // every property, so one call returns the complete tree.
    GVariant* layout = call(item.sender, item.menu, "com.canonical.dbusmenu", "GetLayout",
                            g_variant_new("(ii^as)", 0, -1, none), G_VARIANT_TYPE("(u(ia{sv}av))"));
    if (!layout) return;
    // Child 0 of the reply is the layout's revision number; child 1 is the root node that
    // layout_json expects.
    GVariant* root = g_variant_get_child_value(layout, 1);
    // The same item is read again before each click. Without the clear, ids from the earlier
    // layout would come first in the list and click would pick those.
    item.labels.clear();
    out({{"menu", layout_json(root, item.labels)}, {"title", title_text}});
    g_variant_unref(root);
    g_variant_unref(layout);
}

// Looks the label up in the list left by the last read_menu. The text must match exactly, and the
// first match wins when entries share a label. An unknown label sends nothing to the host and
// prints no_such_entry.
void click(const Item& item, const std::string& label) {
    for (auto& [id, text] : item.labels) {
        if (text != label) continue;
        GVariant* r = call(item.sender, item.menu, "com.canonical.dbusmenu", "Event",
                           g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr);
        if (r) g_variant_unref(r);
        out({{"clicked", label}});
        return;
    }
    out({{"no_such_entry", label}});
}

// Each time the host says it is ready, reads the menu again and clicks the next label; an item
// registered later (a restarted host) takes over.
unsigned g_generation = 0;
// Made on the heap for each registration and owned by its timer callback. The first registration
// gets generation 1; when a second raises g_generation to 2, the first timer sees 1 != 2 on its
// next tick and deletes itself.
struct Clicker {
    Item item;
    unsigned generation;
};

// Timer callback, run every 50 ms. G_SOURCE_CONTINUE keeps it polling, and G_SOURCE_REMOVE is
// returned only after the Clicker is deleted, so the pointer is not used again.
gboolean click_when_ready(gpointer data) {
    auto* c = static_cast<Clicker*>(data);
    if (c->generation != g_generation || g_clicks.empty()) {
        delete c;
        return G_SOURCE_REMOVE;
    }
    std::error_code ec;
    if (g_ready_file.empty() || !std::filesystem::exists(g_ready_file, ec)) return G_SOURCE_CONTINUE;
    // The file is removed before the click, not after it. The click may cause the host to write a
    // new ready file, and a later removal would delete that one and lose the signal.
    std::filesystem::remove(g_ready_file, ec);
    read_menu(c->item);
    // The label is copied out because erasing the first element would leave a reference to it
    // dangling.
    std::string label = g_clicks.front();
    g_clicks.erase(g_clicks.begin());
    click(c->item, label);
    return G_SOURCE_CONTINUE;
}

// Serves both watcher methods. Registering an item starts the reading and clicking; a host
// registration just gets the empty reply at the end.
void on_method(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
               GVariant* params, GDBusMethodInvocation* invocation, gpointer) {
    if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
        const gchar* service = nullptr;
        g_variant_get(params, "(&s)", &service);
        // The reply must go out before read_menu, which makes blocking calls back to the same
        // process. A host still waiting for its registration to return could not answer them, and
        // each would run into the time limit.
        g_dbus_method_invocation_return_value(invocation, nullptr);
        auto* c = new Clicker{Item{}, ++g_generation};
        c->item.sender = sender;
        // An argument starting with '/' is used as the item's path; anything else, such as a bus
        // name, selects the default path. The bus name comes from the caller in both cases.
        c->item.path = service && service[0] == '/' ? service : "/StatusNotifierItem";
        g_items.push_back(c->item.sender + c->item.path);
        out({{"registered", c->item.path}});
        read_menu(c->item);
        // From here the timer owns c.
        g_timeout_add(50, click_when_ready, c);
        return;
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**, gpointer) {
    if (g_strcmp0(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
    if (g_strcmp0(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
    // The remaining readable property is the item list. The builder is given its type up front
    // because an empty array has no element to infer it from.
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
    for (auto& i : g_items) g_variant_builder_add(&b, "s", i.c_str());
    return g_variant_builder_end(&b);
}

// The session's screen saver: prints every inhibitor taken and given back.
void on_screensaver(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
                    GDBusMethodInvocation* invocation, gpointer) {
    // The interface declares two methods and GDBus rejects any other, so whatever is not Inhibit
    // is UnInhibit. The cookie given back is printed as received, without comparing it with those
    // handed out.
    if (g_strcmp0(method, "Inhibit") == 0) {
        const gchar *app = nullptr, *reason = nullptr;
        g_variant_get(params, "(&s&s)", &app, &reason);
        guint32 cookie = g_next_cookie++;
        out({{"inhibit", cookie}, {"app", app}, {"reason", reason}});
        // GDBus expects the reply as a tuple of the declared out arguments, hence "(u)" even for
        // one number.
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", cookie));
        return;
    }
    guint32 cookie = 0;
    g_variant_get(params, "(u)", &cookie);
    out({{"uninhibit", cookie}});
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

// The desktop's file manager: prints every entry it is asked to show.
void on_file_manager(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                     GDBusMethodInvocation* invocation, gpointer) {
    // "as" allocates an iterator that must be freed, while the "&s" strings are borrowed from
    // params. push_back copies each URI into the JSON array.
    GVariantIter* uris = nullptr;
    const gchar* startup = nullptr;
    g_variant_get(params, "(as&s)", &uris, &startup);
    json shown = json::array();
    const gchar* uri = nullptr;
    while (g_variant_iter_next(uris, "&s", &uri)) shown.push_back(uri);
    g_variant_iter_free(uris);
    out({{"show_items", shown}});
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

// Asks the bus for the name with a blocking call, so main has the answer before it starts the
// host. A call that fails or times out prints bus_error and makes main return 70.
bool own_name(const char* name) {
    GError* err = nullptr;
    GVariant* r = g_dbus_connection_call_sync(g_bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "RequestName", g_variant_new("(su)", name, 4u),
                                              G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
    if (!r) {
        out({{"bus_error", err ? err->message : "?"}});
        return false;
    }
    g_variant_unref(r);
    return true;
}

void on_child_exit(GPid, gint status, gpointer) {
    // Folds both kinds of ending into one number, as shells do: exit code 3 stays 3, and death by
    // signal 9 becomes 128 + 9 = 137.
    g_exit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    out({{"host_exit", g_exit}});
    g_main_loop_quit(g_loop);
}

// argv points into the strings held by g_command, so that vector must not change before the spawn
// call returns. The closing null marks the end of the list.
void start_host() {
    std::vector<char*> argv;
    for (auto& a : g_command) argv.push_back(a.data());
    argv.push_back(nullptr);
    GPid pid = 0;
    GError* err = nullptr;
    // The child must be left unreaped for g_child_watch_add to collect its status. As
    // G_SPAWN_SEARCH_PATH is not set, the command has to be given as a path; PATH is not searched.
    if (!g_spawn_async(nullptr, argv.data(), nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, &pid, &err)) {
        out({{"spawn_error", err ? err->message : "?"}});
        g_exit = 127;
        g_main_loop_quit(g_loop);
        return;
    }
    g_child_watch_add(pid, on_child_exit, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    int i = 1;
    // Reads the probe's own options up to "--". An argument that matches no branch is skipped
    // silently.
    for (; i < argc && std::string(argv[i]) != "--"; ++i) {
        std::string a = argv[i];
        if (a == "--no-watcher") g_watcher = false;
        else if (a == "--screensaver") g_screensaver = true;
        else if (a == "--file-manager") g_file_manager = true;
        else if (a == "--ready-file" && i + 1 < argc) g_ready_file = argv[++i];
        else if (a == "--click" && i + 1 < argc) g_clicks.push_back(argv[++i]);
    }
    // The increment steps over "--". If there was no "--", i is already argc, the command stays
    // empty and the probe returns 64.
    for (++i; i < argc; ++i) g_command.push_back(argv[i]);
    if (g_command.empty()) return 64;
    g_loop = g_main_loop_new(nullptr, FALSE);
    GError* err = nullptr;
    g_bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (!g_bus) {
        out({{"bus_error", err ? err->message : "?"}});
        return 70;
    }
    // For each service the object is registered before its name is requested, so a client that
    // sees the name finds the object behind it. All of this precedes start_host, so the services
    // are in place when the host first looks for them.
    if (g_watcher) {
        GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
        static const GDBusInterfaceVTable vtable = {on_method, on_property, nullptr, {}};
        g_dbus_connection_register_object(g_bus, "/StatusNotifierWatcher", info->interfaces[0], &vtable, nullptr,
                                          nullptr, nullptr);
        if (!own_name("org.kde.StatusNotifierWatcher")) return 70;
    }
    if (g_screensaver) {
        GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kScreenSaverXml, nullptr);
        static const GDBusInterfaceVTable vtable = {on_screensaver, nullptr, nullptr, {}};
        g_dbus_connection_register_object(g_bus, "/org/freedesktop/ScreenSaver", info->interfaces[0], &vtable, nullptr,
                                          nullptr, nullptr);
        if (!own_name("org.freedesktop.ScreenSaver")) return 70;
    }
    if (g_file_manager) {
        GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kFileManagerXml, nullptr);
        static const GDBusInterfaceVTable vtable = {on_file_manager, nullptr, nullptr, {}};
        g_dbus_connection_register_object(g_bus, "/org/freedesktop/FileManager1", info->interfaces[0], &vtable, nullptr,
                                          nullptr, nullptr);
        if (!own_name("org.freedesktop.FileManager1")) return 70;
    }
    start_host();
    // Incoming D-Bus calls, the click timer and the child watch are all dispatched from this loop
    // on the main thread, so the globals need no locking.
    g_main_loop_run(g_loop);
    return g_exit < 0 ? 70 : g_exit;
}
