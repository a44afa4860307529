#pragma once
// The directory walker: a whole tree, depth first, without following symbolic links.

#include <functional>
#include <string>

#include "platform/net.hpp"

namespace platform {

/// Called once per entry: its path, whether it is a directory (a symbolic link never is), and
/// the error met on it (empty when none).
using walkVisit = std::function<void(const std::string& path, bool isDir, errorCode error)>;

/// Visits `root` and every entry below it, depth first, each directory before its entries, the
/// entries of a directory in byte-wise order of their names; paths are `root` joined with the
/// names. Symbolic links are never followed, except `root` itself when `followRoot` is set. An
/// entry that cannot be examined is visited with its error; a directory whose entries cannot
/// be read is visited a second time, with the error, and nothing below it is visited.
void walk(const std::string& root, const walkVisit& visit, bool followRoot = false);

/// Called once per directory with its path; may be called from two threads at once.
using dirVisit = std::function<void(const std::string& path)>;

/// Visits `root` and every directory below it as `walk` finds them, each before the entries
/// below it, skipping entries with errors and everything that is not a directory. A large tree
/// is walked by two threads, each depth first in byte-wise order through its part; so the
/// order between parts is not fixed, and `visit` must be safe to call concurrently.
void walkDirs(const std::string& root, const dirVisit& visit, bool followRoot = false);

}  // namespace platform
