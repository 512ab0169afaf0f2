// Runs the command harness as a child process (the helper declared in support.h).
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "commands/support.h"

// The current process environment, copied into the child's below.
extern char** environ;

namespace varnetta::commands::testing {

// Writes lines to a temporary file used as the child's stdin and runs VARNETTA_HARNESS with stdout
// on a pipe. It returns the output split into lines. exit_code, when given, gets the exit status,
// or -1 if the child did not exit normally.
std::vector<std::string> run_harness(const std::vector<std::string>& lines, int* exit_code,
                                     const std::vector<std::string>& env) {
  char input_path[] = "/tmp/varnetta-harness-input-XXXXXX";
  int input_fd = mkstemp(input_path);
  EXPECT_GE(input_fd, 0);
  {
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    EXPECT_EQ(write(input_fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    // Rewinds so the child reads from the start; the duplicated descriptor shares this file
    // offset.
    lseek(input_fd, 0, SEEK_SET);
  }
  int out_pipe[2];
  EXPECT_EQ(pipe(out_pipe), 0);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input_fd, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_addclose(&actions, out_pipe[0]);

  std::vector<std::string> environment;
  // The given variables replace inherited ones of the same name, so a TMPDIR set where
  // the tests run cannot send the harness to another folder.
  auto overridden = [&](std::string_view entry) {
    // name keeps the '=', so a given PATH=... does not replace PATHX=.... An entry with no '='
    // gives an empty name, which matches any given variable.
    const auto name = entry.substr(0, entry.find('=') + 1);
    for (const auto& e : env)
      if (e.starts_with(name)) return true;
    return false;
  };
  for (char** e = environ; *e; ++e)
    if (!overridden(*e)) environment.emplace_back(*e);
  environment.insert(environment.end(), env.begin(), env.end());
  std::vector<char*> envp;
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program = VARNETTA_HARNESS;
  char* argv[] = {program.data(), nullptr};

  pid_t pid = 0;
  int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent closes its write end so the read loop sees end of file once the child exits. The
  // input file can be unlinked because the child holds its own descriptor.
  close(out_pipe[1]);
  close(input_fd);
  unlink(input_path);
  EXPECT_EQ(spawned, 0) << "cannot start " << program;

  std::string output;
  char buffer[65536];
  ssize_t n;
  while ((n = read(out_pipe[0], buffer, sizeof buffer)) > 0) output.append(buffer, n);
  close(out_pipe[0]);
  int status = 0;
  // With no child, status stays 0, which WIFEXITED accepts, so the reported exit code is 0.
  if (spawned == 0) waitpid(pid, &status, 0);
  if (exit_code) *exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;

  std::vector<std::string> out;
  std::istringstream stream(output);
  for (std::string line; std::getline(stream, line);) out.push_back(line);
  return out;
}

}  // namespace varnetta::commands::testing
