// Whole-file reads and writes for test helpers. Writes throw std::runtime_error on failure.
#pragma once

#include <string>

namespace testing_support {

// The file's bytes; empty when it cannot be read.
std::string ReadFile(const std::string& path);
// Replaces the file's content with text.
void WriteFile(const std::string& path, const std::string& text);
void AppendFile(const std::string& path, const std::string& text);

}  // namespace testing_support
