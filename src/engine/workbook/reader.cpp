#include "engine/workbook/reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <simdjson.h>

namespace varnetta::engine::workbook {

uint8_t text_flags_of(std::string_view text) {
  // One branch-free pass finds both the bytes to escape and any byte above ASCII; most
  // texts of a ledger are short, and ASCII ones need no further look.
  unsigned escapes = 0, high = 0;
  for (unsigned char c : text) {
    escapes |= unsigned(c < 0x20) | unsigned(c == '"') | unsigned(c == '\\');
    high |= c;
  }
  const bool valid = high < 0x80 || simdjson::validate_utf8(text.data(), text.size());
  return uint8_t((valid ? text_flags::VALID_UTF8 : 0) | (escapes ? 0 : text_flags::NO_ESCAPES));
}

Result<void> check_used_range(uint64_t rows, uint64_t cols, uint64_t values) {
  const uint64_t cells = rows * cols;  // each at most 2^20 and 2^14: no overflow
  const std::string shape = std::to_string(rows) + " rows by " + std::to_string(cols) + " columns";
  if (cells > read_limits::MAX_RANGE_CELLS) return fail("the used range is too large (" + shape + ")");
  if (cells > read_limits::SPARSE_FREE_CELLS && cells / read_limits::SPARSE_RATIO > values) {
    return fail("the used range (" + shape + ") is too large for the " + std::to_string(values) +
                " cells that hold a value");
  }
  return {};
}

Result<std::pair<int, uint64_t>> open_regular_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail(std::string("cannot open the file: ") + std::strerror(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int error = errno;
    ::close(fd);
    return fail(std::string("cannot read the file: ") + std::strerror(error));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail("not a regular file");
  }
  // Reads of a regular file never wait anyway; blocking mode keeps short reads plain.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return std::pair{fd, uint64_t(st.st_size)};
}

bool read_fully_at(int fd, uint64_t offset, void* dst, size_t n) {
  auto* out = static_cast<char*>(dst);
  while (n > 0) {
    const ssize_t got = ::pread(fd, out, n, off_t(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    out += got;
    offset += uint64_t(got);
    n -= size_t(got);
  }
  return true;
}

}  // namespace varnetta::engine::workbook
