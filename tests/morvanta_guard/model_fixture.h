// A tiny privacy model made for the test (make_model.py), the configuration that names its
// sizes and digests, and a loopback file server (serve.py) for the download tests.
#pragma once
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/hash.h"
#include "support/json.h"
#include "testing/temp_dir.h"

namespace tessmark::testing {

inline constexpr const char* kTestRevision = "0000000000000000000000000000000000000001";
inline const char* const kModelFiles[] = {"model_int8.onnx", "model_int8.onnx_data", "tokenizer.json"};

// Starts a program without waiting for it; its pid.
inline pid_t start_program(const std::vector<std::string>& argv) {
  pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  return pid;
}

inline std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void write_all_to(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Generates the model files into `dir`.
inline void make_test_model(const std::string& dir) {
  std::filesystem::create_directories(dir);
  ::waitpid(start_program({"/usr/bin/python3", source_dir() + "/tests/morvanta_guard/make_model.py", dir}), nullptr, 0);
}

// The configuration JSON for the files in `dir` (as they are now), served from `endpoint`.
inline Json model_config_for(const std::string& dir, const std::string& endpoint = "") {
  Json files = Json::array();
  for (const char* name : kModelFiles) {
    const std::string data = read_all(dir + "/" + name);
    files.push_back({{"name", name}, {"size", data.size()}, {"sha256", sha256_hex(data)}});
  }
  return {{"revision", kTestRevision}, {"endpoint", endpoint}, {"files", files}};
}

inline std::string runtime_library() {
  return source_dir() + "/node_modules/com.github.asus4.onnxruntime/Plugins/Linux/x64/libonnxruntime.so";
}

inline std::string ipc_executable() { return build_dir() + "/src/main/tessmark-ipc"; }

// serve.py on a free loopback port, stopped with the object.
class FileServer {
 public:
  FileServer(const std::string& root, const std::string& scratch, std::vector<std::string> extra = {}) {
    port_file_ = scratch + "/port";
    log_ = scratch + "/requests.log";
    std::vector<std::string> argv{"/usr/bin/python3", source_dir() + "/tests/morvanta_guard/serve.py", root,
                                  port_file_, log_};
    argv.insert(argv.end(), extra.begin(), extra.end());
    pid_ = start_program(argv);
    for (int i = 0; i < 600 && !std::filesystem::exists(port_file_); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    port_ = read_all(port_file_);
  }
  ~FileServer() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  std::string base() const { return "http://127.0.0.1:" + port_ + "/org"; }
  // One line per request: "<file> <Range header or ->".
  std::vector<std::string> requests() const {
    std::vector<std::string> out;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

 private:
  pid_t pid_ = -1;
  std::string port_file_, log_, port_;
};

}  // namespace tessmark::testing
