// A fresh temporary directory for one test, removed with everything in it afterwards.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace vestibar::test {

class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // Writes `content` to `relative` inside the directory, creating parent directories; returns its path.
    std::filesystem::path write(std::string_view relative, std::string_view content) const;
    // The file's whole content; empty when it does not exist.
    std::string read(std::string_view relative) const;

private:
    std::filesystem::path path_;
};

}  // namespace vestibar::test
