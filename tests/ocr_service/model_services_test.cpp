// Starting and stopping model servers with fake `ollama` / `llama-server`
// programs made from a test binary; processes that are not ours are never
// signalled. Also the llama.cpp configuration and the exit report.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "model_services/child_process.h"
#include "model_services/model_services.h"
#include "support/atomic_file.h"
#include "testing/test_app.h"
#include "testing/temp_dir.h"

namespace tessmark::model_services {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::TestApp;

// Binding to port 0 makes the kernel pick an unused loopback port, and getsockname reads back
// which one. The socket is closed before returning, so the port is free at that moment but not
// reserved; start the server on it soon.
int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// Signal 0 delivers nothing: kill then just reports whether the pid exists and may be signalled. A
// call that finds an ended child also reaps it, so its exit status cannot be collected afterwards.
bool alive(pid_t pid) {
  // A child of ours that ended is a zombie until reaped: reap it without waiting.
  int status = 0;
  // waitpid gives 0 while the child still runs and -1 when the pid is not our child; both cases go
  // on to the signal 0 probe.
  if (waitpid(pid, &status, WNOHANG) == pid) return false;
  return kill(pid, 0) == 0;
}

// Polls every 10 ms on the steady clock, so changes to the wall clock do not alter the limit.
bool wait_for(const std::function<bool()>& ready, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last check after the deadline counts a condition that came true during the final sleep,
  // and makes sure the condition runs at least once even with a zero limit.
  return ready();
}

bool port_open(int port) {
  ModelServiceEndpoint e{Engine::kOllama, "127.0.0.1", static_cast<std::uint16_t>(port)};
  return !ensure_model_service_port_free(e, std::chrono::milliseconds(200));
}

class ModelServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app.context.set_data_dir(data.path());
    auto settings = std::make_shared<ModelServiceSettings>();
    settings->stop = {std::chrono::milliseconds(500), std::chrono::milliseconds(1500), std::chrono::milliseconds(100)};
    app.context.manage(settings);
    app.context.manage(std::make_shared<ModelServiceProcessTable>());
    ASSERT_TRUE(register_model_service_commands(app.dispatcher));
    fs::create_directories(bin.path());
    // The old values must be saved before the setenv calls below replace them; TearDown puts them
    // back.
    saved_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    saved_home_ = std::getenv("HOME") ? std::getenv("HOME") : "";
    // PATH becomes the test's own directory, so a lookup by bare name finds what the test
    // installed there and not a real server on the machine. HOME is redirected for the per-user
    // install locations.
    setenv("PATH", bin.path().c_str(), 1);
    setenv("HOME", home.path().c_str(), 1);
    setenv("FAKE_SERVER_REPORT", report().c_str(), 1);
  }
  void TearDown() override {
    // SIGKILL is used because a fake may have been told to ignore SIGTERM. waitpid then collects
    // the child, so no zombie stays behind for the next test.
    for (pid_t pid : started) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    setenv("PATH", saved_path_.c_str(), 1);
    setenv("HOME", saved_home_.c_str(), 1);
    // The fakes take their settings from the inherited environment, so a variable left set here
    // would change the servers of later tests in the same process.
    for (const char* v : {"FAKE_SERVER_REPORT", "FAKE_EXIT_CODE", "FAKE_IGNORE_TERM", "FAKE_WORKER", "FAKE_PORT"}) {
      unsetenv(v);
    }
  }

  std::string report() const { return data / "report.json"; }
  // The fake server program installed as `name` in `dir`.
  std::string install(const std::string& dir, const std::string& name) {
    fs::create_directories(dir);
    const std::string path = dir + "/" + name;
    // One binary is copied under different names because the service code judges a listener by its
    // program name, among other things.
    fs::copy_file(testing::build_dir() + "/tests/ocr_service/fake_model_server", path,
                  fs::copy_options::overwrite_existing);
    // This replaces the copied mode with read, write and execute for the owner alone. A test that
    // runs the program as another user has to widen it.
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }
  Json read_report() {
    // The server writes its report some time after the start command has answered, so its
    // appearance is polled for.
    EXPECT_TRUE(wait_for([&] { return fs::exists(report()); }));
    std::string text;
    read_file(report(), text);
    // Removing the file makes the next call wait for the next server's report instead of reading
    // this one again. Text that does not parse gives a null Json.
    fs::remove(report());
    return json_parse(text).value_or(Json());
  }
  // A fake started directly by the test (not through the service commands).
  pid_t launch(const std::string& program, std::vector<std::string> args, int port, uid_t as_user = 0) {
    pid_t pid = fork();
    if (pid == 0) {
      setenv("FAKE_PORT", std::to_string(port).c_str(), 1);
      // Keeps an address inherited from the environment of the test run away from the fake.
      unsetenv("OLLAMA_HOST");
      // Zero means "stay the current user". The _exit codes tell a failed user change (9) from a
      // failed exec (8), and _exit skips the exit handlers and stream buffers that fork copied
      // from the test process.
      if (as_user != 0 && setuid(as_user) != 0) _exit(9);
      std::vector<char*> argv{const_cast<char*>(program.c_str())};
      for (auto& a : args) argv.push_back(a.data());
      // execv needs a null pointer as the end mark. The pointers stay valid because program and
      // args live in this frame until the exec replaces the process.
      argv.push_back(nullptr);
      execv(program.c_str(), argv.data());
      _exit(8);
    }
    // Recorded before the wait, so TearDown ends the process even if the port never opens.
    started.push_back(pid);
    EXPECT_TRUE(wait_for([&] { return port_open(port); }));
    return pid;
  }
  Json stop(const std::string& engine, int port) {
    return app.call("stop_model_service", Json{{"engine", engine}, {"host", "http://127.0.0.1:" + std::to_string(port)}});
  }

  TestApp app;
  TempDir data, home, bin_root;
  // Members are initialised in declaration order: bin_root, then bin_path, then bin. Moving one of
  // them up would read a string that does not exist yet. The directory itself is created in SetUp.
  std::string bin_path = bin_root / "bin";
  struct BinDir {
    std::string p;
    const std::string& path() const { return p; }
  } bin{bin_path};
  std::vector<pid_t> started;

 private:
  std::string saved_path_, saved_home_;
};

