#include "platform/instance_guard.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixsocketaddress.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/folders.hpp"

namespace vemto {

bool InstanceGuard::acquire() {
    dir_ = runtime_dir();
    if (!make_private_dirs(dir_)) return true;  // no folder for a lock: run unguarded
    fd_ = ::open((dir_ / "app.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) return true;
    return ::flock(fd_, LOCK_EX | LOCK_NB) == 0;
}

void InstanceGuard::ask_first_to_show() {
    GSocketClient* client = g_socket_client_new();
    GSocketAddress* addr = g_unix_socket_address_new((dir_ / "app.sock").c_str());
    // The first process may still be starting: it listens once its window exists.
    for (int attempt = 0; attempt < 50; ++attempt) {
        GSocketConnection* c =
            g_socket_client_connect(client, G_SOCKET_CONNECTABLE(addr), nullptr, nullptr);
        if (c) {
            GOutputStream* out = g_io_stream_get_output_stream(G_IO_STREAM(c));
            g_output_stream_write_all(out, "show\n", 5, nullptr, nullptr, nullptr);
            g_io_stream_close(G_IO_STREAM(c), nullptr, nullptr);
            g_object_unref(c);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    g_object_unref(addr);
    g_object_unref(client);
}

void InstanceGuard::listen(std::shared_ptr<EventProxy> proxy) {
    auto path = dir_ / "app.sock";
    ::unlink(path.c_str());  // we hold the lock: a socket left there is stale
    GSocketService* service = g_socket_service_new();
    GSocketAddress* addr = g_unix_socket_address_new(path.c_str());
    bool ok = g_socket_listener_add_address(G_SOCKET_LISTENER(service), addr, G_SOCKET_TYPE_STREAM,
                                            G_SOCKET_PROTOCOL_DEFAULT, nullptr, nullptr, nullptr);
    g_object_unref(addr);
    if (!ok) return;
    ::chmod(path.c_str(), 0600);
    auto* hook = new std::shared_ptr<EventProxy>(std::move(proxy));
    g_signal_connect(
        service, "incoming",
        G_CALLBACK(+[](GSocketService*, GSocketConnection*, GObject*, gpointer d) {
            (*static_cast<std::shared_ptr<EventProxy>*>(d))->post(app_event::TrayIcon{});
            return FALSE;
        }),
        hook);
    g_socket_service_start(service);
}

}  // namespace vemto
