// A fresh, empty temporary folder named after the running test (and the
// process, as test programs run side by side), for tests that need files.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace kestrune::testing_support {

inline std::filesystem::path fresh_test_folder(std::string_view prefix) {
  std::filesystem::path folder =
      std::filesystem::temp_directory_path() /
      (std::string(prefix) + std::to_string(::getpid()) + "_" +
       ::testing::UnitTest::GetInstance()->current_test_info()->name());
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  return folder;
}

}  // namespace kestrune::testing_support