TEST_F(ModelServicesTest, StartsOllamaFromThePathAndStopsIt) {
  install(bin.path(), "ollama");
  const int port = free_port();
  const std::string host = "http://localhost:" + std::to_string(port);
  Json started_answer = app.call("start_ollama_service", Json{{"host", host}});
  ASSERT_TRUE(started_answer.contains("ok")) << started_answer;
  const pid_t pid = started_answer["ok"].get<pid_t>();
  // Registered at once, so a failed assertion below does not leave the server running.
  started.push_back(pid);
  Json r = read_report();
  EXPECT_EQ(r["args"], Json::array({"serve"}));
  EXPECT_EQ(r["ollama_host"], "127.0.0.1:" + std::to_string(port));
  ASSERT_TRUE(wait_for([&] { return port_open(port); }));
  EXPECT_TRUE(fs::exists(data / "ollama-service.log"));
  // A null answer means that no failure is known, which is right while the server runs.
  EXPECT_EQ(app.call("get_model_service_start_failure", Json{{"engine", "ollama"}, {"host", host}}),
            (Json{{"ok", nullptr}}));
  // Something answers there now.
  EXPECT_EQ(app.call("start_ollama_service", Json{{"host", host}}), (Json{{"err", "MODEL_SERVICE_PORT_IN_USE"}}));
  // The wrong engine is refused and nothing is signalled.
  EXPECT_EQ(stop("llama_cpp", port), (Json{{"err", "Listener is not the selected model service; it was not stopped"}}));
  EXPECT_TRUE(alive(pid));
  EXPECT_EQ(stop("ollama", port), (Json{{"ok", nullptr}}));
  EXPECT_FALSE(port_open(port));
  // A stop that we asked for shows up in the exit report too. The fake ends on SIGTERM, which is
  // number 15, hence "signal: 15".
  Json failure = app.call("get_model_service_start_failure", Json{{"engine", "ollama"}, {"host", host}});
  EXPECT_EQ(failure, (Json{{"ok", {{"detail", "signal: 15"}, {"log_path", data / "ollama-service.log"}}}}));
  // Nothing listens any more: stopping again is a success.
  EXPECT_EQ(stop("ollama", port), (Json{{"ok", nullptr}}));
}

