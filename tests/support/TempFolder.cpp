/*
 * Makes a uniquely named folder under the system's temporary path, fills it on request and deletes
 * it on destruction. Relative names are joined to the stored path, and failures while filling it
 * are thrown, so a test doesn't go on with half its files.
 */
#include "TempFolder.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace testsupport {

TempFolder::TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "demo-test-XXXXXX").string();
    // mkdtemp replaces the X's inside the string itself, so the pattern holds the real name
    // afterwards.
    if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot make a temporary folder");
    path_ = pattern;
}

TempFolder::~TempFolder() {
    // Taking an error code keeps remove_all from throwing filesystem errors out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

void TempFolder::Write(const std::string& relative, const std::string& content) const {
    const std::filesystem::path file = std::filesystem::path(path_) / relative;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) throw std::runtime_error("cannot write " + file.string());
}

void TempFolder::MakeFolder(const std::string& relative) const {
    std::filesystem::create_directories(std::filesystem::path(path_) / relative);
}

void TempFolder::CopyRunData() const {
    std::filesystem::copy(std::filesystem::path(DEMO_RUN_DIR) / "data", std::filesystem::path(path_) / "data",
                          std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
}

}  // namespace testsupport
