// What the command harness adds to a command's own cost. A journal cleaning of 500,000 rows
// (about 100 MB of arguments) through the harness, from the first byte of its line to the
// cleaning's end event, against the same cleaning dispatched in this process; and the
// harness's peak and lasting resident size for one 128 MB argument.
//
//   bench_harness_lines [--harness PATH] [--rows N] [--argument-mb N]
//
// PATH defaults to varnetta-harness beside this program; pass an older build's harness to
// compare.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include <simdjson.h>

#include "commands/dispatcher.h"
#include "commands/host.h"
#include "commands/runtime.h"
#include "journal_arguments.h"

extern char** environ;

using namespace varnetta;
using clock_type = std::chrono::steady_clock;

namespace {

double since(clock_type::time_point t0) { return std::chrono::duration<double>(clock_type::now() - t0).count(); }

bool is_end_event(std::string_view line) {
  return line.find("\"event\":\"cleaned_chronological\"") != std::string_view::npos ||
         line.find("\"event\":\"chronological_error\"") != std::string_view::npos;
}

// A harness child with its standard input and output as pipes.
class Child {
 public:
  explicit Child(const std::string& program, const std::string& temp_dir) {
    int in[2], out[2];
    if (pipe(in) || pipe(out)) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::string tmp = "TMPDIR=" + temp_dir;
    std::vector<char*> env;
    for (char** e = environ; *e; ++e)
      if (std::strncmp(*e, "TMPDIR=", 7) != 0) env.push_back(*e);
    env.push_back(tmp.data());
    env.push_back(nullptr);
    std::string path = program;
    char* argv[] = {path.data(), nullptr};
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, env.data()) != 0) {
      std::fprintf(stderr, "cannot start %s\n", program.c_str());
      std::exit(1);
    }
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  void send(std::string_view text) {
    while (!text.empty()) {
      const ssize_t n = write(to_, text.data(), text.size());
      if (n <= 0) std::abort();
      text.remove_prefix(size_t(n));
    }
  }
  // Reads output lines until one satisfies `done`; returns it.
  template <class Done>
  std::string read_until(Done&& done) {
    for (;;) {
      size_t nl;
      while ((nl = pending_.find('\n')) != std::string::npos) {
        std::string line = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        if (done(line)) return line;
      }
      char buf[1 << 16];
      const ssize_t n = read(from_, buf, sizeof buf);
      if (n <= 0) {
        std::fprintf(stderr, "the harness ended early\n");
        std::exit(1);
      }
      pending_.append(buf, size_t(n));
    }
  }
  // The child's peak and present resident size, in MiB, once the work an answer ends has
  // had a moment to let go of what it held.
  std::pair<double, double> memory() const {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    double peak = -1, now = -1;
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("VmHWM:")) peak = std::atof(line.c_str() + 6) / 1024;
      if (line.starts_with("VmRSS:")) now = std::atof(line.c_str() + 6) / 1024;
    }
    return {peak, now};
  }
  // Ends the input and reads what is left until the harness exits.
  void finish() {
    close(to_);
    to_ = -1;
    char buf[1 << 16];
    while (read(from_, buf, sizeof buf) > 0) {
    }
  }
  ~Child() {
    if (to_ >= 0) close(to_);
    close(from_);
    int status = 0;
    waitpid(pid_, &status, 0);
  }

 private:
  pid_t pid_ = 0;
  int to_ = -1, from_ = -1;
  std::string pending_;
};

// The same cleaning dispatched here, from the invocation to its end event.
class EndWindow : public commands::Window {
 public:
  void emit(std::string_view event, std::string) override {
    if (event != "cleaned_chronological" && event != "chronological_error") return;
    std::lock_guard lock(mutex_);
    name_ = event;
    cv_.notify_all();
  }
  std::string wait() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return !name_.empty(); });
    return name_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::string name_;
};

}  // namespace

int main(int argc, char** argv) {
  std::string harness = (std::filesystem::path(argv[0]).parent_path() / "varnetta-harness").string();
  size_t rows = 500000, argument_mb = 128;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--harness") harness = argv[i + 1];
    else if (flag == "--rows") rows = std::strtoull(argv[i + 1], nullptr, 10);
    else if (flag == "--argument-mb") argument_mb = std::strtoull(argv[i + 1], nullptr, 10);
    else {
      std::fprintf(stderr, "unknown option %s\n", flag.c_str());
      return 2;
    }
  }
  const std::string temp_dir =
      std::filesystem::temp_directory_path() / ("varnetta-harness-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(temp_dir);

  const std::string arguments = journal_cleaning_arguments(rows);
  std::printf("harness: %s\n", harness.c_str());
  std::printf("journal cleaning of %zu rows, arguments %.1f MB\n", rows, arguments.size() / 1e6);

  // The cleaning alone, in this process.
  double alone = 0;
  {
    simdjson::padded_string text(arguments);
    auto window = std::make_shared<EndWindow>();
    const auto t0 = clock_type::now();
    commands::dispatch_command(
        commands::Invocation("cleaning_chronological", std::move(text), window, [](bool, std::string) {}));
    const std::string end = window->wait();
    alone = since(t0);
    commands::wait_for_background_work();
    std::printf("%-52s %7.2f s  (%s)\n", "cleaning alone (dispatched in this process)", alone, end.c_str());
  }

  // The same through the harness: from the first byte of the line to the end event.
  {
    Child child(harness, temp_dir);
    const std::string line = R"({"id":1,"cmd":"cleaning_chronological","args":)" + arguments + "}\n";
    const auto t0 = clock_type::now();
    child.send(line);
    child.read_until([](const std::string& l) { return is_end_event(l); });
    const double through = since(t0);
    const auto [peak, now] = child.memory();
    child.finish();
    std::printf("%-52s %7.2f s\n", "through the harness (line written to end event)", through);
    std::printf("%-52s %7.2f s  (%.0f %% of the total)\n", "  the harness's share", through - alone,
                100 * (through - alone) / through);
    std::printf("%-52s %7.0f MiB peak, %.0f MiB after\n", "  harness resident size", peak, now);
  }

  // One argument of `argument_mb` megabytes (a text) through the harness.
  {
    Child child(harness, temp_dir);
    std::string line = R"({"id":2,"cmd":"clear_readed_excel_file","args":{"path":")";
    line.append(argument_mb << 20, 'a');
    line += R"(","old":"x"}})"
            "\n";
    const auto t0 = clock_type::now();
    child.send(line);
    child.read_until([](const std::string& l) { return l.starts_with(R"({"id":2,)"); });
    const double took = since(t0);
    std::string().swap(line);
    const auto [peak, now] = child.memory();
    child.finish();
    std::printf("one %zu MB argument (clear_readed_excel_file): %.2f s, harness peak %.0f MiB, %.0f MiB after it\n",
                argument_mb, took, peak, now);
  }
  std::filesystem::remove_all(temp_dir);
  return 0;
}
