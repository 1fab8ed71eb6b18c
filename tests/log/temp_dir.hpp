// A fresh directory under the system's temporary folder, removed with everything in it.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace quorvell::log::testing_support {

class TempDir {
public:
    TempDir() {
        // mkdtemp rewrites the trailing six X characters in place, which is why pattern's own
        // writable buffer is passed.
        std::string pattern = (std::filesystem::temp_directory_path() / "quorvell-log-XXXXXX").string();
        // Aborts if the directory cannot be made, so no test runs without one.
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        // The error_code overload reports failure through ignored instead of throwing from the
        // destructor.
        std::filesystem::remove_all(path_, ignored);
    }
    // Copying is deleted so that only one object ever removes the directory.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    // Copies the whole file byte for byte. A file that cannot be opened gives an empty string.
    text << in.rdbuf();
    return text.str();
}

}  // namespace quorvell::log::testing_support
