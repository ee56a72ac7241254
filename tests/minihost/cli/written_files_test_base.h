// A command test that writes its data and output files into the temporary directory and
// removes every one of them at the end.
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/engine/engine_fixture.h"

class WrittenFilesTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        for (const std::string& p : files) std::filesystem::remove_all(p);
    }
    // The path of the file `name` holding `text`, removed at the end of the test.
    std::string path(const std::string& name, const std::string& text = "")
    {
        files.push_back(enginetest::writeCsv(name, text));
        return files.back();
    }

    std::vector<std::string> files;
};
