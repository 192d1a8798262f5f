// A private D-Bus session for what a test starts. Its configuration is the test's own: the
// only services the bus can start are those the test names, so a notification daemon, a tray
// or any other service installed on the machine never answers in a test that did not ask.
#pragma once
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace tessmark::testing {

// A service the bus starts on first use: its bus name and the command line that provides it.
struct BusService {
  std::string name;
  std::string exec;
};

// Writes the bus configuration and its service folder under `dir`; answers the command words
// that run a program (appended after them) on a new bus of that configuration.
inline std::vector<std::string> private_session_bus(const std::string& dir, const std::vector<BusService>& services = {}) {
  const std::filesystem::path root(dir), folder = root / "services";
  std::filesystem::create_directories(folder);
  for (const BusService& service : services)
    std::ofstream(folder / (service.name + ".service"))
        << "[D-BUS Service]\nName=" << service.name << "\nExec=" << service.exec << "\n";
  const std::string config = (root / "session.conf").string();
  std::ofstream(config) << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <keep_umask/>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <servicedir>)" << folder.string() << R"(</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
  <limit name="service_start_timeout">120000</limit>
  <limit name="auth_timeout">240000</limit>
</busconfig>
)";
  return {"/usr/bin/dbus-run-session", "--config-file=" + config, "--"};
}

}  // namespace tessmark::testing
