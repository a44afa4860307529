/*
 * Collects device numbers by resolving the root, noting its own file system, then walking the
 * mount table for points below it. Each candidate path passes through one statfs check against a
 * fixed list of magics before its device is read, and a device found twice is kept once. Failed
 * lookups add nothing, so the result can be partial or empty.
 */
#include "platform/mounts.hpp"

#include <sys/stat.h>
#include <sys/vfs.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>
#include <optional>

#include "platform/fs.hpp"

namespace platform {

namespace {

/// The magic numbers of linux/magic.h (and of fs/smb, fs/vboxsf), by kind.
constexpr std::array<std::uint64_t, 7> blindMagics = {
    0x65735546,  // FUSE_SUPER_MAGIC, virtiofs among them
    0x01021997,  // V9FS_MAGIC
    0x6969,      // NFS_SUPER_MAGIC
    0x517B,      // SMB_SUPER_MAGIC
    0xFF534D42,  // CIFS_SUPER_MAGIC
    0xFE534D42,  // SMB2_SUPER_MAGIC
    0x786F4256,  // VBOXSF_SUPER_MAGIC
};

/// `field` with the escapes of mountinfo ("\040" for a space, octal) undone.
std::string unescape(std::string_view field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    // An escape needs the backslash and three more characters; a shorter tail or a non-octal digit
    // is copied as it stands.
    if (field[i] == '\\' && field.size() - i >= 4) {
      const std::string_view digits = field.substr(i + 1, 3);
      if (digits.find_first_not_of("01234567") == std::string_view::npos) {
        // "\040" gives 0*64 + 4*8 + 0 = 32, a space.
        out.push_back(
            static_cast<char>((digits[0] - '0') * 64 + (digits[1] - '0') * 8 + (digits[2] - '0')));
        i += 3;
        continue;
      }
    }
    out.push_back(field[i]);
  }
  return out;
}

/// The device of the file system that holds `path`, when it is a blind one.
std::optional<std::uint64_t> blindDeviceOf(const std::string& path) {
  struct statfs fs;
  if (::statfs(path.c_str(), &fs) != 0 || !blindMagic(static_cast<std::uint64_t>(fs.f_type)))
    return std::nullopt;
  auto info = statFollow(path);
  if (!info) return std::nullopt;
  return info->device;
}

}  // namespace

bool blindMagic(std::uint64_t magic) {
  // Where f_type is a signed 32-bit field, widening turns 0xFF534D42 into 0xFFFFFFFFFF534D42; the
  // mask restores the listed value.
  return std::find(blindMagics.begin(), blindMagics.end(), magic & 0xFFFFFFFFu) !=
         blindMagics.end();
}

std::vector<std::string> mountPoints(std::string_view mountinfo) {
  std::vector<std::string> points;
  while (!mountinfo.empty()) {
    const std::size_t end = mountinfo.find('\n');
    std::string_view line = mountinfo.substr(0, end);
    mountinfo = end == std::string_view::npos ? std::string_view{} : mountinfo.substr(end + 1);
    // id, parent id, major:minor, root, mount point, ...
    for (int field = 0; field < 4 && !line.empty(); ++field) {
      const std::size_t space = line.find(' ');
      line = space == std::string_view::npos ? std::string_view{} : line.substr(space + 1);
    }
    // "40 25 0:35 / /mnt/a rw" is down to "/mnt/a rw" here, giving "/mnt/a"; a line with too few
    // fields gives an empty point.
    const std::string_view point = line.substr(0, line.find(' '));
    if (!point.empty()) points.push_back(unescape(point));
  }
  return points;
}

std::vector<std::uint64_t> blindDevices(const std::string& root) {
  std::vector<std::uint64_t> devices;
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(root.c_str(), nullptr),
                                                       &std::free);
  if (!resolved) return devices;
  const std::string top = resolved.get();
  auto note = [&](const std::string& path) {
    if (auto device = blindDeviceOf(path);
        device && std::find(devices.begin(), devices.end(), *device) == devices.end())
      devices.push_back(*device);
  };
  // The root may lie inside a mount that starts above it, which the prefix test below would miss.
  note(top);
  std::string mounts;
  if (!readWholeFile("/proc/self/mountinfo", mounts)) return devices;
  // The closing slash keeps "/srv/ab" from counting as inside "/srv/a"; "/" already ends in one.
  const std::string prefix = top == "/" ? "/" : top + "/";
  for (const std::string& point : mountPoints(mounts)) {
    if (point.starts_with(prefix)) note(point);
  }
  return devices;
}

}  // namespace platform
