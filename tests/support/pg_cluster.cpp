/*
 * Sets up a throwaway PostgreSQL server for tests and removes it when done. Make finds the newest
 * installed server and makes a randomly named temp folder. It picks a free loopback port, runs
 * initdb with superuser oskadi and then starts the server. It also creates a login role line. Sql
 * talks to the server through the Unix socket in that folder, while TcpConnInfo is for line over
 * TCP. The destructor stops the server and deletes the folder.
 */
#include "tests/support/pg_cluster.h"

#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <stdexcept>
#include <vector>

#include "tests/support/run_process.h"

namespace oskadi::test {
namespace {

// The newest installed server's programs (Debian keeps them out of PATH).
std::filesystem::path ServerBin() {
  std::vector<std::filesystem::path> found;
  std::error_code ec;
  // The error_code means a missing /usr/lib/postgresql leaves found empty rather than throwing.
  // Make then reports that no server is installed.
  for (const auto& e : std::filesystem::directory_iterator("/usr/lib/postgresql", ec))
    if (std::filesystem::exists(e.path() / "bin/initdb")) found.push_back(e.path() / "bin");
  // Compares by major version number parsed from the folder name, so 9 sorts before 16.
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
    return std::stoi(a.parent_path().filename().string()) < std::stoi(b.parent_path().filename().string());
  });
  return found.empty() ? std::filesystem::path() : found.back();
}

// Binding to port 0 lets the kernel choose a port, which getsockname reads back. The socket is
// closed before returning, and the result is 0 if any step fails.
int FreePort() {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (s >= 0 && ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  if (s >= 0) ::close(s);
  return port;
}

}  // namespace

std::unique_ptr<PgCluster> PgCluster::Make(std::string* why) {
  std::unique_ptr<PgCluster> c(new PgCluster);
  c->bin_ = ServerBin();
  if (c->bin_.empty()) {
    *why = "no PostgreSQL server is installed (/usr/lib/postgresql/*/bin/initdb)";
    return nullptr;
  }
  std::random_device rd;
  // Two random_device draws go into the name so that clusters do not share a folder.
  c->dir_ = std::filesystem::temp_directory_path() / ("oskadi-pg-" + std::to_string(rd()) + std::to_string(rd()));
  std::filesystem::create_directories(c->dir_);
  // As root, the folder goes to postgres, or to nobody if postgres is missing. Run then wraps
  // every server command in runuser for that user.
  if (::geteuid() == 0) {
    // The server refuses to run as root.
    const passwd* pw = ::getpwnam("postgres");
    if (!pw) pw = ::getpwnam("nobody");
    if (!pw) {
      *why = "running as root and neither the user postgres nor nobody exists";
      return nullptr;
    }
    c->user_ = pw->pw_name;
    if (::chown(c->dir_.c_str(), pw->pw_uid, pw->pw_gid) != 0) {
      *why = "cannot hand the cluster's folder to " + c->user_;
      return nullptr;
    }
  }
  c->port_ = FreePort();
  const auto pwfile = c->dir_ / "pw";
  // initdb reads this file to set oskadi's password. The server user must be able to read it,
  // which is why it is chown'd below.
  std::ofstream(pwfile) << kPassword << "\n";
  if (!c->user_.empty()) {
    const passwd* pw = ::getpwnam(c->user_.c_str());
    if (::chown(pwfile.c_str(), pw->pw_uid, pw->pw_gid) != 0) {
      *why = "cannot hand the password file to " + c->user_;
      return nullptr;
    }
  }
  try {
    // Local trust lets Sql connect over the socket without a password. scram-sha-256 on host
    // connections makes TCP clients give a password.
    c->Run({(c->bin_ / "initdb").string(), "-D", (c->dir_ / "data").string(), "-U", "oskadi", "-E", "UTF8",
            "--no-sync", "--auth-local=trust", "--auth-host=scram-sha-256", "--pwfile", pwfile.string()});
    // On any failure, returning nullptr destroys c, and its destructor removes the folder.
    c->Start();
    c->Sql("CREATE ROLE line LOGIN PASSWORD '" + std::string(kPassword) + "'");
  } catch (const std::exception& e) {
    *why = e.what();
    return nullptr;
  }
  return c;
}

PgCluster::~PgCluster() {
  try {
    // Errors from Stop are swallowed because a destructor must not throw, and the folder is
    // removed either way.
    Stop();
  } catch (...) {
  }
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

void PgCluster::Run(const std::vector<std::string>& argv) const {
  std::vector<std::string> full;
  if (!user_.empty()) full = {"runuser", "-u", user_, "--"};
  full.insert(full.end(), argv.begin(), argv.end());
  const auto r = RunProcess(full);
  if (r.exit_code != 0) throw std::runtime_error(argv.front() + " failed: " + r.out + r.err);
}

void PgCluster::Start() {
  if (running_) return;
  // -w waits until the server accepts connections. -k puts the socket in dir_, and fsync=off
  // trades crash safety for speed.
  Run({(bin_ / "pg_ctl").string(), "-D", (dir_ / "data").string(), "-l", (dir_ / "log").string(), "-w", "-o",
       "-k " + dir_.string() + " -p " + std::to_string(port_) + " -c listen_addresses=127.0.0.1 -c fsync=off",
       "start"});
  // Set only after a successful start, so a failed start is not stopped later.
  running_ = true;
}

void PgCluster::Stop() {
  if (!running_) return;
  // Cleared before stopping, so a failed stop is not retried by the destructor.
  running_ = false;
  Run({(bin_ / "pg_ctl").string(), "-D", (dir_ / "data").string(), "-w", "-m", "fast", "stop"});
}

std::string PgCluster::ConnInfo(const std::string& database) const {
  // A directory given as host makes libpq use the Unix socket in it.
  return "host=" + dir_.string() + " port=" + std::to_string(port_) + " user=oskadi dbname=" + database;
}

std::string PgCluster::TcpConnInfo(const std::string& database) const {
  return "postgresql://line@127.0.0.1:" + std::to_string(port_) + "/" + database;
}

std::string PgCluster::Sql(const std::string& sql, const std::string& database) const {
  // -A and -t make psql print bare values without headers. ON_ERROR_STOP makes a failing statement
  // end with a nonzero exit.
  const auto r = RunProcess({(bin_ / "psql").string(), "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1", "-d",
                             ConnInfo(database), "-c", sql});
  if (r.exit_code != 0) throw std::runtime_error("psql: " + r.err);
  return r.out;
}

void PgCluster::NewDatabase(const std::string& name) const {
  // Dropping first yields a fresh empty database owned by line on each call.
  Sql("DROP DATABASE IF EXISTS " + name);
  Sql("CREATE DATABASE " + name + " OWNER line");
}

}  // namespace oskadi::test
