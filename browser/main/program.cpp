/*
 * Runs either a certificate job or the browser gateway. The gateway parses its flags, binds the
 * port pair, settles origin and certificate, starts the TCP and UDP servers with a QUIC probe, and
 * then waits for a failure or the end of the run context. That context is shared by the servers,
 * the host watch and the renewal, so cancelling it is how they are told to stop. Once the watch
 * thread exists, the ways out go through finish, which cancels, joins and closes in that order.
 */
#include "main/program.h"

#include "automatic_https/automatic_https.h"
#include "certificates/certificate_command.h"
#include "common/address.h"
#include "common/logger.h"
#include "common/text.h"
#include "http3/routes.h"
#include "main/descriptor_limit.h"
#include "main/flags.h"
#include "main/host_watch.h"
#include "main/https_server.h"
#include "main/listeners.h"
#include "main/origin.h"
#include "main/request_tasks.h"
#include "main/routes.h"
#include "main/signals.h"
#include "quic/quic_probe.h"
#include "webtransport/wt_server.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

namespace quillmere {

  namespace {
    // What a status report needs. The automatic HTTPS callback refers to this object, so it must
    // outlive that one.
    struct run_values {
      std::shared_ptr<gateway> g;
      context_ptr run;
      std::string instance;
      std::string status_token;
    };

    void report(const run_values &values, hostingStatus status) {
      // Without a token in the environment the gateway runs but reports nothing.
      if (values.status_token.empty()) {
        return;
      }
      reportHostingStatus(values.run, values.g->bridge, values.instance, values.status_token, status);
    }

    void report_error(const run_values &values, const std::string &message) {
      report(values, hostingStatus {"error", "", message, "", ""});
    }

    // An empty default stands for a flag not given. bridge and instance are required in effect,
    // since serve_gateway checks them before it starts anything.
    flag_set gateway_flags(const std::string &program) {
      flag_set flags(program);
      flags.add_text("listen", ":8443", "TCP HTTPS and UDP HTTP/3 listen address");
      flags.add_text("bridge", "", "Host-owned loopback bridge address");
      flags.add_text("instance", "", "Owning Host instance identifier");
      flags.add_text("origin", "", "Exact public HTTPS origin, including non-default port");
      flags.add_text("cert", "", "Browser-trusted certificate PEM");
      flags.add_text("key", "", "TLS private key PEM");
      flags.add_switch("auto-https", false, "Automatically obtain and renew trusted HTTPS (Linux package)");
      flags.add_switch("agree-tos", false, "Administrator accepted the Let's Encrypt Subscriber Agreement");
      flags.add_text("https-state", "", "Private persistent automatic HTTPS state directory");
      flags.add_text("public-ip", "", "Optional assigned public IP; otherwise detect this Host's public IP");
      flags.add_text("acme-email", "", "Optional Let's Encrypt account contact email");
      return flags;
    }

    // The servers and the threads that run them. stop must have joined the threads before this is
    // destroyed, because destroying a joinable std::thread ends the process.
    struct servers {
      std::unique_ptr<https_server> tcp;
      std::shared_ptr<http3_server> udp;
      std::thread tcp_thread;
      std::thread udp_thread;
      std::thread probe_thread;
      // Set by the TCP thread as its last step, after a normal return as well as after an
      // exception; stop repeats its shut-down until then.
      std::atomic<bool> tcp_done {false};

      // Works at any stage of start-up: a server not yet made is null and a thread not yet started
      // is not joinable, so both are passed over. The run context must be cancelled first, as the
      // probe is given that context and is joined here.
      void stop() {
        if (udp) {
          udp->close();
        }
        // A server still on its way into its loop would miss one shut-down.
        while (tcp && tcp_thread.joinable() && !tcp_done) {
          tcp->shut_down();
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        for (auto *thread : {&probe_thread, &udp_thread, &tcp_thread}) {
          if (thread->joinable()) {
            thread->join();
          }
        }
      }
    };

