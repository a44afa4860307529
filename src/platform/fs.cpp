#include "platform/fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform {

std::optional<fileInfo> statFollow(const std::string& path, errorCode* error) {
  struct stat st;
  if (path.find('\0') != std::string::npos) {
    if (error) *error = make_error_code(boost::system::errc::no_such_file_or_directory);
    return std::nullopt;
  }
  if (::stat(path.c_str(), &st) != 0) {
    if (error) *error = errorCode(errno, boost::system::system_category());
    return std::nullopt;
  }
  fileInfo info;
  info.isDir = S_ISDIR(st.st_mode);
  info.isRegular = S_ISREG(st.st_mode);
  info.size = static_cast<std::uint64_t>(st.st_size);
  info.modified = st.st_mtim;
  return info;
}

bool readWholeFile(const std::string& path, std::string& out, std::size_t spare) {
  out.clear();
  if (path.find('\0') != std::string::npos) return false;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    ::close(fd);
    return false;
  }
  // read straight into the result; the size is a hint, as the file may change meanwhile
  std::size_t capacity = static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 0) + 1;
  std::size_t used = 0;
  for (;;) {
    if (out.size() < capacity) out.resize(capacity);
    ssize_t n = ::read(fd, out.data() + used, out.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      out.clear();
      return false;
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
    if (used == out.size()) capacity = out.size() * 2;
  }
  ::close(fd);
  out.resize(used);
  out.reserve(used + spare);
  return true;
}

std::vector<std::string> readDirNames(const std::string& path) {
  std::vector<std::string> names;
  if (path.find('\0') != std::string::npos) return names;
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return names;
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(d);
    if (e == nullptr) break;  // the end, or a failure that ends the list
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    names.emplace_back(e->d_name);
  }
  ::closedir(d);
  return names;
}

std::string errnoText(int errnum) {
  char buf[256];
  std::string text = ::strerror_r(errnum, buf, sizeof buf);
  // the system's texts are capitalised sentences; in messages they follow a colon
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

std::string joinPath(const std::string& dir, const std::string& name) {
  std::string out;
  out.reserve(dir.size() + 1 + name.size());
  out.append(dir);
  appendPath(out, name);
  return out;
}

void appendPath(std::string& path, std::string_view name) {
  if (path.empty() || path.back() != '/') path.push_back('/');
  path.append(name);
}

}  // namespace platform