// The same host is tried in three states: nothing installed, a copy that may not be executed, and
// a copy that starts but exits with code 3. The first two fail in the start command itself, while
// the third answers ok and shows its failure in the report later.
TEST_F(ModelServicesTest, OllamaCandidatesAndExitReport) {
  const std::string host = "http://127.0.0.1:" + std::to_string(free_port());
  EXPECT_EQ(app.call("start_ollama_service", Json{{"host", host}}), (Json{{"err", "OLLAMA_NOT_INSTALLED"}}));
  // A per-user install that cannot be run is noted; the bare name is not found on PATH.
  const std::string user_copy = install(home / ".local/bin", "ollama");
  // Without an execute bit the exec is denied, even for root. The expected message names this
  // copy, so the later "not found" for the bare name must not replace the more useful error.
  fs::permissions(user_copy, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(app.call("start_ollama_service", Json{{"host", host}}),
            (Json{{"err", "Unable to start Ollama: Failed to start the Ollama CLI service from '" + user_copy +
                              "': Permission denied"}}));
  fs::permissions(user_copy, fs::perms::owner_all);
  setenv("FAKE_EXIT_CODE", "3", 1);
  Json answer = app.call("start_ollama_service", Json{{"host", host}});
  ASSERT_TRUE(answer.contains("ok")) << answer;
  const Json expected{{"ok", {{"detail", "exit code: 3"}, {"log_path", data / "ollama-service.log"}}}};
  // The process exits after the start command has returned, so the report is null at first and has
  // to be polled.
  EXPECT_TRUE(wait_for([&] {
    return app.call("get_model_service_start_failure", Json{{"engine", "ollama"}, {"host", host}}) == expected;
  }));
  // The report repeats until the next start.
  EXPECT_EQ(app.call("get_model_service_start_failure", Json{{"engine", "ollama"}, {"host", host}}), expected);
  // Reports are kept per engine as well as per address: the same host under the other engine has
  // none.
  EXPECT_EQ(app.call("get_model_service_start_failure", Json{{"engine", "llama_cpp"}, {"host", host}}),
            (Json{{"ok", nullptr}}));
}

TEST_F(ModelServicesTest, LlamaConfigurationAndStart) {
  const std::string exe = install(home / "llama", "llama-server");
  const std::string other = install(home / "llama", "llama-cli");
  const std::string presets = home / "presets";
  fs::create_directories(presets);
  // Three lines that must not count as autoload: a commented-out key, an explicit false, and a key
  // without a value. This preset is therefore accepted, while auto.ini is refused despite its odd
  // case and spacing.
  std::ofstream(presets + "/models.ini") << "[model-a]\r\n;load-on-startup = true\nload-on-startup = false\nload-on-startup\n";
  std::ofstream(presets + "/auto.ini") << "[x]\n  Load-On-Startup = TRUE \n";
  // The file exists, so its refusal below comes from the upper-case extension.
  std::ofstream(presets + "/models.INI") << "";
  struct Case {
    std::string executable, preset, error;
  };
  // Each entry breaks one rule, such as naming a directory as the executable, giving a relative
  // preset path or choosing a program with another name.
  const std::vector<Case> cases = {
      {home / "llama", presets + "/models.ini", "LLAMA_EXECUTABLE_MISSING"},
      {other, presets + "/models.ini", "Select an installed llama.exe or llama-server executable"},
      {exe, presets + "/models.INI", "LLAMA_PRESET_MISSING"},
      {exe, "models.ini", "LLAMA_PRESET_MISSING"},
      {exe, presets + "/auto.ini", "LLAMA_PRESET_AUTOLOAD"},
      // A NUL would end the path at the system call and name the file before it.
      {exe + std::string(1, '\0') + "/llama-server", presets + "/models.ini", "LLAMA_EXECUTABLE_MISSING"},
      {exe, presets + "/models.ini" + std::string(1, '\0') + ".ini", "LLAMA_PRESET_MISSING"},
  };
  // This has to run before the successful configure call, because the saved file would make the
  // start find a configuration.
  EXPECT_EQ(app.call("start_llama_cpp_service", Json{{"host", "http://127.0.0.1:" + std::to_string(free_port())}}),
            (Json{{"err", "LLAMA_LAUNCH_CONFIG_REQUIRED"}}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.executable + " " + c.preset);
    EXPECT_EQ(app.call("configure_llama_service", Json{{"executable", c.executable}, {"preset", c.preset}}),
              (Json{{"err", c.error}}));
    // Validation comes before writing: a refused pair leaves no file behind.
    EXPECT_FALSE(fs::exists(data / "llama-service.json"));
  }
  ASSERT_EQ(app.call("configure_llama_service", Json{{"executable", exe}, {"preset", presets + "/models.ini"}}),
            (Json{{"ok", nullptr}}));
  std::string written;
  read_file(data / "llama-service.json", written);
  // Compares the exact text, so key order, the two-space indent and the missing final newline are
  // all part of the expectation.
  EXPECT_EQ(written, "{\n  \"executable\": \"" + exe + "\",\n  \"preset\": \"" + presets + "/models.ini\"\n}");

  const int port = free_port();
  Json answer = app.call("start_llama_cpp_service", Json{{"host", "http://[::1]:" + std::to_string(port)}});
  ASSERT_TRUE(answer.contains("ok")) << answer;
  started.push_back(answer["ok"].get<pid_t>());
  Json r = read_report();
  // The URL's [::1] is passed on as ::1, without brackets, and the port is a separate argument.
  // The exact list also fixes the order of the options.
  EXPECT_EQ(r["args"], (Json::array({"--models-preset", presets + "/models.ini", "--models-max", "1",
                                     "--no-models-autoload", "--sleep-idle-seconds", "-1", "--host", "::1", "--port",
                                     std::to_string(port), "--cors-origins", "localhost"})));
  EXPECT_EQ(r["cwd"], presets);
  EXPECT_EQ(r["llama_cache"], data / "llama-server-cache");
  EXPECT_TRUE(fs::is_directory(data / "llama-server-cache"));
  // Stopping by the endpoint the server listens on.
  EXPECT_EQ(app.call("stop_model_service", Json{{"engine", "llama_cpp"}, {"host", "http://[::1]:" + std::to_string(port)}}),
            (Json{{"ok", nullptr}}));

  // A program named "llama" gets "serve" first, and must show it when stopped.
  const std::string llama = install(home / "llama", "llama");
  // Writing the file directly bypasses the configure command and shows that a start reads the
  // current file, not values remembered from the first start.
  std::ofstream(data / "llama-service.json") << json_compact(Json{{"executable", llama}, {"preset", presets + "/models.ini"}});
  const int port2 = free_port();
  answer = app.call("start_llama_cpp_service", Json{{"host", "http://localhost:" + std::to_string(port2)}});
  ASSERT_TRUE(answer.contains("ok")) << answer;
  started.push_back(answer["ok"].get<pid_t>());
  EXPECT_EQ(read_report()["args"][0], "serve");
  // Wait for the listener first: stopping a port where nothing listens is also a success, so an
  // early stop would prove nothing.
  ASSERT_TRUE(wait_for([&] { return port_open(port2); }));
  EXPECT_EQ(stop("llama_cpp", port2), (Json{{"ok", nullptr}}));
  // Malformed configuration files.
  std::ofstream(data / "llama-service.json") << "{\"executable\": ";
  answer = app.call("start_llama_cpp_service", Json{{"host", "http://localhost:" + std::to_string(free_port())}});
  // The text ends after 15 characters: the brace, 12 for the quoted key, the colon and the space.
  // The parser reports the end of input there.
  EXPECT_TRUE(answer["err"].get<std::string>().ends_with("at line 1 column 15")) << answer;
  std::ofstream(data / "llama-service.json") << "{\"executable\": \"" + llama + "\"}";
  answer = app.call("start_llama_cpp_service", Json{{"host", "http://localhost:" + std::to_string(free_port())}});
  EXPECT_TRUE(answer["err"].get<std::string>().starts_with("missing field `preset`")) << answer;
}

TEST_F(ModelServicesTest, ProcessesThatAreNotOursAreNeverSignalled) {
  // Wrong program name on the port.
  const std::string stranger = install(bin.path(), "other-server");
  int port = free_port();
  // The argument "serve" is right here, so the refusal rests on the program name alone.
  pid_t pid = launch(stranger, {"serve"}, port);
  EXPECT_EQ(stop("ollama", port), (Json{{"err", "Listener is not the selected model service; it was not stopped"}}));
  EXPECT_TRUE(alive(pid));
  // An ollama that is not serving.
  const std::string ollama = install(bin.path(), "ollama");
  port = free_port();
  // Now the name is right and the argument is wrong, which gives a different error from the wrong
  // name.
  pid = launch(ollama, {"runner"}, port);
  EXPECT_EQ(stop("ollama", port), (Json{{"err", "Listener is not an Ollama server"}}));
  EXPECT_TRUE(alive(pid));
  // Another user's server, even with the right name and arguments.
  if (getuid() == 0) {
    // Changing to another user needs root, so this part is skipped otherwise. The pid in the
    // directory name keeps parallel runs apart.
    const std::string shared = install("/tmp/tessmark-fake-" + std::to_string(getpid()), "ollama");
    // The child gives up root before it executes the file, so both the directory and the program
    // must be open to other users.
    fs::permissions(fs::path(shared).parent_path(), fs::perms::all);
    fs::permissions(shared, fs::perms::all);
    port = free_port();
    pid = launch(shared, {"serve"}, port, 65534);
    EXPECT_EQ(stop("ollama", port), (Json{{"err", "Listener is not the selected model service; it was not stopped"}}));
    EXPECT_TRUE(alive(pid));
    kill(pid, SIGKILL);
    fs::remove_all(fs::path(shared).parent_path());
  }
  // Refused hosts never reach the process scan.
  EXPECT_EQ(app.call("stop_model_service", Json{{"engine", "ollama"}, {"host", "https://localhost"}}),
            (Json{{"err", "Service control only supports a local HTTP host"}}));
  EXPECT_EQ(app.call("stop_model_service", Json{{"engine", "ollama"}, {"host", "http://192.168.1.5"}}),
            (Json{{"err", "Service control is only available for a loopback host"}}));
}

TEST_F(ModelServicesTest, StubbornServerAndItsWorkerAreEnded) {
  const std::string ollama = install(bin.path(), "ollama");
  // Both variables must be set before launch, because the forked child copies the environment at
  // that point.
  setenv("FAKE_IGNORE_TERM", "1", 1);
  setenv("FAKE_WORKER", "1", 1);
  const int port = free_port();
  const pid_t pid = launch(ollama, {"serve"}, port);
  std::vector<pid_t> workers;
  // Finds the server's children by reading the parent pid of each process under /proc. The list is
  // cleared on every poll so that pids from an earlier pass do not pile up.
  ASSERT_TRUE(wait_for([&] {
    workers.clear();
    for (const auto& e : fs::directory_iterator("/proc")) {
      std::string stat;
      // read_file returns a true value on failure. That skips entries without a stat file and
      // processes that ended during the scan.
      if (read_file(e.path().string() + "/stat", stat)) continue;
      // The program name stands in parentheses and may itself contain spaces or a ')', so parsing
      // starts after the last one. For "101 (ollama) S 100 ..." the text from close + 2 is "S 100
      // ...", giving state S and parent 100.
      auto close = stat.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(stat.substr(close + 2));
      std::string state;
      pid_t ppid = 0;
      rest >> state >> ppid;
      // The conversion is reached just for children of the server. The "self" entry describes the
      // test process, which has another parent, so its name never gets to stoi.
      if (ppid == pid) workers.push_back(std::stoi(e.path().filename().string()));
    }
    return !workers.empty();
  }));
  EXPECT_EQ(stop("ollama", port), (Json{{"ok", nullptr}}));
  EXPECT_FALSE(alive(pid));
  // Workers are not children of the test, so it cannot reap them with waitpid. It polls until
  // whichever process adopted them has done so and the pid is gone.
  for (pid_t w : workers) EXPECT_TRUE(wait_for([&] { return kill(w, 0) != 0; })) << w;
}

TEST(ModelServiceEndpoint, ResolvesLoopbackHostsOnly) {
  struct Case {
    std::string engine, host, key_or_error;
  };
  // The last column holds either the table key or the error text. A missing port becomes 11434 or
  // 8080 depending on the engine, while an explicit 80 is kept. The key "ollama:::1:9000" is
  // engine, address ::1 and port joined by colons. Host names ignore case, but engine names do
  // not.
  const Case cases[] = {
      {"ollama", "http://localhost", "ollama:127.0.0.1:11434"},
      {"llama_cpp", "http://localhost", "llama_cpp:127.0.0.1:8080"},
      {"ollama", "http://[::1]:9000", "ollama:::1:9000"},
      {"ollama", "http://LOCALHOST:80", "ollama:127.0.0.1:80"},
      {"ollama", "http://127.0.0.2", "ollama:127.0.0.2:11434"},
      {"ollama", "  http://127.0.0.1:11434/  ", "ollama:127.0.0.1:11434"},
      {"ollama", "http://192.168.1.5", "Service control is only available for a loopback host"},
      {"ollama", "https://localhost", "Service control only supports a local HTTP host"},
      {"Ollama", "http://localhost", "Unsupported remote OCR backend: Ollama"},
      {"ollama", "http://user@localhost", "The Ollama host must be an origin without credentials or a path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.engine + " " + c.host);
    auto e = model_service_engine_from(c.engine, c.host);
    EXPECT_EQ(e ? e->table_key() : e.error(), c.key_or_error);
  }
  // A comment or a key without a value does not switch autoload on; "yes" does, also with CRLF
  // line ends.
  EXPECT_FALSE(llama_preset_autoloads("a=b\n;load-on-startup=1\nload-on-startup\n"));
  EXPECT_TRUE(llama_preset_autoloads("[s]\r\nload-on-startup = yes\r\n"));
}

}  // namespace
}  // namespace tessmark::model_services
