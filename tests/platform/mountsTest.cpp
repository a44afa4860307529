#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/mounts.hpp"

namespace platform {
namespace {

TEST(Mounts, BlindFileSystemsByTheirMagic) {
  struct {
    std::uint64_t magic;
    bool blind;
  } cases[] = {
      {0x65735546, true},          // FUSE, virtiofs among them
      {0x01021997, true},          // 9p: WSL's Windows drives
      {0x6969, true},              // NFS
      {0x517B, true},              // SMB
      {0xFF534D42, true},          // CIFS
      {0xFE534D42, true},          // SMB2
      {0x786F4256, true},          // VirtualBox's shared folders
      {0xEF53, false},             // ext4
      {0x58465342, false},         // xfs
      {0x9123683E, false},         // btrfs
      {0x01021994, false},         // tmpfs
      {0x794C7630, false},         // overlay
      {0xFFFFFFFFFF534D42, true},  // a magic that statfs gives sign-extended
  };
  for (auto& c : cases) EXPECT_EQ(blindMagic(c.magic), c.blind) << std::hex << c.magic;
}

TEST(Mounts, MountPointsAreTheFifthFieldUnescaped) {
  const std::string mountinfo =
      "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
      "50 22 0:44 / /tmp/my\\040site rw,nosuid - fuse /tmp/src rw,user_id=0\n"
      "51 22 0:45 /sub /srv/a\\134b rw - nfs4 host:/x rw\n"
      "cut short\n";
  EXPECT_EQ(mountPoints(mountinfo), (std::vector<std::string>{"/", "/tmp/my site", "/srv/a\\b"}));
  EXPECT_TRUE(mountPoints("").empty());
}

TEST(Mounts, AnOrdinaryTreeHasNoBlindFileSystem) {
  // the tests' temporary directories are on the machine's own disk
  EXPECT_TRUE(blindDevices("/tmp").empty());
  EXPECT_TRUE(blindDevices("/no/such/root").empty());
}

}  // namespace
}  // namespace platform
