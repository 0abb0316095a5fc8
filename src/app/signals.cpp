#include "app/signals.hpp"

#include <signal.h>

#include "app/file.hpp"

namespace tovik::agent {
namespace {

std::atomic<StopSignal*> installed_stop{nullptr};
std::atomic<ReloadSignal*> installed_reload{nullptr};

extern "C" void on_stop_signal(int) {
  if (StopSignal* stop = installed_stop.load()) stop->set();
}
extern "C" void on_reload_signal(int) {
  if (ReloadSignal* reload = installed_reload.load()) reload->set();
}

}  // namespace

void install_signal_handlers(StopSignal& stop, ReloadSignal& reload) {
  installed_stop.store(&stop);
  installed_reload.store(&reload);
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int signal_number : {SIGTERM, SIGINT}) {
    if (::sigaction(signal_number, &action, nullptr) != 0) throw errno_error("sigaction");
  }
  // What `systemctl reload` sends; by default it would end the agent, and systemd would count
  // that as a clean end.
  action.sa_handler = on_reload_signal;
  if (::sigaction(SIGHUP, &action, nullptr) != 0) throw errno_error("sigaction");
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  for (int signal_number : {SIGPIPE, SIGXFSZ}) {
    if (::sigaction(signal_number, &ignore, nullptr) != 0) throw errno_error("sigaction");
  }
}

}  // namespace tovik::agent
