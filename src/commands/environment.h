#pragma once
// What the command layer takes from its host instead of from globals: the temporary
// folder, the version server's address and time bounds, the help viewer and where its
// messages go. The host sets it once at start, before the first command; without that
// the build's defaults hold.
#include <chrono>
#include <filesystem>
#include <iostream>
#include <string>

namespace varnetta::commands {

struct CommandEnv {
  std::filesystem::path temp_dir;
  std::string version_url;
  std::string help_viewer;
  // The version check's time bounds: the wait for the answer's head (from the start of
  // the request), the wait for its body (from the head), and the pause before a failure
  // is answered. Tests shorten them.
  std::chrono::milliseconds version_head_limit{3000};
  std::chrono::milliseconds version_body_limit{3000};
  std::chrono::milliseconds version_pause{3000};
  // Where open_file reports how copying the help file went.
  std::ostream* help_messages = &std::cout;
};

// The build's defaults: the system temporary folder and the configured URL and viewer.
CommandEnv default_command_env();

// Takes effect only the first time, and only if no command has read the environment
// yet; returns whether it did.
bool set_command_env(CommandEnv env);

const CommandEnv& command_env();

}  // namespace varnetta::commands
