#pragma once
// A TLS server in Python for one test: it answers every request with the
// bytes of its answer file, read anew for each request, and is ended by its
// process id when the object goes. It keeps the bytes of the last request;
// "silent" never answers, "tls10" offers TLS 1.0 only.

#include "support/temp_directory.h"
#include "tls_files.h"

#include <csignal>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace test_support {

  class tls_answer_server {
  public:
    // Port 0 lets the system choose.
    explicit tls_answer_server(const std::string &bind_address = "127.0.0.1", int port = 0,
                               const std::string &mode = "answer") {
      const auto &tls = test_tls_files().server;
      std::ofstream {directory_ / "server.py"}
        << "import socket, ssl, sys\n"
           "ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)\n"
           "ctx.load_cert_chain(sys.argv[1], sys.argv[2])\n"
           "mode = sys.argv[6]\n"
           "if mode == 'tls10':\n"
           "    ctx.set_ciphers('DEFAULT:@SECLEVEL=0')\n"
           "    ctx.minimum_version = ssl.TLSVersion.TLSv1\n"
           "    ctx.maximum_version = ssl.TLSVersion.TLSv1\n"
           "s = socket.socket()\n"
           "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
           "s.bind((sys.argv[4], int(sys.argv[5])))\n"
           "s.listen(8)\n"
           "print(s.getsockname()[1], flush=True)\n"
           "while True:\n"
           "    c, _ = s.accept()\n"
           "    try:\n"
           "        t = ctx.wrap_socket(c, server_side=True)\n"
           "        data = b''\n"
           "        while b'\\r\\n\\r\\n' not in data:\n"
           "            more = t.recv(4096)\n"
           "            if not more:\n"
           "                break\n"
           "            data += more\n"
           "        open(sys.argv[3] + '.request', 'wb').write(data)\n"
           "        if mode == 'silent':\n"
           "            t.recv(1)\n"
           "        t.sendall(open(sys.argv[3], 'rb').read())\n"
           "        t.close()\n"
           "    except Exception:\n"
           "        c.close()\n";
      // Everything the child needs is made before the fork.
      auto script = (directory_ / "server.py").string();
      auto answer = (directory_ / "answer").string();
      auto port_text = std::to_string(port);
      int out[2];
      if (::pipe(out) != 0) {
        return;
      }
      pid_ = ::fork();
      if (pid_ == 0) {
        ::dup2(out[1], 1);
        ::close(out[0]);
        ::close(out[1]);
        ::execl("/usr/bin/python3", "python3", "-I", script.c_str(), tls.certificate.c_str(), tls.key.c_str(), answer.c_str(),
                bind_address.c_str(), port_text.c_str(), mode.c_str(), static_cast<char *>(nullptr));
        ::_exit(127);
      }
      ::close(out[1]);
      std::string line;
      char c;
      while (::read(out[0], &c, 1) == 1 && c != '\n') {
        line.push_back(c);
      }
      ::close(out[0]);
      port_ = line.empty() ? 0 : std::stoi(line);
    }

    ~tls_answer_server() {
      if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
      }
    }

    void answer(const std::string &status, const std::string &body, const std::string &headers = "") {
      std::ofstream {directory_ / "answer", std::ios::binary}
        << "HTTP/1.1 " << status << "\r\nContent-Length: " << body.size() << "\r\nConnection: close\r\n"
        << headers << "\r\n"
        << body;
    }

    int port() const { return port_; }

    // The head of the last request received.
    std::string last_request() const {
      std::ifstream in {directory_ / "answer.request", std::ios::binary};
      return {std::istreambuf_iterator<char>(in), {}};
    }

  private:
    temp_directory directory_ {"veltrane-serverinfo"};
    pid_t pid_ = -1;
    int port_ = 0;
  };

}  // namespace test_support
