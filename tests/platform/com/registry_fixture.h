// A private registry store for each test: CORVANE_REGISTRY points into a
// temporary directory for the test's duration.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

namespace com::testing {

class TRegistryFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string Pattern = (std::filesystem::temp_directory_path() / "corvane-com-XXXXXX").string();
    ASSERT_NE(mkdtemp(Pattern.data()), nullptr);
    FDir = Pattern;
    FFile = FDir + "/registry.json";
    setenv("CORVANE_REGISTRY", FFile.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("CORVANE_REGISTRY");
    std::filesystem::remove_all(FDir);
  }
  std::string FDir;
  std::string FFile;
};

}  // namespace com::testing
