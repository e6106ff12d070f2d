#pragma once
// Unpacks a verified tar.gz into a new versioned folder of the install root and
// switches the root's "current" link.
#include <filesystem>
#include <string>

namespace vexlo::updater {

// Extracts into root/<version>, through a staging folder renamed into place.
// Refuses absolute names, "..", links that leave the folder, hard links and
// anything but files, folders and symbolic links; a refusal leaves no folder.
// Throws std::runtime_error.
std::filesystem::path unpack_archive(const std::filesystem::path& archive, const std::filesystem::path& root,
                                     const std::string& version);

// Points root/"current" at the given folder name: a new link renamed over the old.
void switch_current(const std::filesystem::path& root, const std::string& version);

}  // namespace vexlo::updater
