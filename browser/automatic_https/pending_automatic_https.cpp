// Automatic HTTPS and the certificate job are not built yet; these stand-ins refuse.
#include "automatic_https/automatic_https.h"
#include "certificates/certificate_command.h"
namespace quillmere {
  error certificateCommand(const std::vector<std::string> &) { return error("unbuilt"); }
  error verifyAutomaticIdentity(const tls_certificate &, const std::string &, const trust_roots &) { return {}; }
  // An object comes only from this function, since the constructor is private. Because it returns
  // an error here, no caller ever holds an instance, and the member definitions below have nothing
  // to run on; they give code that names them something to link against.
  outcome<std::unique_ptr<automaticHTTPS>> automaticHTTPS::make(const std::string &, const std::string &, const std::string &,
                                                         const std::string &, bool, report_action) { return error("unbuilt"); }
  std::string automaticHTTPS::origin() const { return {}; }
  std::string automaticHTTPS::identityPath() const { return {}; }
  error automaticHTTPS::prepare(const context_ptr &) { return error("x"); }
  void automaticHTTPS::listening(const std::shared_ptr<fileIdentity> &) {}
  void automaticHTTPS::renewLoop(const context_ptr &) {}
}
