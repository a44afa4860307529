#pragma once
// The file systems under a tree whose changes inotify does not see: network shares, FUSE
// mounts, and the drives that WSL and virtual machines share with their host.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

/// True for the statfs magic of a file system that does not report to inotify the changes made
/// to it elsewhere (by another machine, the host, or beneath a FUSE view): FUSE, which virtiofs
/// is too, 9p (WSL's Windows drives), NFS, SMB and CIFS, and VirtualBox's shared folders.
bool blindMagic(std::uint64_t magic);

/// The mount points of a /proc/self/mountinfo text (its fifth field, unescaped).
std::vector<std::string> mountPoints(std::string_view mountinfo);

/// The devices of the blind file systems of the tree at `root`: the root's own, and those of
/// the mounts inside it (from /proc/self/mountinfo), each looked at with statfs. Empty for a tree
/// on ordinary local file systems, and for anything that cannot be looked at.
std::vector<std::uint64_t> blindDevices(const std::string& root);

}  // namespace platform
