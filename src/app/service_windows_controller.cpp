// The controller the Windows service tests publish: a program with no
// libraries beside it (the service manager starts the service, and so its
// controller, with the system's search path only). It reads its
// configuration until its input closes and says so on its output; a copy
// whose behaviour text reads "stubborn" keeps running after that, until
// it is killed, and one whose text reads "hangs" never answers --version.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

namespace {

// Overwritten in the published copy; both texts have the same length.
volatile const char behaviour[] = "kryvane-test-controller-behaviour=ordinary";

char behaviourKind() { return behaviour[std::strlen("kryvane-test-controller-behaviour=")]; }

void say(const char* line) {
  std::fputs(line, stdout);
  std::fflush(stdout);
}

[[noreturn]] void stayOn() {
  for (;;) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
    if (behaviourKind() == 'h') stayOn();
    say("test-controller 1.0.0\n");
    return 0;
  }
  say("test-controller: started\n");
  char buf[4096];
  size_t got = 0;
  while (size_t n = std::fread(buf, 1, sizeof buf, stdin)) {
    got += n;
  }
  std::printf("test-controller: input closed after %zu bytes\n", got);
  std::fflush(stdout);
  if (behaviourKind() == 's') {
    say("test-controller: staying on\n");
    stayOn();
  }
  return 0;
}
