/*
 * Handles the files an output run touches besides its workbooks. The template is staged beside its
 * fixed name and committed over it, then read back as a TemplatePackage. Hidden names that
 * interrupted saves leave behind are recognised so they can be removed. The output folder is
 * proved writable by creating and deleting a probe file.
 */
#include "engine/output/run_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>

#include "engine/output/run_texts.h"
#include "engine/staged_file.h"

namespace varnetta::engine::output {

Result<void> write_template_file(const std::filesystem::path& target, std::span<const std::byte> bytes) {
  // For template.xlsx the prefix is ".template.xlsx."; staged copies carry it plus the characters
  // that replace XXXXXX, and matching leftovers from earlier runs are removed first.
  const std::string prefix = "." + target.filename().string() + ".";
  remove_leftovers(target.parent_path(), [&](std::string_view name) { return is_temporary_name(name, prefix); });
  auto staged = StagedFile::create((target.parent_path() / (prefix + "XXXXXX")).string());
  if (!staged) return fail(std::string(kTemplateCreateText));
  ::fchmod(staged->fd(), 0644);
  auto written = staged->write(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (written) written = staged->commit(target);
  if (!written) return fail(std::string(kTemplateWriteText));
  return {};
}

bool is_output_temporary(std::string_view name, std::string_view extension) {
  // For ".report-2.xlsx.Ab12Cd" (21 chars), the prefix is ".report-2.xlsx.", final_name is
  // "report-2.xlsx", tail ".xlsx" leaves stem "report-2", and the digits after its last dash make
  // it match.
  if (name.size() < 7 || !is_temporary_name(name, name.substr(0, name.size() - 6))) return false;
  std::string_view final_name = name.substr(1, name.size() - 8);
  const std::string tail = "." + std::string(extension);
  if (!name.starts_with('.') || name[name.size() - 7] != '.' || !final_name.ends_with(tail)) return false;
  std::string_view stem = final_name.substr(0, final_name.size() - tail.size());
  size_t dash = stem.rfind('-');
  if (dash == std::string_view::npos || dash == 0 || dash + 1 == stem.size()) return false;
  return std::all_of(stem.begin() + dash + 1, stem.end(), [](char c) { return c >= '0' && c <= '9'; });
}

Result<std::shared_ptr<const TemplatePackage>> read_template_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.good() && !in.eof()) return fail(std::string(kTemplateReadText));
  auto package = TemplatePackage::load(std::as_bytes(std::span(bytes.data(), bytes.size())));
  // The loader's own error text follows the general read-failure text.
  if (!package) return fail(std::string(kTemplateReadText) + package.error().text);
  return package;
}

Result<void> check_output_folder(const std::string& folder) {
  std::error_code ec;
  auto status = std::filesystem::status(folder, ec);
  if (ec || !std::filesystem::exists(status)) return fail(folder_missing_text(folder));
  if (!std::filesystem::is_directory(status)) return fail(not_a_folder_text(folder));
  std::string probe = (std::filesystem::path(folder) / (std::string(kProbePrefix) + "XXXXXX")).string();
  // Only whether a new file can be created matters, so the probe is closed and unlinked at once,
  // and errno's text goes into the message.
  int fd = ::mkstemp(probe.data());
  if (fd < 0) return fail(folder_unwritable_text(folder, std::strerror(errno)));
  ::close(fd);
  ::unlink(probe.c_str());
  return {};
}

}  // namespace varnetta::engine::output
