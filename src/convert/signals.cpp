/*
 * Sets a shared flag from a handler for SIGINT, SIGTERM and SIGHUP, which the work polls through
 * interrupted(). HoldInterrupts blocks these signals, so one that arrives meanwhile stays pending
 * and reaches the handler when the destructor unblocks them. reraise_interrupt then restores the
 * default action and delivers the recorded signal.
 */
#include "signals.hpp"

#include <csignal>

namespace lintrim {

namespace {

volatile std::sig_atomic_t caught_signal = 0;

constexpr int interrupting[] = {SIGINT, SIGTERM, SIGHUP};

extern "C" void on_interrupt(int sig) {
    // Only the first signal is kept; a later one never changes which one is re-raised.
    if (caught_signal == 0) caught_signal = sig;
}

sigset_t interrupt_set() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : interrupting)
        sigaddset(&set, sig);
    return set;
}

} // namespace

void install_interrupt_handlers() {
    struct sigaction sa {};
    sa.sa_handler = on_interrupt;
    sigemptyset(&sa.sa_mask);
    for (int sig : interrupting) {
        // A signal ignored by whoever started us (nohup, a background job)
        // stays ignored, as the shell intends.
        struct sigaction old {};
        if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
        (void)sigaction(sig, &sa, nullptr);
    }
    (void)std::signal(SIGXFSZ, SIG_IGN);
}

int interrupted() {
    return caught_signal;
}

void reraise_interrupt() {
    int sig = caught_signal;
    if (sig == 0) return;
    (void)std::signal(sig, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    // The signal may still be blocked, for example inside a HoldInterrupts scope; unblocking it
    // lets the raise below take effect.
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    (void)std::raise(sig);
}

HoldInterrupts::HoldInterrupts() {
    sigset_t set = interrupt_set();
    sigprocmask(SIG_BLOCK, &set, nullptr);
}

HoldInterrupts::~HoldInterrupts() {
    sigset_t set = interrupt_set();
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

} // namespace lintrim
