// Preloaded into the real program by a namespace test, to say which temporary tables and
// triggers each of the program's SQLite connections holds: they live inside the
// connection, where no other process and no other connection can see them. With
// TESSMARK_SQLITE_PROBE_DIR set it serves a FIFO "<dir>/<pid>.ask"; each write to it is
// answered in "<dir>/<pid>.answer", one line per open connection:
//   connection [table NAME | trigger NAME | ...]   ("connection error" when busy)
// The program's connections are opened with their own mutex here, so that this library's
// thread may ask them between the program's own calls.
#include <dlfcn.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

std::mutex g_mutex;
std::vector<sqlite3*> g_connections;

template <typename Fn>
Fn real(const char* name) {
  return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

std::string describe_connections() {
  std::string out;
  std::lock_guard lock(g_mutex);
  for (sqlite3* db : g_connections) {
    out += "connection";
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT type, name FROM sqlite_temp_master ORDER BY type, name", -1, &st, nullptr) ==
        SQLITE_OK) {
      int rc;
      while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        out += ' ';
        out += reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        out += ' ';
        out += reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
      }
      if (rc != SQLITE_DONE) out += " error";
    } else {
      out += " error";
    }
    sqlite3_finalize(st);
    out += '\n';
  }
  return out;
}

void serve(std::string dir) {
  const std::string base = dir + "/" + std::to_string(::getpid());
  const std::string ask = base + ".ask";
  if (::mkfifo(ask.c_str(), 0600) != 0) return;
  for (;;) {
    const int in = ::open(ask.c_str(), O_RDONLY | O_CLOEXEC);  // waits for the test
    if (in < 0) return;
    char buf[64];
    while (::read(in, buf, sizeof buf) > 0) {
    }
    ::close(in);
    const std::string text = describe_connections();
    const std::string part = base + ".answer.part";
    if (FILE* f = std::fopen(part.c_str(), "we")) {
      std::fwrite(text.data(), 1, text.size(), f);
      std::fclose(f);
      std::rename(part.c_str(), (base + ".answer").c_str());
    }
  }
}

__attribute__((constructor)) void start_probe() {
  const char* dir = std::getenv("TESSMARK_SQLITE_PROBE_DIR");
  if (!dir || !*dir) return;
  std::string where = dir;
  // Only this process: the programs it starts are not asked about.
  ::unsetenv("TESSMARK_SQLITE_PROBE_DIR");
  ::unsetenv("LD_PRELOAD");
  std::thread(serve, std::move(where)).detach();
}

void forget(sqlite3* db) {
  std::lock_guard lock(g_mutex);
  g_connections.erase(std::remove(g_connections.begin(), g_connections.end(), db), g_connections.end());
}

}  // namespace

extern "C" int sqlite3_open_v2(const char* name, sqlite3** db, int flags, const char* vfs) {
  static const auto open = real<int (*)(const char*, sqlite3**, int, const char*)>("sqlite3_open_v2");
  const int rc = open(name, db, (flags & ~SQLITE_OPEN_NOMUTEX) | SQLITE_OPEN_FULLMUTEX, vfs);
  if (rc == SQLITE_OK && *db) {
    std::lock_guard lock(g_mutex);
    g_connections.push_back(*db);
  }
  return rc;
}

extern "C" int sqlite3_close(sqlite3* db) {
  static const auto close = real<int (*)(sqlite3*)>("sqlite3_close");
  std::lock_guard lock(g_mutex);
  const int rc = close(db);
  if (rc == SQLITE_OK)
    g_connections.erase(std::remove(g_connections.begin(), g_connections.end(), db), g_connections.end());
  return rc;
}

extern "C" int sqlite3_close_v2(sqlite3* db) {
  static const auto close = real<int (*)(sqlite3*)>("sqlite3_close_v2");
  forget(db);
  return close(db);
}
