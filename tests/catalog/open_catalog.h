// A test fixture with the message catalog opened the way the host opens it.
#pragma once
#include <gtest/gtest.h>

#include <string>

#include "host/catalog.h"
#include "minihost/minihost.h"

class OpenCatalogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string error;
        ASSERT_TRUE(mh::openCatalog(library, nullptr, error)) << error;
        catalog = asMessageCatalog(library.object);
    }
    void TearDown() override { mh::closeCatalog(library); }

    mh::CatalogLibrary library;
    MessageCatalog* catalog = nullptr;
};
