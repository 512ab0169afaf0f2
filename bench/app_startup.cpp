// Start-up of the real program: from starting the process to the start page shown,
// marked by the page's first invocation (the version check the start page makes
// when it is mounted). Needs a display: xvfb-run -a build/bin/bench_app_startup [runs]
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "app/run_app.h"

namespace {

using namespace varnetta;

long long monotonic_us() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000000LL + ts.tv_nsec / 1000;
}

// The child: one start of the window with the program's own pages.
int run_once() {
  app::RunOptions options;
  options.dispatch = [](commands::Invocation invocation) {
    std::printf("%lld %s\n", monotonic_us(), invocation.name().c_str());
    std::fflush(stdout);
    std::_Exit(0);
  };
  auto ran = app::run_window(app::make_app_context(app::embedded_assets()), std::move(options));
  std::fprintf(stderr, "%s\n", ran ? "window ended" : ran.error().text.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "--once") return run_once();
  if (!std::getenv("DISPLAY")) {
    std::fprintf(stderr, "needs a display: xvfb-run -a %s [runs]\n", argv[0]);
    return 2;
  }
  int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    long long start = monotonic_us();
    std::string cmd = std::string("'") + argv[0] + "' --once";
    FILE* child = popen(cmd.c_str(), "r");
    if (!child) return 1;
    long long shown = 0;
    char name[128] = {};
    int got = std::fscanf(child, "%lld %127s", &shown, name);
    pclose(child);
    if (got != 2) {
      std::fprintf(stderr, "the page made no invocation\n");
      return 1;
    }
    ms.push_back((shown - start) / 1000.0);
    std::printf("run %d: start -> start page shown (first invocation: %s) %.0f ms\n", i + 1, name, ms.back());
  }
  std::ranges::sort(ms);
  std::printf("median %.0f ms over %d runs\n", ms[ms.size() / 2], runs);
  return 0;
}
