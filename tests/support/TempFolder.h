// A folder of its own for one test, removed with everything in it when the test ends.
#pragma once

#include <string>

namespace testsupport {

class TempFolder {
public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::string& Path() const { return path_; }
    std::string operator/(const std::string& relative) const { return path_ + "/" + relative; }

    // Writes `content` to the relative path, making the folders on the way.
    void Write(const std::string& relative, const std::string& content) const;
    void MakeFolder(const std::string& relative) const;
    // Copies the built run folder's data/ (meshes, materials, shaders, textures) into this folder.
    void CopyRunData() const;

private:
    std::string path_;
};

// A temporary folder laid out as a run folder: the build's data/, and no settings.ini.
class RunFolder : public TempFolder {
public:
    RunFolder() { CopyRunData(); }
};

}  // namespace testsupport
