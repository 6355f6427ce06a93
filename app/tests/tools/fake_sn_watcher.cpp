// Test tool: a StatusNotifierWatcher on the session bus that accepts every item and prints
// "item <bus name> <object path>" for each, so a test can read and click the item's menu.
#include <gio/gio.h>

#include <cstdio>
#include <string>

namespace {

constexpr const char* XML = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

std::string items;

void on_call(GDBusConnection*, const char* sender, const char*, const char*, const char* method,
             GVariant* params, GDBusMethodInvocation* inv, gpointer) {
    if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
        const char* service = nullptr;
        g_variant_get(params, "(&s)", &service);
        // An item names either its object path (on the sender's bus name) or a bus name.
        std::string path = service && service[0] == '/' ? service : "/StatusNotifierItem";
        std::string bus = service && service[0] != '/' ? service : sender;
        std::printf("item %s %s\n", bus.c_str(), path.c_str());
        std::fflush(stdout);
    }
    g_dbus_method_invocation_return_value(inv, nullptr);
}

GVariant* on_get(GDBusConnection*, const char*, const char*, const char*, const char* prop,
                 GError**, gpointer) {
    if (g_strcmp0(prop, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
    if (g_strcmp0(prop, "ProtocolVersion") == 0) return g_variant_new_int32(0);
    return g_variant_new_strv(nullptr, 0);
}

}  // namespace

int main() {
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(XML, nullptr);
    static const GDBusInterfaceVTable vtable = {on_call, on_get, nullptr, {}};
    g_bus_own_name(
        G_BUS_TYPE_SESSION, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection* c, const char*, gpointer d) {
            g_dbus_connection_register_object(c, "/StatusNotifierWatcher",
                                              static_cast<GDBusNodeInfo*>(d)->interfaces[0],
                                              &vtable, nullptr, nullptr, nullptr);
        },
        [](GDBusConnection*, const char*, gpointer) {
            std::printf("watcher ready\n");
            std::fflush(stdout);
        },
        [](GDBusConnection*, const char*, gpointer) { std::exit(1); }, info, nullptr);
    g_main_loop_run(g_main_loop_new(nullptr, FALSE));
}
