// Starts tools/publisher_server.py for native tests: a fresh temporary root,
// a free port, stopped by process id when the object goes.
#pragma once

#include <filesystem>
#include <string>
#include <sys/types.h>

namespace cvtest {

class PublisherProcess {
 public:
  PublisherProcess() = default;
  PublisherProcess(const PublisherProcess&) = delete;
  PublisherProcess& operator=(const PublisherProcess&) = delete;
  ~PublisherProcess();

  // Starts the server on a fresh folder; false (with `error` set) when it does not come up.
  bool Start(std::string& error);
  void Stop();

  const std::string& url() const { return m_url; }
  const std::filesystem::path& root() const { return m_root; }

 private:
  pid_t m_pid = -1;
  std::string m_url;
  std::filesystem::path m_root;
};

// A loopback port nothing listens on right now (bound, read, released).
int FreeLoopbackPort();

// A fresh, empty temporary folder.
std::filesystem::path MakeTempFolder(const char* tag);

// Writes into `dir` a test authority (ca.key, ca.pem) and a certificate it
// issued for DNS:localhost (srv.key, srv.pem), with the openssl command.
// False when openssl fails.
bool MakeLocalhostCertificates(const std::filesystem::path& dir);

}  // namespace cvtest
