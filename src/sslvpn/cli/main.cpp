// lantrel: the SSL VPN client from the command line, for servers, tests and benchmarks.
//
//   lantrel connect HOST [-u USER] [-g GROUP] [--password-file FILE]
//                        [--cert CERT.pem [--key KEY.pem] [--key-password-file FILE]]
//                        [--ca CA.pem]
//
// The password comes from the file or, without one, from the first line of standard input; it
// is never taken from the command line, where other users of the machine could read it. With
// --cert the client certificate is presented (its key from --key, else from the same file); the
// user name is then optional and a password is read only from --password-file, for gateways that
// ask for one beside the certificate. An encrypted key is opened with the first line of
// --key-password-file or, without that option, of standard input (read only when the key is
// encrypted); the passphrase, like the password, never comes from the command line. --ca adds a CA
// trusted for the gateway beside the system roots. Log lines go to standard output as "LEVEL
// message". SIGINT and SIGTERM disconnect cleanly; the exit status is 0 after such a disconnect, 1
// when the connect fails or the tunnel goes down by itself. Creating the adapter and changing
// routes and resolv.conf needs root (or CAP_NET_ADMIN and write access to resolv.conf).
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>

#include "sslvpn/auth/cert.h"
#include "sslvpn/golantrel/lantrel.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: lantrel connect HOST [-u USER] [-g GROUP] [--password-file FILE]\n"
               "                            [--cert CERT.pem [--key KEY.pem] "
               "[--key-password-file FILE]]\n"
               "                            [--ca CA.pem]\n"
               "  -u USER is needed unless --cert is given\n");
  return 2;
}

std::string FirstLine(std::istream& in) {
  std::string line;
  std::getline(in, line);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// The first line of standard input; on a terminal after a prompt, without echo.
std::string AskPassphrase() {
  termios old{};
  const bool tty = isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &old) == 0;
  if (tty) {
    termios quiet = old;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    std::fprintf(stderr, "passphrase of the client key: ");
    std::fflush(stderr);
  }
  std::string line = FirstLine(std::cin);
  if (tty) {
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &old);
    std::fputc('\n', stderr);
  }
  return line;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || std::string(argv[1]) != "connect") return Usage();
  std::string host = argv[2], user, group, password_file, key_password_file;
  torvane::sslvpn::CertLogin cert;
  for (int i = 3; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    if ((a == "-u" || a == "--user") && value(user)) continue;
    if ((a == "-g" || a == "--group") && value(group)) continue;
    if (a == "--password-file" && value(password_file)) continue;
    if (a == "--cert" && value(cert.CertFile)) continue;
    if (a == "--key" && value(cert.KeyFile)) continue;
    if (a == "--ca" && value(cert.CAFile)) continue;
    if (a == "--key-password-file" && value(key_password_file)) continue;
    return Usage();
  }
  if (user.empty() && cert.CertFile.empty()) return Usage();
  if (!cert.KeyFile.empty() && cert.CertFile.empty()) return Usage();
  if (!key_password_file.empty() && cert.CertFile.empty()) return Usage();

  std::string password;
  if (!password_file.empty()) {
    std::ifstream in(password_file);
    if (!in) {
      std::fprintf(stderr, "lantrel: cannot read %s\n", password_file.c_str());
      return 1;
    }
    password = FirstLine(in);
  } else if (cert.CertFile.empty()) {
    password = FirstLine(std::cin);
  }
  if (!key_password_file.empty()) {
    std::ifstream in(key_password_file);
    if (!in) {
      std::fprintf(stderr, "lantrel: cannot read %s\n", key_password_file.c_str());
      return 1;
    }
    cert.KeyPassword = FirstLine(in);
  } else if (!cert.CertFile.empty()) {
    // Standard input is free with a certificate (the password comes only from a file).
    auto encrypted = torvane::sslvpn::auth::KeyIsEncrypted(cert.CertFile, cert.KeyFile);
    if (encrypted.ok() && *encrypted) {
      cert.KeyPassword = AskPassphrase();
    }
  }

  // The signals are taken through a descriptor, so that no handler runs inside the client.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  int sfd = signalfd(-1, &set, SFD_CLOEXEC);

  static std::mutex out_mu;
  torvane::sslvpn::SetLogCallback([](const std::string& msg, const std::string& level) {
    std::lock_guard lock(out_mu);
    std::fprintf(stdout, "%s %s", level.c_str(), msg.c_str());
    std::fflush(stdout);
  });
  torvane::Error err = torvane::sslvpn::ConnectAnyConnect(host, user, password, group, cert);
  password.assign(password.size(), '\0');
  cert.KeyPassword.assign(cert.KeyPassword.size(), '\0');
  if (err) {
    std::lock_guard lock(out_mu);
    std::fprintf(stdout, "error connect failed: %s\n", err.Text().c_str());
    std::fflush(stdout);
    return 1;
  }
  {
    std::lock_guard lock(out_mu);
    std::fprintf(stdout, "info connected\n");
    std::fflush(stdout);
  }
  int status = 1;
  for (;;) {
    pollfd p{sfd, POLLIN, 0};
    int n = poll(&p, 1, 250);
    if (n > 0) {
      signalfd_siginfo si{};
      if (read(sfd, &si, sizeof si) == static_cast<ssize_t>(sizeof si)) {
        status = 0;
        break;
      }
    }
    if (!torvane::sslvpn::IsConnected()) break;
  }
  torvane::sslvpn::DisconnectAnyConnect();
  {
    std::lock_guard lock(out_mu);
    std::fprintf(stdout, "info disconnected\n");
    std::fflush(stdout);
  }
  // Tasks of the tunnel just closed may still be unwinding; end the process here rather than
  // run static destructors under them.
  std::fflush(stderr);
  std::_Exit(status);
}
