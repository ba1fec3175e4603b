/*
 * Creates a uniquely named directory under the system's temporary path, reads and writes files in
 * it by relative name, and deletes the tree in the destructor.
 */
#include "support/scratch_dir.hpp"

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace vestibar::test {

ScratchDir::ScratchDir() {
    auto pattern = (std::filesystem::temp_directory_path() / "vestibar-test-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp: " + std::string(std::strerror(errno)));
    path_ = pattern;
}

ScratchDir::~ScratchDir() {
    // Removal errors are dropped, since an exception leaving a destructor would end the program.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path ScratchDir::write(std::string_view relative, std::string_view content) const {
    // An absolute `relative` would replace path_ altogether, so the name must have no leading
    // slash.
    auto file = path_ / relative;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << content;
    return file;
}

std::string ScratchDir::read(std::string_view relative) const {
    std::ifstream in(path_ / relative, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace vestibar::test
