// Sends URLs to a running GApplication over the session bus, as the desktop does
// when a link of its scheme is opened: org.gtk.Application.Open, one call each,
// waiting for each answer. Spawning gdbus 10,000 times would take the benchmark's time.
//
// usage: open_links <application id> <count> <url prefix>   (URL i is prefix + i)
#include <gio/gio.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "shell/gtk/handle.hpp"

using namespace shell::gtk;

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: open_links <application id> <count> <url prefix>\n");
    return 2;
  }
  const std::string id = argv[1];
  const long count = std::strtol(argv[2], nullptr, 10);
  std::string path = "/" + id;
  for (auto& c : path)
    if (c == '.') c = '/';
  gerror err;
  gobject<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, err.out()));
  if (!bus) {
    std::fprintf(stderr, "no session bus: %s\n", err->message);
    return 1;
  }
  for (long i = 1; i <= count; ++i) {
    const std::string url = argv[3] + std::to_string(i);
    const char* uris[] = {url.c_str(), nullptr};
    GVariant* args = g_variant_new("(^ass@a{sv})", uris, "", g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0));
    handle<GVariant, g_variant_unref> reply(
        g_dbus_connection_call_sync(bus.get(), id.c_str(), path.c_str(), "org.gtk.Application", "Open", args, nullptr,
                                    G_DBUS_CALL_FLAGS_NONE, -1, nullptr, err.out()));
    if (!reply) {
      std::fprintf(stderr, "Open %ld failed: %s\n", i, err->message);
      return 1;
    }
  }
  return 0;
}