    int serve_gateway(const std::string &program, const std::vector<std::string> &arguments) {
      // Before anything else: the host may end while this one starts.
      const auto starter_runs = starter_watch();
      auto flags = gateway_flags(program);
      std::string message;
      switch (flags.parse(arguments, message)) {
        case flag_set::result::help_requested:
          write_unprefixed(flags.usage());
          return 0;
        case flag_set::result::failed:
          write_unprefixed(message);
          write_unprefixed(flags.usage());
          return 2;
        case flag_set::result::parsed:
          break;
      }

      const char *token_text = std::getenv("QUILLMERE_BROWSER_STATUS_TOKEN");
      // Copied before the variable is removed, since the pointer from getenv need not stay valid.
      // Removing it keeps the token from child processes started later.
      std::string status_token = token_text ? token_text : "";
      ::unsetenv("QUILLMERE_BROWSER_STATUS_TOKEN");
      if (!status_token.empty() && !is_lower_hex(status_token, 64)) {
        log_fatal("Invalid private Host status credential");
      }
      if (!valid_bridge_address(flags.text("bridge")) || !is_lower_hex(flags.text("instance"), 64)) {
        log_fatal("Invalid Host identity or loopback bridge");
      }

      const auto descriptors = raise_descriptor_limit();
      // Comes before the first thread is made here, because a new thread inherits the signal mask
      // of its creator.
      block_stop_signals();
      auto run = context::with_cancel(context::background());
      cancel_on_stop_signal(run);

      run_values values;
      values.g = std::make_shared<gateway>();
      values.g->bridge = flags.text("bridge");
      values.run = run;
      values.instance = flags.text("instance");
      values.status_token = status_token;
      auto &g = values.g;

      // From here on a return must go through finish, which joins this thread; leaving it joinable
      // would end the process.
      std::thread watch([g, run, instance = values.instance, starter_runs] {
        watchHost(*g, run, instance, starter_runs, [run] { run->cancel(); });
      });
      servers running;
      listener_pair sockets;
      // Cancelling comes first, since the threads joined afterwards watch run. The errors reported
      // in this function are sent before it, while run is still live.
      auto finish = [&](int status) {
        run->cancel();
        running.stop();
        // The routes hold the gateway, which holds the HTTP/3 server: break the ring.
        g->wt.reset();
        // Once running.tcp exists it has adopted this descriptor. The UDP one is closed below in
        // either case, after stop has joined the thread serving on it.
        if (sockets.tcp >= 0 && !running.tcp) {
          ::close(sockets.tcp);
        }
        if (sockets.udp >= 0) {
          ::close(sockets.udp);
        }
        watch.join();
        wait_request_tasks(std::chrono::seconds(3));
        return status;
      };

      auto bound = listenPair(flags.text("listen"));
      if (!bound) {
        report_error(values, "Browser TCP/UDP port is unavailable. Choose a free port and apply settings.");
        log_line("Browser port unavailable: " + bound.failure().text());
        // The exit status is 0 here and for the failures below; the host learns of them from the
        // report.
        return finish(0);
      }
      sockets = *bound;

      auto origin = flags.text("origin");
      auto cert_path = flags.text("cert");
      auto key_path = flags.text("key");
      std::unique_ptr<automaticHTTPS> automatic;
      if (flags.on("auto-https")) {
        auto listen_parts = split_host_port(flags.text("listen"));
        // The origin and certificate come from the automatic side in this mode, so a manual value
        // would contradict them. The port is taken from the listen address.
        if (!listen_parts || !origin.empty() || !cert_path.empty() || !key_path.empty()) {
          report_error(values, "Automatic HTTPS cannot be combined with manual origin/certificate flags.");
          return finish(0);
        }
        auto made = automaticHTTPS::make(flags.text("https-state"), listen_parts->second, flags.text("public-ip"), flags.text("acme-email"),
                                         flags.on("agree-tos"), [&values](const hostingStatus &status) { report(values, status); });
        error failure = made ? error() : made.failure();
        if (made) {
          automatic = std::move(*made);
          failure = automatic->prepare(run);
        }
        if (failure) {
          // When the run was cancelled, the failure is a result of stopping and is not reported.
          if (!run->done()) {
            report_error(values, failure.text());
            log_line("Automatic browser HTTPS unavailable: " + failure.text());
          }
          return finish(0);
        }
        origin = automatic->origin();
        cert_path = automatic->identityPath();
        // One file is read for both the certificate and the key.
        key_path = cert_path;
      }
      // A stop may have come while the certificate was being prepared.
      if (run->done()) {
        return finish(0);
      }

      auto origin_host = exact_origin_host(origin);
      if (!origin_host) {
        report_error(values, "Configure an exact HTTPS origin without a path or trailing slash.");
        return finish(0);
      }
      g->origin = origin;

      fileIdentity::check extra;
      if (automatic) {
        // The address and roots are copied into the check, so it does not refer back to automatic.
        // With a manual certificate, extra stays as constructed.
        extra = [ip = automatic->ip(), roots = automatic->roots()](const tls_certificate &certificate) {
          return verifyAutomaticIdentity(certificate, ip, roots);
        };
      }
      auto identity = std::make_shared<fileIdentity>(cert_path, key_path, *origin_host, extra);
      // The first load must succeed before a server starts, as a handshake without a certificate
      // fails.
      if (auto loaded = identity->reload(); !loaded) {
        report_error(values, "Unable to load the configured browser TLS certificate. Check Host logs.");
        log_line("Unable to load browser TLS identity: " + loaded.failure().text());
        return finish(0);
      }

      // The threads below use these three by reference; finish joins them before this function
      // returns.
      failure_channel failures;
      ready_signal tcp_ready;
      ready_signal udp_ready;
      auto route = [g](const exchange_ptr &exchange) { handle_browser_request(g, exchange); };
      running.tcp = std::make_unique<https_server>(make_browser_tls_context(identity), route, run, descriptors);
      running.tcp->adopt_listener(sockets.tcp);
      running.udp = std::make_shared<http3_server>(sockets.udp, identity, route, run);
      g->wt = std::make_shared<webtransport_server>();
      running.udp->set_hooks(g->wt->hooks());
      running.tcp_thread = std::thread([&] {
        try {
          // Blocks while the server runs. The callback marks TCP as ready; a return, even an
          // orderly one, goes on the channel so that the main loop does not wait for a dead
          // server.
          running.tcp->start([&tcp_ready](std::uint16_t) { tcp_ready.close(); });
          failures.put(error("http: Server closed"));
        }
        catch (const std::exception &failure) {
          failures.put(error(failure.what()));
        }
        running.tcp_done = true;
      });
      running.udp_thread = std::thread([&] { failures.put(running.udp->serve()); });
      auto udp_address = local_address(sockets.udp);
      // UDP counts as ready only after a QUIC probe to the socket's own bound address succeeds. A
      // failed probe goes on the channel, which ends the wait below early.
      running.probe_thread = std::thread([&, udp_address] {
        if (auto failure = probeBrowserQUIC(run, udp_address, *identity)) {
          failures.put(failure);
        }
        else {
          udp_ready.close();
        }
      });

      if (auto failure = waitBrowserListeners(run, tcp_ready, udp_ready, failures)) {
        if (!run->done()) {
          report_error(values, "Browser listeners could not start. Check Host logs.");
          log_line("Browser listeners unavailable: " + failure.text());
        }
        return finish(0);
      }

      // Started after the last early return, so that the returns above need not join it or the
      // renewal thread.
      std::thread identity_watch([identity, run] { identity->watch(run, std::chrono::seconds(5)); });
      std::thread renewal;
      if (automatic) {
        // No "ready" is reported from here in this mode; automatic has the status callback given
        // to make.
        automatic->listening(identity);
        renewal = std::thread([&automatic, run] { automatic->renewLoop(run); });
      }
      else {
        report(values, hostingStatus {"ready", origin, "Browser HTTPS is running with the operator-managed certificate.", "", ""});
      }
      log_line("Quillmere Browser: " + origin + " (HTTPS + HTTP/3)");

      // An empty result with run still live just means that the 24 hours passed, and the wait
      // begins again.
      while (true) {
        auto failure = failures.wait(run, std::chrono::hours(24));
        if (failure) {
          write_unprefixed("Browser listener stopped: " + failure->text());
          report_error(values, "Browser HTTPS/HTTP3 listener stopped. Check Host logs.");
          break;
        }
        if (run->done()) {
          break;
        }
      }
      auto status = finish(0);
      // Joined after finish, because cancelling run is what lets these two loops end. renewal also
      // uses automatic by reference and so must end before this function does.
      identity_watch.join();
      if (renewal.joinable()) {
        renewal.join();
      }
      return status;
    }
  }  // namespace

  // The word "certificates" as first argument selects the job, which gets the arguments after it;
  // anything else, including no arguments, starts the gateway.
  int run_program(const std::string &program, const std::vector<std::string> &arguments) {
    if (!arguments.empty() && arguments.front() == "certificates") {
      if (auto failure = certificateCommand({arguments.begin() + 1, arguments.end()})) {
        log_fatal("Browser certificate job: " + failure.text());
      }
      return 0;
    }
    return serve_gateway(program, arguments);
  }

}  // namespace quillmere
