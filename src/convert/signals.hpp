// Interrupts: SIGINT, SIGTERM and SIGHUP are caught into a flag that the work
// checks, held off while the file is being rewritten, and re-raised at exit.
#pragma once

namespace lintrim {

// Catches SIGINT, SIGTERM and SIGHUP into a flag, and ignores SIGXFSZ so that
// a file-size limit shows up as a failed write.
void install_interrupt_handlers();

// The interrupting signal caught so far, or 0.
int interrupted();

// Dies by the signal caught, as if it had not been caught; returns if none was.
void reraise_interrupt();

// Holds off the interrupting signals while it lives, so that work they would
// otherwise cut short is finished first.
class HoldInterrupts {
  public:
    HoldInterrupts();
    ~HoldInterrupts();
    HoldInterrupts(const HoldInterrupts&) = delete;
    HoldInterrupts& operator=(const HoldInterrupts&) = delete;
};

} // namespace lintrim
