#pragma once
// A throwaway PostgreSQL server for the tests that need one: its own cluster
// in a temporary folder, reached through a socket in that folder (trusted)
// and on 127.0.0.1 at a free port (password needed), stopped and removed
// with the object. Run as root, the server runs as an unprivileged user.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace oskadi::test {

class PgCluster {
 public:
  // A running server, or null with the reason in *why (no server installed).
  static std::unique_ptr<PgCluster> Make(std::string* why);
  ~PgCluster();
  PgCluster(const PgCluster&) = delete;
  PgCluster& operator=(const PgCluster&) = delete;

  // Through the trusted socket, as the cluster's own superuser.
  std::string ConnInfo(const std::string& database = "postgres") const;
  // Over TCP as the role "line" whose password is kPassword.
  std::string TcpConnInfo(const std::string& database = "postgres") const;
  static constexpr const char* kPassword = "line-secret";

  // Runs SQL through psql over the trusted socket; its output, or throws.
  std::string Sql(const std::string& sql, const std::string& database = "postgres") const;
  // A fresh, empty database of that name.
  void NewDatabase(const std::string& name) const;

  void Stop();
  void Start();
  const std::filesystem::path& Folder() const { return dir_; }

 private:
  PgCluster() = default;
  void Run(const std::vector<std::string>& argv) const;

  std::filesystem::path dir_;
  std::filesystem::path bin_;
  std::string user_;  // the system user the server runs as; empty for ourselves
  int port_ = 0;
  bool running_ = false;
};

}  // namespace oskadi::test
