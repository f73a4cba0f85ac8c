/*
 * Creates and deletes uniquely named directories, and switches the working directory and back.
 * Paths are stored as UTF-8 strings and converted by u8 and text_of around the filesystem calls.
 * Both destructors use the error_code overloads, so a failed cleanup is ignored instead of
 * throwing.
 */
#include "tests/support/temp_dir.h"

#include <atomic>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <system_error>

namespace test_support {

namespace {

namespace fs = std::filesystem;

fs::path u8(const std::string& s) {
    return fs::path(std::u8string(s.begin(), s.end()));
}

std::string text_of(const fs::path& p) {
    std::u8string s = p.generic_u8string();
    return std::string(s.begin(), s.end());
}

// Atomic, so that directories made by several threads of one process get different numbers.
std::atomic<unsigned> counter{0};

}  // namespace

TempDir::TempDir(const std::string& leaf) {
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        fs::path root = fs::temp_directory_path() /
                        ("zoxtest-" + std::to_string(random()) + "-" + std::to_string(counter++));
        std::error_code ec;
        // Returns false when the name already exists, so an existing directory is never taken
        // over; the next attempt draws a new name.
        if (fs::create_directory(root, ec)) {
            root_ = text_of(root);
            fs::path work = leaf.empty() ? root : root / u8(leaf);
            fs::create_directories(work);
            path_ = text_of(work);
            return;
        }
    }
    throw std::runtime_error("cannot make a temporary directory");
}

TempDir::~TempDir() {
    std::error_code ec;
    // Removes root_ rather than path_, which may be only the leaf inside it.
    fs::remove_all(u8(root_), ec);
}

WorkingDirectory::WorkingDirectory(const std::string& dir)
    : previous_(text_of(fs::current_path())) {
    fs::current_path(u8(dir));
}

WorkingDirectory::~WorkingDirectory() {
    std::error_code ec;
    fs::current_path(u8(previous_), ec);
}

}  // namespace test_support
